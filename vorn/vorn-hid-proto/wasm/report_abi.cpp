// A small C interface to the report codec for the interface's browser mode, which runs this same
// code compiled to WebAssembly. The page copies one input report into `report_input()`, calls
// `parse_report(len)` and reads the record that it wrote into `report_output()`:
//
//   u8 name length, name bytes        the event's variant name; length 0: no event
//   u16 payload length (LE), payload  the fields the interface reads, by variant (below)
//   u8 reply count, then per reply    u8 command id, u8 data length, data bytes
//
// Payloads: Handshake: u8 length + layout id, u8 length + revision id. ProtocolVersion: version.
// Layer: layer. Key: col, row, pressed. Status: left battery, right battery, left charging,
// right charging, trrs (each 0xFF when absent, flags 0 or 1). RadioInfo: left present, major,
// minor, patch (u16 LE), 8 hash bytes, confirmed; right present, 8 tag bytes, confirmed.
// Every other variant has an empty payload.
#include <vorn_hid_proto/report.hpp>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <type_traits>

#if defined(__wasm__)
#define VORN_EXPORT(name) __attribute__((export_name(name)))
#else
#define VORN_EXPORT(name)
#endif

namespace {

using namespace vorn_hid_proto;

constexpr std::size_t kInputSize = 256;
constexpr std::size_t kOutputSize = 1024;
std::uint8_t g_input[kInputSize];
std::uint8_t g_output[kOutputSize];

class Writer {
public:
    void u8(std::uint8_t value)
    {
        if (m_at < kOutputSize)
            g_output[m_at] = value;
        ++m_at;
    }
    void u16(std::uint16_t value)
    {
        u8(static_cast<std::uint8_t>(value & 0xFF));
        u8(static_cast<std::uint8_t>(value >> 8));
    }
    void text(std::string_view value)
    {
        auto length = value.size() > 255 ? std::size_t { 255 } : value.size();
        u8(static_cast<std::uint8_t>(length));
        for (std::size_t i = 0; i < length; ++i)
            u8(static_cast<std::uint8_t>(value[i]));
    }
    void put_u16_at(std::size_t at, std::uint16_t value)
    {
        if (at + 1 < kOutputSize) {
            g_output[at] = static_cast<std::uint8_t>(value & 0xFF);
            g_output[at + 1] = static_cast<std::uint8_t>(value >> 8);
        }
    }
    std::size_t size() const { return m_at; }

private:
    std::size_t m_at { 0 };
};

std::uint8_t optional_u8(std::optional<std::uint8_t> const& value)
{
    return value ? *value : 0xFF;
}

std::uint8_t optional_flag(std::optional<bool> const& value)
{
    return value ? static_cast<std::uint8_t>(*value ? 1 : 0) : 0xFF;
}

void write_payload(Writer& out, HidEvent const& event)
{
    std::visit(
        [&out](auto const& e) {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, Handshake>) {
                out.text(e.layout_id);
                out.text(e.revision_id);
            } else if constexpr (std::is_same_v<T, ProtocolVersion>) {
                out.u8(e.version);
            } else if constexpr (std::is_same_v<T, Layer>) {
                out.u8(e.layer);
            } else if constexpr (std::is_same_v<T, Key>) {
                out.u8(e.col);
                out.u8(e.row);
                out.u8(e.pressed ? 1 : 0);
            } else if constexpr (std::is_same_v<T, Status>) {
                out.u8(optional_u8(e.record.left_battery));
                out.u8(optional_u8(e.record.right_battery));
                out.u8(optional_flag(e.record.left_charging));
                out.u8(optional_flag(e.record.right_charging));
                out.u8(optional_flag(e.record.trrs));
            } else if constexpr (std::is_same_v<T, RadioInfo>) {
                out.u8(e.left ? 1 : 0);
                auto left = e.left.value_or(RadioLeft {});
                out.u8(left.major);
                out.u8(left.minor);
                out.u16(left.patch);
                for (auto b : left.hash)
                    out.u8(b);
                out.u8(left.confirmed ? 1 : 0);
                out.u8(e.right ? 1 : 0);
                auto right = e.right.value_or(RadioRight {});
                for (auto b : right.tag)
                    out.u8(b);
                out.u8(right.confirmed ? 1 : 0);
            }
        },
        event);
}

} // namespace

extern "C" {

VORN_EXPORT("report_input") std::uint8_t* report_input()
{
    return g_input;
}

VORN_EXPORT("report_output") std::uint8_t* report_output()
{
    return g_output;
}

/// Parses the first `length` bytes of the input buffer; returns the record's length, which is
/// larger than the output buffer only when the record did not fit.
VORN_EXPORT("parse_report") std::uint32_t parse_report(std::uint32_t length)
{
    if (length > kInputSize)
        length = kInputSize;
    auto parsed = vorn_hid_proto::parse_report(std::span<std::uint8_t const>(g_input, length));
    Writer out;
    if (parsed.event) {
        out.text(event_name(*parsed.event));
        auto at = out.size();
        out.u16(0);
        write_payload(out, *parsed.event);
        out.put_u16_at(at, static_cast<std::uint16_t>(out.size() - at - 2));
    } else {
        out.u8(0);
        out.u16(0);
    }
    out.u8(static_cast<std::uint8_t>(parsed.replies.size()));
    for (auto const& reply : parsed.replies) {
        out.u8(reply.id);
        auto length = reply.data.size() > 31 ? std::size_t { 31 } : reply.data.size();
        out.u8(static_cast<std::uint8_t>(length));
        for (std::size_t i = 0; i < length; ++i)
            out.u8(reply.data[i]);
    }
    return static_cast<std::uint32_t>(out.size());
}

} // extern "C"
