// The foreground watch's commands: the catalogue, the application in front, the running ones.
#pragma once

#include <tarnell_lib/dispatcher.hpp>

namespace tarnell_lib::commands {

CommandResult list_apps(CommandContext& context);
CommandResult get_active_app(CommandContext& context);
/// Blocking: lists on a thread of its own and waits for it.
CommandResult list_running_apps(CommandContext& context);

} // namespace tarnell_lib::commands
