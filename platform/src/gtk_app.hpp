// The GTK 3 + WebKitGTK shell's application object, shared by the files that implement it by
// concern: the application and its windows (gtk_app.cpp), serving the embedded assets
// (gtk_assets.cpp), the page's script bridge (gtk_bridge.cpp), the single-instance hand-over
// (gtk_single_instance.cpp), WebDriver automation (gtk_automation.cpp), the start-up timeline
// (gtk_startup.cpp), the file dialogs (gtk_file_dialog.cpp) and files dropped on a window
// (gtk_drop.cpp). Only these files see GTK, WebKit or GLib.
#pragma once

#include <tarnell_platform/runtime.hpp>
#include <tarnell_platform/shell.hpp>

#include <deque>
#include <mutex>
#include <set>
#include <span>

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <tlx_core/expected.hpp>
#include <tlx_core/log.hpp>

#include "gtk_main.hpp"
#include "gtk_tray.hpp"
#include "startup_timeline.hpp"

// GLib's type-checking and callback macros are C casts.
#pragma GCC diagnostic ignored "-Wold-style-cast"
#pragma GCC diagnostic ignored "-Wcast-function-type"

namespace tarnell_platform {

namespace gtk_shell {

inline constexpr tlx_core::log::Target kLog { "tarnell_platform::shell" };

inline constexpr char const* kScheme = "app";
inline constexpr char const* kLocalFileScheme = "asset";
inline constexpr std::string_view kOrigin = "app://localhost/";
inline constexpr std::string_view kLocalFileOrigin = "asset://localhost/";
inline constexpr char const* kMessageHandler = "tarnell";
// The main window's page reports its first paint on this channel.
inline constexpr char const* kStartupHandler = "startup";
// Events sent before the first page has loaded wait for their first listener, at most this many.
inline constexpr std::size_t kHeldEventLimit = 256;

inline bool is_own_origin(std::string_view uri)
{
    return uri.starts_with(kOrigin);
}

inline std::string js_string(std::string_view text)
{
    return tlx_core::compact(tlx_core::Json(std::string(text)));
}

/// A native file chooser (the desktop portal's where one runs, GTK's dialog otherwise), modal to
/// `parent`, with one pattern per extension in each filter. The caller owns the reference.
GtkFileChooserNative* new_file_chooser(GtkWindow* parent, GtkFileChooserAction action, std::string const& title,
                                       std::vector<FileFilter> const& filters);

} // namespace gtk_shell

class GtkClipboard final : public Clipboard {
public:
    explicit GtkClipboard(detail::MainThread main)
        : m_main(std::move(main))
    {
    }

    std::expected<void, std::string> write_text(std::string const& text) override
    {
        using Result = std::expected<void, std::string>;
        return m_main.call<Result>([text]() -> Result {
            auto* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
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

class GtkDialogs final : public Dialogs {
public:
    GtkDialogs(detail::MainThread main, std::function<GtkWindow*()> parent)
        : m_main(std::move(main))
        , m_parent(std::move(parent))
    {
    }

    std::expected<std::optional<std::filesystem::path>, std::string> save_file(SaveDialog const& dialog) override
    {
        return choose(GTK_FILE_CHOOSER_ACTION_SAVE, dialog.title, dialog.suggested_name, dialog.filters);
    }

    std::expected<std::optional<std::filesystem::path>, std::string> open_file(OpenDialog const& dialog) override
    {
        return choose(GTK_FILE_CHOOSER_ACTION_OPEN, dialog.title, {}, dialog.filters);
    }

private:
    std::expected<std::optional<std::filesystem::path>, std::string> choose(GtkFileChooserAction action, std::string title,
        std::string suggested_name, std::vector<FileFilter> filters)
    {
        using Reply = std::expected<std::optional<std::filesystem::path>, std::string>;
        if (m_main.is_current())
            return std::unexpected(std::string("the file dialog cannot wait on the main thread"));
        auto promise = std::make_shared<std::promise<Reply>>();
        auto future = promise->get_future();
        m_main.post([this, action, title, suggested_name, filters, promise] {
            auto* chooser = gtk_shell::new_file_chooser(m_parent(), action, title, filters);
            if (action == GTK_FILE_CHOOSER_ACTION_SAVE)
                gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(chooser), TRUE);
            if (!suggested_name.empty())
                gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(chooser), suggested_name.c_str());
            auto* pending = new std::shared_ptr<std::promise<Reply>>(promise);
            g_signal_connect(chooser, "response", G_CALLBACK(&GtkDialogs::on_response), pending);
            gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
        });
        return future.get();
    }

    static void on_response(GtkNativeDialog* dialog, gint response, gpointer data)
    {
        using Reply = std::expected<std::optional<std::filesystem::path>, std::string>;
        std::unique_ptr<std::shared_ptr<std::promise<Reply>>> promise(static_cast<std::shared_ptr<std::promise<Reply>>*>(data));
        Reply reply = std::optional<std::filesystem::path> {};
        if (response == GTK_RESPONSE_ACCEPT) {
            char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
            if (name) {
                reply = std::optional<std::filesystem::path> { std::filesystem::path(name) };
                g_free(name);
            } else {
                reply = std::unexpected(std::string("the chosen file is not a local path"));
            }
        }
        (*promise)->set_value(std::move(reply));
        g_object_unref(dialog);
    }

    detail::MainThread m_main;
    std::function<GtkWindow*()> m_parent;
};

class GtkApp final : public AppHandle {
public:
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
        std::uint64_t generation { 0 };
        std::set<std::string> listened;
        /// The scripts of the main loop's current pass, run together once the pass ends.
        std::string batch;
        /// A file drag from outside is over the view; the page has heard it enter.
        bool drag_inside { false };
        /// GTK reports a drag leaving just before it drops: the page hears the leave only when no
        /// drop follows in the same pass.
        bool leave_pending { false };
        /// The dropped files were asked for; their answer is the page's, not WebKit's.
        bool drop_requested { false };
    };

    GtkApp(ShellConfig config, std::vector<std::string> arguments, CommandHandler handler, SetupFn setup);
    void start_runtime() { m_runtime = std::make_unique<Runtime>(); }

    [[noreturn]] void run(RunEventFn on_event);
    Window* window(std::string_view label) override;
    void emit(std::string_view event, tlx_core::Json payload) override;
    Runtime& runtime() override { return *m_runtime; }
    Paths const& paths() const override { return m_paths; }
    Autostart& autostart() override { return m_autostart; }

    void restart() override;
    void exit(int code) override;
    std::vector<std::string> const& arguments() const override { return m_arguments; }
    std::filesystem::path const& program_path() const override { return m_program; }
    Tray& tray() override { return *m_tray; }
    Clipboard& clipboard() override { return m_clipboard; }
    Dialogs& dialogs() override { return m_dialogs; }

    void set_menu_handler(MenuEventFn handler) override;
    std::expected<void, std::string> start_single_instance(SecondInstanceFn on_second) override;
    bool post_main(std::function<void()> work) override;

    /// Records a start-up step (main thread); logs the timeline once the page has painted and loaded.
    void mark_startup(detail::StartupStep step, double at_ms = detail::boot_ms());

private:
    static int on_command_line(GApplication*, GApplicationCommandLine* command_line, gpointer data);
    void on_menu_event(std::string const& id);

    static gboolean on_drain(gpointer data);
    static gboolean on_quit_signal(gpointer);
    static gboolean on_loop_started(gpointer data);
    void create_window(WindowConfig const& config);
    static void on_window_destroyed(GtkWidget*, gpointer data);
    static void on_view_close(WebKitWebView*, gpointer data);
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer);
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data);
    static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data);
    static void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data);
    void on_message(WindowHandle& window, std::string const& text);
    void handle_plugin_call(WindowHandle& window, std::string const& name, Payload const& payload,
                            std::shared_ptr<Responder> const& responder);

