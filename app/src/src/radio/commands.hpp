// The radio firmware's commands: its preparation for flashing and the offer the radio notice shows.
#pragma once

#include <tarnell_lib/dispatcher.hpp>

namespace tarnell_lib::commands {

CommandResult flash_prepare_radio(CommandContext& context);
CommandResult get_radio_offer(CommandContext& context);
CommandResult last_radio_offer(CommandContext& context);
CommandResult dismiss_radio_offer(CommandContext& context);

} // namespace tarnell_lib::commands
