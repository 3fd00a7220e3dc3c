// The shell without a display, for tests: records window operations, emitted events and restarts,
// runs tasks on a real runtime, and keeps its folders under one temporary root.
#pragma once

#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <tarnell_platform/app.hpp>
#include <tarnell_platform/invoke.hpp>
#include <tarnell_platform/runtime.hpp>
#include <tarnell_platform/shell.hpp>

namespace tarnell_platform {

struct EmittedEvent {
    std::string name;
    tlx_core::Json payload;
};

struct WindowOp {
    std::string label;
    std::string op; // "create-hidden", "show", "minimize", "unminimize", "set-focus"

    bool operator==(WindowOp const&) const = default;
};

/// An answer as the page would receive it.
struct Answer {
    bool ok { false };
    tlx_core::Json value;
};

class HeadlessApp final : public AppHandle {
public:
    /// Folders: XDG_CONFIG_HOME = root/config, XDG_DATA_HOME = root/data,
    /// XDG_CACHE_HOME = root/cache, HOME = root/home; `environment` adds or overrides variables
    /// (an empty value unsets one).
    static std::shared_ptr<HeadlessApp> create(std::filesystem::path root, std::string identifier,
                                               std::vector<WindowConfig> windows,
                                               std::map<std::string, std::string> environment = {});
    ~HeadlessApp() override;

    /// Creates the windows hidden and calls setup, as the real shell does when its loop starts.
    std::expected<void, std::string> start(SetupFn const& setup);
    /// What the run-event callback would receive at exit.
    void finish(RunEventFn const& on_event);

    /// Sends a call through a handler and answers "Command {} not found" when it declines.
    std::future<Answer> invoke(CommandHandler const& handler, std::string command, Payload payload);

    /// The next operation on this window (e.g. "show") fails with the text.
    void fail_next(std::string label, std::string op, std::string error);

    std::vector<WindowOp> window_ops() const;
    std::vector<EmittedEvent> events() const;
    int restarts() const;
    std::optional<int> exit_code() const;

    Window* window(std::string_view label) override;
    void emit(std::string_view event, tlx_core::Json payload) override;
    Runtime& runtime() override { return m_runtime; }
    Paths const& paths() const override { return m_paths; }
    Autostart& autostart() override { return m_autostart; }
    void restart() override;
    void exit(int code) override;

private:
    class HeadlessWindow;
    HeadlessApp(std::filesystem::path root, std::string identifier, std::vector<WindowConfig> windows,
                std::map<std::string, std::string> environment);
    std::expected<void, std::string> record(std::string const& label, std::string op);

    std::vector<WindowConfig> m_window_configs;
    std::map<std::string, std::string> m_environment;
    Paths m_paths;
    Autostart m_autostart;
    Runtime m_runtime;
    std::vector<std::unique_ptr<HeadlessWindow>> m_windows;
    mutable std::mutex m_mutex;
    std::vector<WindowOp> m_ops;
    std::vector<EmittedEvent> m_events;
    std::map<std::pair<std::string, std::string>, std::string> m_failures;
    int m_restarts { 0 };
    std::optional<int> m_exit_code;
};

} // namespace tarnell_platform
