// Records about keyboards and bootloaders that the program and its interface share: ids, device
// descriptions, batteries, device events and the pinned-keyboard key.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <tlx_core/json.hpp>

namespace tlx_core::device {

/// "usb:N" or "ble:N"; ordered as byte strings, so "usb:10" comes before "usb:2".
using DeviceId = std::string;

/// `DeviceId("usb:0")`, as log lines show an id.
std::string debug_text(DeviceId const& id);

/// Numbered as the keyboard link layer numbers them; the order is the model's rank.
enum class KeyboardModel : std::uint8_t {
    DunmereQv = 0,
    KetrinQv = 1,
    Skelmor = 2,
    Corvane = 3,
    WirelessCorvane = 4,
};

enum class BootloaderKind : std::uint8_t {
    Stm32Dfu = 0,
    TindralStm32 = 1,
    TindralGd32 = 2,
    TindralV2 = 3,
    Halfkay = 4,
};

enum class Transport : std::uint8_t {
    Usb,
    Ble,
};

enum class Presence : std::uint8_t {
    Connected,
    Nearby,
    Paired,
};

std::string_view model_variant(KeyboardModel model);
/// "Dunmere QV", "Ketrin QV", "Skelmor", "Corvane", "Wireless Corvane".
std::string_view model_display_name(KeyboardModel model);
std::string_view bootloader_variant(BootloaderKind kind);
std::string_view transport_variant(Transport transport);
std::string_view presence_variant(Presence presence);

/// Running its keyboard firmware (no bootloader), or in one of the bootloaders.
struct DeviceKind {
    std::optional<BootloaderKind> bootloader;

    bool is_keyboard() const { return !bootloader; }
    bool operator==(DeviceKind const&) const = default;
};

struct Battery {
    std::optional<std::uint8_t> keyboard;
    std::optional<std::uint8_t> left;
    std::optional<std::uint8_t> right;
    std::optional<bool> left_charging;
    std::optional<bool> right_charging;
    bool charge_unstable { false };

    bool operator==(Battery const&) const = default;
};

struct DeviceInfo {
    DeviceId id;
    std::optional<KeyboardModel> model;
    DeviceKind kind;
    std::string friendly_name;
    std::uint16_t vid { 0 };
    std::uint16_t pid { 0 };
    std::optional<std::string> serial;
    std::optional<std::string> port;
    Transport transport { Transport::Usb };
    Presence presence { Presence::Connected };
    Battery battery;
    std::optional<std::string> bond;

    bool operator==(DeviceInfo const&) const = default;
};

/// A device appeared or changed (Connected), or went away (Disconnected).
struct DeviceEvent {
    std::variant<DeviceInfo, DeviceId> value;

    static DeviceEvent connected(DeviceInfo info) { return { std::move(info) }; }
    static DeviceEvent disconnected(DeviceId id) { return { std::move(id) }; }
    DeviceInfo const* info() const { return std::get_if<DeviceInfo>(&value); }
    DeviceId const& id() const;
};

/// What the settings keep to find the pinned keyboard again on either transport.
struct PinKey {
    std::uint16_t pid { 0 };
    std::string layout_id;
    std::optional<std::string> bond;

    /// The device's own key: the bond of a wireless Corvane over Bluetooth LE, or the product id
    /// and the part of a USB serial number before its first '/'.
    static std::optional<PinKey> from_device(DeviceInfo const& device);
    /// Whether the device is the pinned keyboard, by layout id and product id or by bond.
    static bool matches(DeviceInfo const& device, PinKey const& pinned);
    /// `first` with what `other` knows: its layout id and product id, and its bond.
    static PinKey merge(PinKey first, PinKey const& other);

    bool operator==(PinKey const&) const = default;
};

Json to_json(DeviceKind const& kind);
Json to_json(Battery const& battery);
/// Every field, absent ones as null.
Json to_json(DeviceInfo const& info);
Json to_json(DeviceEvent const& event);

} // namespace tlx_core::device
