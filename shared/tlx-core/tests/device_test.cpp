/*
 * Table tests for PinKey. from_device derives a key from a USB serial or a Bluetooth bond, matches
 * compares a device with a pinned key, and merge combines two keys. The helpers usb and ble build
 * a DeviceInfo that sets only the fields these rules read.
 */
#include <tlx_core/device.hpp>

#include <gtest/gtest.h>

namespace tlx_core::device {
namespace {

// Only id, pid and serial are set, with pid defaulting to 0x1978.
DeviceInfo usb(std::optional<std::string> serial, std::uint16_t pid = 0x1978)
{
    DeviceInfo info;
    info.id = "usb:0";
    info.pid = pid;
    info.serial = std::move(serial);
    return info;
}

// Sets transport to Ble and presence to Nearby, plus the model and bond being tested.
DeviceInfo ble(std::optional<KeyboardModel> model, std::optional<std::string> bond)
{
    DeviceInfo info;
    info.id = "ble:0";
    info.model = model;
    info.transport = Transport::Ble;
    info.presence = Presence::Nearby;
    info.bond = std::move(bond);
    return info;
}

TEST(PinKeyTest, KeysOfDevices)
{
    struct Case {
        char const* name;
        DeviceInfo device;
        std::optional<PinKey> want;
    };
    auto bootloader = usb("abc");
    bootloader.kind.bootloader = BootloaderKind::Halfkay;
    // A USB key is the pid plus the serial's text before its first slash, with no bond. A serial
    // that is empty, missing or starts with a slash gives no key. Over Bluetooth, a key arises
    // only for the one wireless model that has a bond, and it has pid 0 and an empty layout.
    Case const cases[] = {
        { "serial with a revision", usb("abc/def"), PinKey { 0x1978, "abc", std::nullopt } },
        { "serial alone", usb("abc", 0x1977), PinKey { 0x1977, "abc", std::nullopt } },
        { "serial starting with a slash", usb("/x"), std::nullopt },
        { "empty serial", usb(""), std::nullopt },
        { "no serial", usb(std::nullopt), std::nullopt },
        { "the USB rule looks at neither model nor kind", bootloader, PinKey { 0x1978, "abc", std::nullopt } },
        { "wireless Corvane with a bond", ble(KeyboardModel::WirelessCorvane, "b0"), PinKey { 0, "", "b0" } },
        { "wireless Corvane without a bond", ble(KeyboardModel::WirelessCorvane, std::nullopt), std::nullopt },
        { "another model over Bluetooth", ble(KeyboardModel::Corvane, "b0"), std::nullopt },
        { "no model over Bluetooth", ble(std::nullopt, "b0"), std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // from_device returns an optional, so the no-key cases compare against nullopt.
        EXPECT_EQ(PinKey::from_device(c.device), c.want);
    }
}

TEST(PinKeyTest, MatchesByLayoutAndProductOrByBond)
{
    struct Case {
        char const* name;
        DeviceInfo device;
        PinKey pinned;
        bool want;
    };
    // USB devices match on pid and layout, and the revision after the slash is ignored. Bluetooth
    // devices match only on an equal bond. An empty pinned layout matches nothing, and a bond pin
    // never matches a USB device.
    Case const cases[] = {
        { "same layout and product", usb("abc/r1"), { 0x1978, "abc", std::nullopt }, true },
        { "same layout, other product", usb("abc/r1", 0x1977), { 0x1978, "abc", std::nullopt }, false },
        { "other layout", usb("abd/r1"), { 0x1978, "abc", std::nullopt }, false },
        { "an empty pin never matches an empty layout", usb("/r1"), { 0x1978, "", std::nullopt }, false },
        { "same bond", ble(KeyboardModel::WirelessCorvane, "b0"), { 0x1978, "abc", "b0" }, true },
        { "other bond", ble(KeyboardModel::WirelessCorvane, "b1"), { 0x1978, "abc", "b0" }, false },
        { "a pin without a bond", ble(KeyboardModel::WirelessCorvane, "b0"), { 0, "", std::nullopt }, false },
        { "a bond pin and a USB keyboard", usb("abc/r1"), { 0, "", "b0" }, false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(PinKey::matches(c.device, c.pinned), c.want);
    }
}

TEST(PinKeyTest, MergeTakesWhatTheOtherKnows)
{
    PinKey const cabled { 0x1978, "abc", std::nullopt };
    PinKey const air { 0, "", "b0" };
    // Fields set in the second key win, and the first key fills the gaps. Here the cabled pid and
    // layout survive because air has pid 0 and an empty layout. In the third case the old pid and
    // layout give way, but b1 stays because cabled has no bond.
    EXPECT_EQ(PinKey::merge(cabled, air), (PinKey { 0x1978, "abc", "b0" }));
    EXPECT_EQ(PinKey::merge(air, cabled), (PinKey { 0x1978, "abc", "b0" }));
    EXPECT_EQ(PinKey::merge(PinKey { 0x1977, "old", "b1" }, cabled), (PinKey { 0x1978, "abc", "b1" }));
}

} // namespace
} // namespace tlx_core::device
