/*
 * Turns the text of an Intel HEX file into one flat byte image indexed from address zero.
 * read_intel_hex first rejects anything that is not strict UTF-8, then splits on '\n', trims
 * Unicode white space from each line with trim and code_point_at, decodes the digit pairs with
 * digit_value, and checks each record's checksum and type. A running base, set by extended segment
 * or linear address records, is added to each data record's 16-bit offset. The image grows to the
 * highest end written, with gaps padded with 0xFF. The first end-of-file record stops reading, and
 * every error names the line it comes from.
 */
#include <vorn_core/firmware/ihex.hpp>

#include <algorithm>
#include <string_view>

#include <fmt/format.h>

namespace vorn_core::firmware {

namespace {

// Record layout after the colon, one byte per pair of digits: count, address offset (big-endian),
// type, `count` data bytes, checksum.
constexpr std::size_t kMinimumLine = 11; // the colon and ten digits
// The count, the two offset bytes and the type that come before the data.
constexpr std::size_t kHeaderBytes = 4;
constexpr std::size_t kFramingBytes = kHeaderBytes + 1; // header and checksum

// Values of the record type byte; read_intel_hex refuses anything above StartLinearAddress.
enum RecordType : std::uint8_t {
    Data = 0x00,
    EndOfFile = 0x01,
    ExtendedSegmentAddress = 0x02,
    StartSegmentAddress = 0x03,
    ExtendedLinearAddress = 0x04,
    StartLinearAddress = 0x05,
};

CoreError invalid(std::string text) { return CoreError::invalid_firmware(std::move(text)); }

template <typename... Args>
std::unexpected<CoreError> line_error(std::size_t line, fmt::format_string<Args...> format, Args&&... args)
{
    return std::unexpected(invalid(fmt::format("line {}: {}", line, fmt::format(format, std::forward<Args>(args)...))));
}

// Strict UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF.
bool is_utf8(std::span<std::uint8_t const> bytes)
{
    // Walks one sequence at a time: ASCII bytes advance by one, and any other lead byte fixes how
    // many continuation bytes follow and the allowed range of the first of them.
    std::size_t at = 0;
    while (at < bytes.size()) {
        auto lead = bytes[at];
        if (lead < 0x80) {
            ++at;
            continue;
        }
        std::size_t extra = 0;
        std::uint8_t low = 0x80;
        std::uint8_t high = 0xBF;
        // 0xC0 and 0xC1 are left out because they could only start overlong two-byte forms; stray
        // continuation bytes 0x80 to 0xBF and leads from 0xF5 up fall to the final branch.
        if (lead >= 0xC2 && lead <= 0xDF) {
            extra = 1;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            extra = 2;
            // After 0xE0 the second byte must be at least 0xA0, which rules out overlong
            // three-byte forms; after 0xED it must be at most 0x9F, which rules out the surrogates
            // U+D800 to U+DFFF.
            low = lead == 0xE0 ? 0xA0 : 0x80;
            high = lead == 0xED ? 0x9F : 0xBF;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            extra = 3;
            // After 0xF0 the second byte starts at 0x90 to rule out overlong forms, and after 0xF4
            // it stops at 0x8F so nothing goes past U+10FFFF.
            low = lead == 0xF0 ? 0x90 : 0x80;
            high = lead == 0xF4 ? 0x8F : 0xBF;
        } else {
            return false;
        }
        // The lead and all its continuation bytes must lie inside the span; for a three-byte lead
        // two bytes from the end, size - at is 2, not more than extra, so it fails.
        if (bytes.size() - at <= extra)
            return false;
        if (bytes[at + 1] < low || bytes[at + 1] > high)
            return false;
        // The second byte was range-checked above; the rest need only the 10xxxxxx pattern.
        for (std::size_t i = 2; i <= extra; ++i) {
            if ((bytes[at + i] & 0xC0) != 0x80)
                return false;
        }
        at += extra + 1;
    }
    return true;
}

// Matches the code points of the Unicode White_Space property, which include the carriage return,
// so CRLF line endings trim away.
bool is_white_space(char32_t point)
{
    return (point >= 0x09 && point <= 0x0D) || point == 0x20 || point == 0x85 || point == 0xA0 || point == 0x1680
        || (point >= 0x2000 && point <= 0x200A) || point == 0x2028 || point == 0x2029 || point == 0x202F
        || point == 0x205F || point == 0x3000;
}

// The code point starting at `at` of valid UTF-8 text, and its length in bytes.
std::pair<char32_t, std::size_t> code_point_at(std::string_view text, std::size_t at)
{
    auto lead = static_cast<unsigned char>(text[at]);
    // Relies on validated input: the lead byte alone gives the length, and continuation bytes are
    // neither checked nor bounds-tested here.
    std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    // Keeps the lead's payload bits: 0x7F >> 2 is 0x1F for two bytes, 0x0F for three and 0x07 for
    // four.
    char32_t point = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i)
        point = (point << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3F);
    return { point, length };
}

// Trims Unicode white space from both ends of valid UTF-8 text.
std::string_view trim(std::string_view text)
{
    while (!text.empty()) {
        auto [point, length] = code_point_at(text, 0);
        if (!is_white_space(point))
            break;
        text.remove_prefix(length);
    }
    while (!text.empty()) {
        auto start = text.size() - 1;
        // Steps back over 10xxxxxx continuation bytes to find where the last code point starts,
        // since the text can only be decoded forward.
        while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
            --start;
        if (!is_white_space(code_point_at(text, start).first))
            break;
        text.remove_suffix(text.size() - start);
    }
    return text;
}

int digit_value(char digit)
{
    if (digit >= '0' && digit <= '9')
        return digit - '0';
    if (digit >= 'a' && digit <= 'f')
        return digit - 'a' + 10;
    if (digit >= 'A' && digit <= 'F')
        return digit - 'A' + 10;
    return -1;
}

} // namespace

