// The GTK 3 + WebKitGTK adapter: the only file that sees GTK, WebKit or GLib.
#include <tarnell_platform/runtime.hpp>
#include <tarnell_platform/shell.hpp>

#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>

#include <fmt/format.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <tlx_core/expected.hpp>
#include <tlx_core/log.hpp>

#include "bridge_script.hpp"
#include "gtk_main.hpp"
#include "gtk_tray.hpp"

// GLib's type-checking and callback macros are C casts.
#pragma GCC diagnostic ignored "-Wold-style-cast"
#pragma GCC diagnostic ignored "-Wcast-function-type"

namespace tarnell_platform {

namespace {

// Log target for this adapter's warnings, such as refused navigations, refused command calls and a
// failed single-instance registration.
constexpr tlx_core::log::Target kLog { "tarnell_platform::shell" };

// Scheme of the embedded interface: each window loads its page under kOrigin, and
// on_scheme_request answers this scheme from the configured assets.
constexpr char const* kScheme = "app";
// Second scheme, registered only when the configuration provides local_files; on_scheme_request
// answers it from that function instead of the assets.
constexpr char const* kLocalFileScheme = "asset";
constexpr std::string_view kOrigin = "app://localhost/";
// Prefix a request on the local-file scheme must carry before local_files is asked for it.
constexpr std::string_view kLocalFileOrigin = "asset://localhost/";
// Name the bridge posts its messages to; the signal name "script-message-received::tarnell" in
// create_window has to carry the same name.
constexpr char const* kMessageHandler = "tarnell";
// Events sent before the first page has loaded wait for their first listener, at most this many.
constexpr std::size_t kHeldEventLimit = 256;

// A plain prefix test: scheme, host and trailing slash must match exactly as written.
bool is_own_origin(std::string_view uri)
{
    return uri.starts_with(kOrigin);
}

// Turns text into a JSON string literal, quotes and escapes included, so an event name can be
// spliced into the JavaScript given to evaluate without closing the literal early.
std::string js_string(std::string_view text)
{
    return tlx_core::compact(tlx_core::Json(std::string(text)));
}

// Reads the /proc/self/exe link; if reading fails the bare name "tarnell" is answered, and it then
// serves as both the autostart command and the restart target.
std::filesystem::path running_program()
{
    std::error_code error;
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::filesystem::path("tarnell") : path;
}

// Builds the entry "<identifier>.desktop" in the autostart folder, launching the running program
// with no extra arguments.
Autostart autostart_for(Paths const& paths, std::string const& name)
{
    auto folder = paths.autostart_dir();
    // With no autostart folder known, the entry is placed under the fixed path
    // "/nonexistent/autostart".
    auto entry = (folder ? *folder : std::filesystem::path("/nonexistent/autostart")) / (paths.identifier() + ".desktop");
    return Autostart(entry, name, { running_program().string() });
}

// Clipboard whose GTK work runs on the main thread through MainThread::call, so write_text can be
// called from any thread.
class GtkClipboard final : public Clipboard {
public:
    explicit GtkClipboard(detail::MainThread main)
        : m_main(std::move(main))
    {
    }

    std::expected<void, std::string> write_text(std::string const& text) override
    {
        using Result = std::expected<void, std::string>;
        // The text is captured by value, so the caller's string need not outlive the work queued
        // for the main thread.
        return m_main.call<Result>([text]() -> Result {
            auto* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
            // A null clipboard ends the call with the first error; the second error is the late
            // value, answered when five seconds pass without the main thread finishing the work,
            // or at once if the loop has ended.
            if (!clipboard)
                return std::unexpected(std::string("The selected clipboard is not supported with the current system configuration."));
            gtk_clipboard_set_text(clipboard, text.data(), static_cast<gint>(text.size()));
            // Lets a clipboard manager keep the text after the program ends.
            gtk_clipboard_set_can_store(clipboard, nullptr, 0);
            return {};
        }, std::chrono::seconds(5), std::unexpected(std::string("The native clipboard is not accessible due to being held by another party.")));
    }

private:
    detail::MainThread m_main;
};

// Dialogs shown on the main thread, parented to the open window labelled "main" when there is one;
// the calling thread blocks until the user answers.
class GtkDialogs final : public Dialogs {
public:
    GtkDialogs(detail::MainThread main, std::function<GtkWindow*()> parent)
        : m_main(std::move(main))
        , m_parent(std::move(parent))
    {
    }

