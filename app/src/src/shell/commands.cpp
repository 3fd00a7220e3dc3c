/*
 * Answers the app_version command with the application's version string as JSON.
 */
#include "shell/commands.hpp"

#include <tarnell_lib/app_config.hpp>

namespace tarnell_lib::commands {

CommandResult app_version(CommandContext&)
{
    return tlx_core::Json(std::string(tarnell_lib::app_version()));
}

} // namespace tarnell_lib::commands
