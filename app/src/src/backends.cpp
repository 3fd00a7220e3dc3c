/*
 * Assembles the real system backends for devices, Bluetooth, the clock, threads, the desktop
 * watch, the app catalogue and URL opening, and derives the firmware update engine from them. The
 * engine always gets the Bluetooth runs, and it gains a cable update only when a USB stack for the
 * bridge is given.
 */
#include <tarnell_lib/backends.hpp>

#include <system_error>

#include <tlx_appwatch/x11/foreground.hpp>
#include <tlx_core/thread.hpp>
#include <vorn_ble/bluez.hpp>
#include <vorn_core/device/identity.hpp>
#include <vorn_update/ble.hpp>
#include <vorn_update/wired.hpp>
#include <vorn_wired/usb.hpp>

namespace tarnell_lib {

Backends system_backends()
{
    auto backends = Backends {
        .hid = vorn_core::hid::hidapi_backend(),
        .usb = vorn_core::device::libusb_backend(),
        .flash = vorn_core::flash::system_flash_backend(),
        .ble = [] { return vorn_ble::backend::make_backend(); },
        .clock = tlx_core::shared_system_clock(),
        .start_thread = start_named_thread,
        .configurator = {},
        .updater = std::nullopt,
        .desktop = tlx_appwatch::x11::x11_desktop(std::nullopt, tlx_core::shared_system_clock()),
        .catalog = tlx_appwatch::catalog::Sources::from_environment(),
        .opener = tarnell_platform::desktop_opener(),
    };
    // libusb is always passed as the bridge stack here, so the system engine has a cable update.
    backends.update_engine = wireless_update_engine(backends, vorn_wired::libusb_stack());
    return backends;
}

vorn_update::UpdateEngine wireless_update_engine(Backends const& backends, std::shared_ptr<vorn_wired::UsbStack> bridge_usb)
{
    // The runs keep only the clock's address; the engine lives in a copy of these backends, which
    // holds the clock as long.
    auto engine = vorn_update::ble::ble_runs({
        .backend = backends.ble,
        .usb_boards = [usb = backends.usb] { return vorn_core::device::list_usb_boards(*usb); },
        .clock = backends.clock.get(),
    });
    if (bridge_usb) {
        std::function<bool()> keyboard_back;
        // Without both a USB and a HID backend, keyboard_back stays an empty function.
        if (backends.usb && backends.hid) {
            keyboard_back = [usb = backends.usb, hid = backends.hid, clock = backends.clock] {
                return vorn_update::wired::keyboard_back_on_usb(*usb, *hid, *clock);
            };
        }
        engine.run_cable_update = vorn_update::wired::cable_run({ .usb = std::move(bridge_usb), .clock = backends.clock, .keyboard_back = std::move(keyboard_back) });
    }
    return engine;
}

// Thread creation reports failure as std::system_error; here it comes back as the error's message
// instead of an exception.
std::expected<std::jthread, std::string> start_named_thread(std::string name, std::function<void(std::stop_token)> body)
{
    try {
        return tlx_core::spawn_named_jthread(std::move(name), std::move(body));
    } catch (std::system_error const& error) {
        return std::unexpected(std::string(error.what()));
    }
}

} // namespace tarnell_lib