    // Blocks until the dialog is answered, so it refuses to run on the main thread, whose loop has
    // to keep turning for the dialog to show and its response signal to arrive.
    std::expected<std::optional<std::filesystem::path>, std::string> save_file(SaveDialog const& dialog) override
    {
        using Reply = std::expected<std::optional<std::filesystem::path>, std::string>;
        if (m_main.is_current())
            return std::unexpected(std::string("the save dialog cannot wait on the main thread"));
        // The promise is shared between the waiting thread and the posted work, which hands a
        // further reference on to on_response.
        auto promise = std::make_shared<std::promise<Reply>>();
        auto future = promise->get_future();
        // The dialog description is captured by value, so its title, name and filters live until
        // the work runs on the main thread.
        m_main.post([this, dialog, promise] {
            auto* chooser = gtk_file_chooser_native_new(dialog.title.c_str(), m_parent(), GTK_FILE_CHOOSER_ACTION_SAVE, "_Save", "_Cancel");
            gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(chooser), TRUE);
            if (!dialog.suggested_name.empty())
                gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(chooser), dialog.suggested_name.c_str());
            // Each filter becomes one named GTK filter with a "*.<extension>" pattern per
            // extension; e.g. "Images" with {"png", "jpg"} matches "*.png" and "*.jpg".
            for (auto const& filter : dialog.filters) {
                auto* gtk_filter = gtk_file_filter_new();
                gtk_file_filter_set_name(gtk_filter, filter.name.c_str());
                for (auto const& extension : filter.extensions)
                    gtk_file_filter_add_pattern(gtk_filter, fmt::format("*.{}", extension).c_str());
                gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser), gtk_filter);
            }
            // A heap copy of the shared pointer travels through the signal's data pointer;
            // on_response takes it back and frees it, keeping the promise alive while the dialog
            // is pending.
            auto* pending = new std::shared_ptr<std::promise<Reply>>(promise);
            g_signal_connect(chooser, "response", G_CALLBACK(&GtkDialogs::on_response), pending);
            // Showing does not wait: the answer arrives later through the "response" signal.
            gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
        });
        // Waits with no time limit until on_response sets the value.
        return future.get();
    }

private:
    // Answers the pending save: an empty optional unless the user accepted, the chosen path on
    // accept, or an error when the accepted choice has no local file name.
    static void on_response(GtkNativeDialog* dialog, gint response, gpointer data)
    {
        using Reply = std::expected<std::optional<std::filesystem::path>, std::string>;
        // Retakes ownership of the heap copy made in save_file, so it is freed when this handler
        // returns.
        std::unique_ptr<std::shared_ptr<std::promise<Reply>>> promise(static_cast<std::shared_ptr<std::promise<Reply>>*>(data));
        Reply reply = std::optional<std::filesystem::path> {};
        if (response == GTK_RESPONSE_ACCEPT) {
            // The name is null for a choice that is not a local file; a non-null name belongs to
            // the caller and is freed right after copying.
            char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
            if (name) {
                reply = std::optional<std::filesystem::path> { std::filesystem::path(name) };
                g_free(name);
            } else {
                reply = std::unexpected(std::string("the chosen file is not a local path"));
            }
        }
        (*promise)->set_value(std::move(reply));
        // Drops the reference taken by gtk_file_chooser_native_new, now that the dialog has
        // answered.
        g_object_unref(dialog);
    }

    detail::MainThread m_main;
    std::function<GtkWindow*()> m_parent;
};

} // namespace

// The application behind App: owns the shared WebKit context and the windows, runs the GTK loop,
// routes page command calls to the handler or the event plugin, and sends answers and events back
// to pages through the main-thread outbox.
class GtkApp final : public AppHandle {
public:
    // One window and its webview. create_window sets widget and view; on_window_destroyed clears
    // them, while the handle stays in m_windows, so the pointers to it given to GTK signals and
    // responders stay valid.
    struct WindowHandle final : Window {
        WindowHandle(GtkApp& owner, WindowConfig window_config)
            : app(owner)
            , config(std::move(window_config))
        {
        }
        std::string const& label() const override { return config.label; }
        std::expected<void, std::string> show() override
        {
            TLX_TRY_VOID(alive());
            gtk_widget_show(widget);
            return {};
        }
        std::expected<void, std::string> minimize() override
        {
            // Allowed before the window is mapped: it then appears iconified.
            TLX_TRY_VOID(alive());
            gtk_window_iconify(GTK_WINDOW(widget));
            return {};
        }
        std::expected<void, std::string> unminimize() override
        {
            TLX_TRY_VOID(alive());
            gtk_window_deiconify(GTK_WINDOW(widget));
            return {};
        }
        std::expected<void, std::string> set_focus() override
        {
            TLX_TRY_VOID(alive());
            gtk_window_present(GTK_WINDOW(widget));
            return {};
        }
        // A cleared widget marks a closed window; e.g. after the "settings" window closes, show()
        // answers "the window settings has been closed".
        std::expected<void, std::string> alive() const
        {
            if (!widget)
                return std::unexpected(fmt::format("the window {} has been closed", config.label));
            return {};
        }

