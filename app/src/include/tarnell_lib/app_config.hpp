// The shell's view of the configuration record: windows, the embedded interface, the content
// security policy and the access decision for "plugin:" calls.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include <tarnell_config/config.hpp>
#include <tarnell_platform/shell.hpp>

namespace tarnell_lib {

/// The program's version as major.minor.patch.
std::string_view app_version();

/// The windows of the record as the shell creates them.
std::vector<tarnell_platform::WindowConfig> window_configs(tarnell_config::AppConfig const& config);

/// The shell's configuration from the built context, which it keeps for the assets and tables.
tarnell_platform::ShellConfig shell_config(std::shared_ptr<tarnell_config::Context const> context);

} // namespace tarnell_lib
