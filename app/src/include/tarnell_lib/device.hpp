// The registry of every keyboard and bootloader seen over USB or Bluetooth LE, its display texts,
// and the tasks that keep it in step with the two device watches.
#pragma once

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <tlx_core/device.hpp>
#include <tlx_core/guarded.hpp>
#include <tlx_core/json.hpp>

#include <tarnell_lib/connection.hpp>
#include <tarnell_platform/app.hpp>

namespace tarnell_lib {
class CommandContext;
struct Backends;
}

namespace tarnell_lib::device {

using tlx_core::device::Battery;
using tlx_core::device::BootloaderKind;
using tlx_core::device::DeviceEvent;
using tlx_core::device::DeviceId;
using tlx_core::device::DeviceInfo;
using tlx_core::device::DeviceKind;
using tlx_core::device::KeyboardModel;
using tlx_core::device::Presence;
using tlx_core::device::Transport;

/// Every device known now, by id; callers get copies only.
class DeviceMap {
public:
    std::vector<DeviceInfo> snapshot() const;
    std::optional<DeviceInfo> get(DeviceId const& id) const;
    /// The entries a connection can be made to, in map order.
    std::vector<DeviceInfo> list() const;
    /// Inserts, replaces or removes; answers the entry the id had before.
    std::optional<DeviceInfo> apply(DeviceEvent const& event);
    /// `apply`, then `handle` with the entry the id had before, while `wait_handled` waits: a
    /// change seen in the map has then also been told and acted on.
    void apply_handled(DeviceEvent const& event, std::function<void(std::optional<DeviceInfo> const&)> const& handle);
    /// Returns once no change is between being applied and being handled.
    void wait_handled() const;
    /// The same wireless Corvane on the other transport, when exactly one of each is known.
    std::optional<DeviceInfo> counterpart(DeviceInfo const& device) const;
    /// Replaces one entry's battery; answers the changed entry, or nothing when the id is unknown
    /// or the battery is unchanged.
    std::optional<DeviceInfo> set_battery(DeviceId const& id, Battery const& battery);
    /// The one USB bootloader the keyboard `before` can have restarted into: on its port (any port
    /// when it had none) and of a compatible model; none when there is none or more than one.
    std::optional<DeviceInfo> find_in_reset_mode(DeviceInfo const& before) const;
    /// The first wireless Corvane on USB, running its firmware or in its bridge bootloader.
    std::optional<DeviceInfo> wireless_device() const;
    std::size_t size() const;

private:
    tlx_core::RwGuarded<std::map<DeviceId, DeviceInfo>> m_devices;
    mutable std::mutex m_handling;
};

/// The model's name, "Keyboard" for a bootloader without one, else the product name.
std::string device_display_name(DeviceInfo const& info);
/// "{name} battery: left 80% (charging), right 75%" and its shorter forms; nothing without a percentage.
std::optional<std::string> battery_text(std::string_view name, Battery const& battery);

/// Stores a fresh battery reading, logs its line, emits `device-event` and refreshes the tray,
/// all only when it changed.
void apply_battery_update(tarnell_platform::AppHandle& app, DeviceId const& id, Battery const& battery);
/// Follows the live keyboard's telemetry into its registry entry's battery.
void on_session_event(tarnell_platform::AppHandle& app, connection::SessionSource const& source,
    connection::ConnectionEvent const& event);
/// Sends `device-event` to the interface.
std::expected<void, std::string> emit_device_event(tarnell_platform::AppHandle& app, DeviceEvent const& event);

/// The command `list_devices`: every known device in map order.
std::expected<tlx_core::Json, std::string> list_devices(CommandContext& context);

/// What a device-event task last logged for a Bluetooth LE device.
struct LoggedBleState {
    bool in_range { false };
    Battery battery;
};
using DeviceLogMemory = std::map<DeviceId, LoggedBleState>;

/// The user's log lines for one device event; `previous` is what the map held before it.
void log_device_change(DeviceLogMemory& memory, DeviceEvent const& event, std::optional<DeviceInfo> const& previous);
/// One device event, in order: the map, the log, `device-event`, the flash record, the live
/// connection, the tray.
void handle_device_event(tarnell_platform::AppHandle& app, DeviceLogMemory& memory, DeviceEvent const& event);

/// The device watches' threads, managed on the application: the USB monitor and its watch, and the
/// Bluetooth LE watch, which owns its monitor. stop() or its end stops and joins them.
class DeviceWatch {
public:
    DeviceWatch(std::jthread usb_monitor, std::jthread usb_watch, std::jthread ble_watch);
    ~DeviceWatch();
    DeviceWatch(DeviceWatch const&) = delete;
    DeviceWatch& operator=(DeviceWatch const&) = delete;

    /// Asks every thread to end and waits for them all; later calls find nothing to do.
    void stop();

private:
    std::mutex m_mutex;
    std::jthread m_usb_monitor;
    std::jthread m_usb_watch; // ends when its monitor has ended
    std::jthread m_ble_watch;
};

/// Starts the USB hot-plug monitor and both watches on the backends' USB and Bluetooth LE and
/// their threads, fills and registers the DeviceMap and starts the device-event tasks. Fails when
/// the hot-plug registration or the USB watch fails. The threads belong to the application: call
/// stop_device_watch before letting it go.
std::expected<void, std::string> start_device_watch(tarnell_platform::AppHandle& app, Backends const& backends);
/// Stops the application's DeviceWatch, when it has one.
void stop_device_watch(tarnell_platform::AppHandle& app);

} // namespace tarnell_lib::device
