#include <tarnell_lib/smart_layers.hpp>

#include <tarnell_lib/connection.hpp>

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