        GtkApp& app;
        WindowConfig config;
        GtkWidget* widget { nullptr };
        WebKitWebView* view { nullptr };
        // Counts documents committed in this view; an answer is only delivered while the count
        // still equals its value when the call arrived.
        std::uint64_t generation { 0 };
        // Event names the current document listens for; emptied when a new document commits.
        std::set<std::string> listened;
    };

    // The id of the constructing thread becomes the main thread for m_main, so construction has to
    // happen on the thread that later calls run. The WebKit context created here is shared by
    // every window.
    GtkApp(ShellConfig config, std::vector<std::string> arguments, CommandHandler handler, SetupFn setup)
        : m_config(std::move(config))
        , m_arguments(std::move(arguments))
        , m_handler(std::move(handler))
        , m_setup(std::move(setup))
        , m_paths(Paths::from_process(m_config.identifier))
        , m_autostart(autostart_for(m_paths, m_config.product_name))
        , m_program(running_program())
        , m_main { std::this_thread::get_id(), [this](std::function<void()> work) { post_main(std::move(work)); } }
        , m_tray(detail::make_gtk_tray(m_main, m_config.identifier, [this](std::string const& id) { on_menu_event(id); }))
        , m_clipboard(m_main)
        , m_dialogs(m_main, [this]() -> GtkWindow* {
            // Looked up at each dialog, so a main window closed in between yields no parent
            // instead of a destroyed one.
            auto* main = dynamic_cast<WindowHandle*>(window("main"));
            return main && main->widget ? GTK_WINDOW(main->widget) : nullptr;
        })
    {
        m_automation = m_config.automation;

        // Ephemeral: the page keeps nothing on disk; the program owns every file it writes.
        m_context = webkit_web_context_new_ephemeral();
        webkit_web_context_set_sandbox_enabled(m_context, TRUE);
        // One handler serves both schemes and tells them apart by the request's scheme; `this` is
        // the callback data, with no function to release it.
        webkit_web_context_register_uri_scheme(m_context, kScheme, &GtkApp::on_scheme_request, this, nullptr);
        if (m_config.local_files)
            webkit_web_context_register_uri_scheme(m_context, kLocalFileScheme, &GtkApp::on_scheme_request, this, nullptr);
        // With automation allowed, on_automation_started names the program to each new session and
        // gives it a view.
        if (m_automation) {
            webkit_web_context_set_automation_allowed(m_context, TRUE);
            g_signal_connect(m_context, "automation-started", G_CALLBACK(&GtkApp::on_automation_started), this);
        }
    }

    // runtime() dereferences m_runtime, so it may only be used after this call; Builder::build
    // calls it right after construction, before any plugin starts.
    void start_runtime() { m_runtime = std::make_unique<Runtime>(); }

    // Runs the GTK loop until something quits it, reports Exit, then either starts the program
    // again in this process or ends it; it never returns.
    [[noreturn]] void run(RunEventFn on_event)
    {
        m_on_event = std::move(on_event);
        // SIGTERM and SIGINT quit the loop like any other quit, so Exit is still reported before
        // the process ends.
        g_unix_signal_add(SIGTERM, &GtkApp::on_quit_signal, this);
        g_unix_signal_add(SIGINT, &GtkApp::on_quit_signal, this);
        // A high-priority idle source runs once the loop turns, ahead of default-priority work
        // such as an outbox drain posted earlier, so windows exist before that work runs.
        g_idle_add_full(G_PRIORITY_HIGH, &GtkApp::on_loop_started, this, nullptr);
        gtk_main();

        if (m_on_event)
            m_on_event(*this, RunEvent::Exit);
        // Flushed by hand because neither execv nor _exit flushes stdio buffers.
        std::fflush(stdout);
        std::fflush(stderr);
        if (m_restart) {
            // The original arguments, argv[0] included, followed by the null entry execv requires.
            std::vector<char*> argv;
            for (auto& argument : m_arguments)
                argv.push_back(argument.data());
            argv.push_back(nullptr);
            // The program file as it is named now: after an update the running image is the old,
            // replaced file, which /proc/self/exe would start again.
            ::execv(m_program.c_str(), argv.data());
            // execv only returns on failure, and errno then holds the reason.
            fatal(fmt::format("could not restart the application: {}", std::strerror(errno)));
        }
        // Task threads may still run; they end with the process without running destructors.
        ::_exit(m_exit_code);
    }

