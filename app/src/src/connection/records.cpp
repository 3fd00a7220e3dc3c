// The connection's records: the user's sentence for an error, and the JSON forms the interface reads.
#include <tarnell_lib/connection_records.hpp>

#include <array>
#include <string_view>
#include <vector>

namespace tarnell_lib::connection {

namespace {

using tlx_core::Json;
using tlx_core::tagged;

// Maps each of the three statuses to the name the interface reads. A value outside the switch
// falls through to the "Disconnected" below, so the field is never empty.
std::string_view status_text(ConnectionStatus status)
{
    switch (status) {
    case ConnectionStatus::Disconnected: return "Disconnected";
    case ConnectionStatus::Connecting: return "Connecting";
    case ConnectionStatus::Ready: return "Ready";
    }
    return "Disconnected";
}

// Gives the tag name for each error kind. The same kinds are listed in message() and
// to_json(ConnectionError), so a new kind needs a case in all three. A value outside the switch is
// tagged "DeviceNotFound".
std::string_view error_variant(ConnectionErrorKind kind)
{
    switch (kind) {
    case ConnectionErrorKind::DeviceNotFound: return "DeviceNotFound";
    case ConnectionErrorKind::Unsupported: return "Unsupported";
    case ConnectionErrorKind::Wireless: return "Wireless";
    case ConnectionErrorKind::WirelessFirmware: return "WirelessFirmware";
    case ConnectionErrorKind::KelvraUnavailable: return "KelvraUnavailable";
    case ConnectionErrorKind::PairingFailed: return "PairingFailed";
    case ConnectionErrorKind::AccessDenied: return "AccessDenied";
    case ConnectionErrorKind::Transport: return "Transport";
    }
    return "DeviceNotFound";
}

// Copies the fixed eight bytes into a vector, which is the form handed to Json, so the hash or tag
// is written as a list of its eight byte values.
Json bytes_json(std::array<std::uint8_t, 8> const& bytes)
{
    return Json(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

} // namespace

// The six kinds that carry no text get a fixed sentence here. AccessDenied and Transport show the
// text recorded with the error, and so does a kind outside the switch. An error built with empty
// text for those two kinds therefore yields an empty message.
std::string message(ConnectionError const& error)
{
    switch (error.kind) {
    case ConnectionErrorKind::DeviceNotFound: return "The keyboard is no longer connected.";
    case ConnectionErrorKind::Unsupported: return "This device does not support Kelvra. Flash keyboards in reset mode first.";
    case ConnectionErrorKind::Wireless: return "This keyboard has no live connection.";
    case ConnectionErrorKind::WirelessFirmware: return "The keyboard's firmware has no live connection.";
    case ConnectionErrorKind::KelvraUnavailable: return "The keyboard did not answer. Enable Kelvra in Pellum, then flash the layout again.";
    case ConnectionErrorKind::PairingFailed: return "The keyboard rejected the pairing handshake.";
    case ConnectionErrorKind::AccessDenied:
    case ConnectionErrorKind::Transport: return error.text;
    }
    return error.text;
}

// The protocol version goes through optional_json because a handshake read from HID is built
// without one; the version arrives separately as a ProtocolVersion event.
Json to_json(Handshake const& handshake)
{
    Json json = Json::object();
    json["layout_id"] = handshake.layout_id;
    json["revision_id"] = handshake.revision_id;
    json["protocol_version"] = tlx_core::optional_json(handshake.protocol_version);
    return json;
}

// Only the two kinds whose message() is the recorded text carry that text as the tag's payload.
// Every other kind is a bare tag, and the interface can supply its own sentence for it.
Json to_json(ConnectionError const& error)
{
    if (error.kind == ConnectionErrorKind::AccessDenied || error.kind == ConnectionErrorKind::Transport)
        return tagged(error_variant(error.kind), error.text);
    return tagged(error_variant(error.kind));
}

Json to_json(CloseReason const& reason)
{
    switch (reason.kind) {
    case CloseReason::Kind::Requested: return tagged("Requested");
    case CloseReason::Kind::DeviceLost: return tagged("DeviceLost");
    // A Failed reason with no recorded error still gets a payload: a default-constructed
    // ConnectionError, serialized the same way as any other error.
    case CloseReason::Kind::Failed: return tagged("Failed", to_json(reason.error.value_or(ConnectionError {})));
    }
    return tagged("Requested");
}

// Every key is always written, and absent parts become null. The interface therefore sees the same
// six fields whatever the status; a Disconnected snapshot, for example, has null device, handshake
// and error.
Json to_json(ConnectionSnapshot const& snapshot)
{
    Json json = Json::object();
    json["status"] = std::string(status_text(snapshot.status));
    json["device"] = snapshot.device ? to_json(*snapshot.device) : Json(nullptr);
    json["handshake"] = snapshot.handshake ? to_json(*snapshot.handshake) : Json(nullptr);
    json["layer"] = tlx_core::optional_json(snapshot.layer);
    json["error"] = snapshot.error ? to_json(*snapshot.error) : Json(nullptr);
    json["trrs"] = tlx_core::optional_json(snapshot.trrs);
    return json;
}

// Each half is written as null when it is absent, otherwise as an object. The left half has
// version, hash and confirmed; the right half has tag and confirmed.
Json to_json(RadioInfo const& radio)
{
    Json json = Json::object();
    if (radio.left) {
        json["left"] = { { "version", radio.left->version }, { "hash", bytes_json(radio.left->hash) }, { "confirmed", radio.left->confirmed } };
    } else {
        json["left"] = nullptr;
    }
    if (radio.right) {
        json["right"] = { { "tag", bytes_json(radio.right->tag) }, { "confirmed", radio.right->confirmed } };
    } else {
        json["right"] = nullptr;
    }
    return json;
}

// Tags each alternative of the event variant by name. The final else takes whatever type the
// earlier tests did not match and reads value.reason, so a new alternative needs its own branch or
// the build fails.
Json to_json(ConnectionEvent const& event)
{
    return std::visit(
        [](auto const& value) -> Json {
            using T = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<T, events::Opened>)
                return tagged("Opened", to_json(value.device));
            else if constexpr (std::is_same_v<T, events::Moved>)
                return tagged("Moved", to_json(value.device));
            else if constexpr (std::is_same_v<T, Handshake>)
                return tagged("Handshake", to_json(value));
            else if constexpr (std::is_same_v<T, events::ProtocolVersion>)
                return tagged("ProtocolVersion", value.version);
            else if constexpr (std::is_same_v<T, events::LayerChanged>)
                return tagged("LayerChanged", value.layer);
            else if constexpr (std::is_same_v<T, events::Key>)
                return tagged("Key", Json { { "index", value.index }, { "pressed", value.pressed } });
            else if constexpr (std::is_same_v<T, events::SmartLayerToggle>)
                return tagged("SmartLayerToggle");
            else if constexpr (std::is_same_v<T, events::SmartLayerTrigger>)
                return tagged("SmartLayerTrigger");
            else if constexpr (std::is_same_v<T, events::PairingFailed>)
                return tagged("PairingFailed");
            else if constexpr (std::is_same_v<T, events::Telemetry>)
                return tagged("Telemetry", Json { { "battery", to_json(value.battery) }, { "trrs", tlx_core::optional_json(value.trrs) } });
            else if constexpr (std::is_same_v<T, RadioInfo>)
                return tagged("RadioInfo", to_json(value));
            else if constexpr (std::is_same_v<T, events::FreezeRecord>)
                return tagged("FreezeRecord", Json { { "unread", value.unread }, { "freezes", value.freezes } });
            else
                return tagged("Closed", Json { { "reason", to_json(value.reason) } });
        },
        event);
}

} // namespace tarnell_lib::connection
