// Bodies of the settings and start-up commands.
#pragma once

#include <tarnell_lib/dispatcher.hpp>

namespace tarnell_lib::commands {

// Each command body has the same shape: its context in, a CommandResult out.
CommandResult get_settings(CommandContext& context);
// The received pin can be checked with read_pin_key, the strict reader the settings file also
// uses.
CommandResult set_pinned(CommandContext& context);
CommandResult set_update_check(CommandContext& context);
CommandResult set_theme(CommandContext& context);
CommandResult set_key_type_colors(CommandContext& context);
CommandResult set_tray(CommandContext& context);
CommandResult set_start_minimized(CommandContext& context);
CommandResult set_pellum_staging(CommandContext& context);
CommandResult get_startup(CommandContext& context);
CommandResult set_start_at_login(CommandContext& context);
CommandResult clear_app_data(CommandContext& context);
// A received link can be checked with read_smart_layer_link, the strict reader the settings file
// also uses.
CommandResult link_smart_layer(CommandContext& context);
CommandResult unlink_smart_layer(CommandContext& context);
CommandResult set_smart_layers_enabled(CommandContext& context);

} // namespace tarnell_lib::commands
