/*
 * Maps IPC command names to handler functions through a constant table kept sorted by name, and
 * finds them by binary search. Each command either runs on the calling thread or is moved onto the
 * runtime's blocking workers. Every run wraps the call in a CommandContext, which reads typed
 * arguments from the call's JSON payload. It then answers the responder with a text or JSON value,
 * or rejects it with an error string; exceptions thrown by a body become rejections.
 * invoke_handler returns false for an unknown name or an empty body, leaving the call to the
 * caller.
 */
#include <tarnell_lib/dispatcher.hpp>

#include <algorithm>
#include <array>
#include <exception>

#include "appwatch/commands.hpp"
#include "battery/commands.hpp"
#include "connection/commands.hpp"
#include "deep_link/commands.hpp"
#include "flash/commands.hpp"
#include "freeze/commands.hpp"
#include "heatmap/commands.hpp"
#include "logs/commands.hpp"
#include "pellum/commands.hpp"
#include "pellum_account/commands.hpp"
#include "radio/commands.hpp"
#include "settings/commands.hpp"
#include "shell/commands.hpp"
#include "smart_layers/commands.hpp"
#include "update/commands.hpp"

#include <tarnell_lib/connection.hpp>
#include <tarnell_lib/device.hpp>
#include <tarnell_platform/runtime.hpp>
#include <tlx_core/log.hpp>

