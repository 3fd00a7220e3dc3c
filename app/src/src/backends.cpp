#include <tarnell_lib/backends.hpp>

#include <system_error>

#include <tlx_appwatch/x11/foreground.hpp>
#include <tlx_core/thread.hpp>
#include <vorn_ble/bluez.hpp>

namespace tarnell_lib {

Backends system_backends()
{
    return Backends {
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
}

std::expected<std::jthread, std::string> start_named_thread(std::string name, std::function<void(std::stop_token)> body)
{
    try {
        return tlx_core::spawn_named_jthread(std::move(name), std::move(body));
    } catch (std::system_error const& error) {
        return std::unexpected(std::string(error.what()));
    }
}

} // namespace tarnell_lib
