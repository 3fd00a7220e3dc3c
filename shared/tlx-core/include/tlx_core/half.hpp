// The two halves of a split keyboard, as the update records and their texts name them.
#pragma once

#include <cstdint>
#include <string_view>

#include <fmt/format.h>

namespace tlx_core {

/// Values are never renumbered or reused.
enum class Half : std::uint8_t {
    Left = 0,
    Right = 1,
};

/// "left" or "right", as sentences name a half.
constexpr std::string_view half_text(Half half)
{
    switch (half) {
    case Half::Left:
        return "left";
    case Half::Right:
        return "right";
    }
    return {};
}

/// "Left" or "Right", the variant's name in JSON and logs.
constexpr std::string_view half_variant(Half half)
{
    switch (half) {
    case Half::Left:
        return "Left";
    case Half::Right:
        return "Right";
    }
    return {};
}

} // namespace tlx_core

/// fmt::format("{}", half) prints "left" or "right".
template <>
struct fmt::formatter<tlx_core::Half> : fmt::formatter<std::string_view> {
    auto format(tlx_core::Half half, fmt::format_context& context) const -> decltype(context.out())
    {
        return fmt::formatter<std::string_view>::format(tlx_core::half_text(half), context);
    }
};
