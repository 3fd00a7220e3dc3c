// The connection's commands: connect, disconnect, the connection's snapshot, the newer layout check.
#pragma once

#include <expected>
#include <string>

#include <tlx_core/json.hpp>

namespace tarnell_lib {
class CommandContext;
}

namespace tarnell_lib::connection {

std::expected<tlx_core::Json, std::string> connect_device(CommandContext& context);
std::expected<tlx_core::Json, std::string> disconnect_device(CommandContext& context);
std::expected<tlx_core::Json, std::string> get_connection(CommandContext& context);
std::expected<tlx_core::Json, std::string> flash_check_pellum(CommandContext& context);

} // namespace tarnell_lib::connection
