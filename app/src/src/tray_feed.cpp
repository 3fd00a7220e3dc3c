// The tray's view of the device registry, the connection and the flash record. The device
// registry and the connection complete what is left empty here as their records gain the fields.
#include <tarnell_lib/tray_state.hpp>

#include <tarnell_lib/connection.hpp>
#include <tarnell_lib/device.hpp>
#include <tarnell_lib/flash.hpp>

namespace tarnell_lib::tray {

TrayFeed default_tray_feed()
{
    TrayFeed feed;
    // FIXME: the device map's DeviceInfo records (id, model, kind, transport, battery and
    // device_display_name) become TrayDevice rows once the registry keeps them.
    feed.devices = [](tarnell_platform::AppHandle&) { return std::vector<TrayDevice> {}; };
    feed.connection = [](tarnell_platform::AppHandle& app) {
        TrayConnection connection;
        if (auto state = app.try_state<connection::ConnectionState>())
            connection.status = state->snapshot().status;
        // FIXME: the snapshot's device id and layer once the connection keeps them.
        return connection;
    };
    feed.flash_holds_keyboard = [](tarnell_platform::AppHandle& app) {
        auto run = app.try_state<flash::FlashRun>();
        return run && run->holds_keyboard();
    };
    // FIXME: the connection's connect operation for the device id, run to its end.
    feed.connect = [](tarnell_platform::AppHandle&, std::string const&) { };
    return feed;
}

} // namespace tarnell_lib::tray
