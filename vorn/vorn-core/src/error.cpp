#include <vorn_core/error.hpp>

#include <fmt/format.h>

namespace vorn_core {

std::string message(CoreError const& error)
{
    switch (error.kind) {
    case CoreErrorKind::Usb:
        return fmt::format("USB error: {}", error.detail);
    case CoreErrorKind::Transfer:
        return fmt::format("USB transfer error: {}", error.detail);
    case CoreErrorKind::Hid:
        return fmt::format("HID error: {}", error.detail);
    case CoreErrorKind::Dfu:
        return fmt::format("DFU error: {}", error.detail);
    case CoreErrorKind::InvalidFirmware:
        return fmt::format("Invalid firmware: {}", error.detail);
    case CoreErrorKind::IncompatibleFirmware:
        return fmt::format("Incompatible firmware: {} cannot be flashed on {}", error.detail, error.device_desc);
    case CoreErrorKind::UnsupportedDevice:
        return fmt::format("Unsupported device: VID={:#06x} PID={:#06x}", error.vid, error.pid);
    case CoreErrorKind::AccessDenied:
        return fmt::format("No permission to open the Brivane bootloader ({}).", error.detail);
    case CoreErrorKind::Timeout:
        return "Timeout waiting for bootloader";
    case CoreErrorKind::NoKeyboardFound:
        return "No Brivane keyboard found";
    case CoreErrorKind::Network:
        return fmt::format("Network error: {}", error.detail);
    case CoreErrorKind::Io:
        return fmt::format("IO error reading {}: {}", error.detail, error.source);
    }
    return {};
}

std::string_view name(CoreErrorKind kind)
{
    switch (kind) {
    case CoreErrorKind::Hid:
        return "Hid";
    case CoreErrorKind::NoKeyboardFound:
        return "NoKeyboardFound";
    case CoreErrorKind::Usb:
        return "Usb";
    case CoreErrorKind::Transfer:
        return "Transfer";
    case CoreErrorKind::Dfu:
        return "Dfu";
    case CoreErrorKind::InvalidFirmware:
        return "InvalidFirmware";
    case CoreErrorKind::IncompatibleFirmware:
        return "IncompatibleFirmware";
    case CoreErrorKind::UnsupportedDevice:
        return "UnsupportedDevice";
    case CoreErrorKind::AccessDenied:
        return "AccessDenied";
    case CoreErrorKind::Timeout:
        return "Timeout";
    case CoreErrorKind::Network:
        return "Network";
    case CoreErrorKind::Io:
        return "Io";
    }
    return {};
}

} // namespace vorn_core
