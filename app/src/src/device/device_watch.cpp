/*
 * Turns USB and BLE monitor messages into connected and disconnected device events, giving each
 * device a generated id such as "usb:0" or "ble:3". usb_watch_step and ble_watch_step each handle
 * one message against a caller-owned state, which holds a list pairing monitor keys with ids and a
 * counter. They update the registries before returning the event, so a sink that sees a connected
 * event can already find the device there. run_usb_watch and run_ble_watch_loop feed a receiver's
 * messages through these steps until the receiver ends or the sink returns false. BLE devices also
 * get a bond string hashed from a stable address key.
 */
#include <tarnell_lib/device_watch.hpp>

#include <algorithm>
#include <array>

#include <fmt/format.h>
#include <openssl/sha.h>

#include <tlx_core/log.hpp>

namespace tarnell_lib::device {

namespace {

using tlx_core::device::Battery;
using tlx_core::device::DeviceKind;
using tlx_core::device::KeyboardModel;
using tlx_core::device::Presence;
using tlx_core::device::Transport;

using vorn_core::device::kBrivaneVendorId;

// An empty result leaves the device's model unset, and the BLE name then falls back to the generic
// keyboard text.
std::optional<KeyboardModel> monitor_model(std::uint8_t number)
{
    return vorn_core::device::keyboard_model_from_number(number);
}

Presence shared_presence(vorn_ble::monitor::Presence presence)
{
    switch (presence) {
    case vorn_ble::monitor::Presence::Connected: return Presence::Connected;
    case vorn_ble::monitor::Presence::Nearby: return Presence::Nearby;
    case vorn_ble::monitor::Presence::Paired: return Presence::Paired;
    }
    // Reached only for a value outside the three listed enumerators, which is then reported as
    // Paired.
    return Presence::Paired;
}

// Only a Percent reading gives a number; any other state leaves that battery field unknown instead
// of showing a meaningless value.
std::optional<std::uint8_t> level(vorn_ble::PartLevel const& part)
{
    if (part.state != vorn_ble::LevelState::Percent)
        return std::nullopt;
    return part.value;
}

// Formats the current counter and then increments it, so prefix "usb" with next_number 0 yields
// "usb:0" and leaves 1. Within one state the counter only grows, so ids are not handed out twice.
DeviceId next_id(std::string_view prefix, std::uint64_t& next_number)
{
    return fmt::format("{}:{}", prefix, next_number++);
}

// The fields shared by keyboard and bootloader arrivals. key is the monitor's device handle, which
// the later departure message carries to find the id again.
struct UsbArrival {
    std::uint32_t key;
    std::string name;
    DeviceKind kind;
    std::optional<KeyboardModel> model;
    std::uint16_t vid;
    std::uint16_t pid;
    std::optional<std::string> serial;
    std::string port;
};

// The key-to-id pair is stored first so that a later departure can be matched. A second arrival
// with the same key gets a second pair and a new id.
DeviceEvent register_usb(UsbWatchState& state, UsbRegistry& registry, UsbArrival arrival)
{
    auto id = next_id("usb", state.next_number);
    state.attached.emplace_back(arrival.key, id);
    DeviceInfo info {
        .id = id,
        .model = arrival.model,
        .kind = arrival.kind,
        .friendly_name = std::move(arrival.name),
        .vid = arrival.vid,
        .pid = arrival.pid,
        .serial = std::move(arrival.serial),
        .port = std::move(arrival.port),
        .transport = Transport::Usb,
        .presence = Presence::Connected,
        .battery = {},
        .bond = std::nullopt,
    };
    // Must come before the next line, which moves info into the event.
    registry.insert(id, info);
    return DeviceEvent::connected(std::move(info));
}

// Removes the first pair whose key matches, then drops the id from the registry. An unknown key
// yields no event.
std::optional<DeviceEvent> usb_departure(UsbWatchState& state, UsbRegistry& registry, std::uint32_t key)
{
    auto found = std::ranges::find(state.attached, key, &std::pair<std::uint32_t, DeviceId>::first);
    if (found == state.attached.end())
        return std::nullopt;
    auto id = found->second;
    state.attached.erase(found);
    registry.remove(id);
    return DeviceEvent::disconnected(std::move(id));
}

} // namespace

// Handles one USB message and returns the event to send, if any.
std::optional<DeviceEvent> usb_watch_step(UsbWatchState& state, UsbRegistry& registry, vorn_core::device::UsbMessage const& message)
{
    using namespace vorn_core::device;
    // Keyboards always get the Brivane vendor id, a default kind and a name looked up from the
    // product id.
    if (auto const* keyboard = std::get_if<KeyboardArrived>(&message)) {
        return register_usb(state, registry,
            { .key = keyboard->device,
                .name = std::string(usb_product_name(keyboard->pid)),
                .kind = {},
                .model = keyboard->model,
                .vid = kBrivaneVendorId,
                .pid = keyboard->pid,
                .serial = keyboard->serial,
                .port = port_text(keyboard->bus, keyboard->ports) });
    }
    // Bootloaders keep the vendor and product ids from the message and never have a serial.
    if (auto const* bootloader = std::get_if<BootloaderArrived>(&message)) {
        auto model = bootloader->model;
        return register_usb(state, registry,
            { .key = bootloader->device,
                .name = bootloader_name(model, bootloader->vid, bootloader->pid),
                .kind = { bootloader->kind },
                .model = model,
                .vid = bootloader->vid,
                .pid = bootloader->pid,
                .serial = std::nullopt,
                .port = port_text(bootloader->bus, bootloader->ports) });
    }
    if (auto const* left = std::get_if<KeyboardLeft>(&message))
        return usb_departure(state, registry, left->device);
    // Any message that is not one of the three handled above must be BootloaderLeft; std::get
    // throws std::bad_variant_access otherwise.
    return usb_departure(state, registry, std::get<BootloaderLeft>(message).device);
}

// The state lives in this call, so numbering restarts at "usb:0" each time the watch runs. A false
// return from the sink stops the loop, and so does the receiver running out of messages.
void run_usb_watch(tlx_core::Receiver<vorn_core::device::UsbMessage> monitor, std::shared_ptr<UsbRegistry> registry, DeviceEventSink sink)
{
    UsbWatchState state;
    while (auto message = monitor.recv()) {
        auto event = usb_watch_step(state, *registry, *message);
        if (event && !sink(std::move(*event)))
            return;
    }
}

// Prefers the entry's own address, then one derived from its id. Lowercasing makes "AA:BB" and
// "aa:bb" the same key. When neither gives an address, the id is returned unchanged and is not
// lowercased.
std::string stable_board_key(vorn_ble::monitor::BleMonitorEntry const& entry)
{
    auto address = entry.address ? entry.address : vorn_ble::monitor::board_address(entry.id);
    if (!address)
        return entry.id;
    std::string key = *address;
    // The lambda takes unsigned char because std::tolower is undefined for negative char values.
    std::ranges::transform(key, key.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return key;
}

// Hashes the key with SHA-256 and keeps the first 16 of the 32 digest bytes as two lowercase hex
// digits each, for 32 characters. A byte 0x0a, for example, becomes "0a".
std::string board_bond(std::string_view board_key)
{
    std::array<unsigned char, SHA256_DIGEST_LENGTH> digest {};
    SHA256(reinterpret_cast<unsigned char const*>(board_key.data()), board_key.size(), digest.data());
    std::string bond;
    for (std::size_t i = 0; i < 16; ++i)
        bond += fmt::format("{:02x}", digest[i]);
    return bond;
}

// Removed forgets the pairing and clears the id from both registries; an unknown id gives no
// event. Added and Changed both rebuild the full device record and emit connected, reusing the id
// when the monitor id is already known.
std::optional<DeviceEvent> ble_watch_step(BleWatchState& state, BleDeviceRegistry& devices, BleRegistry& boards,
    vorn_ble::monitor::BleMonitorMessage const& message)
{
    using namespace vorn_ble::monitor;
    using Known = std::pair<std::string, DeviceId>;
    if (auto const* removed = std::get_if<Removed>(&message)) {
        auto found = std::ranges::find(state.known, removed->id, &Known::first);
        if (found == state.known.end())
            return std::nullopt;
        auto id = found->second;
        state.known.erase(found);
        devices.remove(id);
        boards.remove(id);
        return DeviceEvent::disconnected(std::move(id));
    }
    // Any message that is not Removed must be Added or Changed; std::get throws otherwise.
    auto const& entry = std::holds_alternative<Added>(message) ? std::get<Added>(message).entry : std::get<Changed>(message).entry;
    auto found = std::ranges::find(state.known, entry.id, &Known::first);
    DeviceId id;
    if (found != state.known.end()) {
        id = found->second;
    } else {
        id = next_id("ble", state.next_number);
        state.known.emplace_back(entry.id, id);
    }
    auto model = monitor_model(entry.model);
    // Runs on every Added or Changed, so the board registry is refreshed even when the id already
    // existed.
    boards.insert(id, entry.id);
    DeviceInfo info {
        .id = id,
        .model = model,
        .kind = {},
        .friendly_name = model ? std::string(tlx_core::device::model_display_name(*model)) : "Brivane keyboard",
        .vid = kBrivaneVendorId,
        .pid = 0,
        .serial = std::nullopt,
        .port = std::nullopt,
        .transport = Transport::Ble,
        .presence = shared_presence(entry.presence),
        .battery = Battery {
            .keyboard = level(entry.battery[0]),
            .left = level(entry.battery[1]),
            .right = level(entry.battery[2]),
            .left_charging = std::nullopt,
            .right_charging = std::nullopt,
            .charge_unstable = false,
        },
        .bond = board_bond(stable_board_key(entry)),
    };
    devices.insert(id, info);
    return DeviceEvent::connected(std::move(info));
}

// Works like run_usb_watch: each run starts numbering at "ble:0", and the loop stops on a false
// from the sink or when messages end.
void run_ble_watch_loop(tlx_core::Receiver<vorn_ble::monitor::BleMonitorMessage> monitor, std::shared_ptr<BleDeviceRegistry> devices,
    std::shared_ptr<BleRegistry> boards, DeviceEventSink const& sink)
{
    BleWatchState state;
    while (auto message = monitor.recv()) {
        auto event = ble_watch_step(state, *devices, *boards, *message);
        if (event && !sink(std::move(*event)))
            return;
    }
}

} // namespace tarnell_lib::device
