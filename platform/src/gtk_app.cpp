// The application: start-up, the main loop, windows and their navigation, exit and restart.
#include "gtk_app.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <glib-unix.h>
#include <unistd.h>

#include "bridge_script.hpp"

namespace tarnell_platform {

using namespace gtk_shell;

namespace {

// Gives the path the /proc/self/exe link names. If the link cannot be read, it gives the bare name
// instead.
std::filesystem::path running_program()
{
    std::error_code error;
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::filesystem::path("tarnell") : path;
}

Autostart autostart_for(Paths const& paths, std::string const& name)
{
    auto folder = paths.autostart_dir();
    // Without an autostart folder, the entry is placed under /nonexistent/autostart so that an
    // Autostart object can still be built. The file is named after the identifier, as
    // <identifier>.desktop.
    auto entry = (folder ? *folder : std::filesystem::path("/nonexistent/autostart")) / (paths.identifier() + ".desktop");
    return Autostart(entry, name, { running_program().string() });
}

} // namespace

// Members are initialised in their declaration order, which this list relies on. m_paths reads
// m_config, m_autostart reads m_paths, and the tray, clipboard and dialogs are given m_main, which
// is declared before them.
GtkApp::GtkApp(ShellConfig config, std::vector<std::string> arguments, CommandHandler handler, SetupFn setup)
    : m_config(std::move(config))
    , m_arguments(std::move(arguments))
    , m_handler(std::move(handler))
    , m_setup(std::move(setup))
    , m_paths(Paths::from_process(m_config.identifier))
    , m_autostart(autostart_for(m_paths, m_config.product_name))
    , m_program(running_program())
    , m_main { std::this_thread::get_id(), [this](std::function<void()> work) { return post_main(std::move(work)); } }
    , m_tray(detail::make_gtk_tray(m_main, m_config.identifier, [this](std::string const& id) { on_menu_event(id); }))
    , m_clipboard(m_main)
    , m_dialogs(m_main, [this]() -> GtkWindow* {
        // The parent is looked up each time a dialog opens. Once the main window is closed,
        // window() no longer finds it, and dialogs open without a parent.
        auto* main = dynamic_cast<WindowHandle*>(window("main"));
        return main && main->widget ? GTK_WINDOW(main->widget) : nullptr;
    })
{
    m_automation = m_config.automation;

    // Ephemeral: the page keeps nothing on disk; the program owns every file it writes.
    m_context = webkit_web_context_new_ephemeral();
    webkit_web_context_set_sandbox_enabled(m_context, TRUE);
    // Both schemes share on_scheme_request, with this object as its user data. The local-file
    // scheme is registered only when a resolver for it exists.
    webkit_web_context_register_uri_scheme(m_context, kScheme, &GtkApp::on_scheme_request, this, nullptr);
    if (m_config.local_files)
        webkit_web_context_register_uri_scheme(m_context, kLocalFileScheme, &GtkApp::on_scheme_request, this, nullptr);
    if (m_automation) {
        webkit_web_context_set_automation_allowed(m_context, TRUE);
        g_signal_connect(m_context, "automation-started", G_CALLBACK(&GtkApp::on_automation_started), this);
    }
}

void GtkApp::run(RunEventFn on_event)
{
    m_on_event = std::move(on_event);
    // Both quit signals and the start-up idle are registered before gtk_main, so on_loop_started
    // runs as high-priority work as soon as the loop turns.
    g_unix_signal_add(SIGTERM, &GtkApp::on_quit_signal, this);
    g_unix_signal_add(SIGINT, &GtkApp::on_quit_signal, this);
    g_idle_add_full(G_PRIORITY_HIGH, &GtkApp::on_loop_started, this, nullptr);
    gtk_main();

    // Nothing runs the main loop's work from here on: a thread that hands some over must not
    // wait for it.
    m_queue.end();
    // The Exit event runs on the main thread after the loop has ended, so no drain callback will
    // run work it posts.
    if (m_on_event)
        m_on_event(*this, RunEvent::Exit);
    // Both _exit and execv below skip stdio's own flush at exit, so buffered output is written
    // here.
    std::fflush(stdout);
    std::fflush(stderr);
    // A restart takes precedence over an exit code: if both restart() and exit(3) ran before the
    // loop ended, the process is started again rather than ending with 3.
    if (m_restart) {
        std::vector<char*> argv;
        for (auto& argument : m_arguments)
            argv.push_back(argument.data());
        argv.push_back(nullptr);
        // The program file as it is named now: after an update the running image is the old,
        // replaced file, which /proc/self/exe would start again.
        ::execv(m_program.c_str(), argv.data());
        // execv returns only when it fails, so reaching this line always means the restart did not
        // happen.
        fatal(fmt::format("could not restart the application: {}", std::strerror(errno)));
    }
    // Task threads may still run; they end with the process without running destructors.
    ::_exit(m_exit_code);
}

Window* GtkApp::window(std::string_view label)
{
    // A destroyed window keeps its handle in m_windows with a null widget, so only live windows
    // match, and the first live one with the label wins.
    for (auto& window : m_windows) {
        if (window->config.label == label && window->widget)
            return window.get();
    }
    return nullptr;
}

void GtkApp::restart()
{
    // Posted to the main loop, so any thread may ask. The flag is set before the loop quits, so
    // run sees it once gtk_main returns.
    post_main([this] {
        m_restart = true;
        gtk_main_quit();
    });
}

void GtkApp::exit(int code)
{
    post_main([this, code] {
        // The code is stored before quitting, and run passes it to _exit.
        m_exit_code = code;
        gtk_main_quit();
    });
}

void GtkApp::set_menu_handler(MenuEventFn handler)
{
    std::lock_guard lock(m_menu_mutex);
    m_menu_handler = std::move(handler);
}

void GtkApp::on_menu_event(std::string const& id)
{
    MenuEventFn handler;
    {
        std::lock_guard lock(m_menu_mutex);
        // The handler is copied under the lock and called outside it, so a handler may itself call
        // set_menu_handler without deadlocking.
        handler = m_menu_handler;
    }
    if (handler)
        handler(id);
}

bool GtkApp::post_main(std::function<void()> work)
{
    auto const posted = m_queue.post(std::move(work));
    // Only a post answered Wake adds a drain callback; other accepted posts rely on a drain that
    // is already scheduled.
    if (posted == detail::MainQueue::Posted::Wake)
        g_idle_add_full(G_PRIORITY_DEFAULT, &GtkApp::on_drain, this, nullptr);
    // Returns false only when the queue refused the work.
    return posted != detail::MainQueue::Posted::Refused;
}

gboolean GtkApp::on_drain(gpointer data)
{
    auto* self = static_cast<GtkApp*>(data);
    // The whole batch is taken at once, so work posted while it runs waits for the next drain.
    auto work = self->m_queue.take();
    // While m_batching is set, scripts that the work produces are collected per window, and
    // flush_scripts then runs them together.
    self->m_batching = true;
    for (auto& function : work)
        function();
    self->m_batching = false;
    self->flush_scripts();
    return G_SOURCE_REMOVE;
}

gboolean GtkApp::on_quit_signal(gpointer)
{
    gtk_main_quit();
    return G_SOURCE_REMOVE;
}

gboolean GtkApp::on_loop_started(gpointer data)
{
    auto* self = static_cast<GtkApp*>(data);
    self->mark_startup(detail::StartupStep::Loop);
    for (auto const& config : self->m_config.windows)
        self->create_window(config);
    if (self->m_setup) {
        // Setup runs after every configured window exists, so it can find them with window(). A
        // failing setup ends the process through fatal before Ready is delivered.
        if (auto result = self->m_setup(*self); !result)
            fatal(fmt::format("error while running the application: setup failed: {}", result.error()));
    }
    self->mark_startup(detail::StartupStep::SetUp);
    if (self->m_on_event)
        self->m_on_event(*self, RunEvent::Ready);
    return G_SOURCE_REMOVE;
}

void GtkApp::create_window(WindowConfig const& config)
{
    // Each handle is owned through a unique_ptr, so its address, passed as signal user data below,
    // stays valid while m_windows grows.
    auto& handle = *m_windows.emplace_back(std::make_unique<WindowHandle>(*this, config));

    auto* content = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler(content, kMessageHandler);
    g_signal_connect(content, "script-message-received::tarnell", G_CALLBACK(&GtkApp::on_script_message), &handle);
    char const* allow[] = { "app://localhost/*", nullptr };
    auto* script = webkit_user_script_new(std::string(detail::bridge_script()).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                          WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    if (config.label == "main")
        watch_startup(handle, content);

    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", m_context, "user-content-manager", content,
                                              "is-controlled-by-automation", m_automation ? TRUE : FALSE, nullptr));
    // The view holds its own reference to the content manager, so this one is dropped.
    g_object_unref(content);
    auto* settings = webkit_web_view_get_settings(view);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);

    auto* widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(widget), config.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(widget), config.width, config.height);
    if (config.min_width > 0 || config.min_height > 0) {
        GdkGeometry hints {};
        hints.min_width = config.min_width;
        hints.min_height = config.min_height;
        gtk_window_set_geometry_hints(GTK_WINDOW(widget), nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
    gtk_window_set_resizable(GTK_WINDOW(widget), config.resizable);
    gtk_window_set_decorated(GTK_WINDOW(widget), config.decorated);
    gtk_container_add(GTK_CONTAINER(widget), GTK_WIDGET(view));
    gtk_widget_show(GTK_WIDGET(view));

    // widget and view are set only now; until then, window() cannot find this handle.
    handle.widget = widget;
    handle.view = view;
    g_signal_connect(widget, "destroy", G_CALLBACK(&GtkApp::on_window_destroyed), &handle);
    g_signal_connect(view, "close", G_CALLBACK(&GtkApp::on_view_close), &handle);
    g_signal_connect(view, "decide-policy", G_CALLBACK(&GtkApp::on_decide_policy), &handle);
    g_signal_connect(view, "load-changed", G_CALLBACK(&GtkApp::on_load_changed), &handle);
    watch_drops(handle);

    webkit_web_view_load_uri(view, fmt::format("{}{}", kOrigin, config.page).c_str());
    if (config.label == "main") {
        mark_startup(detail::StartupStep::Window);
        g_signal_connect(widget, "map", G_CALLBACK(&GtkApp::on_main_window_mapped), this);
    }
    if (config.visible)
        gtk_widget_show(widget);
}

void GtkApp::on_window_destroyed(GtkWidget*, gpointer data)
{
    auto* handle = static_cast<WindowHandle*>(data);
    // Clearing both pointers makes alive() report the window as closed and makes window() skip it,
    // while the handle itself stays valid for its signal handlers.
    handle->widget = nullptr;
    handle->view = nullptr;
    // Closing the main window ends the program; it does not hide in the tray.
    if (handle->config.label == "main")
        gtk_main_quit();
}

void GtkApp::on_view_close(WebKitWebView*, gpointer data)
{
    auto* handle = static_cast<WindowHandle*>(data);
    // Runs when the page closes itself; the destroy handler above then clears the handle.
    if (handle->widget)
        gtk_widget_destroy(handle->widget);
}

gboolean GtkApp::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer)
{
    // Returning FALSE lets WebKit make its default decision; TRUE means the decision was ignored
    // here.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
        return FALSE;
    auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    char const* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // The webview shows the embedded interface only: no other origin, no second window.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || !uri || !is_own_origin(uri)) {
        kLog.warn("refused to open {} in the window", uri ? uri : "an unnamed page");
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    return FALSE;
}

