// The tray's view of the device registry, the connection and the flash record.
#include <tarnell_lib/tray_state.hpp>

#include <tarnell_lib/connection.hpp>
#include <tarnell_lib/device.hpp>
#include <tarnell_lib/flash.hpp>

namespace tarnell_lib::tray {

namespace {

TrayDevice tray_device(tlx_core::device::DeviceInfo const& info)
{
    TrayDevice device;
    device.id = info.id;
    device.model = info.model;
    device.bootloader = info.kind.bootloader;
    device.transport = info.transport == tlx_core::device::Transport::Usb ? Transport::Usb : Transport::Ble;
    device.left = info.battery.left;
    device.right = info.battery.right;
    device.display_name = device::device_display_name(info);
    return device;
}

} // namespace

TrayFeed default_tray_feed()
{
    TrayFeed feed;
    feed.devices = [](tarnell_platform::AppHandle& app) {
        std::vector<TrayDevice> devices;
        if (auto map = app.try_state<device::DeviceMap>()) {
            for (auto const& info : map->snapshot())
                devices.push_back(tray_device(info));
        }
        return devices;
    };
    feed.connection = [](tarnell_platform::AppHandle& app) {
        TrayConnection connection;
        if (auto state = app.try_state<connection::ConnectionState>()) {
            auto snapshot = state->snapshot();
            connection.status = snapshot.status;
            if (snapshot.device)
                connection.device_id = snapshot.device->id;
            connection.layer = snapshot.layer;
        }
        return connection;
    };
    feed.flash_holds_keyboard = [](tarnell_platform::AppHandle& app) {
        auto run = app.try_state<flash::FlashRun>();
        return run && run->holds_keyboard();
    };
    feed.connect = [](tarnell_platform::AppHandle& app, std::string const& device_id) { connection::connect(app, device_id); };
    return feed;
}

} // namespace tarnell_lib::tray
