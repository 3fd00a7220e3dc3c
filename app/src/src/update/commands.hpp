// The application's own update commands.
#pragma once

#include <tarnell_lib/dispatcher.hpp>

namespace tarnell_lib::commands {

CommandResult check_for_update(CommandContext& context);
CommandResult get_pending_update(CommandContext& context);
CommandResult install_update(CommandContext& context);

} // namespace tarnell_lib::commands
