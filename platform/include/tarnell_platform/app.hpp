// What the program sees of the application shell: windows, events, managed state, the runtime,
// folders, start at login, restart and exit. The GTK shell and the headless shell implement it.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>
#include <filesystem>

#include <tlx_core/json.hpp>

#include <tarnell_platform/autostart.hpp>
#include <tarnell_platform/facilities.hpp>
#include <tarnell_platform/paths.hpp>
#include <tarnell_platform/state.hpp>

namespace tarnell_platform {

class Runtime;

class Window {
public:
    virtual ~Window() = default;
    virtual std::string const& label() const = 0;
    virtual std::expected<void, std::string> show() = 0;
    virtual std::expected<void, std::string> minimize() = 0;
    virtual std::expected<void, std::string> unminimize() = 0;
    virtual std::expected<void, std::string> set_focus() = 0;
};

/// What the run-event callback hears. `Exit` comes exactly once, when the loop is about to end.
enum class RunEvent {
    Ready,
    Exit,
};

class AppHandle : public std::enable_shared_from_this<AppHandle> {
public:
    virtual ~AppHandle() = default;

    StateRegistry& state() { return m_state; }
    /// The managed object of the type, or null.
    template <typename T>
    std::shared_ptr<T> try_state() const { return m_state.get<T>(); }
    /// Hands an object to the registry; a second of the same type is discarded (answers false).
    template <typename T>
    bool manage(std::shared_ptr<T> object) { return m_state.manage(std::move(object)); }

    /// A window by label, or null. Only the main thread may act on it.
    virtual Window* window(std::string_view label) = 0;
    /// Sends a named event to the page; callable from any thread, in order per thread.
    virtual void emit(std::string_view event, tlx_core::Json payload) = 0;
    virtual Runtime& runtime() = 0;
    virtual Paths const& paths() const = 0;
    virtual Autostart& autostart() = 0;
    /// Ends the event loop, then starts the program again. Does not answer pending calls.
    virtual void restart() = 0;
    /// Ends the event loop with this exit code.
    virtual void exit(int code) = 0;

    /// The process's arguments, program path first.
    virtual std::vector<std::string> const& arguments() const = 0;
    /// The program file this process runs (what /proc/self/exe named at start).
    virtual std::filesystem::path const& program_path() const = 0;
    virtual Tray& tray() = 0;
    virtual Clipboard& clipboard() = 0;
    virtual Dialogs& dialogs() = 0;
    /// Installs the application-wide handler of menu events (replacing an earlier one).
    virtual void set_menu_handler(MenuEventFn handler) = 0;
    /// Makes this process the session's one instance. A second start hands its arguments to the
    /// first and ends here; without a session bus every start runs on its own.
    virtual std::expected<void, std::string> start_single_instance(SecondInstanceFn on_second) = 0;
    /// Hands work to the main loop, behind everything handed over before it, and never waits for
    /// it. Once the loop has ended the work is dropped, and the answer is false.
    virtual bool post_main(std::function<void()> work) = 0;

private:
    StateRegistry m_state;
};

} // namespace tarnell_platform
