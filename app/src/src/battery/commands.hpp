// The battery commands: the recorder, the session store, export and import.
#pragma once

#include <tarnell_lib/dispatcher.hpp>

namespace tarnell_lib::commands {

CommandResult battery_start(CommandContext& context);
CommandResult battery_stop(CommandContext& context);
CommandResult battery_live(CommandContext& context);
CommandResult battery_sessions(CommandContext& context);
CommandResult battery_session(CommandContext& context);
CommandResult battery_delete(CommandContext& context);
CommandResult battery_export(CommandContext& context);
CommandResult battery_import(CommandContext& context);

} // namespace tarnell_lib::commands
