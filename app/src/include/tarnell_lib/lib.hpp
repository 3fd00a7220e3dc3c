// The program's spine: run (configure and start the shell), setup (every managed state object, in
// order) and the run-event callback that stops the keyboard work at exit.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include <tlx_core/clock.hpp>

#include <tarnell_lib/backends.hpp>
#include <tarnell_lib/flash.hpp>
#include <tarnell_platform/app.hpp>
#include <tarnell_platform/shell.hpp>

namespace tarnell_lib {

/// What a program built on this start-up code adds to it; the shipped program adds nothing.
struct RunOptions {
    /// Lets WebKitWebDriver drive the window (the end-to-end test program).
    bool automation { false };
    /// The devices, time and services the program runs on (simulated ones in the end-to-end test
    /// program).
    Backends backends = system_backends();
    /// Files dropped on the windows reach the page, or not, whatever the configuration says (the
    /// end-to-end test program tries both).
    std::optional<bool> drag_drop;
};

/// Configures the shell and runs it; never returns.
[[noreturn]] void run(int argc, char** argv, RunOptions const& options = {});

/// The plugins in the order the shell initialises them.
std::vector<tarnell_platform::Plugin> plugins();

/// Creates every managed state object, the backends first, and starts the background work on
/// them. An error ends the program.
std::expected<void, std::string> setup(tarnell_platform::AppHandle& app, Backends const& backends);

/// Acts on the exit event only; its waits run on the managed backends' clock.
void on_run_event(tarnell_platform::AppHandle& app, tarnell_platform::RunEvent event);

/// The waits of the exit path, so tests can run them on virtual time.
struct ExitWaits {
    tlx_core::Clock& clock;
    flash::CableUpdate::Wait cable_wait {};
};

inline constexpr auto kCableUpdateStopLimit = std::chrono::seconds(15);
inline constexpr auto kSessionEndLimit = std::chrono::milliseconds(500);
inline constexpr auto kSessionEndPoll = std::chrono::milliseconds(5);

/// The exit path: stop the device watches and the background reads, stop a cable update, release a
/// smart layer, close the live session.
void shut_down(tarnell_platform::AppHandle& app, ExitWaits const& waits);

/// Sends every new log entry to the page as `log-entry` through this application.
void emit_log_entry(tarnell_platform::AppHandle& app);

} // namespace tarnell_lib
