// The connection's commands: connect, disconnect, the connection's snapshot, the newer layout check.
#include "connection/commands.hpp"

#include <tarnell_lib/backends.hpp>
#include <tarnell_lib/connection.hpp>
#include <tarnell_lib/dispatcher.hpp>
#include <tarnell_lib/flash.hpp>
#include <tarnell_lib/pellum.hpp>
#include <tarnell_lib/pellum_account.hpp>
#include <tarnell_lib/pellum_check.hpp>
#include <tarnell_lib/settings.hpp>

#include "connection/internal.hpp"

namespace tarnell_lib::connection {

using detail::state_of;

// Reads the "id" argument and hands back its error string unchanged when it is missing or invalid.
// Otherwise it returns whatever snapshot connect ends with, which can be Disconnected with an
// error rather than Ready.
std::expected<tlx_core::Json, std::string> connect_device(CommandContext& context)
{
    auto id = context.text("id");
    if (!id)
        return std::unexpected(id.error());
    return to_json(connect(context.app(), *id));
}

std::expected<tlx_core::Json, std::string> disconnect_device(CommandContext& context)
{
    // close_connection leaves the record reset whether or not anything was connected, so the
    // snapshot returned here is the empty, Disconnected one.
    close_connection(context.app(), CloseReason::requested());
    return to_json(state_of(context.app())->snapshot());
}

std::expected<tlx_core::Json, std::string> get_connection(CommandContext& context)
{
    return to_json(state_of(context.app())->snapshot());
}

std::expected<tlx_core::Json, std::string> flash_check_pellum(CommandContext& context)
{
    // "cache", "account" and "backends" are required, and each missing one fails the command with
    // its own error. Settings and the flash run are optional.
    auto cache = context.state<pellum::Cache>("cache");
    if (!cache)
        return std::unexpected(cache.error());
    auto account = context.state<pellum_account::AccountStore>("account");
    if (!account)
        return std::unexpected(account.error());
    auto backends = context.state<Backends>("backends");
    if (!backends)
        return std::unexpected(backends.error());
    auto settings = context.app().try_state<settings::SettingsStore>();
    pellum::FlashCheckInput input;
    if (auto run = context.app().try_state<flash::FlashRun>())
        input.held = flash::last_flashed_layout(*run);
    // Stays empty until the connection has both a device and a handshake.
    input.live = state_of(context.app())->current_device();
    return pellum::flash_check_pellum(**cache, (*backends)->configurator, **account, settings.get(), input);
}

} // namespace tarnell_lib::connection
