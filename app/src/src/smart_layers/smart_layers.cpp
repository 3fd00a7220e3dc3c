#include <tarnell_lib/smart_layers.hpp>

#include <fmt/format.h>

#include <tarnell_lib/connection.hpp>
#include <tarnell_lib/logs.hpp>
#include <tarnell_lib/settings.hpp>

namespace tarnell_lib::smart_layers {

std::optional<InForce> SmartLayerSwitch::take()
{
    return m_in_force.with_locked([](auto& in_force) { return std::exchange(in_force, std::nullopt); });
}

std::optional<InForce> SmartLayerSwitch::in_force() const
{
    return m_in_force.with_locked([](auto const& in_force) { return in_force; });
}

void apply_smart_layer(tarnell_platform::AppHandle&, bool)
{
}

void on_session_event(tarnell_platform::AppHandle& app, connection::SessionSource const&, connection::ConnectionEvent const& event)
{
    namespace events = connection::events;
    if (std::holds_alternative<connection::Handshake>(event)) {
        apply_smart_layer(app, false);
    } else if (std::holds_alternative<events::SmartLayerToggle>(event)) {
        if (auto settings = app.try_state<settings::SettingsStore>()) {
            bool enabled = !settings->get().smart_layers.enabled;
            auto changed = settings->set_smart_layers_enabled(enabled);
            logs::push_log_entry(logs::LogEntry::make(logs::LogLevel::Info, "tarnell::keyboard",
                fmt::format("Smart layers turned {} from the keyboard", enabled ? "on" : "off")));
            app.emit("smart-layers", settings::to_json(changed.smart_layers));
        }
        apply_smart_layer(app, false);
    } else if (std::holds_alternative<events::SmartLayerTrigger>(event)) {
        apply_smart_layer(app, true);
    }
}

void release_smart_layer(tarnell_platform::AppHandle& app)
{
    auto connection = app.try_state<connection::ConnectionState>();
    auto layers = app.try_state<SmartLayerSwitch>();
    if (!connection || !layers)
        return;
    // Lock order: the connection state before the switch.
    connection->with_locked([&](auto const&) { layers->take(); });
}

} // namespace tarnell_lib::smart_layers