void GtkApp::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data)
{
    auto* handle = static_cast<WindowHandle*>(data);
    bool const main = handle->config.label == "main";
    if (event == WEBKIT_LOAD_COMMITTED) {
        // A new document: answers and listeners of the old one no longer apply.
        ++handle->generation;
        handle->listened.clear();
        if (main)
            handle->app.mark_startup(detail::StartupStep::Committed);
    } else if (event == WEBKIT_LOAD_FINISHED && main) {
        // Only the main window's first finished load ends the holding of events sent before any
        // page could listen.
        handle->app.m_holding = false;
        handle->app.mark_startup(detail::StartupStep::Loaded);
    }
}

App::App(std::shared_ptr<GtkApp> app)
    : m_app(std::move(app))
{
}

App::~App() = default;

void App::run(RunEventFn on_event)
{
    // Never returns: GtkApp::run ends the process.
    m_app->run(std::move(on_event));
}

AppHandle& App::handle()
{
    return *m_app;
}

Builder::Builder(int argc, char** argv)
{
    // Every argument is kept, argv[0] included, so a restart can pass the same arguments again.
    for (int i = 0; i < argc; ++i)
        m_arguments.emplace_back(argv[i]);
}

Builder& Builder::plugin(Plugin plugin)
{
    m_plugins.push_back(std::move(plugin));
    return *this;
}

