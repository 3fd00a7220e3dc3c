// The freeze notice's and the freeze report's commands.
#pragma once

#include <tarnell_lib/dispatcher.hpp>

namespace tarnell_lib::commands {

CommandResult get_freeze_notice(CommandContext& context);
CommandResult save_freeze_report(CommandContext& context);
CommandResult send_freeze_report(CommandContext& context);

} // namespace tarnell_lib::commands
