/*
 * Serves the dispatcher's freeze commands. The notice getter returns the FreezeState's current
 * notice as JSON, or null when there is none. The save and send commands read the "written" and
 * "stamp" arguments and return the report's file name. The two differ only in the mode they pass
 * to build_freeze_report, and any argument or build error is returned at once by TLX_TRY.
 */
#include "freeze/commands.hpp"

#include <tlx_core/expected.hpp>

#include <tarnell_lib/freeze.hpp>

namespace tarnell_lib::commands {

namespace {

CommandResult report(CommandContext& context, freeze::ReportMode mode)
{
    auto written = TLX_TRY(context.text("written"));
    auto stamp = TLX_TRY(context.text("stamp"));
    auto name = TLX_TRY(freeze::build_freeze_report(context.app(), written, stamp, mode));
    return tlx_core::Json(std::move(name));
}

} // namespace

CommandResult get_freeze_notice(CommandContext& context)
{
    auto state = TLX_TRY(context.state<freeze::FreezeState>("FreezeState"));
    return freeze::serialize_freeze_notice(state->notice());
}

CommandResult save_freeze_report(CommandContext& context)
{
    return report(context, freeze::ReportMode::Save);
}

CommandResult send_freeze_report(CommandContext& context)
{
    return report(context, freeze::ReportMode::Send);
}

} // namespace tarnell_lib::commands
