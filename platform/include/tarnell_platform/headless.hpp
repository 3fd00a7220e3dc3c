// The shell without a display, for tests: records window operations, emitted events and restarts,
// runs tasks on a real runtime, and keeps its folders under one temporary root.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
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

/// The main loop as the shell without a display keeps it: one thread at a time runs its work, in
/// the order it was handed over. Work handed over while the loop is free runs at once on the
/// thread that hands it over; while another thread runs the loop's work, it waits in line for that
/// thread. A test holds the loop with run(), as a command or a menu click holds the real one.
class HeadlessMainLoop {
public:
    /// Runs `work` on the loop once it is free (within a minute), then the work handed over
    /// meanwhile. Does nothing once the loop has ended.
    void run(std::function<void()> const& work);
    /// As AppHandle::post_main.
    bool post(std::function<void()> work);
    /// Runs `work` on the loop and answers its result, as the desktop tray's calls do: at once on
    /// the loop's own thread; otherwise once the loop has run it, or `late` after `limit` (counted
    /// in timed_out()); `late` at once when the loop has ended.
    template <typename T>
    T call(std::function<T()> work, std::chrono::milliseconds limit, T late);
    /// Work handed over and not yet run.
    std::size_t pending() const;
    /// Threads in run() waiting for another thread to let the loop go.
    std::size_t waiting_to_run() const;
    /// Calls that waited their whole bound for the loop.
    std::size_t timed_out() const;
    /// The loop has ended: once the work another thread runs on it is over, work waiting in line
    /// is dropped and later work refused. The calling thread stays the main thread, as the real
    /// one does for the exit event.
    void end();

private:
    bool on_loop_thread() const;
    /// Runs `first` and then what waits in line, on a loop this thread has taken; lets it go in
    /// the step that finds the line empty.
    void run_taken(std::function<void()> const& first);

    mutable std::mutex m_mutex;
    std::condition_variable m_free;
    std::optional<std::thread::id> m_runner;
    std::optional<std::thread::id> m_main_after_end;
    std::deque<std::function<void()>> m_work;
    bool m_ended { false };
    std::size_t m_timed_out { 0 };
    std::size_t m_waiting_to_run { 0 };
};

template <typename T>
T HeadlessMainLoop::call(std::function<T()> work, std::chrono::milliseconds limit, T late)
{
    std::unique_lock lock(m_mutex);
    if (on_loop_thread()) {
        lock.unlock();
        return work();
    }
    if (m_ended)
        return late;
    if (!m_runner) {
        m_runner = std::this_thread::get_id();
        lock.unlock();
        std::optional<T> result;
        run_taken([&] { result.emplace(work()); });
        return std::move(*result);
    }
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    // Only the work holds the promise: work dropped unrun breaks it, which ends the wait.
    m_work.push_back([promise = std::move(promise), work = std::move(work)] { promise->set_value(work()); });
    lock.unlock();
    if (future.wait_for(limit) != std::future_status::ready) {
        std::lock_guard counted(m_mutex);
        ++m_timed_out;
        return late;
    }
    try {
        return future.get();
    } catch (std::future_error const&) {
        return late; // dropped unrun: the loop ended while the work waited in line
    }
}

/// The tray as a record of its icons; operations can be made to fail once. Its work runs on the
/// main loop, as the desktop tray's does.
class HeadlessTray final : public Tray {
public:
    explicit HeadlessTray(HeadlessMainLoop& loop)
        : m_loop(loop)
    {
    }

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
    /// Runs the operation on the main loop, within the tray's bound.
    std::expected<void, std::string> on_loop(std::function<std::expected<void, std::string>()> operation);
    /// Runs `op` on the main loop against the icon `id`, unless it was made to fail.
    std::expected<void, std::string> on_icon(std::string op, std::string id, std::function<void(Icon&)> change);

    HeadlessMainLoop& m_loop;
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
    /// Ends the main loop and, on this thread, gives the run-event callback what it receives at exit.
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
    bool post_main(std::function<void()> work) override { return m_loop.post(std::move(work)); }

    HeadlessMainLoop& main_loop() { return m_loop; }
    HeadlessTray& headless_tray() { return m_tray; }
    HeadlessClipboard& headless_clipboard() { return m_clipboard; }
    HeadlessDialogs& headless_dialogs() { return m_dialogs; }
    void set_arguments(std::vector<std::string> arguments) { m_arguments = std::move(arguments); }
    /// A click on a menu item, as the menu delivers it: on the main loop, once it is free.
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
    HeadlessMainLoop m_loop;
    HeadlessTray m_tray { m_loop };
    HeadlessClipboard m_clipboard;
    HeadlessDialogs m_dialogs;
    MenuEventFn m_menu_handler;
    SecondInstanceFn m_second_instance;
};

} // namespace tarnell_platform
