#include <tarnell_platform/headless.hpp>

#include <fmt/format.h>

namespace tarnell_platform {

namespace fs = std::filesystem;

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

Paths::Environment environment_of(std::map<std::string, std::string> const& variables)
{
    return [variables](std::string_view name) -> std::optional<std::string> {
        auto found = variables.find(std::string(name));
        if (found == variables.end() || found->second.empty())
            return std::nullopt;
        return found->second;
    };
}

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
    return (folder ? *folder : fs::path("/nonexistent/autostart")) / (paths.identifier() + ".desktop");
}

} // namespace

std::shared_ptr<HeadlessApp> HeadlessApp::create(fs::path root, std::string identifier, std::vector<WindowConfig> windows,
                                                 std::map<std::string, std::string> environment)
{
    return std::shared_ptr<HeadlessApp>(new HeadlessApp(std::move(root), std::move(identifier), std::move(windows), std::move(environment)));
}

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
    m_runtime.shutdown();
}

std::expected<void, std::string> HeadlessApp::start(SetupFn const& setup)
{
    for (auto const& config : m_window_configs) {
        m_windows.push_back(std::make_unique<HeadlessWindow>(*this, config.label));
        std::lock_guard lock(m_mutex);
        m_ops.push_back({ config.label, config.visible ? "create" : "create-hidden" });
    }
    return setup(*this);
}

void HeadlessApp::finish(RunEventFn const& on_event)
{
    on_event(*this, RunEvent::Exit);
}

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

void HeadlessApp::fail_next(std::string label, std::string op, std::string error)
{
    std::lock_guard lock(m_mutex);
    m_failures[{ std::move(label), std::move(op) }] = std::move(error);
}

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

void HeadlessApp::emit(std::string_view event, tlx_core::Json payload)
{
    std::lock_guard lock(m_mutex);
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

} // namespace tarnell_platform
