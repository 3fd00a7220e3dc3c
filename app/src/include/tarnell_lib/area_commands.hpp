// The dispatcher's adapters for commands whose work lives in an area module: they take the
// arguments and states, then call the module's command function.
#pragma once

#include <tarnell_lib/dispatcher.hpp>

namespace tarnell_lib::commands {

CommandResult pellum_account(CommandContext& context);
CommandResult pellum_sign_in(CommandContext& context);
CommandResult pellum_sign_out(CommandContext& context);
CommandResult get_layout(CommandContext& context);
CommandResult get_heatmap(CommandContext& context);
CommandResult put_heatmap(CommandContext& context);
CommandResult get_metadata(CommandContext& context);
CommandResult get_key_icon(CommandContext& context);
CommandResult take_flash_link(CommandContext& context);

} // namespace tarnell_lib::commands
