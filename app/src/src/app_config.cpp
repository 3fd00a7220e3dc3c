#include <tarnell_lib/app_config.hpp>

#include <algorithm>
#include <array>

namespace tarnell_lib {

namespace {

// Shown until the interface's build is embedded; it carries no script of its own.
constexpr std::string_view kPlaceholderPage = R"HTML(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Tarnell</title>
<style>body { font: 15px system-ui, sans-serif; margin: 3em; color: #222; background: #fafafa; }</style>
</head>
<body>
<h1>Tarnell</h1>
<p id="status">The interface is starting.</p>
</body>
</html>
)HTML";

constexpr std::string_view kContentSecurityPolicy
    = "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' asset: data:; "
      "font-src 'self'; connect-src 'self'; object-src 'none'; frame-src 'none'; base-uri 'self'; form-action 'none'";

constexpr std::array<std::string_view, 9> kShellCommands = {
    "plugin:event|listen",
    "plugin:event|unlisten",
    "plugin:dialog|open",
    "plugin:opener|open_url",
    "plugin:opener|reveal_item_in_dir",
    "plugin:window|set_always_on_top",
    "plugin:updater|check",
    "plugin:updater|download_and_install",
    "plugin:deep-link|get_current",
};

} // namespace

std::string_view app_version()
{
    return "2.1.1";
}

AppConfig build_context()
{
    AppConfig config;
    config.identifier = "io.brivane.tarnell";
    config.product_name = "Tarnell";
    config.version = std::string(app_version());
    config.windows.push_back(tarnell_platform::WindowConfig {
        .label = "main",
        .title = "Tarnell",
        .page = "index.html",
        .width = 960,
        .height = 680,
        .min_width = 640,
        .min_height = 480,
        .resizable = true,
        .decorated = true,
        .visible = false,
    });
    config.schemes = { "tarnell" };
    config.content_security_policy = std::string(kContentSecurityPolicy);
    return config;
}

std::optional<tarnell_platform::Asset> serve_asset(std::string_view path)
{
    if (path == "index.html")
        return tarnell_platform::Asset { kPlaceholderPage, "text/html" };
    return std::nullopt;
}

bool plugin_allowed(std::string_view command)
{
    return std::ranges::find(kShellCommands, command) != kShellCommands.end();
}

tarnell_platform::ShellConfig shell_config(AppConfig const& config)
{
    return tarnell_platform::ShellConfig {
        .identifier = config.identifier,
        .product_name = config.product_name,
        .version = config.version,
        .windows = config.windows,
        .assets = serve_asset,
        .content_security_policy = config.content_security_policy,
        .plugin_access = plugin_allowed,
    };
}

} // namespace tarnell_lib
