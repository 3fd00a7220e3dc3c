// The records of the live connection that the interface sees, its events and their JSON forms.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include <tlx_core/device.hpp>
#include <tlx_core/json.hpp>

namespace tarnell_lib::connection {

using tlx_core::device::Battery;
using tlx_core::device::DeviceId;
using tlx_core::device::DeviceInfo;

// Disconnected is the only status in which ConnectionRecord::connected_device gives no device;
// both other statuses count as connected.
enum class ConnectionStatus {
    Disconnected,
    Connecting,
    Ready,
};

// Sent to the page as an event of its own and also kept in the snapshot, so a page that missed the
// event still reads it there.
struct Handshake {
    std::string layout_id;
    std::string revision_id;
    std::optional<std::uint8_t> protocol_version;

    bool operator==(Handshake const&) const = default;
};

// The numbers are given explicitly, so reordering the enumerators keeps each kind's value.
enum class ConnectionErrorKind : std::uint8_t {
    DeviceNotFound = 0,
    Unsupported = 1,
    Wireless = 2,
    WirelessFirmware = 3,
    KelvraUnavailable = 4,
    PairingFailed = 5,
    AccessDenied = 6, // carries `text`
    Transport = 7,    // carries `text`
};

// Only AccessDenied and Transport use `text`; for the other kinds message() has the kind alone to
// go on.
struct ConnectionError {
    ConnectionErrorKind kind { ConnectionErrorKind::DeviceNotFound };
    std::string text;

    bool operator==(ConnectionError const&) const = default;
};

/// The user's sentence for the error.
std::string message(ConnectionError const& error);

// The factories pair an error with Failed only. Equality compares the error too, so two Failed
// closes with different texts are unequal.
struct CloseReason {
    enum class Kind : std::uint8_t { Requested, DeviceLost, Failed };
    Kind kind { Kind::Requested };
    std::optional<ConnectionError> error; // with Failed

    static CloseReason requested() { return { Kind::Requested, std::nullopt }; }
    static CloseReason device_lost() { return { Kind::DeviceLost, std::nullopt }; }
    static CloseReason failed(ConnectionError error) { return { Kind::Failed, std::move(error) }; }
    bool operator==(CloseReason const&) const = default;
};

// Equality is field by field, so a change of layer or trrs alone makes two snapshots differ.
struct ConnectionSnapshot {
    ConnectionStatus status { ConnectionStatus::Disconnected };
    std::optional<DeviceInfo> device;
    std::optional<Handshake> handshake;
    std::optional<std::uint8_t> layer;
    std::optional<ConnectionError> error;
    std::optional<bool> trrs;

    bool operator==(ConnectionSnapshot const&) const = default;
};

// Both arrays start zeroed and stay so until the keyboard reports them; `confirmed` is a separate
// flag from their contents.
struct LeftRadio {
    std::string version;
    std::array<std::uint8_t, 8> hash {};
    bool confirmed { false };
    bool operator==(LeftRadio const&) const = default;
};

struct RightRadio {
    std::array<std::uint8_t, 8> tag {};
    bool confirmed { false };
    bool operator==(RightRadio const&) const = default;
};

// Either half may be absent on its own, so a report about one half leaves the other empty.
struct RadioInfo {
    std::optional<LeftRadio> left;
    std::optional<RightRadio> right;
    bool operator==(RadioInfo const&) const = default;
};

namespace events {
struct Opened {
    DeviceInfo device;
    bool operator==(Opened const&) const = default;
};
// Carries the device the live connection now runs on after a move between transports, unlike
// Opened, which starts a session.
struct Moved {
    DeviceInfo device;
    bool operator==(Moved const&) const = default;
};
struct ProtocolVersion {
    std::uint8_t version { 0 };
    bool operator==(ProtocolVersion const&) const = default;
};
struct LayerChanged {
    std::uint8_t layer { 0 };
    bool operator==(LayerChanged const&) const = default;
};
struct Key {
    std::uint16_t index { 0 };
    bool pressed { false };
    bool operator==(Key const&) const = default;
};
// Tag events without fields: their defaulted equality always holds, so only the variant
// alternative tells them apart.
struct SmartLayerToggle {
    bool operator==(SmartLayerToggle const&) const = default;
};
struct SmartLayerTrigger {
    bool operator==(SmartLayerTrigger const&) const = default;
};
struct PairingFailed {
    bool operator==(PairingFailed const&) const = default;
};
// `trrs` stays empty when the report had no value for it.
struct Telemetry {
    Battery battery;
    std::optional<bool> trrs;
    bool operator==(Telemetry const&) const = default;
};
struct FreezeRecord {
    bool unread { false };
    std::uint8_t freezes { 0 };
    bool operator==(FreezeRecord const&) const = default;
};
// The last event of a session; its reason says whether the close was requested, the device was
// lost, or it failed.
struct Closed {
    CloseReason reason;
    bool operator==(Closed const&) const = default;
};
} // namespace events

using ConnectionEvent = std::variant<events::Opened, events::Moved, Handshake, events::ProtocolVersion, events::LayerChanged,
    events::Key, events::SmartLayerToggle, events::SmartLayerTrigger, events::PairingFailed, events::Telemetry, RadioInfo,
    events::FreezeRecord, events::Closed>;

tlx_core::Json to_json(Handshake const& handshake);
tlx_core::Json to_json(ConnectionError const& error);
tlx_core::Json to_json(CloseReason const& reason);
tlx_core::Json to_json(ConnectionSnapshot const& snapshot);
tlx_core::Json to_json(RadioInfo const& radio);
// Picks the JSON form from whichever alternative the variant holds.
tlx_core::Json to_json(ConnectionEvent const& event);

} // namespace tarnell_lib::connection
