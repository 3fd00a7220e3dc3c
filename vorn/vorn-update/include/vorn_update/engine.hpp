// The three wireless update runs as the update job calls them. The program fills each with the
// engine's own run bound to its backends (Bluetooth factory, USB); tests hand in scripted runs.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include <vorn_core/firmware/firmware.hpp>
#include <vorn_smp/bundle.hpp>
#include <vorn_update/progress.hpp>
#include <vorn_update/text.hpp>

namespace vorn_update {

/// What every step of a Bluetooth update of both halves receives.
struct BleUpdateContext {
    std::optional<std::string> board; // the run's board filter
    UpdateOptions options;
    ProgressSink sink;
};

/// The update session one Bluetooth run declared; the job owns it and the run fills it, so a failed
/// run's session can still be closed.
struct DeclaredSession {
    std::uint32_t declared { 0 }; // 1 once a session was declared
    std::uint32_t id { 0 };       // the latest declare reply's session id
    bool right_restarted { false };
    bool left_restarted { false };
    friend bool operator==(DeclaredSession const&, DeclaredSession const&) = default;
};

struct UpdateEngine {
    /// Both halves through the USB bridge bootloader; builds its own sink around `progress`.
    std::function<RunResult(vorn_smp::Bundle const& bundle, UpdateOptions const& options,
        std::function<void(UpdateProgress const&)> progress)>
        run_cable_update;
    /// Both halves over Bluetooth LE, the right one through the left one's relay.
    std::function<RunResult(BleUpdateContext& context, vorn_smp::Bundle const& bundle, DeclaredSession& session)>
        run_bluetooth_update;
    /// Closes the session a failed Bluetooth run left declared; never fails.
    std::function<void(BleUpdateContext& context, DeclaredSession const& session)> close_update_session;
    /// The keyboard MCU's DFU image over Bluetooth LE.
    std::function<std::expected<void, text::ErrorChain>(vorn_core::firmware::Firmware const& image,
        std::optional<std::string> const& board, ProgressSink& sink)>
        update_keyboard_mcu;
};

} // namespace vorn_update
