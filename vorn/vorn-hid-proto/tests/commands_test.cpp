/*
 * Checks the command encoders against their byte layouts. USB output reports are 33 bytes: a zero
 * byte, the id, then at most 31 data bytes. BLE frames keep the id but drop everything after the
 * last nonzero byte, and they count only data that survives the 31-byte cut. The command table has
 * unique ids with data lengths within the limit, and each builder's data size matches its table
 * row.
 */
#include <set>

#include <gtest/gtest.h>

#include <vorn_hid_proto/commands.hpp>

namespace vorn_hid_proto {
namespace {

Bytes sent_over_ble(HidCommand const& command)
{
    auto frame = ble_frame(command);
    // This is what a BLE write sends: the frame trimmed to ble_frame_length.
    return Bytes(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(ble_frame_length(frame)));
}

TEST(UsbOutputReport, ReportIdCommandAndDataCutAt31Bytes)
{
    // Data bytes run from 1 to 40, so each report byte shows which data byte landed there.
    Bytes data(40);
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<std::uint8_t>(i + 1);
    auto report = usb_output_report({ 0x11, data });
    ASSERT_EQ(report.size(), 33U);
    EXPECT_EQ(report[0], 0x00);
    EXPECT_EQ(report[1], 0x11);
    EXPECT_EQ(report[2], 1);
    EXPECT_EQ(report[32], 31); // byte 32 of the data never reaches the wire

    auto hello = usb_output_report({ command::kHello, {} });
    // An all-zero report here shows that kHello's id is zero.
    EXPECT_EQ(hello, UsbOutputReport {});
}

TEST(BleFrame, CutAfterTheLastNonZeroByte)
{
    struct Case {
        char const* name;
        HidCommand command;
        Bytes wire;
    };
    Case const cases[] = {
        { "trailing zeros dropped", { 0x11, { 0, 0, 0 } }, { 0x11 } },
        { "blob request keeps its id", { 0x14, { 1, 0, 0 } }, { 0x14, 1 } },
        { "zero id still sent", { 0x00, {} }, { 0x00 } },
        { "inner zero kept", { 0x04, { 0, 3 } }, { 0x04, 0, 3 } },
        { "handshake reply", { 0x01, zero_pairing_bytes() }, { 0x01 } },
        { "data past 31 bytes dropped", { 0x02, Bytes(40, 0) }, { 0x02 } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sent_over_ble(c.command), c.wire);
    }
    // Data index 31 lies past the 31-byte cut, so on its own it leaves only the id. Setting index
    // 30 makes the frame 1 + 31 = 32 bytes.
    Bytes long_data(33, 0);
    long_data[31] = 9; // the 32nd data byte: cut before framing, so it never counts
    EXPECT_EQ(sent_over_ble({ 0x02, long_data }), Bytes { 0x02 });
    long_data[30] = 7;
    EXPECT_EQ(sent_over_ble({ 0x02, long_data }).size(), 32U);
}

TEST(HostCommands, TableIsUniqueAndBuildersMatchIt)
{
    std::set<std::uint8_t> ids;
    for (auto const& row : kHostCommands) {
        EXPECT_TRUE(ids.insert(row.id).second) << int { row.id };
        EXPECT_LE(row.data_length, kMaxCommandData);
        EXPECT_FALSE(row.name.empty());
    }
    // Each builder's id must have a row, and its data size must equal that row's data_length.
    for (auto const& built : { smart_layer_command(true, 3), record_page_command(1, 2, 3), host_slot_command(4),
             blob_chunk_command(1, 0x0102) }) {
        auto row = host_command(built.id);
        ASSERT_TRUE(row.has_value()) << int { built.id };
        EXPECT_EQ(built.data.size(), row->data_length) << row->name;
    }
    EXPECT_EQ(blob_chunk_command(7, 0x0102).data, (Bytes { 7, 0x02, 0x01 }));
    EXPECT_EQ(smart_layer_command(false, 5).data, (Bytes { 0, 5 }));
    // 0x03 has no row, so the lookup yields nothing.
    EXPECT_FALSE(host_command(0x03).has_value());
}

} // namespace
} // namespace vorn_hid_proto
