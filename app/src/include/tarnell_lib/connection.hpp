// The one live keyboard connection: connecting, and every part of the connection in one include.
#pragma once

#include <cstdint>

#include <tlx_core/device.hpp>

#include <tarnell_lib/connection_events.hpp>
#include <tarnell_lib/connection_pinning.hpp>
#include <tarnell_lib/connection_records.hpp>
#include <tarnell_lib/connection_state.hpp>
#include <tarnell_platform/app.hpp>

namespace tarnell_lib::connection {

/// Makes the device the live connection; a failure is in the snapshot's error. Blocking.
ConnectionSnapshot connect(tarnell_platform::AppHandle& app, DeviceId const& id);
ConnectionSnapshot open_connection(tarnell_platform::AppHandle& app, std::uint64_t generation, DeviceId const& id, bool moving);

} // namespace tarnell_lib::connection