std::expected<std::vector<std::uint8_t>, CoreError> read_intel_hex(std::span<std::uint8_t const> bytes)
{
    if (!is_utf8(bytes))
        return std::unexpected(invalid("invalid UTF-8 in HEX file"));
    // Viewed as chars only after validation, because trim and code_point_at read whole UTF-8
    // sequences without checking them.
    std::string_view const text(reinterpret_cast<char const*>(bytes.data()), bytes.size());

    std::vector<std::uint8_t> image;
    // Reused for each line so its storage is kept between records.
    std::vector<std::uint8_t> record;
    // Carries across lines: extended address records set it, and it is added to every later data
    // record's offset.
    std::uint64_t base = 0;
    std::size_t line_number = 0;
    for (std::size_t at = 0; at < text.size();) {
        auto newline = text.find('\n', at);
        auto line = text.substr(at, newline == std::string_view::npos ? std::string_view::npos : newline - at);
        // The last line may lack a newline, in which case reading ends at the end of the text.
        at = newline == std::string_view::npos ? text.size() : newline + 1;
        ++line_number;

        line = trim(line);
        if (line.empty())
            continue;
        if (line.front() != ':')
            return line_error(line_number, "expected ':' prefix");
        // Eleven characters hold the colon and the five framing bytes, so record[0] to record[4]
        // exist below.
        if (line.size() < kMinimumLine)
            return line_error(line_number, "too short");
        auto digits = line.substr(1);
        if (digits.size() % 2 != 0)
            return line_error(line_number, "invalid hex");
        record.clear();
        for (std::size_t i = 0; i < digits.size(); i += 2) {
            auto high = digit_value(digits[i]);
            auto low = digit_value(digits[i + 1]);
            if (high < 0 || low < 0)
                return line_error(line_number, "invalid hex");
            record.push_back(static_cast<std::uint8_t>(high << 4 | low));
        }

        // Every byte, the checksum included, must sum to 0 modulo 256; for :00000001FF the bytes
        // 00 00 00 01 FF add up to 0x100.
        unsigned sum = 0;
        for (auto byte : record)
            sum += byte;
        if (sum % 256 != 0)
            return line_error(line_number, "bad checksum");
        auto const type = record[3];
        if (type > StartLinearAddress)
            return line_error(line_number, "unknown record type {:#04x}", type);

        // Only a record whose data are read must hold all the bytes its count announces; an end-of-file
        // or start record is taken whatever its count, as a longer one would be.
        std::size_t const count = record[0];
        bool const data_read = type == Data
            || ((type == ExtendedSegmentAddress || type == ExtendedLinearAddress) && count == 2);
        // Checked before the span below is taken, so subspan(4, count) stays inside the record.
        if (data_read && record.size() < count + kFramingBytes)
            return line_error(line_number, "record shorter than its count");

        // Skips the four header bytes; records whose data are not read get an empty span.
        auto const data = std::span(record).subspan(kHeaderBytes, data_read ? count : 0);
        switch (type) {
        case Data: {
            // With base 0x08000000 from a linear record of 0800 and an offset of 0x0100, the data
            // go to index 0x08000100 of the image, since the image starts at address zero.
            std::uint64_t const address = base + (std::uint64_t { record[1] } << 8 | record[2]);
            std::uint64_t const end = address + count;
            if (end > kHexAddressLimit)
                return line_error(line_number, "data past address {:#010x}", kHexAddressLimit);
            // Gaps between records and everything below the lowest address are filled with 0xFF;
            // later records may overwrite earlier bytes.
            if (end > image.size())
                image.resize(end, 0xFF);
            std::copy(data.begin(), data.end(), image.begin() + static_cast<std::ptrdiff_t>(address));
            break;
        }
        case EndOfFile:
            // Moving at to the end leaves the loop, so lines after the first end-of-file record
            // are not read.
            at = text.size();
            break;
        case ExtendedSegmentAddress:
            if (count == 2)
                base = (std::uint64_t { data[0] } << 8 | data[1]) << 4;
            break;
        case ExtendedLinearAddress:
            // A linear value of 0x0800 gives base 0x08000000; other counts leave the base alone.
            if (count == 2)
                base = (std::uint64_t { data[0] } << 8 | data[1]) << 16;
            break;
        default: // start addresses say where to jump, which no bootloader here takes from the file
            break;
        }
    }
    // A file whose records add no bytes, such as one holding only an end-of-file record, is
    // refused.
    if (image.empty())
        return std::unexpected(invalid("HEX file contains no data records"));
    return image;
}

} // namespace vorn_core::firmware
