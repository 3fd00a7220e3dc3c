/*
 * Commands that edit smart-layer links and the feature switch in the SettingsStore. Each then
 * calls apply_smart_layer without force, so the keyboard follows the new settings at once, and
 * answers with the full settings record.
 */
#include "smart_layers/commands.hpp"

#include <algorithm>

#include <tlx_core/expected.hpp>

#include <tarnell_lib/settings.hpp>
#include <tarnell_lib/smart_layers.hpp>

namespace tarnell_lib::commands {

namespace {

using settings::Settings;
using settings::SettingsStore;

tlx_core::Json answer(Settings const& settings)
{
    return settings::to_json(settings);
}

} // namespace

CommandResult link_smart_layer(CommandContext& context)
{
    auto layer = TLX_TRY(context.layer("layer"));
    auto app = TLX_TRY(context.text("app"));
    auto name = TLX_TRY(context.optional_text("name"));
    auto store = TLX_TRY(context.state<SettingsStore>("settings"));
    auto changed = store->update([&](Settings& settings) {
        auto& links = settings.smart_layers.links;
        // Links are keyed by app. An existing link for the app is updated in place and keeps its
        // position; otherwise a new one is added at the end.
        auto link = std::ranges::find(links, app, &settings::SmartLayerLink::app);
        if (link == links.end()) {
            links.push_back({ layer, app, name });
            return;
        }
        link->layer = layer;
        link->name = name;
    });
    // This runs after update has returned, so it reads the changed settings.
    smart_layers::apply_smart_layer(context.app(), false);
    return answer(changed);
}

CommandResult unlink_smart_layer(CommandContext& context)
{
    auto app = TLX_TRY(context.text("app"));
    auto store = TLX_TRY(context.state<SettingsStore>("settings"));
    auto changed = store->update([&](Settings& settings) {
        // Every link for the app is removed. An app with no link is not an error, and the settings
        // are still applied and returned.
        std::erase_if(settings.smart_layers.links, [&](auto const& link) { return link.app == app; });
    });
    smart_layers::apply_smart_layer(context.app(), false);
    return answer(changed);
}

CommandResult set_smart_layers_enabled(CommandContext& context)
{
    auto enabled = TLX_TRY(context.boolean("enabled"));
    auto store = TLX_TRY(context.state<SettingsStore>("settings"));
    auto changed = store->set_smart_layers_enabled(enabled);
    smart_layers::apply_smart_layer(context.app(), false);
    return answer(changed);
}

} // namespace tarnell_lib::commands
