// The heatmap commands.
#pragma once

#include <tarnell_lib/dispatcher.hpp>

namespace tarnell_lib::commands {

CommandResult get_heatmap(CommandContext& context);
CommandResult put_heatmap(CommandContext& context);

} // namespace tarnell_lib::commands
