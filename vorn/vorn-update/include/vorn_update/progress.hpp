// What every wireless update run is given and reports: its options, its progress events and the
// reporter they go to, and its result. The flash page never sees these records; the update job
// turns each progress event into the page's own update event.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <tlx_core/half.hpp>
#include <tlx_core/update.hpp>
#include <vorn_update/text.hpp>

namespace vorn_update {

using tlx_core::Half;

/// The options of one run. The defaults are the values the update job gives every run, so two
/// runs of the same kind always wait alike; the job only fills `board`, `cancel` and `force`.
struct UpdateOptions {
    std::optional<std::size_t> write_size {}; // Bluetooth: bytes per write instead of the link's largest
    std::optional<std::size_t> writes {};     // Bluetooth: writes per SMP request (default 5, at least 1)
    std::optional<std::size_t> chunk {};      // Bluetooth: bytes per SMP request, at most 65543, without asking
    std::optional<std::string> board {};      // Bluetooth: which board to talk to
    std::chrono::seconds request_timeout { 15 };
    std::chrono::seconds bootloader_timeout { 60 };    // cable
    std::chrono::seconds session_timeout { 30 };       // cable
    std::chrono::seconds half_answer_timeout { 120 };  // cable
    std::chrono::seconds keyboard_back_timeout { 15 }; // cable, looked for every 0.5 s
    std::chrono::seconds restart_settle { 5 };         // Bluetooth
    std::chrono::seconds half_back_timeout { 180 };    // Bluetooth
    std::chrono::seconds retry_pause { 3 };            // Bluetooth
    std::chrono::seconds reconnect_pause { 5 };        // Bluetooth
    // The only value another thread touches during a run: the exit path sets it during a cable run.
    std::shared_ptr<std::atomic<bool>> cancel { std::make_shared<std::atomic<bool>>(false) };
    bool force { false };
    bool stop_after_failure { false }; // cable: stop without restarting what a failed run left in a bootloader
    bool stay_in_bootloader { false }; // cable: stop before resetting the bridge after success
};

/// Where a chip's transfer stands.
struct TransferStage {
    enum class Kind : std::uint8_t { Erasing = 0, Writing = 1, Checking = 2, Done = 3 };
    Kind kind { Kind::Erasing };
    std::uint64_t done { 0 };  // Erasing and Writing
    std::uint64_t total { 0 }; // Erasing and Writing

    static TransferStage erasing(std::uint64_t done, std::uint64_t total) { return { Kind::Erasing, done, total }; }
    static TransferStage writing(std::uint64_t done, std::uint64_t total) { return { Kind::Writing, done, total }; }
    static TransferStage checking() { return { Kind::Checking, 0, 0 }; }
    static TransferStage finished() { return { Kind::Done, 0, 0 }; }

    friend bool operator==(TransferStage const&, TransferStage const&) = default;
};

/// A transfer's chip as the runs name it: 0 the left half's radio, 1 the right half's, 2 the keyboard MCU.
using ChipCode = std::uint8_t;
inline constexpr ChipCode kLeftRadio = 0;
inline constexpr ChipCode kRightRadio = 1;
inline constexpr ChipCode kKeyboardMcu = 2;

namespace progress {
struct Phase {
    tlx_core::update::UpdatePhase phase;
    friend bool operator==(Phase const&, Phase const&) = default;
};
/// The note's text is added when the page's event is made from it.
struct Wait {
    tlx_core::update::UpdateWait wait;
    friend bool operator==(Wait const&, Wait const&) = default;
};
struct WaitOver {
    friend bool operator==(WaitOver const&, WaitOver const&) = default;
};
struct TransferStarted {
    ChipCode chip;
    friend bool operator==(TransferStarted const&, TransferStarted const&) = default;
};
struct Transfer {
    ChipCode chip;
    TransferStage stage;
    friend bool operator==(Transfer const&, Transfer const&) = default;
};
struct TransferFailed {
    ChipCode chip;
    friend bool operator==(TransferFailed const&, TransferFailed const&) = default;
};
struct Reverting {
    Half half;
    tlx_core::update::RevertStep step;
    friend bool operator==(Reverting const&, Reverting const&) = default;
};
/// Sent only by the cable run under its two stop flags; the page never hears of them.
struct HaltedAfterFailure {
    friend bool operator==(HaltedAfterFailure const&, HaltedAfterFailure const&) = default;
};
struct HaltedBeforeReset {
    friend bool operator==(HaltedBeforeReset const&, HaltedBeforeReset const&) = default;
};
} // namespace progress

/// One progress event of a run; the variant's index is its tag.
using UpdateProgress = std::variant<progress::Phase, progress::Wait, progress::WaitOver, progress::TransferStarted,
    progress::Transfer, progress::TransferFailed, progress::Reverting, progress::HaltedAfterFailure,
    progress::HaltedBeforeReset>;

/// The run's progress reporter. `waiting` tells whether a wait note is open: a run sets it with
/// `Wait` and sends `WaitOver` only while it is set, so the page never sees a note closed twice.
struct ProgressSink {
    std::function<void(UpdateProgress const&)> report;
    bool waiting { false };

    void send(UpdateProgress const& event) const
    {
        if (report)
            report(event);
    }
    void wait(tlx_core::update::UpdateWait what)
    {
        waiting = true;
        send(progress::Wait { what });
    }
    void wait_over()
    {
        if (!waiting)
            return;
        waiting = false;
        send(progress::WaitOver {});
    }
};

/// What a run that ended well says: `up_to_date` when both halves already carried the bundle's
/// images and nothing was written.
struct RunOutcome {
    bool up_to_date { false };
    friend bool operator==(RunOutcome const&, RunOutcome const&) = default;
};

using RunResult = std::expected<RunOutcome, text::ErrorChain>;

} // namespace vorn_update
