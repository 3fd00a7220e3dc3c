// The smart-layer commands: links between applications and layers, and the switch for the whole feature.
#pragma once

#include <tarnell_lib/dispatcher.hpp>

namespace tarnell_lib::commands {

CommandResult link_smart_layer(CommandContext& context);
CommandResult unlink_smart_layer(CommandContext& context);
CommandResult set_smart_layers_enabled(CommandContext& context);

} // namespace tarnell_lib::commands
