/*
 * Checks the user-facing sentence for every `TransportErrorKind`, and that `message()` and fmt
 * formatting give the same text. It also checks the debug forms of errors and of device ids,
 * including how quotes and backslashes are escaped.
 */
#include <gtest/gtest.h>

#include <tlx_core/device.hpp>
#include <tlx_core/transport_error.hpp>

namespace {

using tlx_core::TransportError;
using tlx_core::TransportErrorKind;

TEST(TransportError, EverySentence)
{
    struct Case {
        TransportError error;
        char const* want;
    };
    // This kind's sentence uses both the text and the `device` field, and the IO kind uses `path`,
    // so both are set on the value before it goes into the table.
    auto incompatible = TransportError::with_text(TransportErrorKind::IncompatibleFirmware, "Skelmor firmware");
    incompatible.device = "Corvane";
    auto io = TransportError::with_text(TransportErrorKind::Io, "No such file or directory");
    io.path = "/tmp/a.bin";
    // Vendor and product ids print as "0x" with four zero-padded hex digits. The product id is
    // lowercase even when given in uppercase, as in 0xC6CE, which prints as "0xc6ce".
    Case const cases[] = {
        { TransportError::with_text(TransportErrorKind::Usb, "Access denied (insufficient permissions)"), "USB error: Access denied (insufficient permissions)" },
        { TransportError::with_text(TransportErrorKind::Transfer, "stalled"), "USB transfer error: stalled" },
        { TransportError::with_text(TransportErrorKind::Hid, "hid_open failed"), "HID error: hid_open failed" },
        { TransportError::with_text(TransportErrorKind::Dfu, "bad state"), "DFU error: bad state" },
        { TransportError::with_text(TransportErrorKind::InvalidFirmware, "no vector table"), "Invalid firmware: no vector table" },
        { incompatible, "Incompatible firmware: Skelmor firmware cannot be flashed on Corvane" },
        { TransportError::unsupported_device(0x3297, 0xC6CE), "Unsupported device: VID=0x3297 PID=0xc6ce" },
        { TransportError::unsupported_device(0x0483, 0x0001), "Unsupported device: VID=0x0483 PID=0x0001" },
        { TransportError::with_text(TransportErrorKind::AccessDenied, "Access denied"), "No permission to open the Brivane bootloader (Access denied)." },
        { TransportError::of(TransportErrorKind::Timeout), "Timeout waiting for bootloader" },
        { TransportError::of(TransportErrorKind::NoKeyboardFound), "No Brivane keyboard found" },
        { TransportError::with_text(TransportErrorKind::Network, "refused"), "Network error: refused" },
        { io, "IO error reading /tmp/a.bin: No such file or directory" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.want);
        EXPECT_EQ(message(c.error), c.want);
        // `fmt::format` must produce exactly the `message()` sentence.
        EXPECT_EQ(fmt::format("{}", c.error), c.want);
    }
}

TEST(TransportError, DebugForms)
{
    // The debug form gives the ids in decimal: 0x3297 is 12951 and 0xC6CE is 50894.
    EXPECT_EQ(debug_text(TransportError::unsupported_device(0x3297, 0xC6CE)), "UnsupportedDevice { vid: 12951, pid: 50894 }");
    EXPECT_EQ(debug_text(TransportError::of(TransportErrorKind::Timeout)), "Timeout");
    // Kinds with text show it quoted in parentheses; kinds without text show only their name.
    EXPECT_EQ(debug_text(TransportError::with_text(TransportErrorKind::Hid, "x")), "Hid(\"x\")");
}

TEST(DeviceId, DebugFormEscapes)
{
    EXPECT_EQ(tlx_core::device::debug_text("usb:0"), "DeviceId(\"usb:0\")");
    // A quote and a backslash inside the id are each preceded by a backslash.
    EXPECT_EQ(tlx_core::device::debug_text("a\"b\\"), "DeviceId(\"a\\\"b\\\\\")");
}

} // namespace
