// The smart-layer switch: the layer put in force on the live keyboard (least form).
#pragma once

#include <cstdint>
#include <optional>

#include <tlx_core/guarded.hpp>

#include <tarnell_lib/connection.hpp>
#include <tarnell_platform/app.hpp>

namespace tarnell_lib::smart_layers {

struct InForce {
    std::uint64_t generation { 0 };
    std::uint8_t layer { 0 };
};

class SmartLayerSwitch {
public:
    std::optional<InForce> take();
    std::optional<InForce> in_force() const;

private:
    tlx_core::Guarded<std::optional<InForce>> m_in_force;
};

/// Re-evaluates the switch for the application in front; sends nothing while no keyboard is ready.
void apply_smart_layer(tarnell_platform::AppHandle& app, bool resend);
/// Follows the live keyboard: its handshake and its smart-layer keys (the toggle turns the feature
/// on or off in the settings, the trigger sends the layer again).
void on_session_event(tarnell_platform::AppHandle& app, connection::SessionSource const& source,
    connection::ConnectionEvent const& event);
/// Switches a smart layer in force off; used on exit and before a disconnect.
void release_smart_layer(tarnell_platform::AppHandle& app);

} // namespace tarnell_lib::smart_layers