    // Answers the first open window with this label; a closed window keeps its handle but is never
    // answered.
    Window* window(std::string_view label) override
    {
        for (auto& window : m_windows) {
            if (window->config.label == label && window->widget)
                return window.get();
        }
        return nullptr;
    }

    // Callable from any thread: the payload is serialised now and delivered later on the main
    // thread, in the order of the posts.
    void emit(std::string_view event, tlx_core::Json payload) override
    {
        post_main([this, name = std::string(event), json = tlx_core::compact(payload)] { deliver_event(name, json); });
    }

    Runtime& runtime() override { return *m_runtime; }
    Paths const& paths() const override { return m_paths; }
    Autostart& autostart() override { return m_autostart; }

    // run starts the program again once the loop has ended, so the flag has to be set before the
    // loop is quit.
    void restart() override
    {
        post_main([this] {
            m_restart = true;
            gtk_main_quit();
        });
    }

    // The code is stored for run, which passes it to _exit after the loop ends.
    void exit(int code) override
    {
        post_main([this, code] {
            m_exit_code = code;
            gtk_main_quit();
        });
    }

    std::vector<std::string> const& arguments() const override { return m_arguments; }
    std::filesystem::path const& program_path() const override { return m_program; }
    Tray& tray() override { return *m_tray; }
    Clipboard& clipboard() override { return m_clipboard; }
    Dialogs& dialogs() override { return m_dialogs; }

    void set_menu_handler(MenuEventFn handler) override
    {
        // The lock pairs with on_menu_event, which reads the handler from the tray's callback.
        std::lock_guard lock(m_menu_mutex);
        m_menu_handler = std::move(handler);
    }

