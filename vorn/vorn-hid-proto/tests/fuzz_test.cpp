// Random and exhaustive inputs for the report parser: it must neither crash nor read outside the
// report (the sanitizer build runs this too) nor make anything larger than a report can carry.
#include <limits>
#include <memory>
#include <random>

#include <gtest/gtest.h>

#include <vorn_hid_proto/report.hpp>

namespace vorn_hid_proto {
namespace {

// Each report lives in a heap block of exactly its size, so a read past its end is caught.
void check_report(std::span<std::uint8_t const> source)
{
    auto block = std::make_unique<std::uint8_t[]>(source.size());
    std::copy(source.begin(), source.end(), block.get());
    auto parsed = parse_report({ block.get(), source.size() });
    EXPECT_LE(parsed.replies.size(), 2U);
    for (auto const& reply : parsed.replies)
        EXPECT_LE(reply.data.size(), 6U);
    if (!parsed.event)
        return;
    if (auto const* handshake = std::get_if<Handshake>(&*parsed.event)) {
        EXPECT_LE(handshake->layout_id.size() + handshake->revision_id.size(), 3 * source.size());
    }
    if (auto const* chunk = std::get_if<BlobChunk>(&*parsed.event)) {
        EXPECT_LE(chunk->data.size(), 24U);
    }
    EXPECT_FALSE(std::holds_alternative<Closed>(*parsed.event));
}

TEST(ParseReportFuzz, EveryCodeWithEveryLength)
{
    for (unsigned code = 0; code < 256; ++code) {
        for (std::size_t length = 1; length <= 40; ++length) {
            for (std::uint8_t fill : { 0x00, 0x01, 0x7F, 0xFE, 0xFF }) {
                Bytes report(length, fill);
                report[0] = static_cast<std::uint8_t>(code);
                check_report(report);
            }
        }
    }
}

TEST(ParseReportFuzz, SeededRandomReports)
{
    std::mt19937 random(0x7A11E5);
    std::uniform_int_distribution<std::size_t> length(0, 64);
    std::uniform_int_distribution<unsigned> byte(0, 255);
    // Bias toward values the decoders treat specially, so short paths get hit often.
    constexpr std::uint8_t kSpecial[] = { 0x00, 0x01, 0x02, 0x18, 0x19, 0x1D, 0x64, 0x65, 0x80, 0xFE, 0xFF };
    Bytes report;
    for (int round = 0; round < 200'000; ++round) {
        report.resize(length(random));
        for (auto& value : report) {
            auto pick = byte(random);
            value = pick < 64 ? kSpecial[pick % std::size(kSpecial)] : static_cast<std::uint8_t>(byte(random));
        }
        if (!report.empty() && (round & 1) == 0)
            report[0] = static_cast<std::uint8_t>(byte(random) % 0x16); // mostly codes that decode something
        check_report(report);
        if (::testing::Test::HasFailure())
            FAIL() << "round " << round;
    }
}

// The half decoder is public with caller-given offsets; no offset may lead it outside the payload.
TEST(ParseHalfStatusFuzz, AnyOffsetsStayInsideThePayload)
{
    std::mt19937 random(0x4A1F);
    std::uniform_int_distribution<unsigned> byte(0, 255);
    std::uniform_int_distribution<std::size_t> small(0, 40);
    for (int round = 0; round < 20'000; ++round) {
        auto size = small(random);
        auto block = std::make_unique<std::uint8_t[]>(size);
        for (std::size_t i = 0; i < size; ++i)
            block[i] = static_cast<std::uint8_t>(byte(random));
        auto half = parse_half_status({ block.get(), size }, small(random), small(random), small(random));
        if (half.chg_error) {
            EXPECT_NE(*half.chg_error, 0xFF);
        } else {
            EXPECT_EQ(half.chg_sensor, 0);
        }
    }
    auto huge = std::numeric_limits<std::size_t>::max();
    Bytes payload { 1, 30, 1, 2, 3 };
    EXPECT_EQ(parse_half_status(payload, payload.size(), huge, huge - 1), HalfStatusRecord {});
}

} // namespace
} // namespace vorn_hid_proto
