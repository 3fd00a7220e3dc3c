// The settings commands, and the start-up and clear-data commands that act on the stored settings.
#pragma once

#include <tarnell_lib/dispatcher.hpp>

namespace tarnell_lib::commands {

CommandResult get_settings(CommandContext& context);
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

} // namespace tarnell_lib::commands
