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
    // Any transport other than USB is shown to the tray as Bluetooth LE.
    device.transport = info.transport == tlx_core::device::Transport::Usb ? Transport::Usb : Transport::Ble;
    device.left = info.battery.left;
    device.right = info.battery.right;
    device.display_name = device::device_display_name(info);
    return device;
}

} // namespace

// Leaves device_id empty when the snapshot has no device. The queued counter is copied as well; it
// is what orders connection events against a tray click.
TrayConnection tray_connection(connection::ConnectionMoment const& moment)
{
    TrayConnection connection;
    connection.status = moment.snapshot.status;
    if (moment.snapshot.device)
        connection.device_id = moment.snapshot.device->id;
    connection.layer = moment.snapshot.layer;
    connection.queued = moment.queued;
    return connection;
}

// Each callback copes with its state not being managed: no devices, a default connection, or no
// flash holding the keyboard. The tray therefore works before, or without, those parts of the
// application.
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
        auto state = app.try_state<connection::ConnectionState>();
        return state ? tray_connection(state->moment()) : TrayConnection {};
    };
    feed.flash_holds_keyboard = [](tarnell_platform::AppHandle& app) {
        auto run = app.try_state<flash::FlashRun>();
        return run && run->holds_keyboard();
    };
    // Calls the connection's connect operation directly; tray_connect_task runs this callback on a
    // blocking worker.
    feed.connect = [](tarnell_platform::AppHandle& app, std::string const& device_id) { connection::connect(app, device_id); };
    return feed;
}

} // namespace tarnell_lib::tray
