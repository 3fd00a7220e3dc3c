// The error of the firmware and flash core and the keyboard links, with the user's sentence for each value.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace vorn_core {

/// Values are never renumbered or reused; the sentences' order is the variants' order below.
enum class CoreErrorKind : std::uint8_t {
    Hid = 0,             // the HID library's error, its text in `detail`
    NoKeyboardFound = 1,
    Usb = 2,             // the USB layer's error: `usb` and its text in `detail`
    Transfer = 3,        // a failed control transfer: `transfer` and its text in `detail`
    Dfu = 4,             // `detail`
    InvalidFirmware = 5, // `detail`: what is wrong with the file
    IncompatibleFirmware = 6, // `detail` describes the firmware, `device_desc` the device
    UnsupportedDevice = 7,    // `vid`, `pid`
    AccessDenied = 8,         // the USB layer's permission error, its text in `detail`
    Timeout = 9,
    Network = 10,             // `detail`
    Io = 11,                  // `detail` is the path, `source` the file system's error
};

/// What the USB layer says went wrong when it lists or opens a device.
enum class UsbErrorKind : std::uint8_t {
    Disconnected = 0,
    Busy = 1,
    PermissionDenied = 2,
    NotFound = 3,
    Unsupported = 4,
    Other = 5,
};

/// What the USB layer says went wrong in a control transfer.
enum class TransferErrorKind : std::uint8_t {
    Cancelled = 0,
    Stalled = 1,
    Disconnected = 2,
    HardwareFault = 3,
    InvalidArgument = 4,
    Other = 5, // with the system's code in `system_code`
};

struct CoreError {
    CoreErrorKind kind;
    std::string detail {};
    std::string device_desc {};
    std::string source {};
    std::uint16_t vid = 0;
    std::uint16_t pid = 0;
    UsbErrorKind usb = UsbErrorKind::Other;
    TransferErrorKind transfer = TransferErrorKind::Other;
    int system_code = 0;

    static CoreError hid(std::string library_text) { return { CoreErrorKind::Hid, std::move(library_text) }; }
    static CoreError no_keyboard_found() { return { CoreErrorKind::NoKeyboardFound, {} }; }
    static CoreError usb_error(UsbErrorKind kind, std::string text)
    {
        CoreError error { CoreErrorKind::Usb, std::move(text) };
        error.usb = kind;
        return error;
    }
    static CoreError transfer_error(TransferErrorKind kind, std::string text, int system_code = 0)
    {
        CoreError error { CoreErrorKind::Transfer, std::move(text) };
        error.transfer = kind;
        error.system_code = system_code;
        return error;
    }
    static CoreError dfu(std::string text) { return { CoreErrorKind::Dfu, std::move(text) }; }
    static CoreError invalid_firmware(std::string text) { return { CoreErrorKind::InvalidFirmware, std::move(text) }; }
    static CoreError incompatible_firmware(std::string firmware_desc, std::string device_desc)
    {
        CoreError error { CoreErrorKind::IncompatibleFirmware, std::move(firmware_desc) };
        error.device_desc = std::move(device_desc);
        return error;
    }
    static CoreError unsupported_device(std::uint16_t vid, std::uint16_t pid)
    {
        CoreError error { CoreErrorKind::UnsupportedDevice, {} };
        error.vid = vid;
        error.pid = pid;
        return error;
    }
    static CoreError access_denied(std::string usb_text)
    {
        CoreError error { CoreErrorKind::AccessDenied, std::move(usb_text) };
        error.usb = UsbErrorKind::PermissionDenied;
        return error;
    }
    static CoreError timeout() { return { CoreErrorKind::Timeout, {} }; }
    static CoreError network(std::string text) { return { CoreErrorKind::Network, std::move(text) }; }
    static CoreError io(std::string path, std::string file_system_text)
    {
        CoreError error { CoreErrorKind::Io, std::move(path) };
        error.source = std::move(file_system_text);
        return error;
    }

    friend bool operator==(CoreError const&, CoreError const&) = default;
};

/// The user's sentence: "HID error: {}", "Invalid firmware: file is empty", "No Brivane keyboard found", …
std::string message(CoreError const& error);
/// The identifier for logs.
std::string_view name(CoreErrorKind kind);
std::string_view name(UsbErrorKind kind);
std::string_view name(TransferErrorKind kind);
/// The debug form for debug log lines: the variant with its data, numbers in decimal and texts
/// quoted; a library's error as its kind with its text.
///   UnsupportedDevice { vid: 12951, pid: 50894 }    Usb(Busy("Resource busy"))    Timeout
std::string debug_text(CoreError const& error);

} // namespace vorn_core

/// fmt::format("{}", error) prints the user's sentence.
template <>
struct fmt::formatter<vorn_core::CoreError> : fmt::formatter<std::string_view> {
    auto format(vorn_core::CoreError const& error, fmt::format_context& context) const -> decltype(context.out())
    {
        return fmt::formatter<std::string_view>::format(vorn_core::message(error), context);
    }
};
