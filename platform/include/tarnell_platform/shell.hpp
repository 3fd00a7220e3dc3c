// The GTK 3 + WebKitGTK application shell: build it with plugins, a command handler and a setup
// callback, then run its event loop on the main thread.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tarnell_platform/app.hpp>
#include <tarnell_platform/invoke.hpp>

namespace tarnell_platform {

struct WindowConfig {
    std::string label;
    std::string title;
    /// The page inside the embedded assets, e.g. "index.html".
    std::string page;
    int width { 800 };
    int height { 600 };
    int min_width { 0 };
    int min_height { 0 };
    bool resizable { true };
    bool decorated { true };
    bool visible { true };
    /// Files dropped on the window reach the page as its drag events; off, WebKit handles drops.
    bool drag_drop { true };
};

/// One embedded file as the page receives it.
struct Asset {
    std::vector<std::uint8_t> bytes;
    std::string content_type;
};

/// Answers a request of the custom scheme by the path part of its address ("/index.html").
using AssetResolver = std::function<std::optional<Asset>(std::string_view path)>;
/// Whether the window's page may call a "plugin:" command; the error is the refusal to answer.
using PluginAccess = std::function<std::expected<void, std::string>(std::string_view window_label, std::string_view command)>;
/// Whether the opener may hand this address (and the program the call names, if any) to the
/// desktop; the error is the refusal to answer.
using OpenUrlAccess = std::function<std::expected<void, std::string>(std::string_view url, std::optional<std::string_view> with)>;

struct ShellConfig {
    std::string identifier;
    std::string product_name;
    std::string version;
    std::vector<WindowConfig> windows;
    /// The embedded interface, served as app://localhost/….
    AssetResolver assets;
    /// Local files the page may show, served as asset://localhost/<percent-encoded path>.
    AssetResolver local_files;
    std::string content_security_policy;
    PluginAccess plugin_access;
    /// The opener's address test; without one the shell opens no address.
    OpenUrlAccess open_url_access;
    /// Lets WebKitWebDriver drive the main window. Only the end-to-end test program turns it on.
    bool automation { false };
};

using SetupFn = std::function<std::expected<void, std::string>(AppHandle& app)>;
using RunEventFn = std::function<void(AppHandle& app, RunEvent event)>;

/// A platform facility the shell initialises in registration order; a failing one fails the build.
struct Plugin {
    std::string name;
    std::function<std::expected<void, std::string>(AppHandle& app)> init;
};

class GtkApp;

/// The built application. run() never returns.
class App {
public:
    explicit App(std::shared_ptr<GtkApp> app);
    ~App();

    /// Runs the event loop on this (the main) thread: creates the windows hidden, calls setup once
    /// (a failure is fatal), delivers run events, and ends the process with the loop's exit code.
    [[noreturn]] void run(RunEventFn on_event);
    AppHandle& handle();

private:
    std::shared_ptr<GtkApp> m_app;
};

class Builder {
public:
    Builder(int argc, char** argv);

    Builder& plugin(Plugin plugin);
    Builder& invoke_handler(CommandHandler handler);
    Builder& setup(SetupFn setup);
    /// Initialises GTK and then every plugin in order.
    std::expected<App, std::string> build(ShellConfig config);

private:
    std::vector<std::string> m_arguments;
    std::vector<Plugin> m_plugins;
    CommandHandler m_handler;
    SetupFn m_setup;
};

/// The "plugin:" commands the GTK shell answers itself (the page services), in name order; every
/// other "plugin:" name is answered "Command {} not found".
std::vector<std::string_view> shell_service_names();

/// Prints the fatal message and ends the process with status 1.
[[noreturn]] void fatal(std::string_view message);

} // namespace tarnell_platform
