// The error of the keyboard transport layer and the firmware core, with the user's sentence for
// each value.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace tlx_core {

/// Values are never renumbered or reused.
enum class TransportErrorKind : std::uint8_t {
    Usb = 0,                  // the USB library's error text in `detail`
    Transfer = 1,             // the USB library's transfer error text in `detail`
    Hid = 2,                  // the HID library's error text in `detail`
    Dfu = 3,
    InvalidFirmware = 4,
    IncompatibleFirmware = 5, // `detail` the firmware, `device` the device
    UnsupportedDevice = 6,    // `vid`, `pid`
    AccessDenied = 7,         // the USB library's error text in `detail`
    Timeout = 8,
    NoKeyboardFound = 9,
    Network = 10,
    Io = 11,                  // `path`, the system's error text in `detail`
};

struct TransportError {
    TransportErrorKind kind { TransportErrorKind::Timeout };
    std::string detail;
    std::string device;
    std::uint16_t vid { 0 };
    std::uint16_t pid { 0 };
    std::filesystem::path path;

    static TransportError of(TransportErrorKind kind)
    {
        TransportError error;
        error.kind = kind;
        return error;
    }
    static TransportError with_text(TransportErrorKind kind, std::string text)
    {
        auto error = of(kind);
        error.detail = std::move(text);
        return error;
    }
    static TransportError unsupported_device(std::uint16_t vid, std::uint16_t pid)
    {
        auto error = of(TransportErrorKind::UnsupportedDevice);
        error.vid = vid;
        error.pid = pid;
        return error;
    }

    bool operator==(TransportError const&) const = default;
};

/// The user's sentence, e.g. "No Brivane keyboard found".
std::string message(TransportError const& error);
/// The variant name, for logs.
std::string_view name(TransportErrorKind kind);
/// The variant with its data, e.g. `UnsupportedDevice { vid: 12951, pid: 50894 }`.
std::string debug_text(TransportError const& error);

} // namespace tlx_core

template <>
struct fmt::formatter<tlx_core::TransportError> : fmt::formatter<std::string_view> {
    auto format(tlx_core::TransportError const& error, fmt::format_context& context) const -> decltype(context.out())
    {
        return fmt::formatter<std::string_view>::format(tlx_core::message(error), context);
    }
};
