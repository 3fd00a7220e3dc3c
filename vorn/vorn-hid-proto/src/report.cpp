/*
 * Decodes one keyboard input report into an optional event plus replies the host must send back.
 * parse_report reads the code byte, frame_payload cuts the rest into a payload, and a switch hands
 * each code to its decoder. Codes 0x0D, 0x0E and 0x0F require version 1 at byte 1 and treat byte 2
 * as a length that bounds which fields exist, while fixed-layout codes check a minimum report size
 * instead. Fields that are out of range or hold a sentinel stay empty, and reports that fail a
 * check yield no event rather than an error.
 */
#include <vorn_hid_proto/commands.hpp>
#include <vorn_hid_proto/report.hpp>

#include <algorithm>
#include <type_traits>

namespace vorn_hid_proto {

namespace {

// Byte order of every multi-byte field: little-endian.
std::uint16_t u16_at(std::span<std::uint8_t const> bytes, std::size_t offset)
{
    // bytes[offset] is the low byte: 0x34, 0x12 reads as 0x1234. The caller checks that both bytes
    // exist.
    return static_cast<std::uint16_t>(bytes[offset] | (bytes[offset + 1] << 8));
}

std::int16_t i16_at(std::span<std::uint8_t const> bytes, std::size_t offset)
{
    // Reinterprets the unsigned pattern as two's complement, so 0xFFFF reads as -1 and 0x8000 as
    // -32768.
    return static_cast<std::int16_t>(u16_at(bytes, offset));
}

std::uint32_t u32_at(std::span<std::uint8_t const> bytes, std::size_t offset)
{
    // Each byte is cast before shifting so the top byte shifts within a 32-bit unsigned value.
    return static_cast<std::uint32_t>(bytes[offset]) | (static_cast<std::uint32_t>(bytes[offset + 1]) << 8)
        | (static_cast<std::uint32_t>(bytes[offset + 2]) << 16) | (static_cast<std::uint32_t>(bytes[offset + 3]) << 24);
}

template <std::size_t N>
std::array<std::uint8_t, N> array_at(std::span<std::uint8_t const> bytes, std::size_t offset)
{
    std::array<std::uint8_t, N> out {};
    // Copies exactly N bytes, so the caller's size check must cover offset + N: the radio tag at
    // 19 with 8 bytes needs 27 bytes, which is the 0x12 minimum.
    std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(offset), N, out.begin());
    return out;
}

FlagByte flag_byte(std::uint8_t value)
{
    // Only bits 0 and 1 count; higher bits are ignored.
    return { (value & 0x01) != 0, (value & 0x02) != 0 };
}

// Records with a version byte 1 and a length byte 2: a field exists when each of its bytes lies
// at or before L + 2 and inside the report.
class LengthRecord {
public:
    // m_end is one past the last usable byte: the smaller of the report size and L + 3, with L at
    // byte 2. A 32-byte report with L = 10 gives m_end 13, so offsets 0 to 12 exist. Reports under
    // 3 bytes get m_end 0 and expose nothing.
    explicit LengthRecord(std::span<std::uint8_t const> report)
        : m_report(report)
        , m_end(report.size() >= 3 ? std::min<std::size_t>(report.size(), std::size_t { report[2] } + 3) : 0)
    {
    }

