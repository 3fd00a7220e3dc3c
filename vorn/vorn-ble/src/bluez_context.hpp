// Internals of the BlueZ backend shared by the listing and the link: the context and its tables.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <tlx_core/channel.hpp>
#include <tlx_core/clock.hpp>
#include <tlx_core/expected.hpp>
#include <tlx_core/guarded.hpp>
#include <tlx_core/log.hpp>
#include <vorn_ble/backend.hpp>
#include <vorn_ble/bluez.hpp>

#include "bluez_bus.hpp"

namespace vorn_ble::backend {

inline constexpr tlx_core::log::Target kLog { "vorn_ble::backend::bluez" };

inline constexpr char const* kAdapterInterface = "org.bluez.Adapter1";
inline constexpr char const* kDeviceInterface = "org.bluez.Device1";
inline constexpr char const* kServiceInterface = "org.bluez.GattService1";
inline constexpr char const* kCharacteristicInterface = "org.bluez.GattCharacteristic1";
inline constexpr char const* kDescriptorInterface = "org.bluez.GattDescriptor1";
inline constexpr char const* kBatteryInterface = "org.bluez.Battery1";

/// One advertiser heard, keyed by its address.
struct Sighting {
    /// The BlueZ object that stands for the advertiser; the id of a board only heard.
    std::string path;
    std::vector<Uuid> advertised;
    std::optional<std::string> name;
    tlx_core::Instant seen {};
    std::int16_t rssi = 0;
};

/// One followed level: a Battery Level characteristic, or bluetoothd's own Battery1 on the device.
struct LevelSubscription {
    std::string path;
    BatteryPart part = BatteryPart::Keyboard;
    bool battery1 = false;
};

struct BatteryFollow {
    std::vector<LevelSubscription> subscriptions;
    std::map<BatteryPart, std::uint8_t> levels;
    std::uint64_t epoch = 0;
};

/// What BlueZ last said of a device's advertised data; its signals carry only what changed.
struct DeviceEcho {
    std::vector<Uuid> advertised;
    std::optional<std::string> name;
    std::optional<std::int16_t> rssi;
};

struct ScanState {
    std::map<std::uint64_t, Sighting> sightings;
    std::map<std::string, DeviceEcho> echoes;
    std::map<std::string, BatteryFollow> follows;
    std::uint64_t change_counter = 0;
};

class BluezContext;

/// What every link to one board shares while any of them exists.
struct LinkState {
    LinkState(std::shared_ptr<BluezContext> context, std::string id, bool connected);
    ~LinkState();
    LinkState(LinkState const&) = delete;
    LinkState& operator=(LinkState const&) = delete;

    std::shared_ptr<BluezContext> context;
    std::string id;
    /// Service UUID to its BlueZ object.
    tlx_core::Guarded<std::map<Uuid, std::string>> services;
    std::atomic<std::uint64_t> epoch;
    std::atomic<bool> connected;
};

struct NotifyEntry {
    std::uint64_t token = 0;
    tlx_core::Sender<Bytes> sender;
};

class BluezContext : public std::enable_shared_from_this<BluezContext> {
public:
    static ContextResult create(tlx_core::Clock& clock);
    explicit BluezContext(tlx_core::Clock& clock);
    ~BluezContext();
    BluezContext(BluezContext const&) = delete;
    BluezContext& operator=(BluezContext const&) = delete;

    tlx_core::Clock& clock;
    std::unique_ptr<bluez::Bus> bus;
    /// The adapter's object, e.g. /org/bluez/hci0.
    std::string adapter;

    std::mutex scan_mutex;
    std::condition_variable scan_changed;
    ScanState scan;

    /// Followed boards and their connection epochs; never held with scan_mutex.
    tlx_core::Guarded<std::map<std::string, std::shared_ptr<std::atomic<std::uint64_t>>>> followed;

    /// Held while a board's link state is created.
    std::mutex link_cache_mutex;
    std::map<std::string, std::weak_ptr<LinkState>> link_cache;
    /// Link states the connection handler updates, by device object.
    tlx_core::Guarded<std::multimap<std::string, LinkState*>> live_states;
    /// Notification queues by characteristic object.
    tlx_core::Guarded<std::multimap<std::string, NotifyEntry>> notify;
    std::atomic<std::uint64_t> next_token { 1 };

    /// Advances the change counter under the scan lock; call wake() after releasing it.
    void advance_locked() { ++scan.change_counter; }
    void wake() { scan_changed.notify_all(); }

    void on_interfaces_added(std::string const& path, bluez::Interfaces const& added);
    void on_interfaces_removed(std::string const& path, std::vector<std::string> const& removed);
    void on_properties_changed(std::string const& path, std::string const& interface, bluez::Properties const& changed);

private:
    void on_advertisement(std::string const& path, bluez::Properties const& properties, bool heard);

    void on_connection(std::string const& path, bool connected);
    void on_value(std::string const& path, Bytes const& value);
    void on_battery1(std::string const& path, std::int64_t percentage);
};

/// "step took longer than N s", or "step: reason" with BlueZ's error made a status text.
BleError bus_error(std::string_view step, bluez::BusError const& error, tlx_core::Duration limit);
std::expected<void, BleError> check_radio(BluezContext& context, std::stop_token const& stop);

/// Waits on `changed` until `ready()` or the clock reaches `deadline`; false at the deadline.
/// NOTE: a clock that stood still while we waited for real is virtual; the rest of the wait then passes at
/// once, as a virtual sleep does, so tests never wait for real for long.
template <typename Ready>
bool wait_until(tlx_core::Clock& clock, std::condition_variable& changed, std::unique_lock<std::mutex>& lock,
    tlx_core::Instant deadline, Ready ready)
{
    using namespace std::chrono_literals;
    while (!ready()) {
        auto before = clock.now();
        if (before >= deadline)
            return false;
        auto slice = std::min<tlx_core::Duration>(deadline - before, 100ms);
        changed.wait_for(lock, slice);
        if (ready())
            return true;
        if (clock.now() == before) {
            lock.unlock();
            clock.sleep_for(deadline - before);
            lock.lock();
        }
    }
    return true;
}

// Property readers over BlueZ's values.
template <typename T>
T const* property(bluez::Properties const& properties, std::string const& key)
{
    auto found = properties.find(key);
    return found == properties.end() ? nullptr : std::get_if<T>(&found->second);
}
bluez::Properties const* interface_of(bluez::Interfaces const& interfaces, std::string const& name);
std::optional<Uuid> uuid_property(bluez::Properties const& properties, std::string const& key);
/// The address in a device object's last element, "dev_AA_BB_CC_DD_EE_FF".
std::optional<std::uint64_t> address_of_path(std::string_view path);

} // namespace vorn_ble::backend