Builder& Builder::invoke_handler(CommandHandler handler)
{
    m_handler = std::move(handler);
    return *this;
}

Builder& Builder::setup(SetupFn setup)
{
    m_setup = std::move(setup);
    return *this;
}

std::expected<App, std::string> Builder::build(ShellConfig config)
{
    // The names are set before GTK starts, and the application object is made only after a display
    // opens, because its constructor creates the WebKit context and the tray.
    g_set_prgname(config.identifier.c_str());
    g_set_application_name(config.product_name.c_str());
    if (!gtk_init_check(nullptr, nullptr))
        return std::unexpected(std::string("could not open a display: neither $DISPLAY nor $WAYLAND_DISPLAY reaches one"));
    auto const display_open = detail::boot_ms();
    auto app = std::make_shared<GtkApp>(std::move(config), m_arguments, std::move(m_handler), std::move(m_setup));
    app->mark_startup(detail::StartupStep::Display, display_open);
    // The runtime starts before the plugins, so a plugin's init can already spawn work. Plugins
    // without init are skipped, and the first one that fails stops the build.
    app->start_runtime();
    for (auto const& plugin : m_plugins) {
        if (!plugin.init)
            continue;
        if (auto result = plugin.init(*app); !result)
            return std::unexpected(fmt::format("the {} plugin failed to start: {}", plugin.name, result.error()));
    }
    return App(std::move(app));
}

void fatal(std::string_view message)
{
    // The message is printed with an explicit length, because a string_view need not end in a null
    // character. _exit then skips destructors and exit handlers.
    std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
    std::fflush(stderr);
    ::_exit(1);
}

} // namespace tarnell_platform
