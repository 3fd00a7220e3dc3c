// The command that hands the flash page a link opened before it was shown.
#pragma once

#include <tarnell_lib/dispatcher.hpp>

namespace tarnell_lib::commands {

CommandResult take_flash_link(CommandContext& context);

} // namespace tarnell_lib::commands
