#include "tlx_core/text.hpp"

#include <cstdint>

#include <fmt/format.h>

namespace tlx_core {

namespace {

constexpr std::string_view kEllipsis = "…";

std::size_t cut_point(std::string_view text, std::size_t limit)
{
    // Step back over continuation bytes so the kept part ends on a whole character.
    std::size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        --end;
    return end;
}

// One code point from `text` at `at`; a byte that starts no valid UTF-8 sequence reads as U+FFFD.
char32_t next_code_point(std::string_view text, std::size_t& at)
{
    auto lead = static_cast<unsigned char>(text[at]);
    std::size_t extra = 0;
    char32_t point = 0;
    char32_t least = 0;
    if (lead < 0x80) {
        ++at;
        return lead;
    }
    if ((lead & 0xE0) == 0xC0) {
        extra = 1, point = lead & 0x1F, least = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        extra = 2, point = lead & 0x0F, least = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        extra = 3, point = lead & 0x07, least = 0x10000;
    } else {
        ++at;
        return U'\uFFFD';
    }
    if (at + extra >= text.size()) {
        ++at;
        return U'\uFFFD';
    }
    for (std::size_t i = 1; i <= extra; ++i) {
        auto next = static_cast<unsigned char>(text[at + i]);
        if ((next & 0xC0) != 0x80) {
            ++at;
            return U'\uFFFD';
        }
        point = (point << 6) | (next & 0x3F);
    }
    if (point < least || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) {
        ++at;
        return U'\uFFFD';
    }
    at += extra + 1;
    return point;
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

} // namespace

std::string shorten(std::string_view text, std::size_t limit)
{
    if (text.size() <= limit)
        return std::string(text);
    std::string out(text.substr(0, cut_point(text, limit)));
    out += kEllipsis;
    return out;
}

std::string quoted(std::string_view text)
{
    std::string out = "\"";
    for (std::size_t at = 0; at < text.size();) {
        auto point = next_code_point(text, at);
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