    // The field exists when its last byte, offset + width - 1, lies below m_end.
    bool has(std::size_t offset, std::size_t width = 1) const { return offset + width <= m_end; }
    // These accessors do not check bounds; call has() first.
    std::uint8_t u8(std::size_t offset) const { return m_report[offset]; }
    std::uint16_t u16(std::size_t offset) const { return u16_at(m_report, offset); }
    std::int16_t i16(std::size_t offset) const { return i16_at(m_report, offset); }
    std::span<std::uint8_t const> bytes() const { return m_report; }

private:
    std::span<std::uint8_t const> m_report;
    std::size_t m_end;
};

// A byte above 100 is not a percentage and reads as absent, like a missing byte.
std::optional<std::uint8_t> battery_at(LengthRecord const& record, std::size_t offset)
{
    if (!record.has(offset) || record.u8(offset) > 100)
        return std::nullopt;
    return record.u8(offset);
}

// 0xFF marks an unreported flag byte.
std::optional<FlagByte> flag_at(LengthRecord const& record, std::size_t offset)
{
    if (!record.has(offset) || record.u8(offset) == 0xFF)
        return std::nullopt;
    return flag_byte(record.u8(offset));
}

// Zero reads as absent, the same as a field beyond the length.
std::optional<std::uint16_t> nonzero_u16_at(LengthRecord const& record, std::size_t offset)
{
    if (!record.has(offset, 2) || record.u16(offset) == 0)
        return std::nullopt;
    return record.u16(offset);
}

StatusRecord decode_status(std::span<std::uint8_t const> report)
{
    LengthRecord record(report);
    StatusRecord status;

    auto half = [&](std::size_t base, std::optional<std::uint8_t>& battery, std::optional<bool>& charging,
                    std::optional<bool>& vbus, std::optional<std::uint8_t>& state) {
        battery = battery_at(record, base);
        // Bits 0 and 1 of the charge byte count only when bit 7 is set: 0x83 gives charging and
        // vbus both true, 0x03 leaves both absent.
        if (record.has(base + 1) && (record.u8(base + 1) & 0x80) != 0) {
            charging = (record.u8(base + 1) & 0x01) != 0;
            vbus = (record.u8(base + 1) & 0x02) != 0;
        }
        // The state byte has no sentinel and is kept raw whenever it exists.
        if (record.has(base + 2))
            state = record.u8(base + 2);
    };
    // Each half takes three bytes: the left starts at 3, the right at 6.
    half(3, status.left_battery, status.left_charging, status.left_vbus, status.left_state);
    half(6, status.right_battery, status.right_charging, status.right_vbus, status.right_state);

    status.pointing_1 = flag_at(record, 9);
    status.pointing_2 = flag_at(record, 10);
    status.pointing_3 = flag_at(record, 11);
    // Unlike the two fields after it, the setting keeps a zero value.
    if (record.has(12, 2))
        status.charge_setting_ma = record.u16(12);
    status.charge_limit_ma = nonzero_u16_at(record, 14);
    status.charge_current_ma = nonzero_u16_at(record, 16);
    if (record.has(18) && record.u8(18) != 0xFF) {
        auto raw = record.u8(18);
        // 0xFF means no state; values above 3 become Unknown but keep their raw byte.
        status.charge_state = Coded<ChargeState> { raw <= 3 ? static_cast<ChargeState>(raw) : ChargeState::Unknown, raw };
    }
    // The peer is one unit: all of it or none of it.
    if (report.size() >= 3 && report[2] >= 25 && report.size() >= 28 && report[19] != 0xFF) {
        // The peer skips LengthRecord and needs L of at least 25 plus 28 physical bytes. L = 25
        // puts m_end at 28, so bytes 19 to 27 all lie inside the length. A 0xFF kind byte at 19
        // means no peer.
        status.peer = StatusPeer {
            .kind_is_1 = report[19] == 1,
            .address = format_ble_address(std::span<std::uint8_t const, 6>(report.subspan(20, 6))),
            .byte_1 = report[26],
            .byte_2 = report[27],
        };
    }
    status.pointing_4 = flag_at(record, 28);
    // Values above 1 leave trrs absent.
    if (record.has(29) && record.u8(29) <= 1)
        status.trrs = record.u8(29) == 1;
    // Only 0 to 2 map to RadioLink; any other byte leaves it absent.
    if (record.has(30) && record.u8(30) <= 2)
        status.radio_link = static_cast<RadioLink>(record.u8(30));
    if (record.has(31) && record.u8(31) != 0xFF) {
        auto raw = record.u8(31);
        // Values above 2 become Unknown with the raw byte kept; 0xFF means absent.
        status.charge_power = Coded<ChargePower> { raw <= 2 ? static_cast<ChargePower>(raw) : ChargePower::Unknown, raw };
    }
    return status;
}

// A block is seven bytes at base. It is absent when L is below min_length, when the report cannot
// hold all seven bytes, or when bit 0 of the lead byte is clear. The minimums put each block's
// last byte at L + 2 or earlier: the left block at 3 ends at 9 with L = 7, and the right block at
// 10 ends at 16 with L = 14.
std::optional<PowerBlock> decode_power_block(std::span<std::uint8_t const> report, std::size_t base, std::uint8_t min_length)
{
    if (report[2] < min_length || report.size() < base + 7 || (report[base] & 0x01) == 0)
        return std::nullopt;
    auto lead = report[base];
    PowerBlock block;
    // Bit 1 says whether bit 2 carries a value; without it choice stays absent.
    if ((lead & 0x02) != 0)
        block.choice = (lead & 0x04) != 0;
    block.marker = (lead & 0x08) != 0;
    block.vbus_mv = u16_at(report, base + 1);
    block.vsys_mv = u16_at(report, base + 3);
    // Bits 0 to 5 of byte base + 5 fill the array; bits 6 and 7 are dropped.
    for (std::size_t bit = 0; bit < block.bits.size(); ++bit)
        block.bits[bit] = (report[base + 5] & (1U << bit)) != 0;
    // 0xFF means no extra value; otherwise only bit 0 counts.
    if (report[base + 6] != 0xFF)
        block.extra = (report[base + 6] & 0x01) != 0;
    return block;
}

RecordPage decode_record_page(std::span<std::uint8_t const> report)
{
    // The 32-byte minimum in parse_report covers the 24 data bytes at 8 to 31.
    RecordPage page;
    page.format = report[1];
    page.record = report[2];
    page.page = report[3];
    auto raw = report[4];
    // Statuses above 2 become Other but keep their raw byte.
    page.status = { raw <= 2 ? static_cast<PageStatus>(raw) : PageStatus::Other, raw };
    page.length = report[5];
    page.aux = u16_at(report, 6);
    page.data = array_at<24>(report, 8);
    return page;
}

RadioInfo decode_radio(std::span<std::uint8_t const> report)
{
    RadioInfo info;
    // Only format 1 decodes; any other format yields an event with both halves absent.
    if (report[1] != 1)
        return info;
    // Presence bits: 0 left present, 1 left confirmed, 2 right present, 3 right confirmed.
    auto presence = report[2];
    if ((presence & 0x01) != 0) {
        info.left = RadioLeft {
            .major = report[3],
            .minor = report[4],
            .patch = u16_at(report, 5),
            .build = u32_at(report, 7),
            .hash = array_at<8>(report, 11),
            .confirmed = (presence & 0x02) != 0,
        };
    }
    if ((presence & 0x04) != 0)
        info.right = RadioRight { .tag = array_at<8>(report, 19), .confirmed = (presence & 0x08) != 0 };
    return info;
}

HostSlot decode_host_slot(std::span<std::uint8_t const> report)
{
    HostSlot slot;
    slot.slot = report[1];
    slot.slot_count = report[2];
    slot.paired = (report[3] & 0x01) != 0;
    slot.connected = (report[3] & 0x02) != 0;
    // A 0xFF kind byte leaves the address kind and the address absent together.
    if (report[4] != 0xFF) {
        slot.address_kind_is_1 = report[4] == 1;
        slot.address = format_ble_address(std::span<std::uint8_t const, 6>(report.subspan(5, 6)));
    }
    return slot;
}

BlobChunk decode_blob_chunk(std::span<std::uint8_t const> report)
{
    BlobChunk chunk;
    chunk.blob = report[1];
    chunk.status = report[2];
    chunk.total = u16_at(report, 3);
    chunk.offset = u16_at(report, 5);
    auto length = report[7];
    // parse_report rejects a length byte above 24, so 8 + length stays within the 32-byte minimum.
    chunk.data.assign(report.begin() + 8, report.begin() + 8 + length);
    return chunk;
}

// Appends the UTF-8 text of `bytes`, each invalid sequence (its maximal valid prefix) replaced
// by U+FFFD, so a handshake with a broken byte still names its layout.
std::string utf8_lossy(std::span<std::uint8_t const> bytes)
{
    static constexpr char kReplacement[] = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        auto lead = bytes[i];
        if (lead < 0x80) {
            out.push_back(static_cast<char>(lead));
            ++i;
            continue;
        }
        std::size_t length = 0;
        std::uint8_t low = 0x80;
        std::uint8_t high = 0xBF;
        // 0xC0, 0xC1, 0xF5 to 0xFF and stray continuation bytes fall through to the else branch,
        // one replacement per byte.
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            // The tighter second-byte ranges reject overlong forms after E0 and F0, surrogates
            // after ED, and code points above the Unicode maximum after F4.
            if (lead == 0xE0)
                low = 0xA0;
            else if (lead == 0xED)
                high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            if (lead == 0xF0)
                low = 0x90;
            else if (lead == 0xF4)
                high = 0x8F;
        } else {
            out += kReplacement;
            ++i;
            continue;
        }
        std::size_t valid = 1;
        // Counts the lead and the continuation bytes that fit; a sequence cut short by the end of
        // the span stops there.
        while (valid < length && i + valid < bytes.size()) {
            auto byte = bytes[i + valid];
            auto lo = valid == 1 ? low : std::uint8_t { 0x80 };
            auto hi = valid == 1 ? high : std::uint8_t { 0xBF };
            if (byte < lo || byte > hi)
                break;
            ++valid;
        }
        if (valid == length)
            out.append(reinterpret_cast<char const*>(bytes.data() + i), length);
        else
            out += kReplacement;
        // Only the accepted bytes are consumed, so the byte that broke a sequence is read again as
        // a new lead: E2 82 41 gives one replacement and then 'A'.
        i += valid;
    }
    return out;
}

