// Reading the image-state listing, the upload's sizing, and the environment's numbers. The upload
// itself runs against the simulated half (sim/tests).
#include <gtest/gtest.h>

#include <vorn_smp/cbor.hpp>
#include <vorn_smp/img.hpp>

#include "scripted_link.hpp"

namespace vorn_smp {
namespace {

using cbor::Integer;
using cbor::Map;
using cbor::Value;
using tlx_core::testing::LogCapture;

Value text(char const* value) { return Value(std::string(value)); }
Value map(std::initializer_list<std::pair<char const*, Value>> entries)
{
    Map out;
    for (auto const& [key, value] : entries)
        out.emplace_back(text(key), value);
    return Value(std::move(out));
}

/// {_ "images": [_ {_ "slot": 1, <dangling text key> FF FF FF, as a half that ran out of room sends it.
Bytes cut_listing(std::string_view dangling)
{
    Bytes bytes { 0xBF, 0x66, 'i', 'm', 'a', 'g', 'e', 's', 0x9F, 0xBF, 0x64, 's', 'l', 'o', 't', 0x01 };
    bytes.push_back(static_cast<std::uint8_t>(0x60 + dangling.size()));
    bytes.insert(bytes.end(), dangling.begin(), dangling.end());
    bytes.insert(bytes.end(), { 0xFF, 0xFF, 0xFF });
    return bytes;
}

TEST(ParseImageState, Listings)
{
    ImageSlot spare;
    spare.slot = 1;
    ImageSlot blank;
    struct Case {
        char const* name;
        Bytes body;
        std::expected<std::vector<ImageSlot>, SmpError> want;
    };
    auto const no_images = std::unexpected(SmpError::malformed("no \"images\" array in the image state"));
    Case const cases[] = {
        { "a text under images", cbor::encode(map({ { "images", text("none") } })), no_images },
        { "no images key", cbor::encode(map({ { "splitStatus", Value(Integer {}) } })), no_images },
        { "not a map", cbor::encode(Value(cbor::Array {})), no_images },
        { "an entry that is no map, and an empty one",
            cbor::encode(map({ { "images", Value(cbor::Array { text("x"), Value(Map {}) }) } })),
            std::vector { blank, blank } },
        { "out-of-range numbers read as absent",
            cbor::encode(map({ { "images", Value(cbor::Array { map({ { "image", Value(Integer { true, 0 }) },
                                                   { "slot", Value(Integer { false, 1ULL << 32 }) } }) }) } })),
            std::vector { blank } },
        { "the first key counts",
            cbor::encode(map({ { "images", Value(cbor::Array { map({ { "slot", Value(Integer { false, 1 }) },
                                                   { "slot", Value(Integer { false, 0 }) } }) }) },
                { "images", Value(cbor::Array {}) } })),
            std::vector { spare } },
        { "the board refuses", cbor::encode(map({ { "rc", Value(Integer { false, 6 }) } })),
            std::unexpected(SmpError::remote(1, 6, "bad state")) },
        { "an empty body", {}, std::unexpected(SmpError::cbor("no data")) },
        { "cut short, with no break bytes", Bytes { 0xBF, 0x66, 'i', 'm', 'a', 'g', 'e', 's', 0x9F, 0xBF, 0x64, 'h', 'a', 's', 'h' },
            std::unexpected(SmpError::cbor("the data ends inside an item at byte 15")) },
        { "a dangling key that names no slot field", cut_listing("other"),
            std::unexpected(SmpError::cbor("a map key without its value at byte 22")) },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse_image_state(c.body), c.want);
    }
}

TEST(ParseImageState, RepairsAListingCutAfterAnyKey)
{
    ImageSlot spare;
    spare.slot = 1;
    for (auto key : { "image", "slot", "hash", "active", "version", "pending", "bootable", "confirmed", "permanent" }) {
        SCOPED_TRACE(key);
        auto& logs = LogCapture::start();
        auto const body = cut_listing(key);
        EXPECT_EQ(parse_image_state(body), std::vector { spare });
        EXPECT_TRUE(logs.has(fmt::format("DEBUG the board's listing was cut short at {} bytes; read what is there", body.size())));
    }
    // Too little before the breaks to hold even the shortest key.
    EXPECT_FALSE(parse_image_state(Bytes { 0x64, 's', 'l', 'o', 0xFF }).has_value());
}

TEST(UploadSizing, FillsTheRequestExactly)
{
    auto const sha = sha256(Bytes(70000, 1));
    // At offset 0 of an image of 65536 bytes or more the request without data takes 74 bytes.
    EXPECT_EQ(encoded_chunk_len(0, 0, 70000, sha, 0), 74U);
    struct Case {
        std::size_t limit;
        std::uint32_t offset;
        std::size_t want;
    };
    Case const cases[] = {
        { 74, 0, 0 },
        { 75, 0, 1 },
        { 74 + 23, 0, 23 },
        { 74 + 24, 0, 23 },   // 24 data bytes need a two-byte head
        { 74 + 25, 0, 24 },
        { 74 + 257, 0, 255 }, // 256 would need a three-byte head
        { 74 + 258, 0, 256 },
        { 512, 4096, 488 },      // 21 bytes around the data, 3 for its head
        { 2475, 65536, 2449 },   // a five-byte offset
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.limit);
        auto const n = fit_chunk(c.limit, 0, c.offset, 70000, sha, 70000 - c.offset);
        EXPECT_EQ(n, c.want);
        if (n > 0) {
            EXPECT_LE(encoded_chunk_len(0, c.offset, 70000, sha, n) + n, c.limit);
            EXPECT_GT(encoded_chunk_len(0, c.offset, 70000, sha, n + 1) + n + 1, c.limit);
        }
    }
    EXPECT_EQ(fit_chunk(512, 0, 69990, 70000, sha, 10), 10U);
}

