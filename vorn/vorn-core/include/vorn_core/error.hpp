// The error of the firmware and keyboard-link core, with the user's sentence for each value.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace vorn_core {

/// Values are never renumbered or reused.
enum class CoreErrorKind : std::uint8_t {
    Hid = 0,             // the HID library's error, its text in `detail`
    NoKeyboardFound = 1,
};

struct CoreError {
    CoreErrorKind kind;
    std::string detail;

    static CoreError hid(std::string library_text) { return { CoreErrorKind::Hid, std::move(library_text) }; }
    static CoreError no_keyboard_found() { return { CoreErrorKind::NoKeyboardFound, {} }; }

    friend bool operator==(CoreError const&, CoreError const&) = default;
};

/// The user's sentence: "HID error: {}", "No Brivane keyboard found".
std::string message(CoreError const& error);
/// The identifier for logs.
std::string_view name(CoreErrorKind kind);

} // namespace vorn_core

/// fmt::format("{}", error) prints the user's sentence.
template <>
struct fmt::formatter<vorn_core::CoreError> : fmt::formatter<std::string_view> {
    auto format(vorn_core::CoreError const& error, fmt::format_context& context) const -> decltype(context.out())
    {
        return fmt::formatter<std::string_view>::format(vorn_core::message(error), context);
    }
};