bool takes_whole_rest(std::uint8_t code)
{
    // For these codes a 0xFE byte inside the payload is data, not a terminator.
    switch (code) {
    case 0x0D:
    case 0x0E:
    case 0x0F:
    case 0x11:
    case 0x12:
    case 0x13:
    case 0x14:
    case 0x15:
    case 0xFF:
        return true;
    default:
        return false;
    }
}

std::span<std::uint8_t const> frame_payload(std::span<std::uint8_t const> report)
{
    auto rest = report.subspan(1);
    auto code = report[0];
    if (takes_whole_rest(code))
        return rest;
    // Code 0xFE keeps at most its first byte.
    if (code == 0xFE)
        return rest.first(std::min<std::size_t>(rest.size(), 1));
    // All other codes end at the first 0xFE byte, or at the report's end if there is none: 05 02
    // FE 00 gives the payload {02}.
    auto end = std::find(rest.begin(), rest.end(), std::uint8_t { 0xFE });
    return rest.first(static_cast<std::size_t>(end - rest.begin()));
}

ParsedReport event_only(HidEvent event)
{
    return ParsedReport { std::move(event), {} };
}

} // namespace

std::string format_ble_address(std::span<std::uint8_t const, 6> bytes)
{
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(17);
    // Walks from index 5 down to 0, so the byte sent last prints first: 01 02 03 04 05 06 prints
    // 06:05:04:03:02:01, which is 17 characters.
    for (std::size_t i = 6; i-- > 0;) {
        text.push_back(kDigits[bytes[i] >> 4]);
        text.push_back(kDigits[bytes[i] & 0x0F]);
        if (i != 0)
            text.push_back(':');
    }
    return text;
}

