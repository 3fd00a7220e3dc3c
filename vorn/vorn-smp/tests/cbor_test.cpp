// The codec against cbor2: golden request frames of every command, upload bodies where heads
// change width, replies cbor2 made; then broken data, nesting, and seeded random input.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <map>
#include <random>

#include <fmt/format.h>

#include <vorn_smp/cbor.hpp>
#include <vorn_smp/img.hpp>
#include <vorn_smp/session.hpp>

#include "counting_allocator.hpp"
#include "scripted_link.hpp"

namespace vorn_smp {
namespace {

// Name and hex text of one golden frame or reply; a test finds an entry by name and turns the hex
// into bytes with from_hex before comparing.
struct GoldenBytes {
    char const* name;
    char const* hex;
};
// One upload chunk to rebuild: the image number, offset and total image length passed to
// encode_upload_chunk, whether the SHA-256 of the whole image goes in, size as the count of data
// bytes taken from offset, and the expected body in hex.
struct GoldenUpload {
    char const* name;
    std::uint32_t image;
    std::uint32_t offset;
    std::uint32_t length;
    bool with_sha;
    std::size_t size;
    char const* hex;
};
#include "cbor_golden.inc"

using namespace std::chrono_literals;
using cbor::Array;
using cbor::Integer;
using cbor::Map;
using cbor::Value;
using testing::from_hex;

/// The deterministic image bytes cbor_golden.py makes the same way.
Bytes pattern(std::size_t length, std::size_t seed = 0)
{
    // Byte i is (i * 7 + 3 + seed) mod 256, so with seed 0 the image starts 3, 10, 17 and byte 37
    // wraps to 6; another seed shifts every byte by that amount.
    Bytes bytes(length);
    for (std::size_t i = 0; i < length; ++i)
        bytes[i] = static_cast<std::uint8_t>((i * 7 + 3 + seed) % 256);
    return bytes;
}

// Thirty-two bytes counting up from 0 to 31, the hash sent in the image_state_test frame and
// expected back in the listing reply.
Bytes hash_bytes()
{
    Bytes hash(32);
    for (std::size_t i = 0; i < hash.size(); ++i)
        hash[i] = static_cast<std::uint8_t>(i);
    return hash;
}

Value text(char const* value) { return Value(std::string(value)); }
Value integer(std::int64_t value) { return Value(Integer::of(value)); }
// Entries go into the Map in the order given and a repeated key stays as a second entry, so the
// encoded bytes follow the list exactly.
Value map(std::initializer_list<std::pair<char const*, Value>> entries)
{
    Map out;
    for (auto const& [key, value] : entries)
        out.emplace_back(text(key), value);
    return Value(std::move(out));
}

// Searches kGoldenReplies by name; an unknown name records a non-fatal failure and yields empty
// bytes, which the decoders then refuse as having no data.
Bytes golden_reply(std::string_view name)
{
    for (auto const& reply : kGoldenReplies) {
        if (name == reply.name)
            return from_hex(reply.hex);
    }
    ADD_FAILURE() << "no golden reply " << name;
    return {};
}

TEST(Golden, EveryCommandsFrame)
{
    // Four 32-byte fields filled with distinct bytes, so each can be told apart in the golden
    // declare frames.
    UpdateDeclaration declaration { Bytes(32, 0x11), Bytes(32, 0x22), Bytes(32, 0x33), Bytes(32, 0x44), "corvane-2.4.1" };
    auto const image = pattern(70000);
    using Command = std::function<void(SmpClient&)>;
    // Keyed by golden frame name; commands.at throws on a name with no command, and the size check
    // after the loop catches a command that no golden frame exercised.
    std::map<std::string, Command> const commands {
        { "reset", [](SmpClient& client) { (void)reset_board(client); } },
        { "parameters", [](SmpClient& client) { (void)smp_request(client, SmpOp::Read, kOsGroup, kParametersCommand, cbor::encode_cbor({})); } },
        { "image_state_read", [](SmpClient& client) { (void)read_image_state(client); } },
        { "image_state_test", [](SmpClient& client) { (void)set_image_state(client, hash_bytes(), false); } },
        { "image_state_confirm_running", [](SmpClient& client) { (void)set_image_state(client, {}, true); } },
        { "declare", [&](SmpClient& client) { (void)declare_update(client, declaration); } },
        { "declare_redo",
            [&](SmpClient& client) {
                // A copy, because the lambda captures declaration by reference and the plain
                // declare case must keep sending it unchanged.
                auto redo = declaration;
                redo.redo = true;
                (void)declare_update(client, redo);
            } },
        { "close", [](SmpClient& client) { (void)close_update_session(client, 0x12345678); } },
        { "upload_first",
            [&](SmpClient& client) {
                // A limit that leaves room for exactly 64 bytes of data in the first request.
                client.set_request_limit(encoded_chunk_len(0, 0, 70000, sha256(image), 64) + 64);
                (void)upload_image(client, 0, image, [](TransferStage const&) { });
            } },
    };
    // A fresh clock, link state and client per frame, so the sequence number starts over and the
    // writes hold only this command's frame.
    for (auto const& golden : kGoldenFrames) {
        SCOPED_TRACE(golden.name);
        tlx_core::FakeClock clock;
        auto state = std::make_shared<testing::ScriptedLink::State>();
        // Write pieces and the request limit are both 1024, so these frames go out whole unless
        // upload_first lowers its own limit.
        state->largest_write = 1024;
        // Every request is refused, so each command sends exactly one.
        state->responder = [](SmpHeader const& header, Bytes const&) -> std::optional<Bytes> {
            // Answers with the response op (request op plus one) for the same group, command and
            // sequence, carrying rc 8; that refusal ends each command after its first request, so
            // an upload sends only one chunk.
            return testing::reply_frame(static_cast<SmpOp>(header.op + 1), header.group, header.id, header.sequence,
                cbor::encode(map({ { "rc", integer(8) } })));
        };
        SmpClient client(std::make_unique<testing::ScriptedLink>(state, clock), 1s, clock);
        client.set_request_limit(1024);
        commands.at(golden.name)(client);
        // The pieces are joined before comparing, so only the bytes matter and not how the link
        // split them.
        EXPECT_EQ(testing::joined(state->writes), from_hex(golden.hex));
    }
    EXPECT_EQ(commands.size(), std::size(kGoldenFrames));
}

TEST(Golden, UploadBodies)
{
    for (auto const& golden : kGoldenUploads) {
        SCOPED_TRACE(golden.name);
        // The 300-byte image uses seed 1 and every other length seed 0, giving the same data the
        // golden bodies were made from.
        auto const image = pattern(golden.length, golden.length == 300 ? 1 : 0);
        auto const sha = sha256(image);
        // The chunk's data is size bytes starting at offset; subspan needs offset plus size to
        // stay within the image.
        auto const data = std::span(image).subspan(golden.offset, golden.size);
        auto const body = encode_upload_chunk(golden.image, golden.offset, golden.length,
            golden.with_sha ? std::optional(sha) : std::nullopt, data);
        EXPECT_EQ(body, from_hex(golden.hex));
        // encoded_chunk_len gives the whole frame size of a chunk minus its data, so adding the
        // data bytes must equal the body plus the 8-byte header; this is checked only for chunks
        // that carry the hash or start past zero.
        if (golden.with_sha || golden.offset != 0) {
            EXPECT_EQ(encoded_chunk_len(golden.image, golden.offset, golden.length, sha, golden.size) + golden.size,
                body.size() + SmpHeader::kSize);
        }
    }
}

TEST(Golden, RepliesMadeByCbor2)
{
    auto const hash = hash_bytes();
    ImageSlot const running { 0, 0, "1.2.3", hash, true, false, true, true, false };
    ImageSlot const spare { 0, 1, "1.3.0", Bytes(32, 0xAB), true, true, false, false, true };
    // The listing decodes to both slots, in the order the reply lists them.
    EXPECT_EQ(parse_image_state(golden_reply("listing")), (std::vector { running, spare }));

    // Only slot and pending are set; every other field keeps its default, so the indefinite-length
    // listing must yield nothing beyond those two.
    ImageSlot pending_spare;
    pending_spare.slot = 1;
    pending_spare.pending = true;
    EXPECT_EQ(parse_image_state(golden_reply("listing_indefinite")), (std::vector { pending_spare }));
    // The cut listing still yields its slot, with every field but the slot number left at its
    // default.
    ImageSlot cut_spare;
    cut_spare.slot = 1;
    EXPECT_EQ(parse_image_state(golden_reply("listing_cut")), (std::vector { cut_spare }));

    EXPECT_EQ(cbor::decode_cbor(golden_reply("upload_reply")), map({ { "rc", integer(0) }, { "off", integer(4096) } }));

    DeclareReply const declared { true, 7, "corvane-2.4.1", { NextStep::Kind::Right, 1 }, false, true, true, hash,
        Bytes { 1, 2, 3, 4 }, 300, false };
    EXPECT_EQ(decode_declare_reply(golden_reply("declare_reply")), declared);
    // The refusal carries group 66 and rc 11, which the session table reads as no open update
    // session.
    EXPECT_EQ(decode_declare_reply(golden_reply("session_refused")).error(),
        SmpError::remote(66, 11, "no update session is open"));

    Array integers;
    // Magnitudes on each side of every head width, 23 and 24, 255 and 256, 65535 and 65536, 2^32 -
    // 1 and 2^32, then the largest; decoding must match and re-encoding must give cbor2's bytes,
    // so the encoder chooses the same shortest heads.
    for (auto magnitude : { 0ULL, 23ULL, 24ULL, 255ULL, 256ULL, 65535ULL, 65536ULL, 0xFFFF'FFFFULL, 0x1'0000'0000ULL, ~0ULL })
        integers.emplace_back(Integer { false, magnitude });
    // The negative half reuses the boundaries around the one-byte and two-byte heads, plus the
    // largest magnitude.
    for (auto magnitude : { 0ULL, 23ULL, 24ULL, 255ULL, 256ULL, ~0ULL })
        integers.emplace_back(Integer { true, magnitude });
    EXPECT_EQ(cbor::decode_cbor(golden_reply("integers")), Value(integers));
    EXPECT_EQ(cbor::encode(integers), golden_reply("integers"));

    // The tag around the last number is dropped.
    Array const simple { true, false, cbor::Null {}, cbor::Undefined {}, text(""), text("é€𝄞"), Bytes {}, integer(1700000000) };
    // Only decoded and not re-encoded, since dropping the tag makes the bytes differ from cbor2's.
    EXPECT_EQ(cbor::decode_cbor(golden_reply("simple")), Value(simple));

    auto const floats = cbor::decode_cbor(golden_reply("floats"));
    ASSERT_TRUE(floats.has_value());
    // Re-encoding must reproduce the reply byte for byte, so each float keeps the width it arrived
    // in.
    EXPECT_EQ(cbor::encode(*floats), golden_reply("floats"));
    auto const* numbers = floats->get<Array>();
    ASSERT_EQ(numbers->size(), 11U);
    // Element 4 is 2^-24, the smallest positive half-precision subnormal.
    EXPECT_EQ(*(*numbers)[4].get<double>(), std::ldexp(1.0, -24));
    EXPECT_EQ(*(*numbers)[7].get<double>(), 0.1);
    // NaN never compares equal, so the last element is checked with isnan instead.
    EXPECT_TRUE(std::isnan(*(*numbers)[10].get<double>()));

    // A 5000-byte string needs a length head with two extra bytes; its content follows the same
    // pattern the images use.
    EXPECT_EQ(cbor::decode_cbor(golden_reply("big_bytes")), map({ { "data", pattern(5000) } }));
    // The chunks of an indefinite-length byte string are joined into one value.
    EXPECT_EQ(cbor::decode_cbor(golden_reply("indefinite_strings")), Value(Bytes { 1, 2, 3 }));
}

TEST(Cbor, ShortestHeadsAtEveryWidth)
{
    struct Case {
        std::uint64_t argument;
        std::size_t head;
    };
    // Each argument against its head length: up to 23 sits in the first byte, then 1, 2, 4 or 8
    // more bytes follow, so 24 needs 2 bytes and 65536 needs 5.
    Case const cases[] = { { 0, 1 }, { 23, 1 }, { 24, 2 }, { 255, 2 }, { 256, 3 }, { 65535, 3 }, { 65536, 5 },
        { 0xFFFF'FFFF, 5 }, { 0x1'0000'0000, 9 }, { ~0ULL, 9 } };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.argument);
        EXPECT_EQ(cbor::head_length(c.argument), c.head);
        for (bool negative : { false, true }) {
            // Negative and positive integers of the same magnitude share a head width.
            Value const number(Integer { negative, c.argument });
            auto const bytes = cbor::encode(number);
            EXPECT_EQ(bytes.size(), c.head);
            EXPECT_EQ(cbor::decode_cbor(bytes), number);
        }
        // Byte strings are built only up to 70000 bytes, which still reaches the 5-byte head at
        // 65536 without huge allocations.
        if (c.argument <= 70000) {
            Value const bytes_value(Bytes(c.argument, 0x42));
            auto const bytes = cbor::encode(bytes_value);
            EXPECT_EQ(bytes.size(), c.head + c.argument);
            EXPECT_EQ(cbor::decode_cbor(bytes), bytes_value);
        }
    }
    // An empty argument encodes as the empty map, a single 0xA0.
    EXPECT_EQ(cbor::encode_cbor({}), Bytes { 0xA0 });
}

TEST(Cbor, RefusesBrokenData)
{
    struct Case {
        Bytes bytes;
        char const* text;
    };
    // The offset in each text is where the failing item begins: for A1 61 'a' the key is complete
    // and the missing value would start at byte 3, while for 9F 01 the unclosed array itself
    // starts at byte 0. Counts are refused when the bytes left cannot hold them, as two map
    // entries need at least four bytes and only two remain.
    Case const cases[] = {
        { {}, "no data" },
        { { 0x18 }, "the data ends inside an item at byte 0" },
        { { 0xA1, 0x61, 'a' }, "the data ends inside an item at byte 3" },
        { { 0x9F, 0x01 }, "the data ends inside an item at byte 0" },
        { { 0x1C }, "reserved additional information 28 at byte 0" },
        { { 0x1F }, "an indefinite length where none is allowed at byte 0" },
        { { 0xDF, 0x00 }, "an indefinite length where none is allowed at byte 0" },
        { { 0x62, 'a' }, "a string of 2 bytes runs past the end at byte 0" },
        { { 0x62, 0xC3, 0x28 }, "a text string that is not UTF-8 at byte 0" },
        { { 0x63, 0xED, 0xA0, 0x80 }, "a text string that is not UTF-8 at byte 0" },
        { { 0x5F, 0x61, 'a', 0xFF }, "a chunk of another kind inside a string at byte 1" },
        { { 0x9B, 0, 0, 0, 1, 0, 0, 0, 0 }, "an array of 4294967296 items cannot fit the 0 bytes left at byte 0" },
        { { 0xBA, 0, 0, 0, 2, 0, 0 }, "a map of 2 entries cannot fit the 2 bytes left at byte 0" },
        { { 0xBF, 0x61, 'a', 0xFF }, "a map key without its value at byte 3" },
        { { 0xFF }, "a break byte outside an indefinite item at byte 0" },
        { { 0x81, 0xFF }, "a break byte outside an indefinite item at byte 1" },
        { { 0xF0 }, "simple value 16 at byte 0" },
        { { 0xF8, 0x20 }, "simple value 32 at byte 0" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(cbor::decode_cbor(c.bytes), std::unexpected(SmpError::cbor(c.text)));
    }
    // Formatting the error puts the decoder's text after a prefix naming where the bad data came
    // from.
    EXPECT_EQ(fmt::format("{}", cbor::decode_cbor(Bytes { 0xFF }).error()),
        "bad CBOR from the board: a break byte outside an indefinite item at byte 0");
}

TEST(Cbor, NestingStopsAfter256Levels)
{
    // A one-item array, an indefinite array, a one-entry map and tag 1, each nesting its content
    // one level deeper.
    for (std::uint8_t container : { 0x81, 0x9F, 0xA1, 0xC1 }) {
        SCOPED_TRACE(container);
        // Builds levels container heads around a single 0; a map level also carries its key 0, and
        // indefinite arrays are closed with one break byte per level.
        auto nested = [&](std::size_t levels) {
            Bytes bytes;
            for (std::size_t i = 0; i < levels; ++i) {
                bytes.push_back(container);
                if (container == 0xA1)
                    bytes.push_back(0x00); // the key of each map's one entry
            }
            bytes.push_back(0x00);
            if (container == 0x9F)
                bytes.insert(bytes.end(), levels, 0xFF);
            return bytes;
        };
        // 256 levels are accepted and one more is refused, with the offset where the limit was
        // crossed.
        EXPECT_TRUE(cbor::decode_cbor(nested(256)).has_value());
        auto const deeper = cbor::decode_cbor(nested(257));
        ASSERT_FALSE(deeper.has_value());
        EXPECT_TRUE(deeper.error().get<smp_error::Cbor>()->text.starts_with("nesting deeper than 256 levels at byte "));
    }
}

// Arrays (or maps) opened inside one another, each counting on every byte after its head: only
// one level can be right, so together they may not reserve more than the bytes could fill.
TEST(Cbor, NestedCountsReserveNoMoreThanTheBytesLeft)
{
    for (std::uint8_t const major : { 0x80, 0xA0 }) {
        SCOPED_TRACE(major);
        Bytes reply(65535, 0x00);
        std::size_t at = 0;
        // Each level is a three-byte head with a two-byte count (additional information 25)
        // claiming every byte after it: at level 0 that is 65532 items for an array, or 32766
        // entries for a map, since each entry needs at least two bytes.
        for (std::size_t level = 0; level < cbor::kMaxDepth; ++level, at += 3) {
            auto const left = reply.size() - at - 3;
            auto const count = major == 0x80 ? left : left / 2; // a map's first key is the next level
            reply[at] = static_cast<std::uint8_t>(major | 25);
            reply[at + 1] = static_cast<std::uint8_t>(count >> 8);
            reply[at + 2] = static_cast<std::uint8_t>(count);
        }
        auto const before = testing::bytes_requested();
        auto const value = cbor::decode_cbor(reply);
        auto const requested = testing::bytes_requested() - before;
        EXPECT_FALSE(value.has_value());
        // The memory asked of operator new while decoding must stay within eight Values per input
        // byte, far below what reserving every claimed count at each level would take.
        EXPECT_LE(requested, 8 * sizeof(Value) * reply.size());
    }
}

// Whatever arrives, decoding never crashes, and what it makes is no larger than the input allows:
// every item took at least one byte and re-encodes in at most nine.
TEST(Cbor, SeededRandomInput)
{
    // Golden replies seed the mutated half of the rounds.
    std::vector<Bytes> seeds;
    for (auto const& reply : kGoldenReplies)
        seeds.push_back(from_hex(reply.hex));
    // A fixed seed makes every round, and so any failure, repeatable.
    std::mt19937 random(0x5E9C0B);
    std::uniform_int_distribution<unsigned> byte(0, 255);
    // Head bytes that stress the decoder: one- and eight-byte integer arguments, indefinite
    // lengths on integers, strings, arrays and maps, arrays and maps with eight-byte counts, tag
    // 1, a half float and the break byte.
    constexpr std::uint8_t kSpecial[] = { 0x00, 0x18, 0x1B, 0x1F, 0x5F, 0x7F, 0x9F, 0xBF, 0xBB, 0x9B, 0xC1, 0xF9, 0xFF };
    for (int round = 0; round < 60'000; ++round) {
        Bytes input;
        // Even rounds replace one to four bytes of a golden reply, capped at 2000 bytes, with
        // special bytes and trim up to two from the end; odd rounds make up to 47 bytes, each
        // special with chance 80 in 256.
        if (round % 2 == 0) {
            input = seeds[round / 2 % seeds.size()];
            if (input.size() > 2000)
                input.resize(2000);
            for (int flips = 1 + static_cast<int>(byte(random) % 4); flips > 0 && !input.empty(); --flips)
                input[byte(random) * 131 % input.size()] = kSpecial[byte(random) % std::size(kSpecial)];
            // min keeps the trim from going below zero on inputs shorter than the cut.
            input.resize(input.size() - std::min<std::size_t>(input.size(), byte(random) % 3));
        } else {
            input.resize(byte(random) % 48);
            for (auto& value : input)
                value = byte(random) < 80 ? kSpecial[byte(random) % std::size(kSpecial)] : static_cast<std::uint8_t>(byte(random));
        }
        // Only the size bound is checked on success and a refusal is fine; the image-state and
        // declare decoders then run on the same input with results discarded, so only a crash
        // would fail them.
        if (auto value = cbor::decode_cbor(input)) {
            EXPECT_LE(cbor::encode(*value).size(), 9 * input.size());
        }
        (void)parse_image_state(input);
        (void)decode_declare_reply(input);
    }
}

} // namespace
} // namespace vorn_smp
