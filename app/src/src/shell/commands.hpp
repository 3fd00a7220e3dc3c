// The shell's own commands.
#pragma once

#include <tarnell_lib/dispatcher.hpp>

namespace tarnell_lib::commands {

CommandResult app_version(CommandContext& context);

} // namespace tarnell_lib::commands
