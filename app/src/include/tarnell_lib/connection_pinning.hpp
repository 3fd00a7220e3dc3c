// Pinning, automatic connection and moves of the live connection between USB and Bluetooth LE.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include <tlx_core/device.hpp>

#include <tarnell_lib/connection_records.hpp>
#include <tarnell_platform/app.hpp>

namespace tarnell_lib::connection {

/// Teaches the pin both identities of the wireless Corvane once it is seen on both transports.
void refresh_pinned(tarnell_platform::AppHandle& app);
/// The pinned keyboard among `ids` to connect to by itself; the attempt flag stays set for the
/// connect task when an id is answered.
std::optional<DeviceId> pick_auto_connect(tarnell_platform::AppHandle& app, std::vector<DeviceId> const& ids);
/// Starts the connect task for the id, when one is given.
void spawn_connect_task(tarnell_platform::AppHandle& app, std::optional<DeviceId> const& id);
/// Starts a move of the live connection onto the device, for an attempt already begun.
void spawn_reconnect_task(tarnell_platform::AppHandle& app, std::uint64_t generation, DeviceId const& id);
/// The registry's first pass at start-up: connects the pinned keyboard if it is there.
void connect_at_startup(tarnell_platform::AppHandle& app);
/// The live connection's reaction to a device coming or going; `previous` is the registry entry
/// the event replaced or removed.
void on_device_event(tarnell_platform::AppHandle& app, tlx_core::device::DeviceEvent const& event,
    std::optional<tlx_core::device::DeviceInfo> const& previous);
/// Moves the live connection off a lost USB device onto its Bluetooth LE side; true when the loss
/// was taken care of (moved, or closed with a resume remembered).
bool try_move_connection(tarnell_platform::AppHandle& app, DeviceId const& lost, std::optional<std::uint64_t> generation);
/// Tries the devices that appeared while a flash held the keyboard.
void resume_after_flash(tarnell_platform::AppHandle& app);

} // namespace tarnell_lib::connection
