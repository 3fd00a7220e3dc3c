// The log commands: the entries so far, and the export to the clipboard or a file.
#pragma once

#include <tarnell_lib/dispatcher.hpp>

namespace tarnell_lib::commands {

CommandResult get_logs(CommandContext& context);
CommandResult copy_logs(CommandContext& context);
CommandResult save_logs(CommandContext& context);

} // namespace tarnell_lib::commands
