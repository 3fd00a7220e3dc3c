/*
 * Checks three renderings of the core error types: the sentence fmt prints, the bare kind name
 * from name(), and the debug_text form that nests kinds and quotes text. It also checks the
 * sentences of the Bluetooth errors. Each table pairs one constructed error with the exact string
 * expected, so any change of wording fails a comparison here.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <vorn_core/ble/link.hpp>
#include <vorn_core/error.hpp>

namespace vorn_core {
namespace {

TEST(CoreError, SentencesAndNames)
{
    EXPECT_EQ(fmt::format("{}", CoreError::no_keyboard_found()), "No Brivane keyboard found");
    // The text handed to the constructor is kept word for word after the kind's prefix.
    EXPECT_EQ(fmt::format("{}", CoreError::hid("Permission denied")), "HID error: Permission denied");
    EXPECT_EQ(name(CoreErrorKind::Hid), "Hid");
    EXPECT_EQ(name(CoreErrorKind::NoKeyboardFound), "NoKeyboardFound");

    struct Case {
        CoreError error;
        char const* name;
        char const* text;
    };
    // The unsupported-device rows show ids as zero-padded four-digit lower-case hex whatever width
    // or case they were written in: 0x0A prints as 0x000a and 0xFFFF as 0xffff.
    Case const cases[] = {
        { CoreError::usb_error(UsbErrorKind::Busy, "Resource busy"), "Usb", "USB error: Resource busy" },
        { CoreError::transfer_error(TransferErrorKind::Stalled, "Pipe error"), "Transfer", "USB transfer error: Pipe error" },
        { CoreError::dfu("the device reports status 10"), "Dfu", "DFU error: the device reports status 10" },
        { CoreError::invalid_firmware("file is empty"), "InvalidFirmware", "Invalid firmware: file is empty" },
        { CoreError::incompatible_firmware("a Corvane image", "Dunmere QV"), "IncompatibleFirmware",
            "Incompatible firmware: a Corvane image cannot be flashed on Dunmere QV" },
        { CoreError::unsupported_device(0x3297, 0x0A), "UnsupportedDevice", "Unsupported device: VID=0x3297 PID=0x000a" },
        { CoreError::unsupported_device(0xFFFF, 0xDF11), "UnsupportedDevice", "Unsupported device: VID=0xffff PID=0xdf11" },
        { CoreError::access_denied("Access denied (insufficient permissions)"), "AccessDenied",
            "No permission to open the Brivane bootloader (Access denied (insufficient permissions))." },
        { CoreError::timeout(), "Timeout", "Timeout waiting for bootloader" },
        { CoreError::network("connection reset"), "Network", "Network error: connection reset" },
        { CoreError::io("/tmp/a.hex", "No such file or directory"), "Io", "IO error reading /tmp/a.hex: No such file or directory" },
    };
    for (auto const& c : cases) {
        EXPECT_EQ(fmt::format("{}", c.error), c.text);
        // Each row pins both the sentence and the kind name, so a kind renamed in one place but
        // not the other fails here.
        EXPECT_EQ(name(c.error.kind), c.name);
    }
}

TEST(CoreError, DebugForms)
{
    struct Case {
        CoreError error;
        char const* debug;
    };
    // Debug forms print ids in decimal, not hex: 0x3297 becomes 12951 and 0xC6CE becomes 50894.
    // Text is quoted with its quotes and line feeds escaped. A transfer error built with a code
    // puts the code before the text. An access-denied error nests its text inside a
    // PermissionDenied form.
    Case const cases[] = {
        { CoreError::usb_error(UsbErrorKind::Busy, "Resource busy"), R"x(Usb(Busy("Resource busy")))x" },
        { CoreError::transfer_error(TransferErrorKind::Stalled, "endpoint stalled"), R"x(Transfer(Stalled("endpoint stalled")))x" },
        { CoreError::transfer_error(TransferErrorKind::Other, "unknown (-7)", -7), R"x(Transfer(Other(-7, "unknown (-7)")))x" },
        { CoreError::hid("Permission denied"), R"x(Hid("Permission denied"))x" },
        { CoreError::dfu("the device reports status 10"), R"x(Dfu("the device reports status 10"))x" },
        { CoreError::invalid_firmware("line 3: \"x\"\n"), R"x(InvalidFirmware("line 3: \"x\"\n"))x" },
        { CoreError::incompatible_firmware("a Corvane image", "Dunmere QV"),
            R"x(IncompatibleFirmware { firmware_desc: "a Corvane image", device_desc: "Dunmere QV" })x" },
        { CoreError::unsupported_device(0x3297, 0xC6CE), "UnsupportedDevice { vid: 12951, pid: 50894 }" },
        { CoreError::access_denied("Access denied (insufficient permissions)"),
            R"x(AccessDenied(PermissionDenied("Access denied (insufficient permissions)")))x" },
        { CoreError::timeout(), "Timeout" },
        { CoreError::no_keyboard_found(), "NoKeyboardFound" },
        { CoreError::network("connection reset"), R"x(Network("connection reset"))x" },
        { CoreError::io("/tmp/a.hex", "No such file or directory"), R"x(Io { path: "/tmp/a.hex", source: "No such file or directory" })x" },
    };
    for (auto const& c : cases) {
        // One loop checks every row, so the expected form is attached to any failure to show which
        // row it was.
        SCOPED_TRACE(c.debug);
        EXPECT_EQ(debug_text(c.error), c.debug);
    }
}

TEST(BleError, DisplayTexts)
{
    using ble::BleError;
    struct Case {
        BleError error;
        char const* text;
    };
    // A missing characteristic's id is given as two 64-bit halves and printed as 32 hex digits,
    // each half zero-padded to 16, so {0x180f, 0x2a19} prints as 000000000000180f0000000000002a19.
    Case const cases[] = {
        { BleError::no_adapter(), "no Bluetooth adapter" },
        { BleError::unsupported("pairing"), "pairing is not supported on this platform" },
        { BleError::not_found("dev1 is not a device the system knows"), "dev1 is not a device the system knows" },
        { BleError::missing("dev1", { 0x32970303e5aa4f42, 0xa5961ea5a0200001 }),
            "dev1 does not carry characteristic 32970303e5aa4f42a5961ea5a0200001" },
        { BleError::missing("dev2", { 0x180f, 0x2a19 }),
            "dev2 does not carry characteristic 000000000000180f0000000000002a19" },
        { BleError::not_bonded("left half"), "left half is not bonded to this machine" },
        { BleError::platform("writing: status 7"), "writing: status 7" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(fmt::format("{}", c.error), c.text);
}

} // namespace
} // namespace vorn_core
