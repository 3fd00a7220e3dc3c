/*
 * Encodes and decodes the CBOR that SMP bodies carry. Encoding walks a Value with put_value's
 * Writer visitor, writing each head in its shortest form, each float in the narrowest exact width,
 * and each array or map with a definite length. Decoding runs one Decoder forward over the bytes:
 * item reads a head and hands off to string, array, map or simple, recursing with a depth count
 * while m_claimed bounds each container's reservation. Decoder errors are texts naming a byte
 * offset, which decode_cbor wraps as SmpError::cbor; the as_ helpers read optional fields and
 * accept null.
 */
#include <vorn_smp/cbor.hpp>

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

namespace vorn_smp::cbor {

namespace {

// Major types (RFC 8949, 3.1), the top three bits of an item's first byte.
constexpr std::uint8_t kUnsigned = 0;
constexpr std::uint8_t kNegative = 1;
constexpr std::uint8_t kByteString = 2;
constexpr std::uint8_t kTextString = 3;
constexpr std::uint8_t kArray = 4;
constexpr std::uint8_t kMap = 5;
constexpr std::uint8_t kTag = 6;
constexpr std::uint8_t kSimple = 7;

// Additional information, the low five bits.
constexpr std::uint8_t kOneByte = 24;    // argument in the next 1, 2, 4 or 8 bytes (24 to 27)
constexpr std::uint8_t kIndefinite = 31; // indefinite length; with major type 7 the break byte

// Simple values of major type 7.
constexpr std::uint8_t kFalse = 20;
constexpr std::uint8_t kTrue = 21;
constexpr std::uint8_t kNull = 22;
constexpr std::uint8_t kUndefined = 23;
constexpr std::uint8_t kHalf = 25;
constexpr std::uint8_t kSingle = 26;
constexpr std::uint8_t kDouble = 27;

// at_break compares this as a raw byte; read through read_head it is major 7 with info 31, which
// simple reports as a stray break.
constexpr std::uint8_t kBreak = 0xFF;

// --- Encoding ----------------------------------------------------------------------------------

void put_head(std::vector<std::uint8_t>& out, std::uint8_t major, std::uint64_t argument)
{
    auto const first = static_cast<std::uint8_t>(major << 5);
    auto const length = head_length(argument);
    if (length == 1) {
        out.push_back(static_cast<std::uint8_t>(first | argument));
        return;
    }
    // 2, 3, 5, 9 bytes: additional information 24, 25, 26, 27, then the argument big-endian.
    auto const width = length - 1;
    // For a 3-byte head the width is 2, so info is 24 + countr_zero(2) = 25; argument 500 under
    // major 0 then writes 0x19 0x01 0xF4.
    out.push_back(static_cast<std::uint8_t>(first | (kOneByte + std::countr_zero(width))));
    // Shifts run from width * 8 - 8 down to 0, so the most significant byte goes first.
    for (auto shift = static_cast<int>(width * 8) - 8; shift >= 0; shift -= 8)
        out.push_back(static_cast<std::uint8_t>(argument >> shift));
}

/// The half-precision bits of the value when half precision holds it exactly.
std::optional<std::uint16_t> exact_half(double value)
{
    std::uint16_t const sign = std::signbit(value) ? 0x8000 : 0;
    auto const magnitude = std::fabs(value);
    // Infinity is handled before frexp, whose exponent is unspecified for it; zero keeps its sign,
    // so -0.0 encodes as 0x8000.
    if (std::isinf(value))
        return static_cast<std::uint16_t>(sign | 0x7C00);
    if (magnitude == 0)
        return sign;
    // Example: 1.5 gives mantissa 0.75 and exponent 1, so biased is 15 and fraction is (1.5 - 1) *
    // 1024 = 512, giving the bits 0x3C00 | 0x200 = 0x3E00.
    int exponent = 0;
    auto const mantissa = std::frexp(magnitude, &exponent); // magnitude = mantissa * 2^exponent, mantissa in [0.5, 1)
    // magnitude equals (2 * mantissa) * 2^(exponent - 1), and a half's exponent field e scales by
    // 2^(e - 15), so e = exponent + 14.
    auto const biased = exponent + 14;                      // 1.f * 2^(biased - 15)
    if (biased >= 1 && biased <= 30) {
        auto const fraction = (mantissa * 2 - 1) * 1024;
        // A fraction that is not whole needs more than 10 mantissa bits, so half precision would
        // round it.
        if (fraction != std::floor(fraction))
            return std::nullopt;
        return static_cast<std::uint16_t>(sign | (biased << 10) | static_cast<std::uint16_t>(fraction));
    }
    // Below 2^-14 the value can only be a subnormal, a whole count of 2^-24 steps under 1024:
    // 2^-24 itself gives 0x0001.
    if (biased < 1) {
        auto const steps = std::ldexp(magnitude, 24); // subnormal: steps * 2^-24
        if (steps != std::floor(steps) || steps >= 1024)
            return std::nullopt;
        return static_cast<std::uint16_t>(sign | static_cast<std::uint16_t>(steps));
    }
    // A biased value above 30 means 65536 or more, beyond the largest half, 65504.
    return std::nullopt;
}

void put_float(std::vector<std::uint8_t>& out, double value)
{
    auto const first = static_cast<std::uint8_t>(kSimple << 5);
    // NaN is tested first because every comparison with it fails; every NaN, whatever its sign or
    // payload, becomes the three bytes 0xF9 0x7E 0x00.
    if (std::isnan(value)) {
        // The canonical quiet NaN, as half precision carries it.
        out.insert(out.end(), { static_cast<std::uint8_t>(first | kHalf), 0x7E, 0x00 });
        return;
    }
    if (auto half = exact_half(value)) {
        out.insert(out.end(), { static_cast<std::uint8_t>(first | kHalf), static_cast<std::uint8_t>(*half >> 8),
                                  static_cast<std::uint8_t>(*half) });
        return;
    }
    // Converting a double outside float's range is undefined, so 0.0 is converted instead and the
    // next test rejects that case. A value such as 0.1 fails the round trip and is written as a
    // double.
    auto const single = static_cast<float>(std::fabs(value) <= FLT_MAX ? value : 0.0);
    if (std::fabs(value) <= FLT_MAX && static_cast<double>(single) == value) {
        auto const bits = std::bit_cast<std::uint32_t>(single);
        out.push_back(static_cast<std::uint8_t>(first | kSingle));
        for (int shift = 24; shift >= 0; shift -= 8)
            out.push_back(static_cast<std::uint8_t>(bits >> shift));
        return;
    }
    auto const bits = std::bit_cast<std::uint64_t>(value);
    out.push_back(static_cast<std::uint8_t>(first | kDouble));
    for (int shift = 56; shift >= 0; shift -= 8)
        out.push_back(static_cast<std::uint8_t>(bits >> shift));
}

// Map entries are written in the map's own order and duplicate keys are written as they are;
// nothing is sorted.
void put_value(std::vector<std::uint8_t>& out, Value const& value)
{
    struct Writer {
        std::vector<std::uint8_t>& out;
        void operator()(Integer const& integer) const
        {
            put_head(out, integer.negative ? kNegative : kUnsigned, integer.magnitude);
        }
        void operator()(Bytes const& bytes) const
        {
            put_head(out, kByteString, bytes.size());
            out.insert(out.end(), bytes.begin(), bytes.end());
        }
        void operator()(std::string const& text) const
        {
            put_head(out, kTextString, text.size());
            out.insert(out.end(), text.begin(), text.end());
        }
        void operator()(Array const& array) const
        {
            put_head(out, kArray, array.size());
            for (auto const& item : array)
                put_value(out, item);
        }
        void operator()(Map const& map) const
        {
            put_head(out, kMap, map.size());
            for (auto const& [key, item] : map) {
                put_value(out, key);
                put_value(out, item);
            }
        }
        // Simple values 20 to 23 fit in the first byte, so each of these takes one byte: false
        // 0xF4, true 0xF5, null 0xF6, undefined 0xF7.
        void operator()(bool flag) const { put_head(out, kSimple, flag ? kTrue : kFalse); }
        void operator()(Null) const { put_head(out, kSimple, kNull); }
        void operator()(Undefined) const { put_head(out, kSimple, kUndefined); }
        void operator()(double number) const { put_float(out, number); }
    };
    std::visit(Writer { out }, value.data);
}

// --- Decoding ----------------------------------------------------------------------------------

double half_to_double(std::uint16_t bits)
{
    // Example: 0x3E00 has exponent 15 and fraction 512, so (512 + 1024) * 2^-10 = 1.5. Exponent 0
    // gives the subnormal fraction * 2^-24, and exponent 31 gives infinity or NaN.
    auto const exponent = (bits >> 10) & 0x1F;
    auto const fraction = bits & 0x3FF;
    double magnitude = 0;
    if (exponent == 0)
        magnitude = std::ldexp(fraction, -24);
    else if (exponent == 31)
        magnitude = fraction == 0 ? INFINITY : NAN;
    else
        magnitude = std::ldexp(fraction + 1024, exponent - 25);
    return (bits & 0x8000) != 0 ? -magnitude : magnitude;
}

/// Whether the bytes are well-formed UTF-8 (overlong forms, surrogates and code points above
/// U+10FFFF are refused).
bool valid_utf8(std::span<std::uint8_t const> text)
{
    std::size_t i = 0;
    while (i < text.size()) {
        auto const lead = text[i];
        std::size_t extra = 0;
        std::uint32_t code = 0;
        if (lead < 0x80) {
            ++i;
            continue;
        }
        if (lead >= 0xC2 && lead <= 0xDF) {
            extra = 1;
            code = lead & 0x1F;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            extra = 2;
            code = lead & 0x0F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            extra = 3;
            code = lead & 0x07;
        } else {
            // Leads 0x80 to 0xC1 and 0xF5 to 0xFF are refused at once: continuation bytes cannot
            // lead, and 0xC0 and 0xC1 can only start overlong forms.
            return false;
        }
        // The test is <= because the lead itself sits at i, so fewer than extra bytes remain after
        // it and the sequence is cut off.
        if (text.size() - i <= extra)
            return false;
        for (std::size_t k = 1; k <= extra; ++k) {
            auto const next = text[i + k];
            if ((next & 0xC0) != 0x80)
                return false;
            code = (code << 6) | (next & 0x3F);
        }
        // This is the overlong check: E0 80 80 decodes to 0, which is below 0x800, the smallest
        // value that needs three bytes.
        constexpr std::uint32_t kSmallest[] = { 0, 0x80, 0x800, 0x10000 };
        if (code < kSmallest[extra] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
            return false;
        i += extra + 1;
    }
    return true;
}

// Reads one item tree in a single forward pass over a borrowed span, so the bytes must outlive the
// decoder.
class Decoder {
public:
    explicit Decoder(std::span<std::uint8_t const> bytes)
        : m_bytes(bytes)
    {
    }

    std::expected<Value, std::string> item(std::size_t depth)
    {
        auto const start = m_position;
        auto head = read_head();
        if (!head)
            return std::unexpected(std::move(head).error());
        switch (head->major) {
        case kUnsigned:
            return Value(Integer { false, head->argument });
        case kNegative:
            return Value(Integer { true, head->argument });
        case kByteString:
        case kTextString:
            return string(*head, start);
        case kArray:
        case kMap:
        case kTag:
            // Arrays, maps and tags each add one level; at kMaxDepth the next one is refused,
            // which bounds item's recursion.
            if (depth >= kMaxDepth)
                return std::unexpected(fmt::format("nesting deeper than {} levels at byte {}", kMaxDepth, start));
            if (head->major == kArray)
                return array(*head, depth + 1, start);
            if (head->major == kMap)
                return map(*head, depth + 1, start);
            // Nothing the board sends is tagged in a way a reader cares for: the tag is dropped.
            return item(depth + 1);
        default:
            // Only major type 7 reaches this branch.
            return simple(*head, start);
        }
    }

private:
    struct Head {
        std::uint8_t major = 0;
        std::uint8_t info = 0;
        std::uint64_t argument = 0;
        bool indefinite = false;
    };

    std::size_t left() const { return m_bytes.size() - m_position; }

    /// The bytes left that no open container has claimed yet for the items it still expects.
    /// A container reserves room only for what these bytes can hold, so the reservations of all
    /// open levels together stay within the bytes present, however deep the nesting.
    std::size_t unclaimed() const { return left() > m_claimed ? left() - m_claimed : 0; }

    std::string ends(std::size_t start) const { return fmt::format("the data ends inside an item at byte {}", start); }

    std::expected<Head, std::string> read_head()
    {
        auto const start = m_position;
        // Only input that is empty from the start says "no data"; running out later names the
        // first byte of the item being read.
        if (left() == 0)
            return std::unexpected(m_position == 0 ? std::string("no data") : ends(start));
        auto const first = m_bytes[m_position++];
        Head head { static_cast<std::uint8_t>(first >> 5), static_cast<std::uint8_t>(first & 0x1F), 0, false };
        if (head.info < kOneByte) {
            head.argument = head.info;
        } else if (head.info <= kOneByte + 3) {
            // Info 24 to 27 read 1, 2, 4 or 8 argument bytes, big-endian, into the 64-bit
            // argument.
            std::size_t const width = std::size_t { 1 } << (head.info - kOneByte);
            if (left() < width)
                return std::unexpected(ends(start));
            for (std::size_t i = 0; i < width; ++i)
                head.argument = (head.argument << 8) | m_bytes[m_position++];
        } else if (head.info < kIndefinite) {
            // Info 28 to 30 are reserved by the format.
            return std::unexpected(fmt::format("reserved additional information {} at byte {}", head.info, start));
        } else {
            // Indefinite length stays possible for strings, arrays, maps and major 7, where info
            // 31 is the break that simple turns into an error.
            if (head.major == kUnsigned || head.major == kNegative || head.major == kTag)
                return std::unexpected(fmt::format("an indefinite length where none is allowed at byte {}", start));
            head.indefinite = true;
        }
        return head;
    }

    bool at_break() const { return left() > 0 && m_bytes[m_position] == kBreak; }

    std::expected<Value, std::string> string(Head const& head, std::size_t start)
    {
        Bytes content;
        auto append = [&](std::uint64_t length, std::size_t at) -> std::expected<void, std::string> {
            // The length is tested before the cast to size_t, so a 64-bit length larger than the
            // input cannot be truncated into a short read.
            if (length > left())
                return std::unexpected(fmt::format("a string of {} bytes runs past the end at byte {}", length, at));
            auto const chunk = m_bytes.subspan(m_position, static_cast<std::size_t>(length));
            // Text is checked chunk by chunk, so a code point split across two chunks is refused.
            if (head.major == kTextString && !valid_utf8(chunk))
                return std::unexpected(fmt::format("a text string that is not UTF-8 at byte {}", at));
            content.insert(content.end(), chunk.begin(), chunk.end());
            m_position += chunk.size();
            return {};
        };
        if (!head.indefinite) {
            if (auto done = append(head.argument, start); !done)
                return std::unexpected(std::move(done).error());
        } else {
            // Chunks of the same major type, each definite, until the break byte.
            while (!at_break()) {
                auto const chunk_start = m_position;
                if (left() == 0)
                    return std::unexpected(ends(start));
                auto chunk = read_head();
                if (!chunk)
                    return std::unexpected(std::move(chunk).error());
                if (chunk->major != head.major || chunk->indefinite)
                    return std::unexpected(fmt::format("a chunk of another kind inside a string at byte {}", chunk_start));
                if (auto done = append(chunk->argument, chunk_start); !done)
                    return std::unexpected(std::move(done).error());
            }
            // Steps over the break byte that ended the loop.
            ++m_position;
        }
        if (head.major == kByteString)
            return Value(std::move(content));
        return Value(std::string(content.begin(), content.end()));
    }

    std::expected<Value, std::string> array(Head const& head, std::size_t depth, std::size_t start)
    {
        Array items;
        if (!head.indefinite) {
            // Every item takes at least one byte; a count beyond what is left cannot be true.
            if (head.argument > left())
                return std::unexpected(fmt::format("an array of {} items cannot fit the {} bytes left at byte {}",
                    head.argument, left(), start));
            auto const count = static_cast<std::size_t>(head.argument);
            // The reserve never exceeds what the unclaimed bytes could hold, so a huge count at
            // every nested level cannot make each level allocate for the whole input.
            items.reserve(std::min(count, unclaimed()));
            auto const outer_claim = m_claimed;
            for (std::size_t i = 0; i < count; ++i) {
                // With a count of three, item 0 is read while 2 bytes are claimed, item 1 while 1
                // is claimed, and item 2 while 0 are claimed, on top of the outer levels' claim.
                m_claimed = outer_claim + (count - i - 1);
                auto next = item(depth);
                if (!next)
                    return std::unexpected(std::move(next).error());
                items.push_back(std::move(*next));
            }
            // The claim is restored only on success; an error ends the whole decode, so m_claimed
            // is not read again.
            m_claimed = outer_claim;
            return Value(std::move(items));
        }
        // Indefinite arrays reserve nothing and add no claim beyond the outer levels'.
        while (!at_break()) {
            if (left() == 0)
                return std::unexpected(ends(start));
            auto next = item(depth);
            if (!next)
                return std::unexpected(std::move(next).error());
            items.push_back(std::move(*next));
        }
        ++m_position;
        return Value(std::move(items));
    }

    std::expected<Value, std::string> map(Head const& head, std::size_t depth, std::size_t start)
    {
        Map entries;
        auto const outer_claim = m_claimed;
        // `later` is what the entries after this one still need: two bytes each.
        auto entry = [&](std::size_t later) -> std::expected<void, std::string> {
            // The key is read with one more byte claimed, for its value.
            m_claimed = outer_claim + later + 1;
            auto key = item(depth);
            if (!key)
                return std::unexpected(std::move(key).error());
            // A break right after a key leaves the entry without a value; this holds in definite
            // maps too, where 0xFF would otherwise be read as a stray break.
            if (at_break())
                return std::unexpected(fmt::format("a map key without its value at byte {}", m_position));
            m_claimed = outer_claim + later;
            auto value = item(depth);
            if (!value)
                return std::unexpected(std::move(value).error());
            // Keys may be any item, and repeated keys are kept in order; nothing checks for
            // duplicates.
            entries.emplace_back(std::move(*key), std::move(*value));
            return {};
        };
        if (!head.indefinite) {
            // Each entry takes at least two bytes, one for the key and one for the value.
            if (head.argument > left() / 2)
                return std::unexpected(fmt::format("a map of {} entries cannot fit the {} bytes left at byte {}",
                    head.argument, left(), start));
            auto const count = static_cast<std::size_t>(head.argument);
            entries.reserve(std::min(count, unclaimed() / 2));
            for (std::size_t i = 0; i < count; ++i) {
                if (auto done = entry(2 * (count - i - 1)); !done)
                    return std::unexpected(std::move(done).error());
            }
            m_claimed = outer_claim;
            return Value(std::move(entries));
        }
        while (!at_break()) {
            if (left() == 0)
                return std::unexpected(ends(start));
            if (auto done = entry(0); !done)
                return std::unexpected(std::move(done).error());
        }
        m_claimed = outer_claim;
        ++m_position;
        return Value(std::move(entries));
    }

    // Info 0 to 19 and one-byte simple values (info 24) reach the default case; for the floats,
    // argument holds the raw bits that read_head assembled big-endian.
    std::expected<Value, std::string> simple(Head const& head, std::size_t start)
    {
        switch (head.info) {
        case kFalse:
            return Value(false);
        case kTrue:
            return Value(true);
        case kNull:
            return Value(Null {});
        case kUndefined:
            return Value(Undefined {});
        case kHalf:
            return Value(half_to_double(static_cast<std::uint16_t>(head.argument)));
        case kSingle:
            // A float widens to double exactly.
            return Value(static_cast<double>(std::bit_cast<float>(static_cast<std::uint32_t>(head.argument))));
        case kDouble:
            return Value(std::bit_cast<double>(head.argument));
        case kIndefinite:
            return std::unexpected(fmt::format("a break byte outside an indefinite item at byte {}", start));
        default:
            return std::unexpected(fmt::format("simple value {} at byte {}", head.argument, start));
        }
    }

    std::span<std::uint8_t const> m_bytes;
    std::size_t m_position = 0;
    // At least one byte for every item that open definite arrays and maps still expect after
    // the one being read (two for a map entry, one for a value after its key).
    std::size_t m_claimed = 0;
};

} // namespace

std::vector<std::uint8_t> encode(Value const& value)
{
    std::vector<std::uint8_t> out;
    put_value(out, value);
    return out;
}

// The top level is a map whose text keys are written in the given order; nothing checks them for
// duplicates.
std::vector<std::uint8_t> encode_cbor(std::span<Entry const> entries)
{
    std::vector<std::uint8_t> out;
    put_head(out, kMap, entries.size());
    for (auto const& entry : entries) {
        put_head(out, kTextString, entry.key.size());
        out.insert(out.end(), entry.key.begin(), entry.key.end());
        put_value(out, entry.value);
    }
    return out;
}

std::vector<std::uint8_t> encode_cbor(std::initializer_list<Entry> entries)
{
    return encode_cbor(std::span<Entry const>(entries.begin(), entries.size()));
}

// One item is decoded from the start; any bytes after it are not looked at.
std::expected<Value, SmpError> decode_cbor(std::span<std::uint8_t const> bytes)
{
    Decoder decoder(bytes);
    auto value = decoder.item(0);
    if (!value)
        return std::unexpected(SmpError::cbor(std::move(value).error()));
    return std::move(*value);
}

// Null, a non-integer, a negative value, or a value above 0xFFFFFFFF all give none.
std::optional<std::uint32_t> as_u32(Value const* value)
{
    auto const* integer = value != nullptr ? value->get<Integer>() : nullptr;
    if (integer == nullptr || integer->negative || integer->magnitude > 0xFFFF'FFFF)
        return std::nullopt;
    return static_cast<std::uint32_t>(integer->magnitude);
}

std::optional<std::int64_t> as_i64(Value const* value)
{
    auto const* integer = value != nullptr ? value->get<Integer>() : nullptr;
    if (integer == nullptr)
        return std::nullopt;
    // How negative and large magnitudes are handled is left to Integer::as_i64.
    return integer->as_i64();
}

std::optional<bool> as_bool(Value const* value)
{
    auto const* flag = value != nullptr ? value->get<bool>() : nullptr;
    if (flag == nullptr)
        return std::nullopt;
    return *flag;
}

// The pointers returned here point into the value and are valid only while it lives; a null input
// or a value of another type gives null.
std::string const* as_text(Value const* value)
{
    return value != nullptr ? value->get<std::string>() : nullptr;
}

Bytes const* as_bytes(Value const* value)
{
    return value != nullptr ? value->get<Bytes>() : nullptr;
}

} // namespace vorn_smp::cbor
