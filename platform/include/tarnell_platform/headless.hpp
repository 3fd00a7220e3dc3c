// The shell without a display, for tests: records window operations, emitted events and restarts,
// runs tasks on a real runtime, and keeps its folders under one temporary root.
#pragma once

#include <condition_variable>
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

/// The tray as a record of its icons; operations can be made to fail once.
class HeadlessTray final : public Tray {
public:
    struct Icon {
        TrayIconSpec spec;
        bool visible { true };
        int menu_sets { 0 };
        int picture_sets { 0 };
    };

    bool exists(std::string const& id) override;
    std::expected<void, std::string> create(TrayIconSpec spec) override;
    std::expected<void, std::string> set_visible(std::string const& id, bool visible) override;
    std::expected<void, std::string> remove(std::string const& id) override;
    std::expected<void, std::string> set_menu(std::string const& id, TrayMenu menu) override;
    std::expected<void, std::string> set_picture(std::string const& id, TrayPicture picture) override;

    /// The next operation of this name ("create", "set-menu", "set-picture", …) fails with the text.
    void fail_next(std::string op, std::string error);
    std::optional<Icon> icon(std::string const& id) const;

private:
    std::expected<void, std::string> failure(std::string const& op);

    mutable std::mutex m_mutex;
    std::map<std::string, Icon> m_icons;
    std::map<std::string, std::string> m_failures;
};

class HeadlessClipboard final : public Clipboard {
public:
    std::expected<void, std::string> write_text(std::string const& text) override;
    std::optional<std::string> text() const;
    void fail_with(std::optional<std::string> error);

private:
    mutable std::mutex m_mutex;
    std::optional<std::string> m_text;
    std::optional<std::string> m_error;
};

/// Answers file dialogs from a script: a path, none (cancelled) or an error, in order.
class HeadlessDialogs final : public Dialogs {
public:
    using Reply = std::expected<std::optional<std::filesystem::path>, std::string>;
    std::expected<std::optional<std::filesystem::path>, std::string> save_file(SaveDialog const& dialog) override;
    std::expected<std::optional<std::filesystem::path>, std::string> open_file(OpenDialog const& dialog) override;
    void answer(Reply reply);
    std::vector<SaveDialog> shown() const;
    std::vector<OpenDialog> shown_open() const;
    /// Dialogs shown from now on stay open, as a user who walked away leaves them, until
    /// close_held() (or a minute).
    void hold_open();
    void close_held();

private:
    Reply next_reply();
    void wait_while_held(std::unique_lock<std::mutex>& lock);

    mutable std::mutex m_mutex;
    std::condition_variable m_released;
    bool m_holding { false };
    std::vector<Reply> m_replies;
    std::vector<SaveDialog> m_shown;
    std::vector<OpenDialog> m_shown_open;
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
    /// The next emission of this event throws std::runtime_error with the text.
    void throw_on_next_emit(std::string event, std::string what);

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
    std::vector<std::string> const& arguments() const override { return m_arguments; }
    std::filesystem::path const& program_path() const override { return m_program; }
    Tray& tray() override { return m_tray; }
    Clipboard& clipboard() override { return m_clipboard; }
    Dialogs& dialogs() override { return m_dialogs; }
    void set_menu_handler(MenuEventFn handler) override;
    std::expected<void, std::string> start_single_instance(SecondInstanceFn on_second) override;

    HeadlessTray& headless_tray() { return m_tray; }
    HeadlessClipboard& headless_clipboard() { return m_clipboard; }
    HeadlessDialogs& headless_dialogs() { return m_dialogs; }
    void set_arguments(std::vector<std::string> arguments) { m_arguments = std::move(arguments); }
    /// A click on a menu item, as the menu delivers it.
    void click(std::string const& item_id);
    /// A second start with these arguments, as the single-instance facility delivers it.
    void second_start(std::vector<std::string> const& arguments);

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
    std::map<std::string, std::string> m_emit_throws;
    int m_restarts { 0 };
    std::optional<int> m_exit_code;
    std::vector<std::string> m_arguments { "/usr/bin/tarnell" };
    std::filesystem::path m_program { "/usr/bin/tarnell" };
    HeadlessTray m_tray;
    HeadlessClipboard m_clipboard;
    HeadlessDialogs m_dialogs;
    MenuEventFn m_menu_handler;
    SecondInstanceFn m_second_instance;
};

} // namespace tarnell_platform