namespace tarnell_lib {

namespace {

constexpr tlx_core::log::Target kLog { "tarnell_lib::dispatcher" };

using tlx_core::json_read::Value;

// Now bodies run inline on the thread that received the call. Task bodies run on the blocking pool
// with their own copy of the call. New entries must keep the alphabetical order and update the
// count below.
constexpr auto kCommands = std::to_array<Command>({
    { "app_version",              Runs::Now,  &commands::app_version },
    { "battery_delete",           Runs::Now,  &commands::battery_delete },
    { "battery_export",           Runs::Task, &commands::battery_export },
    { "battery_import",           Runs::Task, &commands::battery_import },
    { "battery_live",             Runs::Now,  &commands::battery_live },
    { "battery_session",          Runs::Now,  &commands::battery_session },
    { "battery_sessions",         Runs::Now,  &commands::battery_sessions },
    { "battery_start",            Runs::Now,  &commands::battery_start },
    { "battery_stop",             Runs::Now,  &commands::battery_stop },
    { "check_for_update",         Runs::Task, &commands::check_for_update },
    { "clear_app_data",           Runs::Now,  &commands::clear_app_data },
    { "connect_device",           Runs::Task, &connection::connect_device },
    { "copy_logs",                Runs::Now,  &commands::copy_logs },
    { "disconnect_device",        Runs::Now,  &connection::disconnect_device },
    { "dismiss_radio_offer",      Runs::Now,  &commands::dismiss_radio_offer },
    { "flash_cancel",             Runs::Now,  &commands::flash_cancel },
    { "flash_check_pellum",       Runs::Task, &connection::flash_check_pellum },
    { "flash_hold",               Runs::Now,  &commands::flash_hold },
    { "flash_prepare_file",       Runs::Task, &commands::flash_prepare_file },
    { "flash_prepare_pellum",     Runs::Task, &commands::flash_prepare_pellum },
    { "flash_prepare_radio",      Runs::Task, &commands::flash_prepare_radio },
    { "flash_reset",              Runs::Now,  &commands::flash_reset },
    { "flash_start",              Runs::Task, &commands::flash_start },
    { "get_active_app",           Runs::Now,  &commands::get_active_app },
    { "get_connection",           Runs::Now,  &connection::get_connection },
    { "get_flash",                Runs::Now,  &commands::get_flash },
    { "get_freeze_notice",        Runs::Now,  &commands::get_freeze_notice },
    { "get_heatmap",              Runs::Now,  &commands::get_heatmap },
    { "get_key_icon",             Runs::Task, &commands::get_key_icon },
    { "get_layout",               Runs::Task, &commands::get_layout },
    { "get_logs",                 Runs::Now,  &commands::get_logs },
    { "get_metadata",             Runs::Task, &commands::get_metadata },
    { "get_pending_update",       Runs::Now,  &commands::get_pending_update },
    { "get_radio_offer",          Runs::Now,  &commands::get_radio_offer },
    { "get_settings",             Runs::Now,  &commands::get_settings },
    { "get_startup",              Runs::Now,  &commands::get_startup },
    { "install_update",           Runs::Task, &commands::install_update },
    { "last_radio_offer",         Runs::Now,  &commands::last_radio_offer },
    { "link_smart_layer",         Runs::Now,  &commands::link_smart_layer },
    { "list_apps",                Runs::Now,  &commands::list_apps },
    { "list_devices",             Runs::Now,  &device::list_devices },
    { "list_running_apps",        Runs::Task, &commands::list_running_apps },
    { "pellum_account",           Runs::Now,  &commands::pellum_account },
    { "pellum_sign_in",           Runs::Task, &commands::pellum_sign_in },
    { "pellum_sign_out",          Runs::Now,  &commands::pellum_sign_out },
    { "put_heatmap",              Runs::Now,  &commands::put_heatmap },
    { "save_freeze_report",       Runs::Task, &commands::save_freeze_report },
    { "save_logs",                Runs::Task, &commands::save_logs },
    { "send_freeze_report",       Runs::Task, &commands::send_freeze_report },
    { "set_key_type_colors",      Runs::Now,  &commands::set_key_type_colors },
    { "set_pellum_staging",       Runs::Now,  &commands::set_pellum_staging },
    { "set_pinned",               Runs::Now,  &commands::set_pinned },
    { "set_smart_layers_enabled", Runs::Now,  &commands::set_smart_layers_enabled },
    { "set_start_at_login",       Runs::Now,  &commands::set_start_at_login },
    { "set_start_minimized",      Runs::Now,  &commands::set_start_minimized },
    { "set_theme",                Runs::Now,  &commands::set_theme },
    { "set_tray",                 Runs::Now,  &commands::set_tray },
    { "set_update_check",         Runs::Now,  &commands::set_update_check },
    { "take_flash_link",          Runs::Now,  &commands::take_flash_link },
    { "unlink_smart_layer",       Runs::Now,  &commands::unlink_smart_layer },
});

// Adding or removing a command means changing this number together with the table.
static_assert(kCommands.size() == 60);
// Enforces the precondition of find_command's lower_bound; a single out-of-order entry would make
// lookups miss.
static_assert(std::ranges::is_sorted(kCommands, {}, &Command::name), "the lookup is a binary search");

// Sends nothing when the context says no answer is wanted. On success, text the body set on the
// context takes precedence over the JSON result. A failure rejects with the error string.
void answer(CommandContext& context, tarnell_platform::Responder& responder, CommandResult const& result)
{
    if (!context.answers())
        return;
    if (result && context.text_answer())
        responder.resolve_text(std::move(*context.text_answer()));
    else if (result)
        responder.resolve(*result);
    else
        responder.reject(result.error());
}

/// Runs the body and answers the call; a body that throws answers with an error and the program
/// goes on.
void run_body(CommandBody body, tarnell_platform::Invoke& call)
{
    // Built for this run only, so state a body sets on it, such as a text answer, does not leak
    // into other calls.
    CommandContext context(call);
    CommandResult result;
    try {
        result = body(context);
    } catch (std::exception const& error) {
        kLog.error("command {} failed: {}", call.command, error.what());
        // The rejection names the command and carries the exception's message, e.g. "The command
        // get_layout failed: ...".
        result = std::unexpected(fmt::format("The command {} failed: {}", call.command, error.what()));
    } catch (...) {
        kLog.error("command {} failed with an unknown exception", call.command);
        result = std::unexpected(fmt::format("The command {} failed.", call.command));
    }
    // Reached on both the normal and the exception paths, so a thrown body still answers when
    // answers() allows.
    answer(context, *call.responder, result);
}

} // namespace

CommandContext::CommandContext(tarnell_platform::Invoke& call)
    : m_call(call)
{
}

// For key "path" on command "flash_prepare_file" this gives "invalid args `path` for command
// `flash_prepare_file`: " followed by the message.
std::string CommandContext::invalid_args(std::string_view key, std::string_view message) const
{
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command(), message);
}

