// What the program reaches the world through: keyboards over USB and Bluetooth LE, time, its named
// threads and the remote services. The shipped program runs on the real ones; the end-to-end test
// program and the unit tests hand in their own.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include <tlx_appwatch/catalog.hpp>
#include <tlx_appwatch/desktop.hpp>
#include <tlx_core/clock.hpp>
#include <tlx_pellum/client.hpp>
#include <tlx_pellum/http.hpp>
#include <vorn_ble/backend.hpp>
#include <vorn_core/device/usb_source.hpp>
#include <vorn_core/flash/progress.hpp>
#include <vorn_core/hid/hid_device.hpp>
#include <vorn_update/engine.hpp>

#include <tarnell_lib/update.hpp>
#include <tarnell_platform/opener.hpp>

namespace vorn_wired {
class UsbStack;
}

namespace tarnell_lib {

/// Starts a named thread ("tlx-…") whose body gets the thread's stop token, or answers why it could
/// not. The caller owns the thread: it asks it to stop and joins it.
using ThreadStarter
    = std::function<std::expected<std::jthread, std::string>(std::string name, std::function<void(std::stop_token)> body)>;

/// Where the wireless keyboard's radio firmware is published and the key its downloads are
/// checked against.
struct RadioReleases {
    /// The release server's update endpoint, without a trailing slash.
    std::string base;
    /// Standard base64 of the minisign public-key text.
    std::string public_key;
    std::shared_ptr<tlx_pellum::http::Client> client;
    /// Tests only: a download address may be plain HTTP on the loopback interface.
    bool allow_http { false };
};

/**
 * One set of devices, time and services, given to setup once and kept as managed state; every
 * module that opens a device, waits or asks a service takes it from there.
 *
 *   RunOptions options;                       // the real ones
 *   options.backends.hid = bus->hid_backend(); // or any of them replaced
 *   run(argc, argv, options);
 */
struct Backends {
    /// The keyboards' vendor HID interfaces.
    std::shared_ptr<vorn_core::hid::HidBackend> hid;
    /// USB listing and hot-plug notifications.
    std::shared_ptr<vorn_core::device::UsbBackend> usb;
    /// The bootloaders the flash writes through: DfuSe over USB control requests, HalfKay over HID.
    std::shared_ptr<vorn_core::flash::FlashBackend> flash;
    /// A Bluetooth LE handle of its own for each user: the board watch and each wireless session.
    std::function<std::unique_ptr<vorn_ble::BleBackend>()> ble;
    /// Every wait and timer of the program's keyboard work and of its exit.
    std::shared_ptr<tlx_core::Clock> clock;
    /// The device watches' and the background battery reads' threads.
    ThreadStarter start_thread;
    /// The configurator's base addresses.
    tlx_pellum::client::Addresses configurator;
    /// The release server and key updates come from; the configuration record's endpoints and key
    /// over HTTPS when empty.
    std::optional<update::UpdaterSettings> updater;
    /// The radio firmware's release server and key; the production server over HTTPS and the
    /// built-in key when empty.
    std::optional<RadioReleases> radio {};
    /// The desktop the foreground watch follows and lists windows of (the X display); none: no
    /// watch runs.
    std::shared_ptr<tlx_appwatch::Desktop> desktop;
    /// The folders the application catalogue is read from; empty ones are not read.
    tlx_appwatch::catalog::Sources catalog;
    /// The wireless update runs, each bound to the devices above; a run left empty fails its
    /// updates with a text instead of reaching a keyboard.
    vorn_update::UpdateEngine update_engine {};
    /// Where a saved report is shown and its mail link opened; none: neither is done.
    std::shared_ptr<tarnell_platform::Opener> opener;
};

/// hidapi, libusb, BlueZ, the system clock, named threads, the services' own addresses, the X
/// display and the XDG folders of the environment.
Backends system_backends();

/// The wireless update runs bound to these backends' Bluetooth factory, USB listing and clock, and
/// the cable run to `bridge_usb`; without it the cable run is left out.
vorn_update::UpdateEngine wireless_update_engine(Backends const& backends, std::shared_ptr<vorn_wired::UsbStack> bridge_usb);

/// The real thread starter: tlx_core::spawn_named_jthread, with a thread the system refuses as an error.
std::expected<std::jthread, std::string> start_named_thread(std::string name, std::function<void(std::stop_token)> body);

} // namespace tarnell_lib
