// The registry of known devices (least form: the map exists; the USB and Bluetooth LE watches
// that fill it come with the device registry).
#pragma once

#include <expected>
#include <map>
#include <string>

#include <tlx_core/guarded.hpp>

#include <tarnell_platform/app.hpp>

namespace tarnell_lib::device {

class DeviceMap {
public:
    std::size_t size() const
    {
        return m_devices.read([](auto const& devices) { return devices.size(); });
    }

private:
    tlx_core::RwGuarded<std::map<std::string, std::string>> m_devices;
};

/// Hands over an empty DeviceMap.
std::expected<void, std::string> start_device_watch(tarnell_platform::AppHandle& app);
/// The device map's first pass; nothing to connect to while no watch has seen a device.
void connect_at_startup(tarnell_platform::AppHandle& app);

} // namespace tarnell_lib::device
