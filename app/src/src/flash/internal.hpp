// What the flash area's files share: the user log's target and entry, and the record's busy states.
#pragma once

#include <optional>
#include <string>

#include <tarnell_lib/flash.hpp>
#include <tarnell_lib/logs.hpp>

namespace tarnell_lib::flash::detail {

inline constexpr char kUpdateTarget[] = "tarnell::update";

/// Waiting for a bootloader, flashing or updating.
inline bool busy(FlashState const& state)
{
    return std::holds_alternative<flash_state::WaitingForBootloader>(state) || std::holds_alternative<flash_state::Flashing>(state)
        || std::holds_alternative<flash_state::Updating>(state);
}

/// Flashing or updating: what nothing but the run itself may end.
inline bool running(FlashState const& state)
{
    return std::holds_alternative<flash_state::Flashing>(state) || std::holds_alternative<flash_state::Updating>(state);
}

/// One line of the user's log about a flash or an update.
inline void add_entry(logs::LogLevel level, std::string message, std::optional<std::string> detail = std::nullopt,
    std::optional<std::string> device = std::nullopt)
{
    auto entry = logs::LogEntry::make(level, kUpdateTarget, std::move(message));
    entry.detail = std::move(detail);
    entry.device = std::move(device);
    logs::push_log_entry(std::move(entry));
}

} // namespace tarnell_lib::flash::detail
