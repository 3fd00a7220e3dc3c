// The BlueZ backend's context, advertisement watcher and board listing.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <stop_token>
#include <utility>

#include <fmt/format.h>

#include "bluez_context.hpp"

namespace vorn_ble::backend {

using namespace std::chrono_literals;
using bluez::BusError;
using bluez::Interfaces;
using bluez::ManagedObjects;
using bluez::Properties;
using tlx_core::Duration;
using tlx_core::Instant;

/// Opens the link; `stop` ends the opening's own calls, not the link's later ones.
std::expected<std::unique_ptr<GattLink>, BleError> open_characteristic(std::shared_ptr<BluezContext> const& context,
    std::string const& device_id, Uuid service, Uuid characteristic, LinkOptions options, std::stop_token const& stop);

namespace {

// A sighting not refreshed by an advertisement for this long is dropped at the next listing; for
// example, one last heard 38 s or more ago is erased, and one heard 37 s ago is kept.
constexpr auto kSightingLifetime = 38s;
// How long one scan burst runs before duty_cycle stops discovery, counted in whole seconds.
constexpr auto kScanBurst = 4s;
// How long discovery stays off after a burst before duty_cycle starts it again, counted in whole
// seconds.
constexpr auto kScanRest = 30s;

// Truncates toward zero, so 3.9 s counts as 3; the duty-cycle comparisons and the timeout texts
// use these whole seconds.
std::int64_t whole_seconds(Duration duration)
{
    return std::chrono::duration_cast<std::chrono::seconds>(duration).count();
}

// Turns a failed bus call into the reason text of a BleError. A call cut short by its stop token
// wins over any error name it carries. Known BlueZ names map to fixed texts. Otherwise the bus
// message is used, then the error name, then a generic text when both are empty.
std::string reason_of(BusError const& error)
{
    if (error.stopped)
        return "stopped before an answer came";
    // BlueZ's errors map onto the GATT outcomes the rest of the program speaks of.
    if (error.name == "org.bluez.Error.NotConnected")
        return "the board is out of reach";
    // Both names mean the same thing to the caller, so they share one text.
    if (error.name == "org.bluez.Error.NotPermitted" || error.name == "org.bluez.Error.NotAuthorized")
        return "BlueZ refused access";
    // A Failed error counts as the board's refusal only when its message mentions an ATT error;
    // any other Failed falls through to its own message.
    if (error.name == "org.bluez.Error.InvalidValueLength" || error.name == "org.bluez.Error.InvalidOffset"
        || (error.name == "org.bluez.Error.Failed" && error.message.find("ATT error") != std::string::npos))
        return "the board refused";
    if (!error.message.empty())
        return error.message;
    return error.name.empty() ? "D-Bus call failed" : error.name;
}

// Collects the advertised services from both UUIDs and ServiceData keys, skipping text that does
// not parse and any UUID already taken, so the result keeps first-seen order without duplicates.
std::vector<Uuid> uuid_list(Properties const& properties)
{
    std::vector<Uuid> out;
    auto add = [&](std::string_view text) {
        if (auto uuid = Uuid::parse(text); uuid && std::ranges::find(out, *uuid) == out.end())
            out.push_back(*uuid);
    };
    if (auto const* list = property<std::vector<std::string>>(properties, "UUIDs"))
        for (auto const& text : *list)
            add(text);
    // Service data is keyed by the service's UUID: it is as much an advertised service as the list.
    if (auto const* data = property<std::map<std::string, Bytes>>(properties, "ServiceData"))
        for (auto const& [text, bytes] : *data)
            add(text);
    return out;
}

/// BlueZ writes the device-information text as "{source}:v{vendor}p{product}d{version}", as we do;
/// it is read back and written again so only the two known sources pass, in one spelling.
std::optional<std::string> product_text(std::string const& modalias)
{
    // A modalias without a colon has no source, so it yields no product text.
    auto colon = modalias.find(':');
    if (colon == std::string::npos)
        return std::nullopt;
    auto source = modalias.substr(0, colon);
    if (source != "usb" && source != "bluetooth")
        return std::nullopt;
    unsigned vendor = 0, product = 0, version = 0;
    auto rest = modalias.substr(colon + 1);
    // Each field is read as up to four hex digits. Fewer than two fields read means no usable
    // vendor and product. A missing version is written as 0000. For example, "usb:v3297pab12d0001"
    // becomes "usb:v3297pAB12d0001", and "bluetooth:v005Dp1234" becomes
    // "bluetooth:v005Dp1234d0000".
    int read = std::sscanf(rest.c_str(), "v%4Xp%4Xd%4X", &vendor, &product, &version);
    if (read < 2)
        return std::nullopt;
    return fmt::format("{}:v{:04X}p{:04X}d{:04X}", source, vendor, product, read == 3 ? version : 0u);
}

void echo_into(DeviceEcho& echo, Properties const& properties);

// Either flag set to true counts as bonded; a missing flag or one of another type counts as false.
bool is_bonded(Properties const& device)
{
    auto flag = [&](char const* key) {
        auto const* value = property<bool>(device, key);
        return value != nullptr && *value;
    };
    return flag("Paired") || flag("Bonded");
}

// Only a strict descendant matches, and the next character must be a slash. For example,
// ".../hci0/dev_X" is under ".../hci0", but ".../hci01/dev_X" and ".../hci0" itself are not.
bool under(std::string const& path, std::string const& parent)
{
    return path.size() > parent.size() && path.compare(0, parent.size(), parent) == 0 && path[parent.size()] == '/';
}

/// A backend handle: its own scan times and the change it last noticed.
class BluezBackend final : public BleBackend {
public:
    // Keeps either the context or the text of its failed creation; every operation checks this
    // first.
    explicit BluezBackend(ContextResult context)
        : m_context(std::move(context))
    {
    }

