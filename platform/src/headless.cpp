/*
 * Provides a desktop shell for tests that acts on nothing. HeadlessApp records window operations,
 * emitted events, restarts and exit codes. It lets a test arm one-shot failures (fail_next,
 * throw_on_next_emit), which the first matching call consumes, and lets it drive menu clicks and
 * second starts. HeadlessMainLoop stands in for the desktop main loop: a thread that takes the
 * loop runs its own work and then drains the queued work. After end(), the thread that ended the
 * loop counts as the loop thread. HeadlessTray runs its operations through a loop, and
 * HeadlessDialogs answers from a queue of scripted replies that tests can hold open.
 */
#include <tarnell_platform/headless.hpp>

#include <chrono>
#include <stdexcept>

#include <fmt/format.h>

namespace tarnell_platform {

namespace fs = std::filesystem;

// Each operation only records its name under the window's label through HeadlessApp::record, which
// can return an armed failure instead.
class HeadlessApp::HeadlessWindow final : public Window {
public:
    HeadlessWindow(HeadlessApp& app, std::string label)
        : m_app(app)
        , m_label(std::move(label))
    {
    }
    std::string const& label() const override { return m_label; }
    std::expected<void, std::string> show() override { return m_app.record(m_label, "show"); }
    std::expected<void, std::string> minimize() override { return m_app.record(m_label, "minimize"); }
    std::expected<void, std::string> unminimize() override { return m_app.record(m_label, "unminimize"); }
    std::expected<void, std::string> set_focus() override { return m_app.record(m_label, "set-focus"); }

private:
    HeadlessApp& m_app;
    std::string m_label;
};

namespace {

// The closure captures a copy of the map. A variable that is missing and one set to an empty
// string both read as unset.
Paths::Environment environment_of(std::map<std::string, std::string> const& variables)
{
    return [variables](std::string_view name) -> std::optional<std::string> {
        auto found = variables.find(std::string(name));
        if (found == variables.end() || found->second.empty())
            return std::nullopt;
        return found->second;
    };
}

// Builds default XDG folders and HOME under root. The overrides replace or add entries, so
// {"XDG_CONFIG_HOME", ""} makes that folder read as unset through environment_of.
std::map<std::string, std::string> folders_under(fs::path const& root, std::map<std::string, std::string> overrides)
{
    std::map<std::string, std::string> variables {
        { "XDG_CONFIG_HOME", (root / "config").string() },
        { "XDG_DATA_HOME", (root / "data").string() },
        { "XDG_CACHE_HOME", (root / "cache").string() },
        { "HOME", (root / "home").string() },
    };
    for (auto& [name, value] : overrides)
        variables[name] = std::move(value);
    return variables;
}

fs::path autostart_entry(Paths const& paths)
{
    auto folder = paths.autostart_dir();
    // The result is always a path ending in the identifier plus ".desktop", even when Paths
    // resolves no autostart folder.
    return (folder ? *folder : fs::path("/nonexistent/autostart")) / (paths.identifier() + ".desktop");
}

} // namespace

std::shared_ptr<HeadlessApp> HeadlessApp::create(fs::path root, std::string identifier, std::vector<WindowConfig> windows,
                                                 std::map<std::string, std::string> environment)
{
    // The app must live in a shared_ptr because invoke calls shared_from_this.
    return std::shared_ptr<HeadlessApp>(new HeadlessApp(std::move(root), std::move(identifier), std::move(windows), std::move(environment)));
}

// m_paths reads m_environment, so it depends on m_environment being declared before it: members
// initialize in declaration order.
HeadlessApp::HeadlessApp(fs::path root, std::string identifier, std::vector<WindowConfig> windows,
                         std::map<std::string, std::string> environment)
    : m_window_configs(std::move(windows))
    , m_environment(folders_under(root, std::move(environment)))
    , m_paths(std::move(identifier), environment_of(m_environment))
    , m_autostart(autostart_entry(m_paths), "Tarnell", { "/usr/bin/tarnell" })
    , m_runtime(1, 1)
{
}

HeadlessApp::~HeadlessApp()
{
    // The destructor body runs before any member is destroyed, so the runtime is shut down while
    // the rest of the app still exists.
    m_runtime.shutdown();
}

std::expected<void, std::string> HeadlessApp::start(SetupFn const& setup)
{
    // The configured windows are recorded as "create" or "create-hidden" in config order before
    // setup runs, so they lead the operations list.
    for (auto const& config : m_window_configs) {
        m_windows.push_back(std::make_unique<HeadlessWindow>(*this, config.label));
        std::lock_guard lock(m_mutex);
        m_ops.push_back({ config.label, config.visible ? "create" : "create-hidden" });
    }
    return setup(*this);
}

void HeadlessApp::finish(RunEventFn const& on_event)
{
    // The loop ends before the Exit event. After that, run calls made on this thread execute
    // inline and post refuses work.
    m_loop.end();
    on_event(*this, RunEvent::Exit);
}

// The future becomes ready when the responder answers, which may happen after this returns. A
// handler that does not take the command gets the command-not-found rejection.
std::future<Answer> HeadlessApp::invoke(CommandHandler const& handler, std::string command, Payload payload)
{
    auto promise = std::make_shared<std::promise<Answer>>();
    auto future = promise->get_future();
    auto responder = std::make_shared<Responder>([promise](bool ok, std::string json) {
        promise->set_value(Answer { ok, tlx_core::Json::parse(json) });
    });
    Invoke call { command, std::move(payload), std::static_pointer_cast<AppHandle>(shared_from_this()), responder };
    if (!handler(call))
        responder->reject(command_not_found(command));
    return future;
}

void HeadlessApp::throw_on_next_emit(std::string event, std::string what)
{
    std::lock_guard lock(m_mutex);
    m_emit_throws[std::move(event)] = std::move(what);
}

void HeadlessApp::fail_next(std::string label, std::string op, std::string error)
{
    std::lock_guard lock(m_mutex);
    m_failures[{ std::move(label), std::move(op) }] = std::move(error);
}

// An armed failure for this label and operation is consumed and returned, and the operation is not
// recorded.
std::expected<void, std::string> HeadlessApp::record(std::string const& label, std::string op)
{
    std::lock_guard lock(m_mutex);
    if (auto failure = m_failures.find({ label, op }); failure != m_failures.end()) {
        auto error = failure->second;
        m_failures.erase(failure);
        return std::unexpected(std::move(error));
    }
    m_ops.push_back({ label, std::move(op) });
    return {};
}

std::vector<WindowOp> HeadlessApp::window_ops() const
{
    std::lock_guard lock(m_mutex);
    return m_ops;
}

std::vector<EmittedEvent> HeadlessApp::events() const
{
    std::lock_guard lock(m_mutex);
    return m_events;
}

int HeadlessApp::restarts() const
{
    std::lock_guard lock(m_mutex);
    return m_restarts;
}

std::optional<int> HeadlessApp::exit_code() const
{
    std::lock_guard lock(m_mutex);
    return m_exit_code;
}

Window* HeadlessApp::window(std::string_view label)
{
    for (auto const& window : m_windows) {
        if (window->label() == label)
            return window.get();
    }
    return nullptr;
}

// An armed throw is consumed and the event is not recorded. The lock is released as the exception
// leaves.
void HeadlessApp::emit(std::string_view event, tlx_core::Json payload)
{
    std::lock_guard lock(m_mutex);
    if (auto thrown = m_emit_throws.find(std::string(event)); thrown != m_emit_throws.end()) {
        auto what = std::move(thrown->second);
        m_emit_throws.erase(thrown);
        throw std::runtime_error(what);
    }
    m_events.push_back({ std::string(event), std::move(payload) });
}

void HeadlessApp::restart()
{
    std::lock_guard lock(m_mutex);
    ++m_restarts;
}

void HeadlessApp::exit(int code)
{
    std::lock_guard lock(m_mutex);
    m_exit_code = code;
}

void HeadlessApp::set_menu_handler(MenuEventFn handler)
{
    std::lock_guard lock(m_mutex);
    m_menu_handler = std::move(handler);
}

std::expected<void, std::string> HeadlessApp::start_single_instance(SecondInstanceFn on_second)
{
    std::lock_guard lock(m_mutex);
    m_second_instance = std::move(on_second);
    return {};
}

// The handler is copied out under the lock and called without it. A handler that calls emit or
// another locking method would otherwise block on the non-recursive mutex. Like a desktop click,
// it runs on the loop.
void HeadlessApp::click(std::string const& item_id)
{
    MenuEventFn handler;
    {
        std::lock_guard lock(m_mutex);
        handler = m_menu_handler;
    }
    if (handler)
        m_loop.run([&] { handler(item_id); });
}

void HeadlessApp::second_start(std::vector<std::string> const& arguments)
{
    SecondInstanceFn callback;
    {
        std::lock_guard lock(m_mutex);
        callback = m_second_instance;
    }
    if (callback)
        callback(arguments, "/");
}

// The loop thread is the current runner. Once the loop has ended, it is the thread that ended it.
bool HeadlessMainLoop::on_loop_thread() const
{
    auto const me = std::this_thread::get_id();
    return m_runner == me || (m_ended && m_main_after_end == me);
}

void HeadlessMainLoop::run_taken(std::function<void()> const& first)
{
    // The loop is let go in the locked step that finds its line empty: work handed over after
    // that step finds the loop free, and work handed over before it is run here. Work that throws
    // lets it go on the way out, or every later hand-over would wait for it.
    struct LetGoOnThrow {
        HeadlessMainLoop& loop;
        bool held { true };
        // Always wakes the waiters. The runner is cleared only if the normal exit below has not
        // already cleared it.
        ~LetGoOnThrow()
        {
            if (held) {
                std::lock_guard lock(loop.m_mutex);
                loop.m_runner.reset();
            }
            loop.m_free.notify_all();
        }
    } let_go { *this };
    // The taker's own work runs first, then the queued work in FIFO order.
    first();
    for (;;) {
        std::function<void()> next;
        {
            std::lock_guard lock(m_mutex);
            // Once the loop has ended, the remaining queue is left for end() to drop.
            if (m_work.empty() || m_ended) {
                m_runner.reset();
                let_go.held = false;
                return;
            }
            next = std::move(m_work.front());
            m_work.pop_front();
        }
        // Runs outside the lock. Work it posts is queued because m_runner is still set, and a run
        // call made from here executes inline.
        next();
    }
}

// Runs work synchronously. On the loop thread it runs inline. Otherwise the call waits up to a
// minute for the loop to be free, takes it and drains the queue. Once the loop has ended, the work
// is skipped.
void HeadlessMainLoop::run(std::function<void()> const& work)
{
    std::unique_lock lock(m_mutex);
    if (on_loop_thread()) {
        lock.unlock();
        work();
        return;
    }
    ++m_waiting_to_run;
    bool const free = m_free.wait_for(lock, std::chrono::minutes(1), [&] { return !m_runner || m_ended; });
    --m_waiting_to_run;
    if (!free)
        throw std::runtime_error("the main loop stayed busy for a minute");
    if (m_ended)
        return;
    m_runner = std::this_thread::get_id();
    lock.unlock();
    run_taken(work);
}

// If another thread holds the loop, the work is queued for it. Otherwise the caller takes the loop
// and runs the work now. Returns false only after end.
bool HeadlessMainLoop::post(std::function<void()> work)
{
    std::unique_lock lock(m_mutex);
    if (m_ended)
        return false;
    if (m_runner) {
        m_work.push_back(std::move(work));
        return true;
    }
    m_runner = std::this_thread::get_id();
    lock.unlock();
    run_taken(work);
    return true;
}

std::size_t HeadlessMainLoop::pending() const
{
    std::lock_guard lock(m_mutex);
    return m_work.size();
}

std::size_t HeadlessMainLoop::waiting_to_run() const
{
    std::lock_guard lock(m_mutex);
    return m_waiting_to_run;
}

std::size_t HeadlessMainLoop::timed_out() const
{
    std::lock_guard lock(m_mutex);
    return m_timed_out;
}

void HeadlessMainLoop::end()
{
    std::deque<std::function<void()>> dropped;
    {
        std::unique_lock lock(m_mutex);
        m_ended = true;
        // The desktop loop ends only between two pieces of work: the piece another thread runs
        // is finished first, and the runner stops there.
        auto const me = std::this_thread::get_id();
        if (m_runner != me && !m_free.wait_for(lock, std::chrono::minutes(1), [&] { return !m_runner; }))
            throw std::runtime_error("the main loop stayed busy for a minute");
        m_main_after_end = me;
        // The dropped work is destroyed when dropped goes out of scope, after the lock is
        // released, so anything captured in it is torn down without the mutex held.
        dropped.swap(m_work);
    }
    m_free.notify_all();
}

// The caller holds m_mutex. The failure armed for op is consumed by this call.
std::expected<void, std::string> HeadlessTray::failure(std::string const& op)
{
    if (auto found = m_failures.find(op); found != m_failures.end()) {
        auto error = found->second;
        m_failures.erase(found);
        return std::unexpected(std::move(error));
    }
    return {};
}

std::expected<void, std::string> HeadlessTray::on_loop(std::function<std::expected<void, std::string>()> operation)
{
    // If the loop does not run the operation within kTrayWait, the kTrayLate error is returned.
    return m_loop.call<std::expected<void, std::string>>(std::move(operation), kTrayWait, std::unexpected(std::string(kTrayLate)));
}

bool HeadlessTray::exists(std::string const& id)
{
    return m_loop.call<bool>([this, id] {
        std::lock_guard lock(m_mutex);
        return m_icons.contains(id);
    }, kTrayWait, false);
}

std::expected<void, std::string> HeadlessTray::create(TrayIconSpec spec)
{
    return on_loop([this, spec = std::move(spec)]() mutable -> std::expected<void, std::string> {
        std::lock_guard lock(m_mutex);
        if (auto failed = failure("create"); !failed)
            return failed;
        auto id = spec.id;
        // An icon with an existing id is replaced rather than refused.
        m_icons[id] = Icon { std::move(spec) };
        return {};
    });
}

// op names the armed failure to consume. It is checked before the id, so a failure is reported
// even for an unknown icon.
std::expected<void, std::string> HeadlessTray::on_icon(std::string op, std::string id, std::function<void(Icon&)> change)
{
    return on_loop([this, op = std::move(op), id = std::move(id), change = std::move(change)]() -> std::expected<void, std::string> {
        std::lock_guard lock(m_mutex);
        if (auto failed = failure(op); !failed)
            return failed;
        auto found = m_icons.find(id);
        if (found == m_icons.end())
            return std::unexpected(fmt::format("no tray icon {}", id));
        change(found->second);
        return {};
    });
}

std::expected<void, std::string> HeadlessTray::set_visible(std::string const& id, bool visible)
{
    return on_icon("set-visible", id, [visible](Icon& icon) { icon.visible = visible; });
}

std::expected<void, std::string> HeadlessTray::remove(std::string const& id)
{
    return on_loop([this, id]() -> std::expected<void, std::string> {
        std::lock_guard lock(m_mutex);
        if (auto failed = failure("remove"); !failed)
            return failed;
        // erase returns 0 when no icon has this id.
        if (!m_icons.erase(id))
            return std::unexpected(fmt::format("no tray icon {}", id));
        return {};
    });
}

std::expected<void, std::string> HeadlessTray::set_menu(std::string const& id, TrayMenu menu)
{
    return on_icon("set-menu", id, [menu = std::move(menu)](Icon& icon) {
        icon.spec.menu = menu;
        // The counters let tests tell how many times a menu or a picture was set, not only the
        // last value.
        ++icon.menu_sets;
    });
}

std::expected<void, std::string> HeadlessTray::set_picture(std::string const& id, TrayPicture picture)
{
    return on_icon("set-picture", id, [picture = std::move(picture)](Icon& icon) {
        icon.spec.picture = picture;
        ++icon.picture_sets;
    });
}

void HeadlessTray::fail_next(std::string op, std::string error)
{
    std::lock_guard lock(m_mutex);
    m_failures[std::move(op)] = std::move(error);
}

std::optional<HeadlessTray::Icon> HeadlessTray::icon(std::string const& id) const
{
    std::lock_guard lock(m_mutex);
    auto found = m_icons.find(id);
    if (found == m_icons.end())
        return std::nullopt;
    return found->second;
}

// While an error is set, every write fails and the previous text stays. fail_with(std::nullopt)
// clears the error.
std::expected<void, std::string> HeadlessClipboard::write_text(std::string const& text)
{
    std::lock_guard lock(m_mutex);
    if (m_error)
        return std::unexpected(*m_error);
    m_text = text;
    return {};
}

std::optional<std::string> HeadlessClipboard::text() const
{
    std::lock_guard lock(m_mutex);
    return m_text;
}

void HeadlessClipboard::fail_with(std::optional<std::string> error)
{
    std::lock_guard lock(m_mutex);
    m_error = std::move(error);
}

// The caller holds m_mutex. With no scripted reply queued, the answer is an empty optional,
// meaning no path was chosen.
HeadlessDialogs::Reply HeadlessDialogs::next_reply()
{
    if (m_replies.empty())
        return std::optional<std::filesystem::path> {};
    auto reply = std::move(m_replies.front());
    m_replies.erase(m_replies.begin());
    return reply;
}

// Waits at most one minute. After that the call goes on even if the dialog is still held.
void HeadlessDialogs::wait_while_held(std::unique_lock<std::mutex>& lock)
{
    m_released.wait_for(lock, std::chrono::minutes(1), [&] { return !m_holding; });
}

std::expected<std::optional<std::filesystem::path>, std::string> HeadlessDialogs::save_file(SaveDialog const& dialog)
{
    std::unique_lock lock(m_mutex);
    // The dialog is recorded before waiting, so a test can see it as shown while it is held.
    m_shown.push_back(dialog);
    wait_while_held(lock);
    return next_reply();
}

std::expected<std::optional<std::filesystem::path>, std::string> HeadlessDialogs::open_file(OpenDialog const& dialog)
{
    std::unique_lock lock(m_mutex);
    m_shown_open.push_back(dialog);
    wait_while_held(lock);
    return next_reply();
}

void HeadlessDialogs::hold_open()
{
    std::lock_guard lock(m_mutex);
    m_holding = true;
}

void HeadlessDialogs::close_held()
{
    {
        std::lock_guard lock(m_mutex);
        m_holding = false;
    }
    // The waiters are notified after the flag changes under the lock, so a woken waiter sees it
    // cleared.
    m_released.notify_all();
}

std::vector<OpenDialog> HeadlessDialogs::shown_open() const
{
    std::lock_guard lock(m_mutex);
    return m_shown_open;
}

void HeadlessDialogs::answer(Reply reply)
{
    std::lock_guard lock(m_mutex);
    m_replies.push_back(std::move(reply));
}

std::vector<SaveDialog> HeadlessDialogs::shown() const
{
    std::lock_guard lock(m_mutex);
    return m_shown;
}

} // namespace tarnell_platform