public:
    /// A page service the shell answers itself: the calling window, the call's argument object.
    using Service = void (GtkApp::*)(WindowHandle& window, tlx_core::Json const& args, std::shared_ptr<Responder> const& responder);
    struct ServiceEntry {
        std::string_view name;
        Service serve;
    };
    /// The "plugin:" names the shell serves, each with its handler.
    static std::span<ServiceEntry const> services();

private:
    void serve_listen(WindowHandle& window, tlx_core::Json const& args, std::shared_ptr<Responder> const& responder);
    void serve_unlisten(WindowHandle& window, tlx_core::Json const& args, std::shared_ptr<Responder> const& responder);
    void serve_open_url(WindowHandle& window, tlx_core::Json const& args, std::shared_ptr<Responder> const& responder);
    void serve_open_dialog(WindowHandle& window, tlx_core::Json const& args, std::shared_ptr<Responder> const& responder);
    void serve_keep_above(WindowHandle& window, tlx_core::Json const& args, std::shared_ptr<Responder> const& responder);

    static void on_file_dialog_response(GtkNativeDialog* dialog, gint response, gpointer data);
    /// Turns files dragged onto the view into the page's drag events, in place of WebKit's own drop.
    void watch_drops(WindowHandle& window);
    static gboolean on_drag_motion(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time, gpointer data);
    static void on_drag_leave(GtkWidget* widget, GdkDragContext* context, guint time, gpointer data);
    static gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time, gpointer data);
    static void on_drag_data_received(GtkWidget* widget, GdkDragContext* context, gint x, gint y, GtkSelectionData* selection,
                                      guint info, guint time, gpointer data);

    void deliver_event(std::string const& name, std::string const& json);
    /// Hands the event to the window's page if it listens for it.
    bool deliver_to(WindowHandle& window, std::string const& name, std::string const& json);
    void release_held(WindowHandle& window, std::string const& name);
    static void evaluate(WindowHandle& window, std::string const& script);
    static void run_script(WindowHandle& window, std::string const& script);
    void flush_scripts();
    static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data);
    static WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer data);
    void watch_startup(WindowHandle& window, WebKitUserContentManager* content);
    static void on_startup_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data);
    static void on_main_window_mapped(GtkWidget*, gpointer data);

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
    std::vector<std::unique_ptr<WindowHandle>> m_windows;
    // Main thread only.
    detail::StartupTimeline m_startup { detail::process_start_boot_ms().value_or(detail::boot_ms()) };

    detail::MainQueue m_queue;

    // Main thread only.
    std::deque<std::pair<std::string, std::string>> m_held;
    bool m_holding { true };
    /// Set while the main loop runs the work posted to it.
    bool m_batching { false };
    int m_exit_code { 0 };
    bool m_restart { false };
};

} // namespace tarnell_platform
