/*
 * Turns a TransportError into text in two forms. message gives a sentence for the user, and
 * debug_text gives a form that names the variant through name and quotes its string fields through
 * quote_text. Each of the three switches on error.kind and reads only the fields that kind
 * carries: detail, device, vid and pid, or path. A kind value that matches no case falls through
 * to an empty result instead of failing.
 */
#include <tlx_core/transport_error.hpp>

namespace tlx_core {

namespace {

// Shown after the access-denied sentence; only Windows needs a hint about driver installation.
constexpr std::string_view kAccessHint = "";

// Wraps the text in double quotes and puts a backslash before each quote or backslash. Every other
// byte, newlines and control characters included, passes through unchanged, so a"b becomes "a\"b".
std::string quote_text(std::string_view text)
{
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + '"';
}

} // namespace

std::string message(TransportError const& error)
{
    switch (error.kind) {
    case TransportErrorKind::Usb: return fmt::format("USB error: {}", error.detail);
    case TransportErrorKind::Transfer: return fmt::format("USB transfer error: {}", error.detail);
    case TransportErrorKind::Hid: return fmt::format("HID error: {}", error.detail);
    case TransportErrorKind::Dfu: return fmt::format("DFU error: {}", error.detail);
    case TransportErrorKind::InvalidFirmware: return fmt::format("Invalid firmware: {}", error.detail);
    case TransportErrorKind::IncompatibleFirmware:
        return fmt::format("Incompatible firmware: {} cannot be flashed on {}", error.detail, error.device);
    case TransportErrorKind::UnsupportedDevice:
        // {:#06x} keeps the 0x prefix inside a width of six, so a vid of 0x1a2 prints as 0x01a2.
        return fmt::format("Unsupported device: VID={:#06x} PID={:#06x}", error.vid, error.pid);
    case TransportErrorKind::AccessDenied:
        return fmt::format("No permission to open the Brivane bootloader ({}).{}", error.detail, kAccessHint);
    // Timeout and NoKeyboardFound print fixed text and ignore detail.
    case TransportErrorKind::Timeout: return "Timeout waiting for bootloader";
    case TransportErrorKind::NoKeyboardFound: return "No Brivane keyboard found";
    case TransportErrorKind::Network: return fmt::format("Network error: {}", error.detail);
    case TransportErrorKind::Io: return fmt::format("IO error reading {}: {}", error.path.string(), error.detail);
    }
    // Reached only for a kind outside the listed enumerators, such as an integer cast to the enum.
    return {};
}

std::string_view name(TransportErrorKind kind)
{
    switch (kind) {
    case TransportErrorKind::Usb: return "Usb";
    case TransportErrorKind::Transfer: return "Transfer";
    case TransportErrorKind::Hid: return "Hid";
    case TransportErrorKind::Dfu: return "Dfu";
    case TransportErrorKind::InvalidFirmware: return "InvalidFirmware";
    case TransportErrorKind::IncompatibleFirmware: return "IncompatibleFirmware";
    case TransportErrorKind::UnsupportedDevice: return "UnsupportedDevice";
    case TransportErrorKind::AccessDenied: return "AccessDenied";
    case TransportErrorKind::Timeout: return "Timeout";
    case TransportErrorKind::NoKeyboardFound: return "NoKeyboardFound";
    case TransportErrorKind::Network: return "Network";
    case TransportErrorKind::Io: return "Io";
    }
    return {};
}

std::string debug_text(TransportError const& error)
{
    auto variant = name(error.kind);
    // Kinds without data print as the bare name. Kinds with several fields use a braced struct
    // form, and the rest wrap the quoted detail, as in Dfu("x"). Unlike message, vid and pid print
    // here in decimal.
    switch (error.kind) {
    case TransportErrorKind::Timeout:
    case TransportErrorKind::NoKeyboardFound:
        return std::string(variant);
    case TransportErrorKind::IncompatibleFirmware:
        // Doubled braces are fmt's escape for a literal brace.
        return fmt::format("{} {{ firmware_desc: {}, device_desc: {} }}", variant, quote_text(error.detail), quote_text(error.device));
    case TransportErrorKind::UnsupportedDevice:
        return fmt::format("{} {{ vid: {}, pid: {} }}", variant, error.vid, error.pid);
    case TransportErrorKind::Io:
        return fmt::format("{} {{ path: {}, source: {} }}", variant, quote_text(error.path.string()), quote_text(error.detail));
    case TransportErrorKind::Usb:
    case TransportErrorKind::Transfer:
    case TransportErrorKind::Hid:
    case TransportErrorKind::Dfu:
    case TransportErrorKind::InvalidFirmware:
    case TransportErrorKind::AccessDenied:
    case TransportErrorKind::Network:
        return fmt::format("{}({})", variant, quote_text(error.detail));
    }
    return {};
}

} // namespace tlx_core