TEST(UploadSizing, RequestBound)
{
    auto const sha = sha256(Bytes(1, 0));
    // 256 KiB at 1220 bytes per request with writes of 244: the floor is the largest write, 219
    // data bytes a request, 1198 requests; four times that and 16.
    EXPECT_EQ(upload_request_bound(1220, 244, 0, 262144, sha), 16U + 4 * 1198);
    // A limit already at the largest write never halves.
    EXPECT_EQ(upload_request_bound(100, 100, 0, 1000, sha), 16U + 4 * 13);
    // Nothing fits at all: one byte a request.
    EXPECT_EQ(upload_request_bound(20, 20, 0, 10, sha), 16U + 4 * 10);
}

TEST(EnvNumbers, OnlyPlainPositiveDecimals)
{
    struct Case {
        char const* text;
        std::optional<std::uint64_t> want;
    };
    Case const cases[] = {
        { "20", 20 }, { "+20", 20 }, { "0020", 20 }, { "18446744073709551615", 18446744073709551615ULL },
        { "18446744073709551616", std::nullopt }, { "0", std::nullopt }, { "+0", std::nullopt }, { "-5", std::nullopt },
        { "+", std::nullopt }, { "", std::nullopt }, { " 20", std::nullopt }, { "20 ", std::nullopt }, { "2O", std::nullopt },
        { "++20", std::nullopt }, { "0x10", std::nullopt },
    };
    for (auto const& c : cases)
        EXPECT_EQ(parse_env_number(c.text), c.want) << '"' << c.text << '"';
}

TEST(DescribeSlotFlags, InTheirOrder)
{
    ImageSlot slot;
    EXPECT_TRUE(describe_slot_flags(slot).empty());
    slot.bootable = slot.permanent = slot.pending = slot.confirmed = slot.active = true;
    EXPECT_EQ(describe_slot_flags(slot),
        (std::vector<std::string_view> { "active", "confirmed", "pending", "permanent", "bootable" }));
    ImageSlot pending;
    pending.pending = pending.bootable = true;
    EXPECT_EQ(describe_slot_flags(pending), (std::vector<std::string_view> { "pending", "bootable" }));
}

} // namespace
} // namespace vorn_smp
