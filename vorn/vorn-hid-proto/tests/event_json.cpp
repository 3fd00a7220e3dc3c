/*
 * Turns a parsed report into the JSON shape the shared vector file stores, and converts between
 * bytes and hex text for that file. to_json on a ParsedReport writes the event (or null) and each
 * reply as an id with hex data. to_json on an event visits the variant and nests its fields under
 * the event's name, using small helpers for optional fields, flag pairs, enum names, coded values,
 * status records, half records and power blocks. Variants with no fields become the bare name
 * string. Absent optionals appear as null rather than being left out, so a row's expected JSON
 * must list every key.
 */
#include "event_json.hpp"

#include <stdexcept>

namespace vorn_hid_proto::testing {

namespace {

using nlohmann::json;

// Absent values become JSON null instead of a missing key, so comparisons with the vector rows see
// every field.
template <typename T>
json optional(std::optional<T> const& value)
{
    return value ? json(*value) : json(nullptr);
}

json flag(std::optional<FlagByte> const& value)
{
    // A flag byte becomes a two-element array [bit0, bit1], so bit0 false and bit1 true give
    // [false,true].
    return value ? json::array({ value->bit0, value->bit1 }) : json(nullptr);
}

// Each name helper returns the enumerator's own spelling; a value outside the listed enumerators
// falls through the switch to "?" so an unexpected cast still serialises.
char const* name(ChargeState value)
{
    switch (value) {
    case ChargeState::Battery: return "Battery";
    case ChargeState::Floor: return "Floor";
    case ChargeState::Charging: return "Charging";
    case ChargeState::Full: return "Full";
    case ChargeState::Unknown: return "Unknown";
    }
    return "?";
}

char const* name(ChargePower value)
{
    switch (value) {
    case ChargePower::Normal: return "Normal";
    case ChargePower::Lowered: return "Lowered";
    case ChargePower::Lowest: return "Lowest";
    case ChargePower::Unknown: return "Unknown";
    }
    return "?";
}

char const* name(RadioLink value)
{
    switch (value) {
    case RadioLink::NotLinked: return "NotLinked";
    case RadioLink::Linked: return "Linked";
    case RadioLink::KeyMismatch: return "KeyMismatch";
    }
    return "?";
}

char const* name(HalfSource value)
{
    switch (value) {
    case HalfSource::Unknown: return "Unknown";
    case HalfSource::Nrf: return "Nrf";
    case HalfSource::Esb: return "Esb";
    case HalfSource::Wired: return "Wired";
    case HalfSource::Other: return "Other";
    }
    return "?";
}

char const* name(PageStatus value)
{
    switch (value) {
    case PageStatus::Delivered: return "Delivered";
    case PageStatus::NoSuchRecord: return "NoSuchRecord";
    case PageStatus::OutOfRange: return "OutOfRange";
    case PageStatus::Other: return "Other";
    }
    return "?";
}

template <typename E>
json coded(std::optional<Coded<E>> const& value)
{
    // A coded value carries both the decoded name and the raw value, so a row can tell an Unknown
    // or Other apart by the exact wire value behind it.
    if (!value)
        return nullptr;
    return { { "value", name(value->value) }, { "raw", value->raw } };
}

json status(StatusRecord const& s)
{
    // The peer sub-object is null when the record has none; otherwise all four of its fields are
    // written.
    json peer = nullptr;
    if (s.peer)
        peer = { { "kind_is_1", s.peer->kind_is_1 }, { "address", s.peer->address }, { "byte_1", s.peer->byte_1 },
            { "byte_2", s.peer->byte_2 } };
    // Keys follow the record's field names one to one; radio_link has no raw form, so it is just
    // its name or null.
    return {
        { "left_battery", optional(s.left_battery) },
        { "left_charging", optional(s.left_charging) },
        { "left_vbus", optional(s.left_vbus) },
        { "left_state", optional(s.left_state) },
        { "right_battery", optional(s.right_battery) },
        { "right_charging", optional(s.right_charging) },
        { "right_vbus", optional(s.right_vbus) },
        { "right_state", optional(s.right_state) },
        { "pointing_1", flag(s.pointing_1) },
        { "pointing_2", flag(s.pointing_2) },
        { "pointing_3", flag(s.pointing_3) },
        { "charge_setting_ma", optional(s.charge_setting_ma) },
        { "charge_limit_ma", optional(s.charge_limit_ma) },
        { "charge_current_ma", optional(s.charge_current_ma) },
        { "charge_state", coded(s.charge_state) },
        { "peer", peer },
        { "pointing_4", flag(s.pointing_4) },
        { "trrs", optional(s.trrs) },
        { "radio_link", s.radio_link ? json(name(*s.radio_link)) : json(nullptr) },
        { "charge_power", coded(s.charge_power) },
    };
}

json half(HalfStatusRecord const& h)
{
    return {
        { "source", h.source ? json(name(*h.source)) : json(nullptr) },
        { "voltage_mv", optional(h.voltage_mv) },
        { "current_ma", optional(h.current_ma) },
        { "temp_cdeg", optional(h.temp_cdeg) },
        { "tte_min", optional(h.tte_min) },
        { "ttf_min", optional(h.ttf_min) },
        { "chg_status", optional(h.chg_status) },
        { "chg_error", optional(h.chg_error) },
        { "chg_sensor", h.chg_sensor },
    };
}

json power(std::optional<PowerBlock> const& p)
{
    if (!p)
        return nullptr;
    // Built element by element so that bits ends up as a JSON array of booleans, whatever
    // container the block holds them in.
    json bits = json::array();
    for (bool bit : p->bits)
        bits.push_back(bit);
    return { { "choice", optional(p->choice) }, { "marker", p->marker }, { "vbus_mv", p->vbus_mv },
        { "vsys_mv", p->vsys_mv }, { "bits", bits }, { "extra", optional(p->extra) } };
}

// Lets one visit call take a set of lambdas: the using-declaration brings every lambda's call
// operator into overload resolution, and aggregate deduction builds the type from the lambda list.
template <typename... Fs>
struct Overloaded : Fs... {
    using Fs::operator()...;
};

} // namespace

std::string hex(std::span<std::uint8_t const> bytes)
{
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    for (auto byte : bytes) {
        // High nibble first, then low, in lower case: 0x3C gives "3c"; an empty span gives an
        // empty string.
        text.push_back(kDigits[byte >> 4]);
        text.push_back(kDigits[byte & 0x0F]);
    }
    return text;
}

Bytes from_hex(std::string const& text)
{
    Bytes bytes;
    // Holds the first digit of a pending byte, or -1 when no byte is pending.
    int high = -1;
    for (char c : text) {
        // Spaces are skipped anywhere, even between the two digits of a byte: "0A ff" and "0 Aff"
        // both give {0x0a, 0xff}.
        if (c == ' ')
            continue;
        int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (digit < 0)
            throw std::invalid_argument("bad hex digit in \"" + text + "\"");
        if (high < 0) {
            high = digit;
        } else {
            bytes.push_back(static_cast<std::uint8_t>(high * 16 + digit));
            high = -1;
        }
    }
    // A leftover digit means an odd count; it is rejected rather than dropped.
    if (high >= 0)
        throw std::invalid_argument("odd number of hex digits in \"" + text + "\"");
    return bytes;
}

json to_json(HidEvent const& event)
{
    // tagged wraps a payload as {name: payload}; unit is the bare name, used for variants with
    // nothing to show.
    auto tagged = [&](json payload) { return json { { std::string(event_name(event)), std::move(payload) } }; };
    auto unit = [&] { return json(std::string(event_name(event))); };
    return std::visit(
        Overloaded {
            [&](Handshake const& e) { return tagged({ { "layout_id", e.layout_id }, { "revision_id", e.revision_id } }); },
            [&](ProtocolVersion const& e) { return tagged({ { "version", e.version } }); },
            [&](Layer const& e) { return tagged({ { "layer", e.layer } }); },
            [&](Key const& e) { return tagged({ { "col", e.col }, { "row", e.row }, { "pressed", e.pressed } }); },
            [&](Status const& e) { return tagged(status(e.record)); },
            [&](HalfStatus const& e) { return tagged({ { "left", half(e.left) }, { "right", half(e.right) } }); },
            [&](PowerStatus const& e) { return tagged({ { "left", power(e.left) }, { "right", power(e.right) } }); },
            [&](RecordPage const& e) {
                // RecordPage's status is not optional, so its value and raw pair is built inline
                // rather than through coded.
                return tagged({ { "format", e.format }, { "record", e.record }, { "page", e.page },
                    { "status", { { "value", name(e.status.value) }, { "raw", e.status.raw } } }, { "length", e.length },
                    { "aux", e.aux }, { "data", hex(e.data) } });
            },
            [&](RadioInfo const& e) {
                json left = nullptr;
                json right = nullptr;
                // Each radio half is null when absent; its hash or tag bytes are written as hex.
                if (e.left)
                    left = { { "major", e.left->major }, { "minor", e.left->minor }, { "patch", e.left->patch },
                        { "build", e.left->build }, { "hash", hex(e.left->hash) }, { "confirmed", e.left->confirmed } };
                if (e.right)
                    right = { { "tag", hex(e.right->tag) }, { "confirmed", e.right->confirmed } };
                return tagged({ { "left", left }, { "right", right } });
            },
            [&](HostSlot const& e) {
                return tagged({ { "slot", e.slot }, { "slot_count", e.slot_count }, { "paired", e.paired },
                    { "connected", e.connected }, { "address_kind_is_1", optional(e.address_kind_is_1) },
                    { "address", optional(e.address) } });
            },
            [&](BlobChunk const& e) {
                return tagged({ { "blob", e.blob }, { "status", e.status }, { "total", e.total }, { "offset", e.offset },
                    { "data", hex(e.data) } });
            },
            [&](FreezeAnswer const& e) { return tagged({ { "status", e.status } }); },
            [&](KeyboardError const& e) { return tagged({ { "code", e.code } }); },
            [&](auto const&) { return unit(); },
        },
        event);
}

json to_json(ParsedReport const& parsed)
{
    json replies = json::array();
    for (auto const& reply : parsed.replies)
        replies.push_back({ { "id", reply.id }, { "data", hex(reply.data) } });
    // A missing event gives null, but replies is always an array, empty when there are none.
    return { { "event", parsed.event ? to_json(*parsed.event) : json(nullptr) }, { "replies", replies } };
}

} // namespace vorn_hid_proto::testing
