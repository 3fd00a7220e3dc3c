/*
 * Renders core errors in two forms. message() gives a user-facing sentence for each CoreError kind
 * and fills in only the fields that kind uses, while the name() overloads and debug_text() give
 * enumerator names and a structured form for logs and tests. Every switch covers each enumerator
 * and returns inside it; the trailing returns are reached only for a value outside the enum,
 * giving empty text, or the bare kind name in debug_text.
 */
#include <vorn_core/error.hpp>

#include <fmt/format.h>

#include <tlx_core/text.hpp>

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
        // For this kind, detail holds the firmware's description and device_desc the board's.
        return fmt::format("Incompatible firmware: {} cannot be flashed on {}", error.detail, error.device_desc);
    case CoreErrorKind::UnsupportedDevice:
        // {:#06x} prints each id as a 0x-prefixed four-digit hex value, e.g. 171 prints as 0x00ab.
        return fmt::format("Unsupported device: VID={:#06x} PID={:#06x}", error.vid, error.pid);
    case CoreErrorKind::AccessDenied:
        // The system's text goes in the parentheses after a sentence that names the Brivane
        // bootloader.
        return fmt::format("No permission to open the Brivane bootloader ({}).", error.detail);
    case CoreErrorKind::Timeout:
        return "Timeout waiting for bootloader";
    case CoreErrorKind::NoKeyboardFound:
        return "No Brivane keyboard found";
    case CoreErrorKind::Network:
        return fmt::format("Network error: {}", error.detail);
    case CoreErrorKind::Io:
        // For Io, detail is the path and source the reason, e.g. detail "fw.bin" with source "No
        // such file" gives "IO error reading fw.bin: No such file".
        return fmt::format("IO error reading {}: {}", error.detail, error.source);
    }
    return {};
}

// Each name is the enumerator's own spelling, so debug_text output matches the code.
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

std::string_view name(UsbErrorKind kind)
{
    switch (kind) {
    case UsbErrorKind::Disconnected:
        return "Disconnected";
    case UsbErrorKind::Busy:
        return "Busy";
    case UsbErrorKind::PermissionDenied:
        return "PermissionDenied";
    case UsbErrorKind::NotFound:
        return "NotFound";
    case UsbErrorKind::Unsupported:
        return "Unsupported";
    case UsbErrorKind::Other:
        return "Other";
    }
    return {};
}

std::string_view name(TransferErrorKind kind)
{
    switch (kind) {
    case TransferErrorKind::Cancelled:
        return "Cancelled";
    case TransferErrorKind::Stalled:
        return "Stalled";
    case TransferErrorKind::Disconnected:
        return "Disconnected";
    case TransferErrorKind::HardwareFault:
        return "HardwareFault";
    case TransferErrorKind::InvalidArgument:
        return "InvalidArgument";
    case TransferErrorKind::Other:
        return "Other";
    }
    return {};
}

// Produces constructor-like text, e.g. a Usb error of kind Busy prints as Usb(Busy(...)) with the
// quoted detail inside.
std::string debug_text(CoreError const& error)
{
    using tlx_core::quoted;
    auto const kind = name(error.kind);
    switch (error.kind) {
    case CoreErrorKind::Usb:
    case CoreErrorKind::AccessDenied:
        return fmt::format("{}({}({}))", kind, name(error.usb), quoted(error.detail));
    case CoreErrorKind::Transfer:
        // Only the Other transfer kind also prints system_code, placed before the detail.
        if (error.transfer == TransferErrorKind::Other)
            return fmt::format("{}({}({}, {}))", kind, name(error.transfer), error.system_code, quoted(error.detail));
        return fmt::format("{}({}({}))", kind, name(error.transfer), quoted(error.detail));
    case CoreErrorKind::Hid:
    case CoreErrorKind::Dfu:
    case CoreErrorKind::InvalidFirmware:
    case CoreErrorKind::Network:
        return fmt::format("{}({})", kind, quoted(error.detail));
    case CoreErrorKind::IncompatibleFirmware:
        // Doubled braces print as literal braces, giving e.g. IncompatibleFirmware {
        // firmware_desc: ..., device_desc: ... }.
        return fmt::format("{} {{ firmware_desc: {}, device_desc: {} }}", kind, quoted(error.detail), quoted(error.device_desc));
    case CoreErrorKind::UnsupportedDevice:
        // Unlike message(), vid and pid are printed in decimal here.
        return fmt::format("{} {{ vid: {}, pid: {} }}", kind, error.vid, error.pid);
    case CoreErrorKind::Io:
        return fmt::format("{} {{ path: {}, source: {} }}", kind, quoted(error.detail), quoted(error.source));
    case CoreErrorKind::Timeout:
    case CoreErrorKind::NoKeyboardFound:
        return std::string(kind);
    }
    return std::string(kind);
}

} // namespace vorn_core