    // In the first instance, registration claims the identifier and on_command_line later receives
    // each later start's arguments; in a later instance the arguments go to the first one and this
    // process ends with the status answered.
    std::expected<void, std::string> start_single_instance(SecondInstanceFn on_second) override
    {
        m_on_second = std::move(on_second);
        // Checked before g_application_new, which requires a valid id.
        if (!g_application_id_is_valid(m_config.identifier.c_str()))
            return std::unexpected(fmt::format("{} is not a valid application id", m_config.identifier));
        m_single = g_application_new(m_config.identifier.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
        g_signal_connect(m_single, "command-line", G_CALLBACK(&GtkApp::on_command_line), this);
        GError* error = nullptr;
        // A failed registration leaves this start running on its own; the error is logged and the
        // application object released.
        if (!g_application_register(m_single, nullptr, &error)) {
            // Without a session bus every start runs on its own.
            kLog.warn("running without the single-instance hand-over: {}", error ? error->message : "unknown error");
            g_clear_error(&error);
            g_clear_object(&m_single);
            return {};
        }
        // True when another process already holds the identifier.
        if (g_application_get_is_remote(m_single)) {
            std::vector<char*> argv;
            for (auto& argument : m_arguments)
                argv.push_back(argument.data());
            argv.push_back(nullptr);
            // The count leaves out the terminating null entry.
            int status = g_application_run(m_single, static_cast<int>(argv.size() - 1), argv.data());
            std::fflush(stdout);
            std::fflush(stderr);
            ::_exit(status);
        }
        return {};
    }

private:
    // Runs in the first instance for each later start, handing over its arguments and working
    // directory, an unknown directory as an empty string; the 0 returned becomes that other
    // process's exit status.
    static int on_command_line(GApplication*, GApplicationCommandLine* command_line, gpointer data)
    {
        auto* self = static_cast<GtkApp*>(data);
        int count = 0;
        char** argv = g_application_command_line_get_arguments(command_line, &count);
        std::vector<std::string> arguments;
        for (int i = 0; i < count; ++i)
            arguments.emplace_back(argv[i]);
        g_strfreev(argv);
        char const* directory = g_application_command_line_get_cwd(command_line);
        if (self->m_on_second)
            self->m_on_second(arguments, directory ? directory : "");
        return 0;
    }

    void on_menu_event(std::string const& id)
    {
        // Copied under the lock and called outside it, so a handler that calls set_menu_handler
        // does not block on m_menu_mutex.
        MenuEventFn handler;
        {
            std::lock_guard lock(m_menu_mutex);
            handler = m_menu_handler;
        }
        if (handler)
            handler(id);
    }

    /// Runs the function on the main thread, after everything posted before it.
    void post_main(std::function<void()> function)
    {
        // Only a post that finds no drain pending adds an idle source: three posts before the loop
        // turns add one source, which runs all three in order.
        bool schedule = false;
        {
            std::lock_guard lock(m_outbox_mutex);
            m_outbox.push_back(std::move(function));
            schedule = !std::exchange(m_drain_scheduled, true);
        }
        if (schedule)
            g_idle_add_full(G_PRIORITY_DEFAULT, &GtkApp::on_drain, this, nullptr);
    }

    // Takes the whole batch and clears the flag under one lock, so work posted while the batch
    // runs lands in a fresh outbox and schedules its own drain.
    static gboolean on_drain(gpointer data)
    {
        auto* self = static_cast<GtkApp*>(data);
        std::deque<std::function<void()>> work;
        {
            std::lock_guard lock(self->m_outbox_mutex);
            work.swap(self->m_outbox);
            self->m_drain_scheduled = false;
        }
        for (auto& function : work)
            function();
        // One-shot: post_main adds a new source when more work arrives.
        return G_SOURCE_REMOVE;
    }

    // Only quits the loop; the exit code stays at its current value, 0 unless exit() changed it.
    static gboolean on_quit_signal(gpointer)
    {
        gtk_main_quit();
        return G_SOURCE_REMOVE;
    }

    // Creates the configured windows in order, then runs setup, then reports Ready; a failing
    // setup ends the process through fatal with status 1.
    static gboolean on_loop_started(gpointer data)
    {
        auto* self = static_cast<GtkApp*>(data);
        for (auto const& config : self->m_config.windows)
            self->create_window(config);
        if (self->m_setup) {
            if (auto result = self->m_setup(*self); !result)
                fatal(fmt::format("error while running the application: setup failed: {}", result.error()));
        }
        if (self->m_on_event)
            self->m_on_event(*self, RunEvent::Ready);
        return G_SOURCE_REMOVE;
    }

    void create_window(WindowConfig const& config)
    {
        // The handle is kept by unique_ptr, so its address, given to the signals below, survives
        // growth of m_windows.
        auto& handle = *m_windows.emplace_back(std::make_unique<WindowHandle>(*this, config));

        auto* content = webkit_user_content_manager_new();
        webkit_user_content_manager_register_script_message_handler(content, kMessageHandler);
        g_signal_connect(content, "script-message-received::tarnell", G_CALLBACK(&GtkApp::on_script_message), &handle);
        // The bridge is injected only into top frames of pages matching this pattern, at document
        // start, before the page's own scripts.
        char const* allow[] = { "app://localhost/*", nullptr };
        auto* script = webkit_user_script_new(std::string(detail::bridge_script()).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                              WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
        webkit_user_content_manager_add_script(content, script);
        webkit_user_script_unref(script);

        auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", m_context, "user-content-manager", content,
                                                  "is-controlled-by-automation", m_automation ? TRUE : FALSE, nullptr));
        // The view keeps its own reference to the content manager, so this one is dropped.
        g_object_unref(content);
        auto* settings = webkit_web_view_get_settings(view);
        // No developer tools, and scripts cannot open windows by themselves.
        webkit_settings_set_enable_developer_extras(settings, FALSE);
        webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);

        auto* widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_title(GTK_WINDOW(widget), config.title.c_str());
        gtk_window_set_default_size(GTK_WINDOW(widget), config.width, config.height);
        // Minimum size hints are set only when at least one minimum is positive.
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

        handle.widget = widget;
        handle.view = view;
        g_signal_connect(widget, "destroy", G_CALLBACK(&GtkApp::on_window_destroyed), &handle);
        g_signal_connect(view, "close", G_CALLBACK(&GtkApp::on_view_close), &handle);
        g_signal_connect(view, "decide-policy", G_CALLBACK(&GtkApp::on_decide_policy), &handle);
        g_signal_connect(view, "load-changed", G_CALLBACK(&GtkApp::on_load_changed), &handle);

