/*
 * UTF-8 helpers. next_utf8 decodes one character using the strict well-formed byte ranges and
 * reports its length and validity. utf8_lossy and quoted use it to copy or escape text, turning
 * each broken sequence into U+FFFD, which append_utf8 encodes. shorten cuts text to a byte limit
 * at a character boundary and adds an ellipsis.
 */
#include "tlx_core/text.hpp"

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>

namespace tlx_core {

namespace {

constexpr std::string_view kEllipsis = "…";

// Needs limit < text.size(), which shorten ensures, so text[end] is always readable. For "aé" (61
// C3 A9) with limit 2, byte 2 is a continuation byte, so end drops to 1 and only "a" is kept.
std::size_t cut_point(std::string_view text, std::size_t limit)
{
    // Step back over continuation bytes so the kept part ends on a whole character.
    std::size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        --end;
    return end;
}

// A bad lead byte reports length 0, which is raised to 1 so every caller's loop still moves
// forward.
std::size_t skip_length(Utf8Char const& c)
{
    return c.valid ? c.length : std::max<std::size_t>(c.length, 1);
}

} // namespace

Utf8Char next_utf8(std::string_view bytes)
{
    // Needs a non-empty input, since the lead byte is read without a check.
    auto const byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    auto const lead = byte(0);
    if (lead < 0x80)
        return { lead, 1, true };
    // The second byte's range is narrower after four leads: E0 and F0 would make overlong forms,
    // ED a surrogate, F4 a point above U+10FFFF.
    std::size_t extra = 0;
    char32_t point = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        extra = 1, point = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        extra = 2, point = lead & 0x0F;
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        extra = 3, point = lead & 0x07;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        // Continuation bytes, C0, C1 and F5 or above cannot start a character.
        return { U'\uFFFD', 0, false };
    }
    for (std::size_t i = 1; i <= extra; ++i) {
        // A truncated sequence reports as its length only the bytes that were present.
        if (i == bytes.size())
            return { U'\uFFFD', i, false };
        auto const next = byte(i);
        // A bad continuation byte is not consumed, so the next call reads it again as a possible
        // lead: "\xC3A" gives U+FFFD and then 'A'.
        if (next < (i == 1 ? low : 0x80) || next > (i == 1 ? high : 0xBF))
            return { U'\uFFFD', i, false };
        point = (point << 6) | (next & 0x3F);
    }
    return { point, extra + 1, true };
}

std::string utf8_lossy(std::string_view bytes)
{
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t at = 0; at < bytes.size();) {
        auto const c = next_utf8(bytes.substr(at));
        // Valid sequences are copied byte for byte; each invalid run becomes one U+FFFD.
        if (c.valid)
            out.append(bytes.substr(at, c.length));
        else
            append_utf8(out, c.point);
        at += skip_length(c);
    }
    return out;
}

void append_utf8(std::string& out, char32_t point)
{
    if (point < 0x80) {
        out += static_cast<char>(point);
    } else if (point < 0x800) {
        out += static_cast<char>(0xC0 | (point >> 6));
        out += static_cast<char>(0x80 | (point & 0x3F));
    } else if (point < 0x10000) {
        out += static_cast<char>(0xE0 | (point >> 12));
        out += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (point & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (point >> 18));
        out += static_cast<char>(0x80 | ((point >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (point & 0x3F));
    }
}

std::string shorten(std::string_view text, std::size_t limit)
{
    if (text.size() <= limit)
        return std::string(text);
    // The limit counts only the kept bytes; the ellipsis adds three more, so the result can be up
    // to three bytes longer than limit.
    std::string out(text.substr(0, cut_point(text, limit)));
    out += kEllipsis;
    return out;
}

std::string quoted(std::string_view text)
{
    std::string out = "\"";
    for (std::size_t at = 0; at < text.size();) {
        auto const c = next_utf8(text.substr(at));
        at += skip_length(c);
        auto const point = c.point;
        switch (point) {
        case U'"':
            out += "\\\"";
            break;
        case U'\\':
            out += "\\\\";
            break;
        case U'\t':
            out += "\\t";
            break;
        case U'\r':
            out += "\\r";
            break;
        case U'\n':
            out += "\\n";
            break;
        default:
            if (point < 0x20 || (point >= 0x7F && point < 0xA0))
                out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(point));
            else
                append_utf8(out, point);
        }
    }
    out += '"';
    return out;
}

} // namespace tlx_core