Bytes zero_pairing_bytes()
{
    // Six zero bytes. ble_frame_length trims all of them, so over BLE the handshake reply is the
    // id alone.
    return Bytes(6, 0);
}

HalfStatusRecord parse_half_status(std::span<std::uint8_t const> payload, std::size_t payload_length,
    std::size_t source_offset, std::size_t value_offset)
{
    // The cut to payload_length comes first, so both the length byte and the fields are read only
    // within it.
    payload = payload.first(std::min(payload.size(), payload_length));
    // Payload offset p is report offset p + 1; it exists when p + 1 <= L + 2.
    std::size_t end = payload.size() >= 2 ? std::min<std::size_t>(payload.size(), std::size_t { payload[1] } + 2) : 0;
    // Checking offset < end first lets width <= end - offset test the range without computing
    // offset + width.
    auto has = [&](std::size_t offset, std::size_t width) { return offset < end && width <= end - offset; };
    auto u8 = [&](std::size_t offset) { return payload[offset]; };
    auto u16 = [&](std::size_t offset) { return u16_at(payload, offset); };

    HalfStatusRecord half;
    if (has(source_offset, 1))
        half.source = static_cast<HalfSource>(std::min<std::uint8_t>(u8(source_offset), 4));
    // Past the end no value field exists; returning early also keeps v + 12 from wrapping.
    if (value_offset >= end)
        return half;
    // Thirteen bytes from v: voltage, current, temperature, time to empty, time to full, status,
    // error and sensor. The left half spans payload bytes 3 to 15 and the right half 17 to 29,
    // with the right source at 16.
    auto v = value_offset;
    if (has(v, 2) && u16(v) != 0)
        half.voltage_mv = u16(v);
    // The sentinel is checked on the raw pattern; 0x8000 would otherwise read as -32768 mA.
    if (has(v + 2, 2) && u16(v + 2) != 0x8000)
        half.current_ma = i16_at(payload, v + 2);
    if (has(v + 4, 2) && u16(v + 4) != 0x8000)
        half.temp_cdeg = i16_at(payload, v + 4);
    // 0xFFFE and 0xFFFF both mean no estimate.
    if (has(v + 6, 2) && u16(v + 6) < 0xFFFE)
        half.tte_min = u16(v + 6);
    if (has(v + 8, 2) && u16(v + 8) < 0xFFFE)
        half.ttf_min = u16(v + 8);
    if (has(v + 10, 1) && u8(v + 10) != 0xFF)
        half.chg_status = u8(v + 10);
    if (has(v + 11, 1) && u8(v + 11) != 0xFF) {
        half.chg_error = u8(v + 11);
        // The sensor byte is read only when an error byte is present; otherwise it stays 0.
        if (has(v + 12, 1) && u8(v + 12) != 0xFF)
            half.chg_sensor = u8(v + 12);
    }
    return half;
}