        webkit_web_view_load_uri(view, fmt::format("{}{}", kOrigin, config.page).c_str());
        if (config.visible)
            gtk_widget_show(widget);
    }

    // Clearing both pointers makes alive() fail and makes event and answer delivery skip this
    // window.
    static void on_window_destroyed(GtkWidget*, gpointer data)
    {
        auto* handle = static_cast<WindowHandle*>(data);
        handle->widget = nullptr;
        handle->view = nullptr;
        // Closing the main window ends the program; it does not hide in the tray.
        if (handle->config.label == "main")
            gtk_main_quit();
    }

    // A page's window.close() destroys the GTK window, which then runs on_window_destroyed.
    static void on_view_close(WebKitWebView*, gpointer data)
    {
        auto* handle = static_cast<WindowHandle*>(data);
        if (handle->widget)
            gtk_widget_destroy(handle->widget);
    }

    // Decisions other than navigation and new windows return FALSE, leaving them to WebKit's
    // default handling.
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer)
    {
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

    // A commit bumps the generation so answers to the old document are dropped. When "main" first
    // finishes loading, m_holding ends: later unheard events are dropped, while those already held
    // wait for release_held.
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data)
    {
        auto* handle = static_cast<WindowHandle*>(data);
        if (event == WEBKIT_LOAD_COMMITTED) {
            // A new document: answers and listeners of the old one no longer apply.
            ++handle->generation;
            handle->listened.clear();
        } else if (event == WEBKIT_LOAD_FINISHED && handle->config.label == "main") {
            handle->app.m_holding = false;
        }
    }

    // Serves both schemes; a request that fails the checks below, or whose provider answers
    // nothing, ends with a not-found error.
    static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data)
    {
        auto* self = static_cast<GtkApp*>(data);
        std::string_view uri = webkit_uri_scheme_request_get_uri(request);
        std::optional<Asset> asset;
        bool const page = std::string_view(webkit_uri_scheme_request_get_scheme(request)) == kScheme;
        // Page requests need the own origin and an assets provider; local-file requests need the
        // local-file origin and a local_files provider.
        if (page && is_own_origin(uri) && self->m_config.assets)
            asset = self->m_config.assets(webkit_uri_scheme_request_get_path(request));
        else if (!page && uri.starts_with(kLocalFileOrigin) && self->m_config.local_files)
            asset = self->m_config.local_files(webkit_uri_scheme_request_get_path(request));
        if (!asset) {
            GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s was not found", std::string(uri).c_str());
            webkit_uri_scheme_request_finish_error(request, error);
            g_error_free(error);
            return;
        }
        // g_bytes_new copies the data, so the response does not depend on the asset outliving this
        // call.
        auto* bytes = g_bytes_new(asset->bytes.data(), asset->bytes.size());
        auto* stream = g_memory_input_stream_new_from_bytes(bytes);
        g_bytes_unref(bytes);
        auto* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset->bytes.size()));
        webkit_uri_scheme_response_set_status(response, 200, nullptr);
        webkit_uri_scheme_response_set_content_type(response, asset->content_type.c_str());
        // The header set below replaces everything the response carries, the type given to
        // set_content_type included: with nosniff and no type WebKit applies no stylesheet.
        auto* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        soup_message_headers_replace(headers, "Content-Type", asset->content_type.c_str());
        // The security policy goes only on responses of the page scheme, and only when one is
        // configured.
        if (page && !self->m_config.content_security_policy.empty())
            soup_message_headers_append(headers, "Content-Security-Policy", self->m_config.content_security_policy.c_str());
        soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
        webkit_uri_scheme_response_set_http_headers(response, headers);
        webkit_uri_scheme_request_finish_with_response(request, response);
        // Drops this function's references once the response has been handed over.
        g_object_unref(response);
        g_object_unref(stream);
    }

    // Only string messages are read; anything else is ignored without an answer.
    static void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data)
    {
        auto* handle = static_cast<WindowHandle*>(data);
        JSCValue* value = webkit_javascript_result_get_js_value(result);
        if (!jsc_value_is_string(value))
            return;
        char* text = jsc_value_to_string(value);
        std::string message(text);
        g_free(text);
        handle->app.on_message(*handle, message);
    }

    // Checks the sender's URI, parses and validates the message, builds the payload and a
    // responder, then routes plugin calls to handle_plugin_call and the rest to the command
    // handler.
    void on_message(WindowHandle& window, std::string const& text)
    {
        // Only the window's own document may call: a page from anywhere else never gets here,
        // as navigation away from the embedded origin is refused, but the check costs nothing.
        char const* uri = window.view ? webkit_web_view_get_uri(window.view) : nullptr;
        if (!uri || !is_own_origin(uri)) {
            kLog.warn("refused a command call from {}", uri ? uri : "an unnamed page");
            return;
        }
        // Parsing without exceptions: invalid JSON yields a discarded value instead of throwing.
        auto message = tlx_core::Json::parse(text, nullptr, false);
        if (message.is_discarded() || !message.is_object())
            return;
        auto id = message.find("id");
        auto command = message.find("cmd");
        // A call needs a nonzero unsigned id and a string command; otherwise it is dropped
        // unanswered, as there is no id to answer to.
        if (id == message.end() || !id->is_number_unsigned() || id->get<std::uint64_t>() == 0 || command == message.end()
            || !command->is_string())
            return;
        auto call_id = id->get<std::uint64_t>();
        auto name = command->get<std::string>();

        Payload payload = tlx_core::Json::object();
        // "bytes" wins over "args": e.g. [1, 255] becomes a two-byte buffer, while [256] or a
        // non-array drops the message. Without either, the payload is an empty object.
        if (auto bytes = message.find("bytes"); bytes != message.end()) {
            if (!bytes->is_array())
                return;
            Bytes buffer;
            for (auto const& byte : *bytes) {
                if (!byte.is_number_unsigned() || byte.get<std::uint64_t>() > 0xFF)
                    return;
                buffer.push_back(byte.get<std::uint8_t>());
            }
            payload = std::move(buffer);
        } else if (auto args = message.find("args"); args != message.end()) {
            payload = std::move(*args);
        }

        auto generation = window.generation;
        // Each answer goes through the outbox, so it reaches the page on the main thread and is
        // dropped if the view has closed or loaded a new document since the call. `ok` prints as
        // true or false; `answer` is spliced in as JSON text.
        auto responder = std::make_shared<Responder>([this, &window, generation, call_id](bool ok, std::string answer) {
            post_main([this, &window, generation, call_id, ok, answer = std::move(answer)] {
                if (window.generation != generation || !window.view)
                    return;
                evaluate(window, fmt::format("window.__TARNELL__&&window.__TARNELL__.__resolve({},{},{})", call_id, ok, answer));
            });
        });

        if (name.starts_with("plugin:")) {
            handle_plugin_call(window, name, payload, responder);
            return;
        }
        Invoke call { name, std::move(payload), std::static_pointer_cast<AppHandle>(shared_from_this()), responder };
        // No handler, or one answering false, rejects the call as an unknown command.
        if (!m_handler || !m_handler(call))
            responder->reject(command_not_found(name));
    }

    // The access check runs first; only event listen and unlisten are answered here, and any other
    // plugin command is rejected as unknown.
    void handle_plugin_call(WindowHandle& window, std::string const& name, Payload const& payload,
                            std::shared_ptr<Responder> const& responder)
    {
        if (m_config.plugin_access) {
            if (auto allowed = m_config.plugin_access(window.config.label, name); !allowed) {
                responder->reject(allowed.error());
                return;
            }
        }
        std::string event;
        // The event name comes from a string "event" in an object payload; anything else leaves it
        // empty, which listen and unlisten reject.
        if (auto const* args = std::get_if<tlx_core::Json>(&payload); args && args->is_object()) {
            if (auto found = args->find("event"); found != args->end() && found->is_string())
                event = found->get<std::string>();
        }
        if (name == "plugin:event|listen" || name == "plugin:event|unlisten") {
            if (event.empty()) {
                responder->reject(fmt::format("invalid args `event` for command `{}`: missing required key event", name));
                return;
            }
            if (name == "plugin:event|unlisten") {
                // Unlistening a name never listened for still resolves.
                window.listened.erase(event);
                responder->resolve(nullptr);
                return;
            }
            window.listened.insert(event);
            responder->resolve(nullptr);
            // Held events for this name are replayed through the outbox, after any work already
            // posted.
            post_main([this, &window, event] { release_held(window, event); });
            return;
        }
        responder->reject(command_not_found(name));
    }

    // Sends the event to every open window listening for it. While m_holding lasts, an event no
    // window hears is kept for release_held; after that it is dropped.
    void deliver_event(std::string const& name, std::string const& json)
    {
        bool delivered = false;
        for (auto& window : m_windows) {
            if (window->view && window->listened.contains(name)) {
                evaluate(*window, fmt::format("window.__TARNELL__&&window.__TARNELL__.__emit({},{})", js_string(name), json));
                delivered = true;
            }
        }
        if (!delivered && m_holding) {
            m_held.emplace_back(name, json);
            // The oldest held event goes first: the 257th unheard event pushes out the first.
            if (m_held.size() > kHeldEventLimit)
                m_held.pop_front();
        }
    }

    // Replays held events of this name to this window in the order they were emitted, removing
    // them; for a closed window they are removed without delivery.
    void release_held(WindowHandle& window, std::string const& name)
    {
        for (auto it = m_held.begin(); it != m_held.end();) {
            if (it->first != name) {
                ++it;
                continue;
            }
            if (window.view)
                evaluate(window, fmt::format("window.__TARNELL__&&window.__TARNELL__.__emit({},{})", js_string(name), it->second));
            it = m_held.erase(it);
        }
    }

    static void evaluate(WindowHandle& window, std::string const& script)
    {
        // No callback is given, so results and script errors are ignored; the scripts check
        // window.__TARNELL__ first, so a page without the bridge is left alone.
        webkit_web_view_evaluate_javascript(window.view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                            nullptr, nullptr, nullptr);
    }

    static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data)
    {
        auto* self = static_cast<GtkApp*>(data);
        auto* info = webkit_application_info_new();
        webkit_application_info_set_name(info, self->m_config.product_name.c_str());
        unsigned major = 0, minor = 0, micro = 0;
        // Unparsed parts stay 0: version "2.5" is reported as 2.5.0.
        std::sscanf(self->m_config.version.c_str(), "%u.%u.%u", &major, &minor, &micro);
        webkit_application_info_set_version(info, major, minor, micro);
        webkit_automation_session_set_application_info(session, info);
        webkit_application_info_unref(info);
        g_signal_connect(session, "create-web-view", G_CALLBACK(&GtkApp::on_automation_create_view), self);
    }

    // Gives the session the first open window's view instead of a new one, or null when none is
    // open.
    static WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer data)
    {
        auto* self = static_cast<GtkApp*>(data);
        for (auto& window : self->m_windows) {
            if (window->view)
                return window->view;
        }
        return nullptr;
    }

    ShellConfig m_config;
    std::vector<std::string> m_arguments;
    CommandHandler m_handler;
    SetupFn m_setup;
    RunEventFn m_on_event;
    Paths m_paths;
    Autostart m_autostart;
    std::unique_ptr<Runtime> m_runtime;
    std::filesystem::path m_program;
    detail::MainThread m_main;
    std::unique_ptr<Tray> m_tray;
    GtkClipboard m_clipboard;
    GtkDialogs m_dialogs;
    std::mutex m_menu_mutex;
    MenuEventFn m_menu_handler;
    SecondInstanceFn m_on_second;
    GApplication* m_single { nullptr };
    WebKitWebContext* m_context { nullptr };
    bool m_automation { false };
    // Only grows: handles of closed windows stay, so pointers held by signals and responders stay
    // valid.
    std::vector<std::unique_ptr<WindowHandle>> m_windows;

    // Guards m_outbox and m_drain_scheduled, the only state here touched from other threads
    // through post_main.
    std::mutex m_outbox_mutex;
    std::deque<std::function<void()>> m_outbox;
    bool m_drain_scheduled { false };

    // Main thread only.
    std::deque<std::pair<std::string, std::string>> m_held;
    // True until the window labelled "main" first finishes loading a page.
    bool m_holding { true };
    int m_exit_code { 0 };
    // Read by run after the loop ends to choose between restarting and exiting.
    bool m_restart { false };
};

