#include <fstream>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "event_json.hpp"

#include <vorn_hid_proto/report.hpp>

namespace vorn_hid_proto {
namespace {

nlohmann::json load_vectors()
{
    std::ifstream file(VORN_HID_PROTO_VECTORS);
    std::stringstream text;
    text << file.rdbuf();
    return nlohmann::json::parse(text.str());
}

// The shared table: every edge case of the codec, one row per record with all of its fields and
// one with fields cut off by the record's length.
TEST(ParseReport, SharedVectors)
{
    auto vectors = load_vectors();
    ASSERT_GE(vectors["cases"].size(), 60U);
    std::set<std::string> names;
    for (auto const& row : vectors["cases"]) {
        auto name = row["name"].get<std::string>();
        SCOPED_TRACE(name);
        EXPECT_TRUE(names.insert(name).second) << "duplicate case name";
        auto report = testing::from_hex(row["report"].get<std::string>());
        nlohmann::json want = { { "event", row["event"] }, { "replies", row["replies"] } };
        EXPECT_EQ(testing::to_json(parse_report(report)), want);
    }
}

TEST(ParseReport, EveryRecordEventAppearsInTheVectors)
{
    std::set<std::string> seen;
    auto vectors = load_vectors();
    for (auto const& row : vectors["cases"]) {
        auto const& event = row["event"];
        if (event.is_object())
            seen.insert(event.begin().key());
        else if (event.is_string())
            seen.insert(event.get<std::string>());
    }
    for (char const* variant : { "Handshake", "ProtocolVersion", "Layer", "Key", "PairingInput", "Code2", "Code4",
             "PairingFailed", "SmartLayerToggle", "SmartLayerTrigger", "Status", "HalfStatus", "PowerStatus", "RecordPage",
             "RadioInfo", "HostSlot", "BlobChunk", "FreezeAnswer", "KeyboardError" })
        EXPECT_TRUE(seen.contains(variant)) << variant;
}

TEST(ParseHalfStatus, RightHalfOffsetsCountInThePayload)
{
    // Payload of a 0x0E answer: version, L, then the left half at 2 and the right half at 16.
    Bytes payload(30, 0);
    payload[0] = 1;
    payload[1] = 28;
    payload[16] = 3;
    payload[17] = 0x34;
    payload[18] = 0x12;
    auto right = parse_half_status(payload, payload.size(), 16, 17);
    EXPECT_EQ(right.source, HalfSource::Wired);
    EXPECT_EQ(right.voltage_mv, 0x1234);
    // A shorter declared payload length hides what lies beyond it.
    EXPECT_EQ(parse_half_status(payload, 17, 16, 17).voltage_mv, std::nullopt);
    EXPECT_EQ(parse_half_status(payload, 17, 16, 17).source, HalfSource::Wired);
}

TEST(FormatBleAddress, MostSignificantByteFirstInUpperCase)
{
    std::array<std::uint8_t, 6> wire { 0x0a, 0xb1, 0x02, 0xfe, 0x00, 0xc3 };
    EXPECT_EQ(format_ble_address(wire), "C3:00:FE:02:B1:0A");
}

TEST(RecordPageCount, RoundsUpAndIsAtLeastOne)
{
    struct Case {
        std::uint8_t length;
        unsigned pages;
    };
    for (auto [length, pages] : { Case { 0, 1 }, Case { 1, 1 }, Case { 24, 1 }, Case { 25, 2 }, Case { 48, 2 }, Case { 255, 11 } })
        EXPECT_EQ(record_page_count(length), pages) << int { length };
}

} // namespace
} // namespace vorn_hid_proto
