// The configurator commands: layouts, the metadata and key icons.
#pragma once

#include <tarnell_lib/dispatcher.hpp>

namespace tarnell_lib::commands {

CommandResult get_layout(CommandContext& context);
CommandResult get_metadata(CommandContext& context);
CommandResult get_key_icon(CommandContext& context);

} // namespace tarnell_lib::commands
