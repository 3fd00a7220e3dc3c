// The configurator account commands.
#pragma once

#include <tarnell_lib/dispatcher.hpp>

namespace tarnell_lib::commands {

CommandResult pellum_account(CommandContext& context);
CommandResult pellum_sign_in(CommandContext& context);
CommandResult pellum_sign_out(CommandContext& context);

} // namespace tarnell_lib::commands