// A bytes payload is an error even for optional keys. A payload that is not an object is treated
// the same as a missing key. Optional then yields an empty optional, and Required yields an error
// naming the key. A present member is compacted and parsed again with the strict reader, and that
// reader's error message is wrapped with the key and command.
std::expected<std::optional<Value>, std::string> CommandContext::argument(std::string_view key, Presence presence) const
{
    auto const* json = std::get_if<tlx_core::Json>(&m_call.payload);
    if (!json)
        return std::unexpected(invalid_args(
            key, fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", command(), key)));
    auto member = json->is_object() ? json->find(key) : json->end();
    if (!json->is_object() || member == json->end()) {
        if (presence == Presence::Optional)
            return std::optional<Value> {};
        return std::unexpected(invalid_args(key, fmt::format("command {} missing required key {}", command(), key)));
    }
    // The strict reader gives the same messages for arguments as for the program's files.
    auto value = tlx_core::json_read::parse(tlx_core::compact(*member));
    if (!value)
        return std::unexpected(invalid_args(key, value.error().message));
    return std::optional<Value> { std::move(*value) };
}

// Required string argument; the type check and the error for a missing key come from record.
std::expected<std::string, std::string> CommandContext::text(std::string_view key) const
{
    return record(key, tlx_core::json_read::read_string);
}

// Same as text, but an absent key gives an empty optional instead of an error.
std::expected<std::optional<std::string>, std::string> CommandContext::optional_text(std::string_view key) const
{
    return optional_record(key, tlx_core::json_read::read_string);
}

std::expected<bool, std::string> CommandContext::boolean(std::string_view key) const
{
    return record(key, tlx_core::json_read::read_bool);
}

std::expected<std::optional<bool>, std::string> CommandContext::optional_boolean(std::string_view key) const
{
    return optional_record(key, tlx_core::json_read::read_bool);
}

// The reader is given 0xFF as its upper bound, so the cast below relies on it having rejected
// larger numbers.
std::expected<std::uint8_t, std::string> CommandContext::layer(std::string_view key) const
{
    auto value = record(key, [](Value const& v) { return tlx_core::json_read::read_unsigned(v, 0xFF, "u8"); });
    if (!value)
        return std::unexpected(value.error());
    return static_cast<std::uint8_t>(*value);
}

// Theme parsing and its error text come from settings::read_theme.
std::expected<settings::Theme, std::string> CommandContext::theme(std::string_view key) const
{
    return record(key, settings::read_theme);
}

// The span views the static table, so it stays valid for the program's whole life.
std::span<Command const> command_table()
{
    return kCommands;
}

// lower_bound gives the first entry not less than the name, so the equality check is what rejects
// near misses. For "flash_x" it lands on "get_active_app", whose name differs, and the result is
// nullptr.
Command const* find_command(std::string_view name)
{
    auto found = std::ranges::lower_bound(kCommands, name, {}, &Command::name);
    if (found == kCommands.end() || found->name != name)
        return nullptr;
    return &*found;
}

// An empty body reports false, the same as an unknown command. Now commands answer before this
// returns. Task commands only return true after queuing, and answer later.
bool run_command(Command const& command, tarnell_platform::Invoke& call)
{
    if (!command.body)
        return false;
    if (command.runs == Runs::Now) {
        run_body(command.body, call);
        return true;
    }
    // The task owns the whole call; nobody keeps a handle of it. Task bodies wait on the network,
    // dialogs or devices, so they run on the runtime's blocking workers.
    auto app = call.app;
    // The call is captured by value and the lambda is mutable, so run_body gets a non-const
    // reference to the task's own copy.
    app->runtime().spawn_blocking([call, body = command.body]() mutable { run_body(body, call); });
    return true;
}

// True only when the name is in the table and its command was run or queued.
bool invoke_handler(tarnell_platform::Invoke& call)
{
    auto const* command = find_command(call.command);
    return command && run_command(*command, call);
}

} // namespace tarnell_lib
