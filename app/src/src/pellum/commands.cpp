/*
 * Adapts three configurator commands from the dispatcher's CommandContext to the pellum functions.
 * Each handler pulls its text arguments and its shared state objects by name, and TLX_TRY returns
 * the context's error early if any of them is absent. The handler then forwards them with the
 * configurator addresses taken from Backends. get_layout passes a callback that reapplies the
 * smart layer. get_key_icon wraps the app handle into an event emitter and a blocking-task
 * spawner, so the icon code can refresh in the background without knowing the runtime.
 */
#include "pellum/commands.hpp"

#include <tlx_core/expected.hpp>

#include <tarnell_lib/app_config.hpp>
#include <tarnell_lib/backends.hpp>
#include <tarnell_lib/pellum.hpp>
#include <tarnell_lib/pellum_account.hpp>
#include <tarnell_lib/pellum_icons.hpp>
#include <tarnell_lib/pellum_metadata.hpp>
#include <tarnell_lib/smart_layers.hpp>
#include <tarnell_platform/runtime.hpp>

namespace tarnell_lib::commands {

using pellum_account::AccountStore;

CommandResult get_layout(CommandContext& context)
{
    auto layout_id = TLX_TRY(context.text("layoutId"));
    auto revision_id = TLX_TRY(context.text("revisionId"));
    auto geometry = TLX_TRY(context.text("geometry"));
    auto cache = TLX_TRY(context.state<pellum::Cache>("cache"));
    auto account = TLX_TRY(context.state<AccountStore>("account"));
    auto private_layouts = TLX_TRY(context.state<pellum_account::PrivateLayouts>("private_layouts"));
    auto backends = TLX_TRY(context.state<Backends>("backends"));
    auto app = context.app_handle();
    // The callback runs only when pellum::get_layout reports a change in a layout's private mark,
    // not on every load.
    return pellum::get_layout(*cache, backends->configurator, *account, *private_layouts, layout_id, revision_id, geometry,
                              [app] { smart_layers::apply_smart_layer(*app, false); });
}

CommandResult get_metadata(CommandContext& context)
{
    auto cache = TLX_TRY(context.state<pellum::Cache>("cache"));
    auto backends = TLX_TRY(context.state<Backends>("backends"));
    return pellum::get_metadata(*cache, backends->configurator, app_version());
}

CommandResult get_key_icon(CommandContext& context)
{
    auto icon = TLX_TRY(context.text("icon"));
    auto theme = TLX_TRY(context.text("theme"));
    auto cache = TLX_TRY(context.state<pellum::Cache>("cache"));
    auto backends = TLX_TRY(context.state<Backends>("backends"));
    auto app = context.app_handle();
    // This emitter always reports success, so the icon code never sees an emit failure from here.
    auto emit = [app](std::string_view event, tlx_core::Json payload) -> std::expected<void, std::string> {
        app->emit(event, std::move(payload));
        return {};
    };
    // Background refreshes go to the runtime's blocking pool, because they download over the
    // network.
    auto spawn = [app](std::function<void()> work) { app->runtime().spawn_blocking(std::move(work)); };
    return pellum::get_key_icon(*cache, backends->configurator, icon, theme, emit, spawn);
}

} // namespace tarnell_lib::commands
