// The battery records: their JSON forms, their strict readers and the session files.
#include <tarnell_lib/battery.hpp>

#include <cstring>
#include <fstream>
#include <limits>

#include <tlx_core/expected.hpp>
#include <tlx_core/json_file.hpp>

#include "battery/records.hpp"

namespace tarnell_lib::battery {

namespace {

using namespace tlx_core::json_read;
using json_text::Writer;

// Each name sits at its enum's numeric value: source_name indexes by the value, and read_source
// casts scan_enum's index back, so the order here must match the enums.
constexpr std::array<std::string_view, 4> kSourceNames { "unknown", "nrf", "esb", "wired" };
constexpr std::array<std::string_view, 2> kTransportNames { "usb", "ble" };

// An absent value writes no key at all. A present one is written as a boolean, a string or an
// integer, chosen by its type at compile time.
template <typename T>
void put(Writer& out, std::string_view key, std::optional<T> const& value)
{
    if (!value)
        return;
    out.key(key);
    if constexpr (std::is_same_v<T, bool>)
        out.boolean(*value);
    else if constexpr (std::is_same_v<T, std::string>)
        out.string(*value);
    else
        out.integer(*value);
}

} // namespace

std::string_view source_name(Source source)
{
    return kSourceNames[static_cast<std::size_t>(source)];
}

std::string_view transport_name(SessionTransport transport)
{
    return kTransportNames[static_cast<std::size_t>(transport)];
}

// ---- writers

namespace detail {

// Every half-sample field is optional, so an empty HalfSample writes as {}. The source is written
// by its name, such as "wired", not its number.
void write(Writer& out, HalfSample const& half)
{
    out.begin_object();
    put(out, "soc", half.soc);
    put(out, "voltage_mv", half.voltage_mv);
    put(out, "current_ma", half.current_ma);
    put(out, "temp_cdeg", half.temp_cdeg);
    put(out, "tte_min", half.tte_min);
    put(out, "ttf_min", half.ttf_min);
    put(out, "chg_status", half.chg_status);
    put(out, "chg_error", half.chg_error);
    put(out, "chg_sensor", half.chg_sensor);
    if (half.source) {
        out.key("source");
        out.string(source_name(*half.source));
    }
    put(out, "charging", half.charging);
    put(out, "vbus", half.vbus);
    out.end_object();
}

void write(Writer& out, ChargePolicy const& policy)
{
    out.begin_object();
    put(out, "charge_limit_ma", policy.charge_limit_ma);
    put(out, "charge_current_ma", policy.charge_current_ma);
    put(out, "charge_state", policy.charge_state);
    out.end_object();
}

// t, left and right are always written. usb appears only when present, and errors only when not
// empty.
void write(Writer& out, Sample const& sample)
{
    out.begin_object();
    out.key("t");
    out.integer(sample.t);
    out.key("left");
    write(out, sample.left);
    out.key("right");
    write(out, sample.right);
    put(out, "combinedSoc", sample.combined_soc);
    if (sample.usb) {
        out.key("usb");
        write(out, *sample.usb);
    }
    if (!sample.errors.empty()) {
        out.key("errors");
        out.begin_array();
        for (auto const& error : sample.errors) {
            out.item();
            out.string(error);
        }
        out.end_array();
    }
    out.end_object();
}

// id, transport, deviceName, startedAt and sampleCount are always written; the rest only when set.
void write(Writer& out, Session const& session)
{
    out.begin_object();
    out.key("id");
    out.string(session.id);
    out.key("transport");
    out.string(transport_name(session.transport));
    out.key("deviceName");
    out.string(session.device_name);
    out.key("startedAt");
    out.integer(session.started_at);
    put(out, "endedAt", session.ended_at);
    out.key("sampleCount");
    out.integer(session.sample_count);
    put(out, "note", session.note);
    put(out, "lastLeftSoc", session.last_left_soc);
    put(out, "lastRightSoc", session.last_right_soc);
    put(out, "firstLeftSoc", session.first_left_soc);
    put(out, "firstRightSoc", session.first_right_soc);
    out.end_object();
}

} // namespace detail

// Each serializer writes into out through a Writer, using the same detail::write as to_json.
void serialize_half_sample(HalfSample const& half, std::string& out)
{
    Writer writer(out);
    detail::write(writer, half);
}

void serialize_charge_policy(ChargePolicy const& policy, std::string& out)
{
    Writer writer(out);
    detail::write(writer, policy);
}

void serialize_sample(Sample const& sample, std::string& out)
{
    Writer writer(out);
    detail::write(writer, sample);
}

void serialize_session(Session const& session, std::string& out)
{
    Writer writer(out);
    detail::write(writer, session);
}

namespace {

template <typename Record, typename Serialize>
tlx_core::Json as_json(Record const& record, Serialize serialize)
{
    // One writer decides the keys and their order; the events and answers parse what it wrote.
    std::string text;
    serialize(record, text);
    return tlx_core::Json::parse(text);
}

} // namespace

tlx_core::Json to_json(HalfSample const& half) { return as_json(half, serialize_half_sample); }
tlx_core::Json to_json(ChargePolicy const& policy) { return as_json(policy, serialize_charge_policy); }
tlx_core::Json to_json(Sample const& sample) { return as_json(sample, serialize_sample); }
tlx_core::Json to_json(Session const& session) { return as_json(session, serialize_session); }

// ---- readers

namespace {

// A field's position in these tables is its case number in the matching reader's switch below, so
// reordering a table without its switch mixes up fields.
constexpr std::array<std::string_view, 6> kSampleFields { "t", "left", "right", "combinedSoc", "usb", "errors" };
constexpr std::array<std::string_view, 12> kHalfFields { "soc", "voltage_mv", "current_ma", "temp_cdeg", "tte_min", "ttf_min",
                                                         "chg_status", "chg_error", "chg_sensor", "source", "charging", "vbus" };
constexpr std::array<std::string_view, 3> kPolicyFields { "charge_limit_ma", "charge_current_ma", "charge_state" };
constexpr std::array<std::string_view, 11> kSessionFields { "id", "transport", "deviceName", "startedAt", "endedAt", "sampleCount",
                                                            "note", "lastLeftSoc", "lastRightSoc", "firstLeftSoc", "firstRightSoc" };

using Result = std::expected<void, ReadError>;

// Each width passes its own maximum to scan_unsigned, under that type's name, before the cast
// narrows the result.
template <typename T>
std::expected<T, ReadError> read_int(Cursor& cursor);

template <>
std::expected<std::uint8_t, ReadError> read_int(Cursor& cursor)
{
    return static_cast<std::uint8_t>(TLX_TRY(scan_unsigned(cursor, 0xFF, "u8")));
}
template <>
std::expected<std::uint16_t, ReadError> read_int(Cursor& cursor)
{
    return static_cast<std::uint16_t>(TLX_TRY(scan_unsigned(cursor, 0xFFFF, "u16")));
}
template <>
std::expected<std::uint32_t, ReadError> read_int(Cursor& cursor)
{
    return static_cast<std::uint32_t>(TLX_TRY(scan_unsigned(cursor, 0xFFFF'FFFF, "u32")));
}
template <>
std::expected<std::uint64_t, ReadError> read_int(Cursor& cursor)
{
    return scan_unsigned(cursor, std::numeric_limits<std::uint64_t>::max(), "u64");
}
template <>
std::expected<std::int16_t, ReadError> read_int(Cursor& cursor)
{
    // The signed 16-bit reader bounds the value on both sides, from -0x8000 to 0x7FFF.
    return static_cast<std::int16_t>(TLX_TRY(scan_signed(cursor, -0x8000, 0x7FFF, "i16")));
}

/// A field whose absence and null both leave it absent.
template <typename T, typename Reader>
Result optional_field(Cursor& cursor, std::optional<T>& field, Reader reader)
{
    // A null resets the field. Any other value goes through the reader, whose error ends the
    // record. A key that never appears leaves the field as constructed.
    if (cursor.take_null()) {
        field.reset();
        return {};
    }
    field = TLX_TRY(reader(cursor));
    return {};
}

template <typename T>
Result optional_int(Cursor& cursor, std::optional<T>& field)
{
    return optional_field(cursor, field, read_int<T>);
}

std::expected<Source, ReadError> read_source(Cursor& cursor)
{
    return static_cast<Source>(TLX_TRY(scan_enum(cursor, kSourceNames, "enum Source")));
}

std::expected<SessionTransport, ReadError> read_transport(Cursor& cursor)
{
    return static_cast<SessionTransport>(TLX_TRY(scan_enum(cursor, kTransportNames, "enum SessionTransport")));
}

std::expected<HalfSample, ReadError> read_half(Cursor& cursor)
{
    HalfSample half;
    // field is the key's index in kHalfFields, so the default case is index 11, vbus.
    auto on_field = [&](std::size_t field, Cursor& at) -> Result {
        switch (field) {
        case 0: return optional_int(at, half.soc);
        case 1: return optional_int(at, half.voltage_mv);
        case 2: return optional_int(at, half.current_ma);
        case 3: return optional_int(at, half.temp_cdeg);
        case 4: return optional_int(at, half.tte_min);
        case 5: return optional_int(at, half.ttf_min);
        case 6: return optional_int(at, half.chg_status);
        case 7: return optional_int(at, half.chg_error);
        case 8: return optional_int(at, half.chg_sensor);
        case 9: return optional_field(at, half.source, read_source);
        case 10: return optional_field(at, half.charging, [](Cursor& c) { return scan_bool(c); });
        default: return optional_field(at, half.vbus, [](Cursor& c) { return scan_bool(c); });
        }
    };
    TLX_TRY(read_record(cursor, "HalfSample", kHalfFields, on_field));
    return half;
}

std::expected<ChargePolicy, ReadError> read_policy(Cursor& cursor)
{
    ChargePolicy policy;
    auto on_field = [&](std::size_t field, Cursor& at) -> Result {
        switch (field) {
        case 0: return optional_int(at, policy.charge_limit_ma);
        case 1: return optional_int(at, policy.charge_current_ma);
        // The default case is index 2, charge_state, read as a string.
        default: return optional_field(at, policy.charge_state, [](Cursor& c) { return scan_string(c); });
        }
    };
    TLX_TRY(read_record(cursor, "ChargePolicy", kPolicyFields, on_field));
    return policy;
}

std::expected<std::vector<std::string>, ReadError> read_errors(Cursor& cursor)
{
    std::vector<std::string> errors;
    // Each list item must be a string; the first item that isn't ends the read with its error.
    auto on_item = [&](std::size_t, Cursor& at) -> Result {
        errors.push_back(TLX_TRY(scan_string(at)));
        return {};
    };
    TLX_TRY_VOID(scan_list(cursor, on_item));
    return errors;
}

} // namespace

namespace detail {

std::expected<Sample, ReadError> read_sample(Cursor& cursor)
{
    Sample sample;
    // Sample has no presence check, so a missing t, left or right keeps the value Sample was built
    // with.
    auto on_field = [&](std::size_t field, Cursor& at) -> Result {
        switch (field) {
        case 0: sample.t = TLX_TRY(read_int<std::uint64_t>(at)); return {};
        case 1: sample.left = TLX_TRY(read_half(at)); return {};
        case 2: sample.right = TLX_TRY(read_half(at)); return {};
        case 3: return optional_int(at, sample.combined_soc);
        case 4: return optional_field(at, sample.usb, read_policy);
        default: sample.errors = TLX_TRY(read_errors(at)); return {};
        }
    };
    TLX_TRY(read_record(cursor, "Sample", kSampleFields, on_field));
    return sample;
}

std::expected<Session, ReadError> read_session(Cursor& cursor)
{
    Session session;
    auto on_field = [&](std::size_t field, Cursor& at) -> Result {
        switch (field) {
        case 0: session.id = TLX_TRY(scan_string(at)); return {};
        case 1: session.transport = TLX_TRY(read_transport(at)); return {};
        case 2: session.device_name = TLX_TRY(scan_string(at)); return {};
        case 3: session.started_at = TLX_TRY(read_int<std::uint64_t>(at)); return {};
        case 4: return optional_int(at, session.ended_at);
        case 5: session.sample_count = TLX_TRY(read_int<std::uint32_t>(at)); return {};
        case 6: return optional_field(at, session.note, [](Cursor& c) { return scan_string(c); });
        case 7: return optional_int(at, session.last_left_soc);
        case 8: return optional_int(at, session.last_right_soc);
        case 9: return optional_int(at, session.first_left_soc);
        default: return optional_int(at, session.first_right_soc);
        }
    };
    auto fields = TLX_TRY(read_record(cursor, "Session", kSessionFields, on_field));
    // The first four session fields (id, transport, deviceName, startedAt) are required. The first
    // one missing is reported by name, after every present field has already read.
    for (std::size_t required = 0; required < 4; ++required) {
        if (!fields.has(required))
            return std::unexpected(fields.missing(cursor, kSessionFields[required]));
    }
    return session;
}

} // namespace detail

std::expected<Sample, ReadError> deserialize_sample_line(std::string_view line)
{
    Cursor cursor(line, kMaxNesting);
    auto sample = TLX_TRY(detail::read_sample(cursor));
    // finish is checked, so the whole line must be the one record.
    TLX_TRY_VOID(cursor.finish());
    return sample;
}

std::expected<Session, ReadError> deserialize_session_file(std::string_view bytes)
{
    // Only the session file is checked for UTF-8 as a whole, before any parsing; sample lines are
    // not.
    if (!is_valid_utf8(bytes))
        return std::unexpected(ReadError { "stream did not contain valid UTF-8", std::nullopt });
    Cursor cursor(bytes, kMaxNesting);
    auto session = TLX_TRY(detail::read_session(cursor));
    TLX_TRY_VOID(cursor.finish());
    return session;
}

std::optional<Sample> SampleStream::next()
{
    // m_offset moves past each line before the line is parsed, so a line that doesn't read is
    // skipped, never retried. next returns the first readable sample after it, or nothing once the
    // text ends.
    while (m_offset < m_text.size()) {
        auto rest = m_text.substr(m_offset);
        auto end = rest.find('\n');
        std::string_view line;
        if (end == std::string_view::npos) {
            line = rest;
            m_offset = m_text.size();
        } else {
            line = rest.substr(0, end);
            m_offset += end + 1;
            // One trailing carriage return is dropped, so CRLF files read like LF files. The last
            // line may end without a newline.
            if (line.ends_with('\r'))
                line.remove_suffix(1);
        }
        // Blank lines go without a try; a line of other white space simply does not read.
        if (line.find_first_not_of(" \t\r\v\f") == std::string_view::npos)
            continue;
        if (auto sample = deserialize_sample_line(line))
            return std::move(*sample);
    }
    return std::nullopt;
}

bool is_valid_utf8(std::string_view bytes)
{
    auto const* p = reinterpret_cast<unsigned char const*>(bytes.data());
    auto const* end = p + bytes.size();
    while (p < end) {
        // Runs of ASCII go eight bytes at a time.
        if (end - p >= 8) {
            std::uint64_t block;
            std::memcpy(&block, p, 8);
            // The mask holds each byte's top bit; zero means all eight bytes are ASCII.
            if ((block & 0x8080'8080'8080'8080ULL) == 0) {
                p += 8;
                continue;
            }
        }
        unsigned char c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        std::size_t length = 0;
        std::uint32_t point = 0;
        // The lead byte gives the length: 110xxxxx two bytes, 1110xxxx three, 11110xxx four. A
        // stray continuation byte (0x80 to 0xBF) or a byte from 0xF8 up is rejected.
        if ((c & 0xE0) == 0xC0) {
            length = 2;
            point = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            length = 3;
            point = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            length = 4;
            point = c & 0x07;
        } else {
            return false;
        }
        if (end - p < static_cast<std::ptrdiff_t>(length))
            return false;
        for (std::size_t i = 1; i < length; ++i) {
            if ((p[i] & 0xC0) != 0x80)
                return false;
            // Each continuation byte adds six bits. For C3 A9 the point starts at 0x03 and becomes
            // (0x03 << 6) | 0x29 = 0xE9.
            point = (point << 6) | (p[i] & 0x3F);
        }
        // Overlong forms, surrogates and points beyond U+10FFFF are not UTF-8.
        static constexpr std::uint32_t kLeast[] = { 0, 0, 0x80, 0x800, 0x10000 };
        // C0 80 decodes to 0, below 0x80, so it is rejected as overlong. ED A0 80 gives 0xD800, a
        // surrogate. F4 90 80 80 gives 0x110000, above the maximum.
        if (point < kLeast[length] || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF))
            return false;
        p += length;
    }
    return true;
}

// ---- session files

bool is_valid_session_id(std::string_view id)
{
    // Ids are 1 to 64 ASCII letters, digits or hyphens, so an id can't put a slash or a dot into a
    // file name.
    if (id.empty() || id.size() > 64)
        return false;
    for (char c : id) {
        bool const letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
        bool const digit = c >= '0' && c <= '9';
        if (!letter && !digit && c != '-')
            return false;
    }
    return true;
}

std::filesystem::path summary_path(std::filesystem::path const& dir, std::string_view id)
{
    // The summary and samples files share the id and differ only in extension: abc gives abc.json
    // and abc.jsonl. Neither function checks the id.
    return dir / (std::string(id) + ".json");
}

std::filesystem::path samples_path(std::filesystem::path const& dir, std::string_view id)
{
    return dir / (std::string(id) + ".jsonl");
}

std::expected<void, std::error_code> save_session(std::filesystem::path const& dir, Session const& session)
{
    // File names are built only from ids of the allowed characters.
    if (!is_valid_session_id(session.id))
        return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    // A session with a bad id is refused before any folder is made. Otherwise the folder is
    // created as needed, and the summary is written through write_json_atomic.
    std::error_code error;
    std::filesystem::create_directories(dir, error);
    if (error)
        return std::unexpected(error);
    std::string text;
    serialize_session(session, text);
    return tlx_core::write_json_atomic(summary_path(dir, session.id), text);
}

} // namespace tarnell_lib::battery