    std::expected<std::vector<BleBoard>, BleError> list_boards() override;
    void wait_for_change(Duration timeout, std::stop_token const& stop) override;
    void stop_watcher() override;
    std::expected<std::unique_ptr<GattLink>, BleError> open_link_with(std::string const& device_id, Uuid service,
        Uuid characteristic, LinkOptions options) override
    {
        // A handle on a failed context answers each opening with the creation failure as a
        // platform error.
        if (!m_context)
            return std::unexpected(BleError::platform(m_context.error()));
        // This handle's stop token is passed down, so cancel() can end an opening that is still
        // waiting on the bus.
        return open_characteristic(*m_context, device_id, service, characteristic, options, m_stop.get_token());
    }
    // A stop_source cannot be reset once stopped, so after this call every later listing and
    // opening through this handle gets a token that is already stopped.
    void cancel() override { m_stop.request_stop(); }

private:
    // Starts or stops discovery from the burst and rest times; it is advanced only by list_boards.
    void duty_cycle(BluezContext& context);
    // Failures are only logged, so a missing scan never fails a listing.
    void set_watcher(BluezContext& context, bool running);

    ContextResult m_context;
    /// Ends the bus calls of this handle: its listings, profiling and link openings.
    std::stop_source m_stop;
    // Set while this handle's scan burst runs, and empty otherwise.
    std::optional<Instant> m_started_at;
    // When this handle last stopped discovery; it starts the rest period.
    std::optional<Instant> m_stopped_at;
    // The context's change counter as of the last wait_for_change that returned on a change; a
    // later wait returns only when the counter differs.
    std::uint64_t m_last_seen = 0;
};

std::expected<std::vector<BleBoard>, BleError> enumerate_boards(BluezContext& context, std::stop_token const& stop);
void profile_board(BluezContext& context, std::string const& id, std::stop_token const& stop);

// A board not in the followed table has epoch 0. list_boards compares this value with the epoch
// stored in the board's battery follow to decide whether to profile the board again.
std::uint64_t connection_epoch(BluezContext& context, std::string const& id)
{
    return context.followed.with_locked([&](auto& followed) -> std::uint64_t {
        auto found = followed.find(id);
        return found == followed.end() ? 0 : found->second->load();
    });
}

} // namespace

// ---------------------------------------------------------------------------------------------------------
// Helpers shared with the link.

BleError bus_error(std::string_view step, BusError const& error, Duration limit)
{
    // A timeout names the step and its limit in whole seconds, for example "reading the radio took
    // longer than 10 s"; any other failure becomes "step: reason".
    if (error.timed_out)
        return BleError::platform(fmt::format("{} took longer than {} s", step, whole_seconds(limit)));
    return BleError::platform(fmt::format("{}: {}", step, reason_of(error)));
}

// The pointer refers into `interfaces` and is valid only as long as that map is alive and
// unchanged.
Properties const* interface_of(Interfaces const& interfaces, std::string const& name)
{
    auto found = interfaces.find(name);
    return found == interfaces.end() ? nullptr : &found->second;
}

// A missing key, or text that does not parse, gives no UUID.
std::optional<Uuid> uuid_property(Properties const& properties, std::string const& key)
{
    auto const* text = property<std::string>(properties, key);
    return text == nullptr ? std::nullopt : Uuid::parse(*text);
}

// Takes the last path component. For example, ".../dev_AA_BB_CC_DD_EE_FF" becomes
// "AA:BB:CC:DD:EE:FF" and then the parsed address. A component without the dev_ prefix gives
// nothing.
std::optional<std::uint64_t> address_of_path(std::string_view path)
{
    auto slash = path.rfind('/');
    auto last = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (!last.starts_with("dev_"))
        return std::nullopt;
    std::string text(last.substr(4));
    std::ranges::replace(text, '_', ':');
    return parse_address(text);
}

// A bus failure, an off or blocked radio, or a radio whose state cannot be read each fail the
// listing before any scan or enumeration happens.
std::expected<void, BleError> check_radio(BluezContext& context, std::stop_token const& stop)
{
    auto properties = context.bus->properties(context.adapter, kAdapterInterface, 10s, stop);
    if (!properties)
        return std::unexpected(bus_error("reading the radio", properties.error(), 10s));
    // NOTE: PowerState (BlueZ 5.66) tells an rfkill block apart from a radio merely switched off.
    if (auto const* state = property<std::string>(*properties, "PowerState")) {
        if (*state == "on")
            return {};
        if (*state == "off-blocked")
            return std::unexpected(BleError::platform("Bluetooth is disabled"));
        if (*state == "off" || *state == "off-enabling")
            return std::unexpected(BleError::platform("Bluetooth is switched off"));
        return std::unexpected(BleError::platform("Bluetooth is in an unknown state"));
    }
    // When PowerState is absent, only the older Powered flag is left to tell on from off.
    auto const* powered = property<bool>(*properties, "Powered");
    if (powered == nullptr)
        return std::unexpected(BleError::platform("Bluetooth is in an unknown state"));
    if (!*powered)
        return std::unexpected(BleError::platform("Bluetooth is switched off"));
    return {};
}

// ---------------------------------------------------------------------------------------------------------
// The context.

BluezContext::BluezContext(tlx_core::Clock& clock_)
    : clock(clock_)
{
}

// The bus handlers hold a raw pointer to this context, so the bus is torn down before any other
// member.
BluezContext::~BluezContext()
{
    // The bus goes first so no handler runs on a half-destroyed context.
    bus.reset();
}

// Builds the context in a fixed order: connect the bus with handlers bound to the context, find
// the adapter, and seed the device echoes. Any failure returns the no_adapter text, and the detail
// goes only to the debug log.
ContextResult BluezContext::create(tlx_core::Clock& clock)
{
    auto context = std::make_shared<BluezContext>(clock);
    // The handlers capture a raw pointer rather than the shared_ptr, so the context held by the
    // bus does not keep itself alive.
    auto* raw = context.get();
    bluez::BusEvents events {
        [raw](auto const& path, auto const& added) { raw->on_interfaces_added(path, added); },
        [raw](auto const& path, auto const& removed) { raw->on_interfaces_removed(path, removed); },
        [raw](auto const& path, auto const& interface, auto const& changed) {
            raw->on_properties_changed(path, interface, changed);
        },
    };
    // The handlers can fire as soon as the bus exists, which is why they are set up before it
    // connects.
    auto bus = bluez::Bus::connect_system(std::move(events));
    if (!bus) {
        kLog.debug("cannot reach the system bus: {}", bus.error());
        return std::unexpected(message(BleError::no_adapter()));
    }
    context->bus = std::move(*bus);

    // BlueZ has no default adapter; the first one it lists (hci0 before hci1) plays that part.
    auto objects = context->bus->managed_objects(10s, {});
    // The bus error goes only to the debug log; callers see the same no-adapter text as for a
    // missing bus.
    if (!objects) {
        kLog.debug("finding the adapter: {}", message(bus_error("finding the adapter", objects.error(), 10s)));
        return std::unexpected(message(BleError::no_adapter()));
    }
    for (auto const& [path, interfaces] : *objects) {
        // Only the first object with the adapter interface is taken; later adapters are ignored.
        if (context->adapter.empty() && interface_of(interfaces, kAdapterInterface) != nullptr)
            context->adapter = path;
        // Seen before we listened: remembered, but not heard until BlueZ reports them again.
        if (auto const* device = interface_of(interfaces, kDeviceInterface)) {
            // The signal strength is removed, so the seeded echo holds only names and services;
            // nothing here creates a sighting.
            Properties advertised = *device;
            advertised.erase("RSSI");
            std::lock_guard lock(context->scan_mutex);
            // operator[] creates the echo for the path on first use.
            echo_into(context->scan.echoes[path], advertised);
        }
    }
    // A bus with no adapter object fails creation just as an unreachable bus does.
    if (context->adapter.empty())
        return std::unexpected(message(BleError::no_adapter()));
    return context;
}

// Passes heard as true only when the added device comes with an RSSI; otherwise on_advertisement
// only refreshes the echo.
void BluezContext::on_interfaces_added(std::string const& path, Interfaces const& added)
{
    // A device object that arrives with a signal strength was just heard advertising.
    if (auto const* device = interface_of(added, kDeviceInterface))
        on_advertisement(path, *device, device->contains("RSSI"));
}

// Removals of other interfaces on the path are ignored.
void BluezContext::on_interfaces_removed(std::string const& path, std::vector<std::string> const& removed)
{
    // Only the loss of the device interface counts; the removal of a service or characteristic
    // does not.
    if (std::ranges::find(removed, kDeviceInterface) == removed.end())
        return;
    // BlueZ forgets an advertiser it no longer hears; its object, and so its id, is gone with it.
    if (auto address = address_of_path(path)) {
        // The sighting and the echo go together, so a later advertisement starts from an empty
        // echo.
        std::lock_guard lock(scan_mutex);
        scan.sightings.erase(*address);
        scan.echoes.erase(path);
    }
    // Handled as a disconnection, so links, follows and waiters learn that the device object is
    // gone.
    on_connection(path, false);
}

// Dispatches on the interface. Device changes feed sightings and connection state, characteristic
// values feed link queues and battery levels, and Battery1 percentages feed the keyboard level.
void BluezContext::on_properties_changed(std::string const& path, std::string const& interface, Properties const& changed)
{
    if (interface == kDeviceInterface) {
        // Signal strength or advertised data means the board was just heard; a new UUIDs list or
        // Name only refreshes what is known.
        bool heard = changed.contains("RSSI") || changed.contains("ServiceData") || changed.contains("ManufacturerData");
        bool refreshed = changed.contains("UUIDs") || changed.contains("Name");
        if (heard || refreshed)
            on_advertisement(path, changed, heard);
        if (auto const* connected = property<bool>(changed, "Connected"))
            on_connection(path, *connected);
    } else if (interface == kCharacteristicInterface) {
        if (auto const* value = property<Bytes>(changed, "Value"))
            on_value(path, *value);
    } else if (interface == kBatteryInterface) {
        if (auto const* percentage = property<std::int64_t>(changed, "Percentage"))
            on_battery1(path, *percentage);
    }
}

namespace {

// The echo only grows. UUIDs are added without duplicates, an empty name never replaces a known
// one, and the RSSI is kept from the last time it was reported.
void echo_into(DeviceEcho& echo, Properties const& properties)
{
    if (properties.contains("UUIDs") || properties.contains("ServiceData")) {
        for (auto uuid : uuid_list(properties))
            if (std::ranges::find(echo.advertised, uuid) == echo.advertised.end())
                echo.advertised.push_back(uuid);
    }
    if (auto const* name = property<std::string>(properties, "Name"); name != nullptr && !name->empty())
        echo.name = *name;
    if (auto const* rssi = property<std::int64_t>(properties, "RSSI"))
        echo.rssi = static_cast<std::int16_t>(*rssi);
}

} // namespace

// Merges the changed properties into the path's echo and then, when the board is heard or already
// sighted, copies the whole echo into the sighting keyed by address. Waiters are woken only when
// the board first shows a maker service.
void BluezContext::on_advertisement(std::string const& path, Properties const& properties, bool heard)
{
    auto address = address_of_path(path);
    // A path that does not end in dev_ with an address has no sighting key, so it is ignored.
    if (!address)
        return;
    bool woke = false;
    {
        std::lock_guard lock(scan_mutex);
        auto& echo = scan.echoes[path];
        echo_into(echo, properties);
        auto found = scan.sightings.find(*address);
        if (found == scan.sightings.end()) {
            // NOTE: BlueZ also announces changes of boards it is not hearing (services resolved after a
            // connection); only signal strength or advertised data make a new sighting.
            if (!heard)
                return;
            // A new sighting starts from the path alone; everything else is filled from the echo
            // just below.
            found = scan.sightings.emplace(*address, Sighting { path, {}, {}, {}, 0 }).first;
        }
        // A signal carries only what changed: what BlueZ said before of the device fills in the rest, as a
        // whole advertisement would.
        auto& sighting = found->second;
        // This is computed before the echo is merged, so it is true only on the first merge that
        // brings a UUID with the maker prefix into a sighting that had no advertised services.
        bool new_to_maker = sighting.advertised.empty()
            && std::ranges::any_of(echo.advertised, [](Uuid uuid) { return uuid.prefix16() == uuids::kMakerPrefix; });
        if (echo.name)
            sighting.name = echo.name;
        for (auto uuid : echo.advertised)
            if (std::ranges::find(sighting.advertised, uuid) == sighting.advertised.end())
                sighting.advertised.push_back(uuid);
        // A sighting whose echo never carried an RSSI reports 0.
        sighting.rssi = echo.rssi.value_or(0);
        // Refreshes the lifetime checked by enumerate_boards.
        sighting.seen = clock.now();
        sighting.path = path;
        // Only the first maker sighting bumps the change counter. Later advertisements of the same
        // board update the sighting quietly, so a scan does not wake the monitor on every packet.
        if (new_to_maker) {
            advance_locked();
            woke = true;
        }
    }
    // wake() runs after the scan lock is released.
    if (woke)
        wake();
}

// Records a connection change in three places: live link states (their epoch rises on each new
// connection), notification queues (closed on disconnection), and, for followed boards, the
// followed epoch and the battery follow.
void BluezContext::on_connection(std::string const& path, bool connected)
{
    live_states.with_locked([&](auto& states) {
        auto [begin, end] = states.equal_range(path);
        for (auto it = begin; it != end; ++it) {
            bool was = it->second->connected.exchange(connected);
            // Only the change from disconnected to connected starts a new epoch; a repeated true
            // signal does not.
            if (connected && !was)
                ++it->second->epoch;
        }
    });
    if (!connected) {
        // Links that follow a characteristic of the board hear at once that it went: their
        // queues close, which wakes whoever waits on them.
        auto const prefix = path + "/";
        // Every queue keyed by a characteristic path under the device is removed. Closing its
        // sender wakes any link blocked in recv_timeout.
        notify.with_locked([&](auto& queues) { std::erase_if(queues, [&](auto const& entry) { return entry.first.starts_with(prefix); }); });
    }

    auto epoch = followed.with_locked([&](auto& table) -> std::shared_ptr<std::atomic<std::uint64_t>> {
        auto found = table.find(path);
        return found == table.end() ? nullptr : found->second;
    });
    // Boards the listing never found to carry a maker service have no followed entry, so they stop
    // here.
    if (!epoch)
        return;
    kLog.debug("{} {}", path, connected ? "connected" : "disconnected");
    {
        std::lock_guard lock(scan_mutex);
        // The new epoch no longer matches the one stored in the battery follow, so the next
        // listing profiles the board again.
        if (connected)
            ++*epoch;
        else
            scan.follows.erase(path);
        // Either way, the change counter moves and wait_for_change callers list again.
        advance_locked();
    }
    wake();
}

// Hands the value to every link queue on the characteristic, an empty value included. It then, for
// a non-empty value, stores the first byte as the level of each follow subscribed to that path.
void BluezContext::on_value(std::string const& path, Bytes const& value)
{
    kLog.trace("notified {} {:02x}", path, fmt::join(value, " "));
    notify.with_locked([&](auto& queues) {
        auto [begin, end] = queues.equal_range(path);
        for (auto it = begin; it != end; ++it)
            it->second.sender.send(value);
    });
    if (value.empty())
        return;
    bool advanced = false;
    {
        std::lock_guard lock(scan_mutex);
        for (auto& [id, follow] : scan.follows) {
            for (auto const& subscription : follow.subscriptions) {
                // Battery1 subscriptions are keyed by the device path and are fed by on_battery1
                // instead.
                if (!subscription.battery1 && subscription.path == path) {
                    follow.levels[subscription.part] = value.front();
                    advanced = true;
                }
            }
        }
        if (advanced)
            advance_locked();
    }
    if (advanced)
        wake();
}

// Battery1 reports arrive on the device path, which is also the key of the follow. A device that
// is not followed is ignored.
void BluezContext::on_battery1(std::string const& path, std::int64_t percentage)
{
    bool advanced = false;
    {
        std::lock_guard lock(scan_mutex);
        auto found = scan.follows.find(path);
        if (found == scan.follows.end())
            return;
        for (auto const& subscription : found->second.subscriptions) {
            if (subscription.battery1) {
                // The value is clamped into a byte. For example, 300 becomes 255, which the
                // listing then shows as Pending, because only 0 to 100 count as a percentage.
                found->second.levels[subscription.part] = static_cast<std::uint8_t>(std::clamp<std::int64_t>(percentage, 0, 255));
                advanced = true;
            }
        }
        if (advanced)
            advance_locked();
    }
    if (advanced)
        wake();
}

// ---------------------------------------------------------------------------------------------------------
// Listing.

namespace {

// Builds the listing from one object snapshot in two parts: first each bonded device under the
// adapter, joined with its live sighting if there is one, and then every sighting left unmatched
// as a board that is only heard.
std::expected<std::vector<BleBoard>, BleError> enumerate_boards(BluezContext& context, std::stop_token const& stop)
{
    // One GetManagedObjects answers both of the system's lists: the bonded devices and their GATT services.
    auto objects = context.bus->managed_objects(10s, stop);
    if (!objects)
        return std::unexpected(bus_error("listing bonded devices", objects.error(), 10s));

    // Maps each device path to its resolved GATT service UUIDs, without duplicates.
    std::map<std::string, std::vector<Uuid>> services;
    for (auto const& [path, interfaces] : *objects) {
        auto const* service = interface_of(interfaces, kServiceInterface);
        if (service == nullptr)
            continue;
        auto const* device = property<std::string>(*service, "Device");
        auto uuid = uuid_property(*service, "UUID");
        // Services with no owning device or no parsable UUID are skipped.
        if (device == nullptr || !uuid)
            continue;
        auto& list = services[*device];
        if (std::ranges::find(list, *uuid) == list.end())
            list.push_back(*uuid);
    }

    std::map<std::uint64_t, Sighting> sightings;
    {
        std::lock_guard lock(context.scan_mutex);
        auto now = context.clock.now();
        // Expired sightings are erased from the shared table itself, not only from this copy, and
        // the rest are copied so the lock is not held during the loop.
        std::erase_if(context.scan.sightings, [&](auto const& entry) { return now - entry.second.seen >= kSightingLifetime; });
        sightings = context.scan.sightings;
    }

    std::vector<BleBoard> boards;
    for (auto const& [path, interfaces] : *objects) {
        auto const* device = interface_of(interfaces, kDeviceInterface);
        // Only bonded devices of this context's adapter are listed here; unbonded ones appear only
        // through their sightings.
        if (device == nullptr || !under(path, context.adapter) || !is_bonded(*device))
            continue;
        BleBoard board;
        board.id = path;
        board.bonded = true;
        // The system's list of a bonded board's services: its resolved GATT services and what BlueZ
        // remembers of them while the board is away.
        if (auto found = services.find(path); found != services.end())
            board.services = found->second;
        if (auto const* list = property<std::vector<std::string>>(*device, "UUIDs"))
            for (auto const& text : *list)
                if (auto uuid = Uuid::parse(text); uuid && std::ranges::find(board.services, *uuid) == board.services.end())
                    board.services.push_back(*uuid);
        if (auto const* modalias = property<std::string>(*device, "Modalias"))
            board.product = product_text(*modalias);

        // The Address property is preferred; the object path serves when that property is missing
        // or does not parse.
        std::optional<std::uint64_t> address;
        if (auto const* text = property<std::string>(*device, "Address"))
            address = parse_address(*text);
        if (!address)
            address = address_of_path(path);
        std::optional<Sighting> sighting;
        if (address) {
            if (auto found = sightings.find(*address); found != sightings.end()) {
                sighting = std::move(found->second);
                // A matched sighting is removed from the copy, so the loop below lists only boards
                // that were heard but are not bonded.
                sightings.erase(found);
            }
        }
        if (sighting) {
            board.advertised = sighting->advertised;
            board.rssi = sighting->rssi;
        }
        // The alias set by the user wins over the advertised name, and an empty text counts as
        // absent.
        for (char const* key : { "Alias", "Name" }) {
            if (auto const* text = property<std::string>(*device, key); text != nullptr && !text->empty()) {
                board.name = *text;
                break;
            }
        }
        // A bonded board with no name from BlueZ takes the name its sighting heard.
        if (!board.name && sighting)
            board.name = sighting->name;

        // Only maker boards are reported as connected and get a followed entry. The entry is
        // created once, with epoch 0, and kept across listings.
        if (carries_maker_service(board)) {
            context.followed.with_locked([&](auto& followed) {
                if (!followed.contains(path))
                    followed.emplace(path, std::make_shared<std::atomic<std::uint64_t>>(0));
            });
            auto const* connected = property<bool>(*device, "Connected");
            board.connected = connected != nullptr && *connected;
        }
        // Parts without a subscription stay Absent. A subscribed part shows its level when it is 0
        // to 100, and shows Pending otherwise, for example before any value has come or after a
        // clamped 255.
        if (board.connected) {
            std::lock_guard lock(context.scan_mutex);
            if (auto found = context.scan.follows.find(path); found != context.scan.follows.end()) {
                for (auto const& subscription : found->second.subscriptions) {
                    auto level = found->second.levels.find(subscription.part);
                    auto& entry = board.battery[static_cast<std::size_t>(subscription.part)];
                    if (level != found->second.levels.end() && level->second <= 100)
                        entry = PartLevel { LevelState::Percent, level->second };
                    else
                        entry = PartLevel { LevelState::Pending, 0 };
                }
            }
        }
        boards.push_back(std::move(board));
    }

    // Every sighting not matched above becomes a board with no services, not bonded and not
    // connected.
    for (auto& [address, sighting] : sightings) {
        BleBoard board;
        board.id = sighting.path;
        board.advertised = std::move(sighting.advertised);
        board.name = std::move(sighting.name);
        board.rssi = sighting.rssi;
        boards.push_back(std::move(board));
    }
    return boards;
}

// Reads the 16-bit description field of the Characteristic Presentation Format, little-endian at
// bytes 5 and 6. A descriptor shorter than 7 bytes, or one with any other description, names no
// part.
std::optional<BatteryPart> part_of_description(Bytes const& format)
{
    if (format.size() < 7)
        return std::nullopt;
    switch (format[5] | (format[6] << 8)) {
    case 0x0106:
        return BatteryPart::Keyboard;
    case 0x010D:
        return BatteryPart::Left;
    case 0x010E:
        return BatteryPart::Right;
    default:
        return std::nullopt;
    }
}

// Finds the board's Battery Level characteristics and the part each one stands for, reads their
// levels, subscribes to them, and stores the result as the board's battery follow. The epoch is
// taken at the start, so a reconnection during profiling leaves a follow that is already out of
// date and gets profiled again.
void profile_board(BluezContext& context, std::string const& id, std::stop_token const& stop)
{
    auto start = context.clock.now();
    auto epoch = connection_epoch(context, id);
    auto& bus = *context.bus;

    std::vector<std::pair<std::string, BatteryPart>> found;
    std::map<BatteryPart, std::uint8_t> levels;
    std::vector<LevelSubscription> subscriptions;

    // A failed snapshot, or a device missing from it, still stores an empty follow below unless a
    // stop was requested, so the board is not retried until its epoch changes.
    auto objects = bus.managed_objects(25s, stop);
    if (!objects) {
        kLog.debug("cannot profile {}: {}", id, message(bus_error("finding the battery", objects.error(), 25s)));
    } else if (!objects->contains(id)) {
        kLog.debug("cannot profile {}: {} is not a device BlueZ knows", id, id);
    } else {
        // Lists the paths of objects that have the given interface, whose parent property names
        // `parent`, and whose UUID is `uuid`.
        auto children = [&](char const* interface, char const* parent_key, std::string const& parent, Uuid uuid) {
            std::vector<std::string> paths;
            for (auto const& [path, interfaces] : *objects) {
                auto const* properties = interface_of(interfaces, interface);
                if (properties == nullptr)
                    continue;
                auto const* owner = property<std::string>(*properties, parent_key);
                if (owner != nullptr && *owner == parent && uuid_property(*properties, "UUID") == uuid)
                    paths.push_back(path);
            }
            return paths;
        };
        for (auto const& service : children(kServiceInterface, "Device", id, uuids::kBatteryService)) {
            for (auto const& level : children(kCharacteristicInterface, "Service", service, uuids::kBatteryLevel)) {
                auto formats = children(kDescriptorInterface, "Characteristic", level, uuids::kPresentationFormat);
                // Only the first presentation-format descriptor is read; a level without one, or
                // whose read fails, is left out.
                if (formats.empty())
                    continue;
                auto format = bus.read_value(formats.front(), kDescriptorInterface, 25s, stop);
                if (!format)
                    continue;
                if (auto part = part_of_description(*format))
                    found.emplace_back(level, *part);
            }
        }
        // NOTE: bluetoothd's battery plugin claims the first Battery service of a device and shows it only as
        // Battery1, without its presentation format; it stands for the whole keyboard when nothing else does.
        if (auto const* battery = interface_of(objects->at(id), kBatteryInterface); battery != nullptr && found.empty()) {
            // The subscription is keyed by the device path with battery1 set, which is how
            // on_battery1 finds it.
            subscriptions.push_back(LevelSubscription { id, BatteryPart::Keyboard, true });
            if (auto const* percentage = property<std::int64_t>(*battery, "Percentage"))
                levels[BatteryPart::Keyboard] = static_cast<std::uint8_t>(std::clamp<std::int64_t>(*percentage, 0, 255));
        }
    }

    // The first reads give the initial levels. A failed or empty read leaves the part without a
    // level, so it is listed as Pending.
    for (auto const& [path, part] : found) {
        auto value = bus.read_value(path, kCharacteristicInterface, 25s, stop);
        if (value && !value->empty())
            levels[part] = value->front();
    }
    // A part whose subscription fails is left out of the follow, so it is listed as Absent.
    for (auto const& [path, part] : found) {
        auto subscribed = bus.call(path, kCharacteristicInterface, "StartNotify", 25s, stop);
        // BlueZ answers InProgress to a client that already follows the characteristic.
        if (subscribed || subscribed.error().name == "org.bluez.Error.InProgress")
            subscriptions.push_back(LevelSubscription { path, part, false });
        else
            kLog.debug("cannot follow {}'s {} level: {}", id, part_name(part),
                message(bus_error("subscribing", subscribed.error(), 25s)));
    }

    // A profiling cut short by its owner's stop is not one: the board stays to be profiled.
    if (stop.stop_requested())
        return;
    {
        // This replaces any earlier follow of the board and records the epoch read at the start,
        // which list_boards compares to decide whether to profile again.
        std::lock_guard lock(context.scan_mutex);
        context.scan.follows[id] = BatteryFollow { std::move(subscriptions), std::move(levels), epoch };
        context.advance_locked();
    }
    context.wake();
    kLog.debug("profiled {} in {} ms", id,
        std::chrono::duration_cast<std::chrono::milliseconds>(context.clock.now() - start).count());
}

// Fixed order: check the radio, advance the scan duty cycle, list, profile each connected maker
// board whose follow is missing or from an older connection, and list again so the new levels are
// included. When nothing needs profiling, the first listing is returned.
std::expected<std::vector<BleBoard>, BleError> BluezBackend::list_boards()
{
    if (!m_context)
        return std::unexpected(BleError::platform(m_context.error()));
    auto& context = **m_context;
    auto const stop = m_stop.get_token();
    TLX_TRY_VOID(check_radio(context, stop));
    duty_cycle(context);
    auto boards = TLX_TRY(enumerate_boards(context, stop));

    std::vector<std::string> picked;
    for (auto const& board : boards) {
        if (!board.connected || !carries_maker_service(board))
            continue;
        auto epoch = connection_epoch(context, board.id);
        std::lock_guard lock(context.scan_mutex);
        auto found = context.scan.follows.find(board.id);
        // Epochs compared, for example: a follow stored with epoch 2 while the board is now at 3
        // means it reconnected since, so it is profiled again.
        if (found == context.scan.follows.end() || found->second.epoch != epoch)
            picked.push_back(board.id);
    }
    if (picked.empty())
        return boards;
    for (auto const& id : picked)
        profile_board(context, id, stop);
    return enumerate_boards(context, stop);
}

// Starting sets the LE discovery filter first and calls StartDiscovery only if that worked. Any
// failure is only logged.
void BluezBackend::set_watcher(BluezContext& context, bool running)
{
    std::expected<void, BusError> done;
    if (running) {
        // Low energy only, and repeated advertisements still reported, as a passive watcher hears them.
        done = context.bus->set_le_discovery_filter(context.adapter, 10s, m_stop.get_token());
        if (done)
            done = context.bus->call(context.adapter, kAdapterInterface, "StartDiscovery", 10s, m_stop.get_token());
    } else {
        done = context.bus->call(context.adapter, kAdapterInterface, "StopDiscovery", 10s, m_stop.get_token());
    }
    if (!done)
        kLog.debug("cannot {} the advertisement watcher: {}", running ? "start" : "stop",
            message(bus_error(running ? "starting discovery" : "stopping discovery", done.error(), 10s)));
}

// Scans in bursts, advanced only by list_boards calls. With no burst running, discovery starts
// once at least 30 whole seconds have passed since the last stop; a running burst stops once at
// least 4 whole seconds have passed since it started. For example, a list at t=0 starts a burst,
// one at t=5 stops it, and the next start is at the first list from t=35.
void BluezBackend::duty_cycle(BluezContext& context)
{
    auto now = context.clock.now();
    if (!m_started_at) {
        if (m_stopped_at && whole_seconds(now - *m_stopped_at) < whole_seconds(kScanRest))
            return;
        set_watcher(context, true);
        m_started_at = now;
    } else if (whole_seconds(now - *m_started_at) >= whole_seconds(kScanBurst)) {
        set_watcher(context, false);
        m_started_at.reset();
        m_stopped_at = now;
    }
}

// Does nothing unless this handle's burst is running. Otherwise it stops discovery and starts the
// rest period, so the next listing does not restart the scan at once.
void BluezBackend::stop_watcher()
{
    if (!std::exchange(m_started_at, std::nullopt))
        return;
    if (m_context)
        set_watcher(**m_context, false);
    m_stopped_at = m_context ? (*m_context)->clock.now() : tlx_core::system_clock().now();
}

// Blocks until the context's change counter differs from the value this handle last saw, the
// timeout passes, or a stop is requested. On a change it waits a further 250 ms for a burst of
// changes to settle. A handle without a context just sleeps for the timeout.
void BluezBackend::wait_for_change(Duration timeout, std::stop_token const& stop)
{
    if (!m_context) {
        tlx_core::system_clock().sleep_for_or_stop(timeout, stop);
        return;
    }
    auto& context = **m_context;
    auto deadline = context.clock.now() + timeout;
    std::uint64_t seen = 0;
    {
        // A stop wakes the waiter at once; one that slips in before the wait is seen within its
        // next slice.
        std::stop_callback wake(stop, [&context] { context.wake(); });
        std::unique_lock lock(context.scan_mutex);
        // The predicate is checked under the scan lock, so a change made before the wait begins is
        // still seen.
        bool changed = wait_until(context.clock, context.scan_changed, lock, deadline,
            [&] { return stop.stop_requested() || context.scan.change_counter != m_last_seen; });
        // A timeout or a stop leaves m_last_seen unchanged, so a change that is still pending is
        // reported by the next wait.
        if (!changed || stop.stop_requested())
            return;
        seen = context.scan.change_counter;
    }
    // Let a burst of changes (a board profiled level by level) settle before the caller lists again.
    context.clock.sleep_for_or_stop(250ms, stop);
    std::lock_guard lock(context.scan_mutex);
    // Changes that arrive during the settling pause are marked as seen too, since the listing that
    // follows will include them.
    m_last_seen = std::max(seen, context.scan.change_counter);
}

} // namespace

ContextResult const& shared_context()
{
    // Built once for the process on first call; a failed creation is kept and returned to every
    // later caller.
    static ContextResult const context = BluezContext::create(tlx_core::system_clock());
    return context;
}

ContextResult create_context(tlx_core::Clock& clock)
{
    return BluezContext::create(clock);
}

// Each call gives a new handle with its own scan times and stop source, all sharing the
// process-wide context.
std::unique_ptr<BleBackend> make_backend()
{
    return std::make_unique<BluezBackend>(shared_context());
}

// Each handle on the same context still owns its own scan times, change counter mark and stop
// source.
std::unique_ptr<BleBackend> make_backend(ContextResult context)
{
    return std::make_unique<BluezBackend>(std::move(context));
}

} // namespace vorn_ble::backend