App::App(std::shared_ptr<GtkApp> app)
    : m_app(std::move(app))
{
}

App::~App() = default;

void App::run(RunEventFn on_event)
{
    m_app->run(std::move(on_event));
}

AppHandle& App::handle()
{
    return *m_app;
}

Builder::Builder(int argc, char** argv)
{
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

// Names are set before GTK starts; without a display the build fails. The app and its runtime are
// created next, then each plugin with an init runs in order, and the first failing plugin ends the
// build.
std::expected<App, std::string> Builder::build(ShellConfig config)
{
    g_set_prgname(config.identifier.c_str());
    g_set_application_name(config.product_name.c_str());
    if (!gtk_init_check(nullptr, nullptr))
        return std::unexpected(std::string("could not open a display: neither $DISPLAY nor $WAYLAND_DISPLAY reaches one"));
    auto app = std::make_shared<GtkApp>(std::move(config), m_arguments, std::move(m_handler), std::move(m_setup));
    app->start_runtime();
    for (auto const& plugin : m_plugins) {
        if (!plugin.init)
            continue;
        if (auto result = plugin.init(*app); !result)
            return std::unexpected(fmt::format("the {} plugin failed to start: {}", plugin.name, result.error()));
    }
    return App(std::move(app));
}

// Writes the message and ends the process with status 1, skipping destructors and exit handlers.
void fatal(std::string_view message)
{
    std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
    std::fflush(stderr);
    ::_exit(1);
}

} // namespace tarnell_platform
