/*
 * Answers the page's three foreground-watch commands as JSON from the AppWatch state registered
 * under "app_watch"; when that state is missing, TLX_TRY returns its error as the command's
 * result.
 */
#include "appwatch/commands.hpp"

#include <tlx_core/expected.hpp>

#include <tarnell_lib/appwatch.hpp>

namespace tarnell_lib::commands {

using appwatch::AppWatch;

CommandResult list_apps(CommandContext& context)
{
    auto watch = TLX_TRY(context.state<AppWatch>("app_watch"));
    return appwatch::to_json(watch->apps());
}

CommandResult get_active_app(CommandContext& context)
{
    auto watch = TLX_TRY(context.state<AppWatch>("app_watch"));
    return appwatch::to_json(appwatch::ActiveApp { watch->active(), watch->tracking() });
}

CommandResult list_running_apps(CommandContext& context)
{
    auto watch = TLX_TRY(context.state<AppWatch>("app_watch"));
    return appwatch::to_json(watch->list_running());
}

} // namespace tarnell_lib::commands
