// The BlueZ backend: Bluetooth LE over bluetoothd's D-Bus interface on the system bus.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include <tlx_core/clock.hpp>
#include <vorn_ble/backend.hpp>

namespace vorn_ble::backend {

/// What every backend handle shares: the bus, the adapter, the sightings, followed boards and links.
class BluezContext;

using ContextResult = std::expected<std::shared_ptr<BluezContext>, std::string>;

/// The process-wide context, created on first use; a failure is kept for the life of the process.
ContextResult const& shared_context();
/// A context of its own on the system bus (DBUS_SYSTEM_BUS_ADDRESS is honoured), with its own clock.
ContextResult create_context(tlx_core::Clock& clock);

/// A handle on the process-wide context; never fails (a failed context is answered by every call).
std::unique_ptr<BleBackend> make_backend();
/// A handle on the given context, or on the failure text of its creation.
std::unique_ptr<BleBackend> make_backend(ContextResult context);

} // namespace vorn_ble::backend
