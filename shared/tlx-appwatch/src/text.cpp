/*
 * UTF-8 helpers: decoding one character at a time, repairing or converting text, trimming Unicode
 * white space and changing case. next_character is the one decoder. Trimming, lossy repair and
 * character listing all step through text with it, so they agree that an invalid byte is one byte
 * read as 0xFFFD. lower uses ICU's root-locale lowering, while ascii_lower and
 * ascii_equal_ignoring_case change only A to Z.
 */
#include <tlx_appwatch/text.hpp>

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace tlx_appwatch::text {

bool is_white_space(char32_t c)
{
    // A fixed set of code points, checked directly, with no locale or table lookup.
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A)
        || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Expects at < text.size(); the first byte is read unchecked. Every error has length 1, so callers
// resume at the next byte.
Character next_character(std::string_view text, std::size_t at)
{
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    auto const first = byte(at);
    if (first < 0x80)
        return { first, 1 };
    // Lead bytes 0xC0, 0xC1, 0xF5 and above, and stray continuation bytes all get length 0 and so
    // are invalid.
    std::size_t length = first >= 0xF0 && first <= 0xF4 ? 4 : first >= 0xE0 ? 3 : first >= 0xC2 && first < 0xE0 ? 2 : 0;
    if (length == 0 || at + length > text.size())
        return { 0xFFFD, 1 };
    // The lead byte keeps its low 7 - length bits: for lead 0xE2 of a 3-byte form that is 0xE2 &
    // 0x0F = 0x2.
    char32_t value = first & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i) {
        auto next = byte(at + i);
        if ((next & 0xC0) != 0x80)
            return { 0xFFFD, 1 };
        value = (value << 6) | (next & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not characters.
    bool const overlong = (length == 3 && value < 0x800) || (length == 4 && value < 0x10000);
    if (overlong || (value >= 0xD800 && value <= 0xDFFF) || value > 0x10FFFF)
        return { 0xFFFD, 1 };
    return { value, length };
}

std::string lossy_utf8(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        auto c = next_character(text, at);
        // An error advances one byte and emits the replacement bytes. A valid 0xFFFD in the input
        // has length 3 and is copied as is.
        if (c.value == 0xFFFD && c.length == 1)
            out += "\xEF\xBF\xBD";
        else
            out += text.substr(at, c.length);
        at += c.length;
    }
    return out;
}

std::string latin1_to_utf8(std::string_view text)
{
    std::string out;
    for (unsigned char byte : text) {
        if (byte < 0x80) {
            out += static_cast<char>(byte);
        } else {
            // Each byte from 0x80 up becomes two bytes: 0xE9 gives 0xC3 0xA9.
            out += static_cast<char>(0xC0 | (byte >> 6));
            out += static_cast<char>(0x80 | (byte & 0x3F));
        }
    }
    return out;
}

std::vector<char32_t> characters(std::string_view text)
{
    std::vector<char32_t> out;
    for (std::size_t at = 0; at < text.size();) {
        auto c = next_character(text, at);
        out.push_back(c.value);
        at += c.length;
    }
    return out;
}

std::string_view trim_white(std::string_view text)
{
    std::size_t begin = 0;
    while (begin < text.size()) {
        auto c = next_character(text, begin);
        if (!is_white_space(c.value))
            break;
        begin += c.length;
    }
    // From the end: find the start of the last character by skipping continuation bytes.
    std::size_t end = text.size();
    while (end > begin) {
        std::size_t start = end - 1;
        // Steps back over at most three continuation bytes to reach a lead byte. If the decoded
        // character does not end exactly at end, the tail is no whole character and trimming stops
        // there.
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && end - start < 4)
            --start;
        auto c = next_character(text, start);
        if (start + c.length != end || !is_white_space(c.value))
            break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

std::string lower(std::string_view text)
{
    // The root locale gives language-neutral lowering that does not depend on the machine's
    // locale.
    auto unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
    unicode.toLower(icu::Locale::getRoot());
    std::string out;
    unicode.toUTF8String(out);
    return out;
}

std::string ascii_lower(std::string_view text)
{
    std::string out(text);
    for (auto& c : out) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

bool ascii_equal_ignoring_case(std::string_view a, std::string_view b)
{
    // Comparing sizes first skips the lowering when lengths differ; ASCII lowering never changes a
    // length.
    return a.size() == b.size() && ascii_lower(a) == ascii_lower(b);
}

} // namespace tlx_appwatch::text
