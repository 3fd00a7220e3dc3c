// The USB and Bluetooth LE device watches: they number each board and bootloader, keep the tables
// of what is attached or known now, and turn the monitors' reports into device events.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tlx_core/channel.hpp>
#include <tlx_core/device.hpp>
#include <tlx_core/guarded.hpp>
#include <vorn_core/device/identity.hpp>
#include <vorn_ble/monitor.hpp>

namespace tarnell_lib::device {

using tlx_core::device::DeviceEvent;
using tlx_core::device::DeviceId;
using tlx_core::device::DeviceInfo;

/// Hands one event on, in order; false once nobody receives them any more.
using DeviceEventSink = std::function<bool(DeviceEvent)>;

/// A table of devices by id, ordered like the DeviceMap; each access takes its lock alone.
template <typename T>
class WatchTable {
public:
    void insert(DeviceId const& id, T value)
    {
        m_entries.write([&](auto& entries) { entries.insert_or_assign(id, std::move(value)); });
    }
    void remove(DeviceId const& id)
    {
        m_entries.write([&](auto& entries) { entries.erase(id); });
    }
    std::optional<T> get(DeviceId const& id) const
    {
        return m_entries.read([&](auto const& entries) -> std::optional<T> {
            auto found = entries.find(id);
            return found == entries.end() ? std::nullopt : std::optional<T>(found->second);
        });
    }
    std::vector<T> values() const
    {
        return m_entries.read([](auto const& entries) {
            std::vector<T> values;
            for (auto const& [id, value] : entries)
                values.push_back(value);
            return values;
        });
    }

    /// Calls `f` with each value while the table stays locked: a change the watch makes
    /// meanwhile waits, so it reaches whatever `f` records after the listing, not before it.
    template <typename F>
    void for_each_locked(F&& f) const
    {
        m_entries.read([&](auto const& entries) {
            for (auto const& [id, value] : entries)
                f(value);
        });
    }

private:
    tlx_core::RwGuarded<std::map<DeviceId, T>> m_entries;
};

/// The USB devices attached now.
class UsbRegistry : public WatchTable<DeviceInfo> { };
/// The Bluetooth LE boards the monitor lists now.
class BleDeviceRegistry : public WatchTable<DeviceInfo> { };
/// The board key of each listed Bluetooth LE board, for opening its links.
class BleRegistry : public WatchTable<std::string> { };

// ---- USB

// Names, vendor id and port text come from vorn_core::device's identity table.

/// The USB watch's own state: attached devices by monitor key, and the id counter.
struct UsbWatchState {
    std::vector<std::pair<std::uint32_t, DeviceId>> attached;
    std::uint64_t next_number { 0 };
};

/// Turns one monitor report into its event (nothing for a departure never seen to arrive),
/// keeping the registry changed before the event goes out.
std::optional<DeviceEvent> usb_watch_step(UsbWatchState& state, UsbRegistry& registry, vorn_core::device::UsbMessage const& message);
/// The thread body of "tlx-usb-watch"; returns when the monitor ends or the sink refuses.
void run_usb_watch(tlx_core::Receiver<vorn_core::device::UsbMessage> monitor, std::shared_ptr<UsbRegistry> registry, DeviceEventSink sink);

// ---- Bluetooth LE

/// The identity a board keeps across runs and adapter restarts: its Bluetooth address when the
/// key holds one (BlueZ object paths name the adapter too), otherwise the key itself.
std::string stable_board_key(vorn_ble::monitor::BleMonitorEntry const& entry);
/// The first 16 bytes of the SHA-256 of the key, as 32 lower-case hexadecimal digits.
std::string board_bond(std::string_view board_key);

struct BleWatchState {
    std::vector<std::pair<std::string, DeviceId>> known;
    std::uint64_t next_number { 0 };
};

std::optional<DeviceEvent> ble_watch_step(BleWatchState& state, BleDeviceRegistry& devices, BleRegistry& boards,
    vorn_ble::monitor::BleMonitorMessage const& message);
/// The watch loop of "tlx-ble-watch" over the monitor's reports; returns when the monitor ends
/// or the sink refuses.
void run_ble_watch_loop(tlx_core::Receiver<vorn_ble::monitor::BleMonitorMessage> monitor, std::shared_ptr<BleDeviceRegistry> devices,
    std::shared_ptr<BleRegistry> boards, DeviceEventSink const& sink);

} // namespace tarnell_lib::device
