// The smart-layer switch: holds the live keyboard on the layer linked to the application in front,
// and hands it back to the keyboard's own layer when that no longer holds.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <tlx_core/guarded.hpp>

#include <tarnell_lib/connection.hpp>
#include <tarnell_platform/app.hpp>

namespace tarnell_lib::smart_layers {

/// A layer engaged on the live session of that generation.
struct InForce {
    std::uint64_t generation { 0 };
    std::uint8_t layer { 0 };
    bool operator==(InForce const&) const = default;
};

/// The smart layer in force as far as the program knows; a record of another generation than the
/// live session's counts as empty. Locked after the connection state, never before it.
class SmartLayerSwitch {
public:
    std::optional<InForce> take();
    std::optional<InForce> in_force() const;

    template <typename Fn>
    decltype(auto) with_locked(Fn&& fn) { return m_in_force.with_locked(std::forward<Fn>(fn)); }

private:
    tlx_core::Guarded<std::optional<InForce>> m_in_force;
};

/// The data of keyboard command 0x04: engage (1) or release (0), then the layer.
using LayerCommand = std::array<std::uint8_t, 2>;

/// One evaluation of the switch: the commands to send in order, the record after them and the
/// log line, if any.
struct Transition {
    std::vector<LayerCommand> commands;
    std::optional<InForce> after;
    std::optional<std::string> log;
    bool operator==(Transition const&) const = default;
};

/// The switch's table: from the record in force, the live session's generation, the wanted layer
/// and the forced resend, for the application id in front.
Transition decide(std::optional<InForce> const& record, std::uint64_t generation, std::optional<std::uint8_t> wanted, bool force,
    std::string const& active_id);

/// Works out the wanted layer and brings the live keyboard to it; sends nothing while no keyboard
/// is ready.
void apply_smart_layer(tarnell_platform::AppHandle& app, bool force);
/// Releases a smart layer in force on the live keyboard and empties the switch; run before the live
/// connection closes and at exit.
void release_smart_layer(tarnell_platform::AppHandle& app);
/// The keyboard's smart-layer key: flips the setting, tells the page and evaluates the switch.
void toggle_smart_layers_from_keyboard(tarnell_platform::AppHandle& app);
/// Follows the live keyboard: its handshake and its smart-layer keys (the toggle turns the feature
/// on or off in the settings, the trigger sends the layer again).
void on_session_event(tarnell_platform::AppHandle& app, connection::SessionSource const& source,
    connection::ConnectionEvent const& event);

} // namespace tarnell_lib::smart_layers
