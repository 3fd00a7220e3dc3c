/*
 * Checks that each BleError factory yields the expected sentence both through message() and
 * through fmt formatting, that Uuid parsing takes the hyphenated and bare forms in either case and
 * rejects wrong lengths, misplaced hyphens and non-hex digits, and that Bluetooth addresses
 * round-trip between a 48-bit number and text.
 */
#include <vorn_ble/backend.hpp>
#include <vorn_ble/error.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

using namespace vorn_ble;

TEST(BleError, Texts)
{
    struct Case {
        BleError error;
        char const* want;
    };
    // The Missing case shows the sentence appending the characteristic as 32 bare lower-case
    // digits after the device id.
    Case const cases[] = {
        { BleError::no_adapter(), "no Bluetooth adapter" },
        { BleError::unsupported("pairing"), "pairing is not supported on this platform" },
        { BleError::not_found("/org/bluez/hci0/dev_X is not a device BlueZ knows"), "/org/bluez/hci0/dev_X is not a device BlueZ knows" },
        { BleError::missing("/org/bluez/hci0/dev_AA", uuids::kLiveNotify),
            "/org/bluez/hci0/dev_AA does not carry characteristic 32970303e5aa4f42a5961ea5a0200001" },
        { BleError::not_bonded("Wireless Corvane Desk"), "Wireless Corvane Desk is not bonded to this machine" },
        { BleError::platform("writing: status 7"), "writing: status 7" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.want);
        EXPECT_EQ(message(c.error), c.want);
        // The fmt formatter goes through message(), so both must give the same text for every
        // case.
        EXPECT_EQ(fmt::format("{}", c.error), c.want);
    }
}

TEST(Uuid, ParsesAndWritesBothForms)
{
    auto dfu = Uuid::parse("32970001-E5AA-4f42-a596-1ea5a0200001");
    ASSERT_TRUE(dfu);
    EXPECT_EQ(*dfu, uuids::kDfuService);
    // The bare 32-digit form parses to the same value as the hyphenated one.
    EXPECT_EQ(Uuid::parse("32970001e5aa4f42a5961ea5a0200001"), dfu);
    EXPECT_EQ(dfu->hex(), "32970001e5aa4f42a5961ea5a0200001");
    EXPECT_EQ(dfu->text(), "32970001-e5aa-4f42-a596-1ea5a0200001");
    // prefix16 is the top 16 bits of high, so 0x3297 for this UUID.
    EXPECT_EQ(dfu->prefix16(), 0x3297);
    EXPECT_EQ(uuids::kBatteryLevel.text(), "00002a19-0000-1000-8000-00805f9b34fb");
    // A default Uuid is all zero, and hex keeps the leading zeros: 32 '0' characters.
    EXPECT_EQ(Uuid {}.hex(), std::string(32, '0'));

    // Empty; 31 digits; 33 digits; a hyphen at index 7 instead of 8; and 'g', which is not a hex
    // digit.
    for (char const* bad : { "", "32970001-e5aa-4f42-a596-1ea5a020000", "32970001e5aa4f42a5961ea5a02000011",
             "3297000-1e5aa-4f42-a596-1ea5a0200001", "g2970001e5aa4f42a5961ea5a0200001" }) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(Uuid::parse(bad));
    }
}

TEST(Address, FormatAndParse)
{
    EXPECT_EQ(format_address(0xAABBCCDDEEFF), "aa:bb:cc:dd:ee:ff");
    EXPECT_EQ(format_address(0x000102030405), "00:01:02:03:04:05");
    // Either case is accepted, with colons, hyphens or no separator at all.
    EXPECT_EQ(parse_address("AA:bb:CC:dd:EE:ff"), 0xAABBCCDDEEFFu);
    EXPECT_EQ(parse_address("aa-bb-cc-dd-ee-ff"), 0xAABBCCDDEEFFu);
    EXPECT_EQ(parse_address("aabbccddeeff"), 0xAABBCCDDEEFFu);
    // Five or seven bytes, a non-hex digit and an underscore separator are all rejected.
    for (char const* bad : { "", "aa:bb:cc:dd:ee", "aa:bb:cc:dd:ee:ff:00", "aa:bb:cc:dd:ee:fg", "aa_bb_cc_dd_ee_ff" }) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(parse_address(bad));
    }
}
