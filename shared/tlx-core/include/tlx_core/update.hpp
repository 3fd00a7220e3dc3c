// The progress of one firmware write and the record of a wireless update as the flash page shows
// it: shared by the program and, in the same JSON, by the interface.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <tlx_core/half.hpp>
#include <tlx_core/json.hpp>

namespace tlx_core::update {

enum class FlashPhase : std::uint8_t {
    Starting = 0,
    Erasing = 1,
    Writing = 2,
    Resetting = 3,
    Complete = 4,
};

std::string_view phase_variant(FlashPhase phase);

struct FlashProgress {
    FlashPhase phase { FlashPhase::Starting };
    std::uint64_t bytes { 0 };
    std::uint64_t total { 0 };
    friend bool operator==(FlashProgress const&, FlashProgress const&) = default;
};

/// {"phase": "Writing", "bytes": 128, "total": 32256}
Json to_json(FlashProgress const& progress);

enum class UpdatePlan : std::uint8_t { CableBundle = 0, BluetoothBundle = 1, BluetoothKeyboard = 2 };

/// A step of an update; `Writing` and `Restarting` carry a half.
struct UpdatePhase {
    enum class Kind : std::uint8_t {
        Connecting = 0,
        Reading = 1,
        OpeningSession = 2,
        Declaring = 3,
        Writing = 4,
        Restarting = 5,
        WaitingForRight = 6,
        Verifying = 7,
        Confirming = 8,
        Confirmed = 9,
        Reverting = 10,
        WaitingForKeyboard = 11,
    };
    Kind kind { Kind::Connecting };
    std::optional<Half> half {}; // Writing and Restarting only
    friend bool operator==(UpdatePhase const&, UpdatePhase const&) = default;
};

enum class StepStatus : std::uint8_t { Pending = 0, Current = 1, Done = 2, Skipped = 3, Failed = 4 };

struct UpdateStep {
    UpdatePhase phase;
    StepStatus status { StepStatus::Pending };
    friend bool operator==(UpdateStep const&, UpdateStep const&) = default;
};

/// `Stm32` (no half) or `Nrf` with its half.
struct Chip {
    std::optional<Half> nrf {};
    friend bool operator==(Chip const&, Chip const&) = default;
};

enum class TransferStatus : std::uint8_t { Waiting = 0, Running = 1, Done = 2, Failed = 3 };

struct ChipTransfer {
    Chip chip;
    TransferStatus status { TransferStatus::Waiting };
    FlashProgress progress {};
    friend bool operator==(ChipTransfer const&, ChipTransfer const&) = default;
};

struct UpdateWait {
    enum class Kind : std::uint8_t {
        Connecting = 0,
        RightRestart = 1,
        HalvesRestart = 2,
        Confirming = 3,
        Bootloader = 4,
        RightHalf = 5,
        RightHalfCable = 6,
        KeyboardRestart = 7,
    };
    Kind kind { Kind::Connecting };
    std::optional<Half> half {}; // Connecting only
    friend bool operator==(UpdateWait const&, UpdateWait const&) = default;
};

struct WaitNote {
    UpdateWait wait;
    std::string message;
    friend bool operator==(WaitNote const&, WaitNote const&) = default;
};

/// `Unreachable`, `Restarting`, or `Failed` with its reason.
struct RevertStep {
    enum class Kind : std::uint8_t { Unreachable = 0, Restarting = 1, Failed = 2 };
    Kind kind { Kind::Unreachable };
    std::string reason {}; // Failed only
    friend bool operator==(RevertStep const&, RevertStep const&) = default;
};

enum class UpdateOutcome : std::uint8_t { Flashed = 0, UpToDate = 1 };

struct UpdateRun {
    UpdatePlan plan { UpdatePlan::CableBundle };
    std::vector<UpdateStep> steps;
    std::vector<ChipTransfer> chips;
    std::optional<WaitNote> wait;
    std::vector<std::pair<Half, RevertStep>> reverts;
    bool force { false };
    std::optional<UpdateOutcome> outcome;

    /// A new run's steps and chips, every one pending or waiting.
    static UpdateRun start(UpdatePlan plan, bool force);
    /// Folds one change into the run.
    void apply(struct UpdateEvent const& event);

    friend bool operator==(UpdateRun const&, UpdateRun const&) = default;
};

/// Why a wireless update failed, as the update engine tags it and the flash record carries it.
/// Values are never renumbered or reused.
enum class UpdateErrorKind : std::uint8_t {
    Bundle = 0,
    NoBootloader = 1,
    AccessDenied = 2,
    LowBattery = 3,
    RadioLinkDown = 4,
    Downgrade = 5,
    Rejected = 6,
    HalfGone = 7,
    Reverted = 8,
    NotReverted = 9,  // with `halves`
    NotConfirmed = 10, // with `halves`
    NotBackOnUsb = 11,
    Cancelled = 12, // the engine's only: the flash record never carries it
    Other = 13,
};

/// "Bundle", "NotReverted", …: the kind's name in the record's JSON and in debug texts.
std::string_view error_kind_name(UpdateErrorKind kind);

struct UpdateFailure {
    UpdateErrorKind kind { UpdateErrorKind::Other }; // never Cancelled
    std::vector<Half> halves {}; // NotReverted and NotConfirmed
    std::optional<Half> half {};
    std::string message;
    friend bool operator==(UpdateFailure const&, UpdateFailure const&) = default;
};

namespace update_event {
struct Phase {
    UpdatePhase phase;
};
struct Wait {
    WaitNote note;
};
struct WaitOver {};
struct TransferStarted {
    Chip chip;
};
struct Transfer {
    Chip chip;
    FlashProgress progress;
};
struct TransferFailed {
    Chip chip;
};
struct Reverting {
    Half half;
    RevertStep step;
};
} // namespace update_event

struct UpdateEvent {
    std::variant<update_event::Phase, update_event::Wait, update_event::WaitOver, update_event::TransferStarted,
        update_event::Transfer, update_event::TransferFailed, update_event::Reverting>
        value;
};

Json to_json(UpdatePhase const& phase);
Json to_json(Chip const& chip);
Json to_json(UpdateRun const& run);
Json to_json(UpdateFailure const& failure);
/// The `Transfer` event as `flash-update-progress` carries it: {"Transfer": [chip, progress]}.
Json transfer_json(Chip const& chip, FlashProgress const& progress);

} // namespace tlx_core::update
