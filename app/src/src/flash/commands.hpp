// The flash page's commands.
#pragma once

#include <tarnell_lib/dispatcher.hpp>

namespace tarnell_lib::commands {

// Command bodies for the flash page. Each reads its arguments from the context and returns a JSON
// value or an error string for the dispatcher's table.
CommandResult flash_prepare_file(CommandContext& context);
CommandResult flash_start(CommandContext& context);
CommandResult flash_hold(CommandContext& context);
CommandResult flash_cancel(CommandContext& context);
CommandResult flash_reset(CommandContext& context);
CommandResult get_flash(CommandContext& context);
CommandResult flash_prepare_pellum(CommandContext& context);

} // namespace tarnell_lib::commands
