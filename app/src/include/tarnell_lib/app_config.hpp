// The configuration record the application is built from: identity, version, the main window.
// NOTE: these are the build's fixed values until the generated configuration library takes over;
// keep them here and nowhere else.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tarnell_platform/shell.hpp>

namespace tarnell_lib {

struct AppConfig {
    std::string identifier;
    std::string product_name;
    std::string version;
    std::vector<tarnell_platform::WindowConfig> windows;
    std::vector<std::string> schemes;
    std::string content_security_policy;
};

/// The program's version as major.minor.patch.
std::string_view app_version();

/// Builds the record; needs a large stack (run it on the 8 MiB configuration thread).
AppConfig build_context();

/// An embedded file of the interface by its path ("index.html").
std::optional<tarnell_platform::Asset> serve_asset(std::string_view path);

/// Whether the page may call this "plugin:" command.
bool plugin_allowed(std::string_view command);

/// The shell's view of the record.
tarnell_platform::ShellConfig shell_config(AppConfig const& config);

} // namespace tarnell_lib
