// The dispatcher's bodies of the shell's own commands: the application's version and updates,
// and the log export.
#pragma once

#include <tarnell_lib/dispatcher.hpp>

namespace tarnell_lib::commands {

CommandResult app_version(CommandContext& context);
CommandResult check_for_update(CommandContext& context);
CommandResult get_pending_update(CommandContext& context);
CommandResult install_update(CommandContext& context);

CommandResult get_logs(CommandContext& context);
CommandResult copy_logs(CommandContext& context);
CommandResult save_logs(CommandContext& context);

} // namespace tarnell_lib::commands