ParsedReport parse_report(std::span<std::uint8_t const> report)
{
    // An empty report gives no event and no replies.
    if (report.empty())
        return {};
    auto const code = report[0];
    auto const payload = frame_payload(report);
    auto const size = report.size();

    switch (code) {
    case 0x00: {
        auto text = utf8_lossy(payload);
        // Text before the first slash is the layout; everything after it, more slashes included,
        // is the revision. Without a slash there is no event and no reply.
        auto slash = text.find('/');
        if (slash == std::string::npos)
            return {};
        ParsedReport parsed;
        parsed.event = Handshake { text.substr(0, slash), text.substr(slash + 1) };
        // Replies go in this order: the zero pairing bytes, then kProtocolVersion with empty data.
        parsed.replies.push_back({ command::kPairing, zero_pairing_bytes() });
        parsed.replies.push_back({ command::kProtocolVersion, {} });
        return parsed;
    }
    case 0x01: {
        ParsedReport parsed;
        parsed.event = PairingInput {};
        // The payload stops at the first 0xFE byte, so a 0xFE among the first six bytes leaves the
        // event without its echo reply.
        if (payload.size() >= 6)
            parsed.replies.push_back({ command::kPairingEcho, Bytes(payload.begin(), payload.begin() + 6) });
        return parsed;
    }
    case 0x02:
        return event_only(Code2 {});
    case 0x03:
        return event_only(PairingFailed {});
    case 0x04:
        return event_only(Code4 {});
    case 0x05:
        return payload.empty() ? ParsedReport {} : event_only(Layer { payload[0] });
    case 0x06:
    case 0x07:
        if (payload.size() < 2)
            return {};
        // Byte 0 is the column and byte 1 the row; 0x06 is a press and 0x07 a release.
        return event_only(Key { payload[0], payload[1], code == 0x06 });
    case 0x09:
        return event_only(SmartLayerToggle {});
    case 0x0A:
        return event_only(SmartLayerTrigger {});
    case 0x0D:
        // Byte 1 is the record version, and only version 1 decodes.
        if (size < 3 || report[1] != 1)
            return {};
        return event_only(Status { decode_status(report) });
    case 0x0E:
        if (size < 3 || report[1] != 1)
            return {};
        // The payload drops the code byte, so payload offset p is report offset p + 1.
        return event_only(HalfStatus { parse_half_status(payload, payload.size(), 2, 3),
            parse_half_status(payload, payload.size(), 16, 17) });
    case 0x0F:
        if (size < 3 || report[1] != 1)
            return {};
        return event_only(PowerStatus { decode_power_block(report, 3, 7), decode_power_block(report, 10, 14) });
    case 0x11:
        // Fixed layouts check the raw report size and ignore any length byte.
        if (size < 32)
            return {};
        return event_only(decode_record_page(report));
    case 0x12:
        if (size < 27)
            return {};
        return event_only(decode_radio(report));
    case 0x13:
        if (size < 11)
            return {};
        return event_only(decode_host_slot(report));
    case 0x14:
        // report[7] is the chunk length; the check keeps the copy inside the 32 bytes.
        if (size < 32 || report[7] > 24)
            return {};
        return event_only(decode_blob_chunk(report));
    case 0x15:
        return payload.empty() ? ParsedReport {} : event_only(FreezeAnswer { payload[0] });
    case 0xFD:
    // 0xFD takes its payload up to a 0xFE byte, while 0xFE takes at most its first byte; both
    // report the first payload byte as the version.
    case 0xFE:
        return payload.empty() ? ParsedReport {} : event_only(ProtocolVersion { payload[0] });
    case 0xFF:
        return payload.empty() ? ParsedReport {} : event_only(KeyboardError { payload[0] });
    default:
        // 0x08, 0x0B, 0x0C, 0x10 and 0x16 to 0xFC carry nothing the host reads.
        return {};
    }
}

std::string_view event_name(HidEvent const& event)
{
    static constexpr std::array<std::string_view, std::variant_size_v<HidEvent>> kNames { "Handshake",
        "ProtocolVersion", "Layer", "Key", "PairingInput", "Code2", "Code4", "PairingFailed", "SmartLayerToggle",
        "SmartLayerTrigger", "Status", "HalfStatus", "PowerStatus", "RecordPage", "RadioInfo", "HostSlot", "BlobChunk",
        "FreezeAnswer", "KeyboardError", "Closed" };
    // index() selects the name, so the names must stay in the variant's alternative order.
    return kNames[event.index()];
}

} // namespace vorn_hid_proto
