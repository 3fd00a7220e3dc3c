/*
 * Command handlers that return the global log buffer as JSON, or export it as text to the
 * clipboard or to a file the user picks in a save dialog. Exports put the caller's exportedAt and
 * startedAt strings in the header.
 */
#include "logs/commands.hpp"

#include <tlx_core/expected.hpp>
#include <tlx_core/json_file.hpp>

#include <tarnell_lib/app_config.hpp>
#include <tarnell_lib/logs.hpp>

namespace tarnell_lib::commands {

namespace {

std::string export_text(std::string const& exported_at, std::string const& started_at)
{
    return logs::format_log_export(logs::LogBuffer::global().snapshot(), tarnell_lib::app_version(), exported_at, started_at);
}

} // namespace

CommandResult get_logs(CommandContext&)
{
    return logs::to_json(logs::LogBuffer::global().snapshot());
}

CommandResult copy_logs(CommandContext& context)
{
    auto exported_at = TLX_TRY(context.text("exportedAt"));
    auto started_at = TLX_TRY(context.text("startedAt"));
    TLX_TRY_VOID(context.app().clipboard().write_text(export_text(exported_at, started_at)));
    return tlx_core::Json(nullptr);
}

CommandResult save_logs(CommandContext& context)
{
    auto file_name = TLX_TRY(context.text("fileName"));
    auto exported_at = TLX_TRY(context.text("exportedAt"));
    auto started_at = TLX_TRY(context.text("startedAt"));
    auto chosen = TLX_TRY(context.app().dialogs().save_file({ "Save logs", file_name, { { "Text file", { "txt" } } } }));
    // A cancelled dialog is not an error and replies false. A written file replies true, and a
    // failed write returns its message as the error.
    if (!chosen)
        return tlx_core::Json(false);
    if (auto written = tlx_core::write_file_bytes(*chosen, export_text(exported_at, started_at)); !written)
        return std::unexpected(written.error().message());
    return tlx_core::Json(true);
}

} // namespace tarnell_lib::commands
