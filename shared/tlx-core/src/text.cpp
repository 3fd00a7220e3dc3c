#include "tlx_core/text.hpp"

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

} // namespace

std::string shorten(std::string_view text, std::size_t limit)
{
    if (text.size() <= limit)
        return std::string(text);
    std::string out(text.substr(0, cut_point(text, limit)));
    out += kEllipsis;
    return out;
}

} // namespace tlx_core
