/*
 * Drives smp_request and SmpClient over a ScriptedLink with a fake clock: sequence numbers and
 * their wrap, the body size limit, frames cut into pieces of the largest write, and picking the
 * right reply out of stale, mismatched, split or late reads under one deadline. Tests script the
 * link through the shared state's reads or responder, then inspect its writes and read_timeouts,
 * and capture logs to check DEBUG and TRACE notes. A last test round-trips every SmpHeader field
 * through its byte layout.
 */
#include <gtest/gtest.h>

#include <chrono>

#include <fmt/format.h>

#include "scripted_link.hpp"

namespace vorn_smp {
namespace {

using namespace std::chrono_literals;
using tlx_core::testing::LogCapture;
using testing::reply_frame;
using testing::ScriptedLink;
using testing::Later;
using testing::Silence;

// Holds the clock and the link state; the state is shared with each ScriptedLink built from it, so
// the test keeps scripting reads and seeing writes after the client owns its link. Each client()
// call sets the largest write first and gives a 15-second reply deadline.
struct Fixture {
    tlx_core::FakeClock clock;
    std::shared_ptr<ScriptedLink::State> link = std::make_shared<ScriptedLink::State>();

    SmpClient client(std::size_t largest_write = 512)
    {
        link->largest_write = largest_write;
        return SmpClient(std::make_unique<ScriptedLink>(link, clock), 15s, clock);
    }
};

Bytes const kEmptyMap { 0xA0 };

/// Answers every request with its own body, so each request's frame shows in the writes.
std::optional<Bytes> echo(SmpHeader const& header, Bytes const& body)
{
    // Adding one turns a request op into its response op, Read into ReadRsp and Write into
    // WriteRsp, as the traced first bytes 08 and 09 show.
    return reply_frame(static_cast<SmpOp>(header.op + 1), header.group, header.id, header.sequence, body);
}

TEST(SmpRequest, SequenceNumbersWrapAndRefusedRequestsUseOne)
{
    Fixture fixture;
    fixture.link->responder = echo;
    auto client = fixture.client();
    std::vector<std::uint8_t> sequences;
    for (int i = 0; i < 257; ++i) {
        ASSERT_TRUE(smp_request(client, SmpOp::Read, 1, 0, kEmptyMap).has_value()) << i;
        // Byte 6 of a frame is the sequence number, so 257 requests run 0 to 255 and then wrap to
        // 0.
        sequences.push_back(fixture.link->writes.back()[6]);
    }
    EXPECT_EQ(sequences[255], 255);
    EXPECT_EQ(sequences[256], 0);

    // The largest body goes out whole; one byte more is refused before anything is written, and
    // still takes its number.
    Bytes largest(kLargestBody, 0x5A);
    auto const sent = smp_request(client, SmpOp::Write, 1, 1, largest);
    ASSERT_TRUE(sent.has_value());
    EXPECT_EQ(*sent, largest);
    auto const writes = fixture.link->writes.size();
    // After the wrap the largest body used 1, so the next number is 2; the refused request then
    // consumes 2 and the next write carries 3.
    EXPECT_EQ(client.sequence(), 2);
    Bytes too_long(kLargestBody + 1, 0x5A);
    EXPECT_EQ(smp_request(client, SmpOp::Write, 1, 1, too_long).error(), SmpError::payload_too_long(65536));
    EXPECT_EQ(fixture.link->writes.size(), writes);
    EXPECT_EQ(client.sequence(), 3);
    ASSERT_TRUE(smp_request(client, SmpOp::Read, 1, 0, kEmptyMap).has_value());
    EXPECT_EQ(fixture.link->writes.back()[6], 3);
}

TEST(SmpRequest, WritesTheFrameInPiecesOfTheLargestWrite)
{
    Fixture fixture;
    fixture.link->responder = echo;
    // An 8-byte header plus 42 body bytes make 50, written as pieces of 20, 20 and 10.
    auto client = fixture.client(20);
    Bytes const body(42, 0x11);
    ASSERT_TRUE(smp_request(client, SmpOp::Write, 1, 1, body).has_value());
    std::vector<std::size_t> sizes;
    for (auto const& piece : fixture.link->writes)
        sizes.push_back(piece.size());
    EXPECT_EQ(sizes, (std::vector<std::size_t> { 20, 20, 10 }));
    EXPECT_EQ(testing::joined(fixture.link->writes),
        testing::reply_frame(SmpOp::Write, 1, 1, 0, body)); // same layout as a request frame

    // A largest write of zero is refused before anything is sent, so the three earlier pieces
    // remain the only writes.
    client.set_largest_write(0);
    EXPECT_EQ(smp_request(client, SmpOp::Read, 1, 0, kEmptyMap).error(), SmpError::mtu_too_small(0));
    EXPECT_EQ(fixture.link->writes.size(), 3U);
}

TEST(SmpRequest, FindsTheReply)
{
    // The map with rc 0 in CBOR, five bytes, so the whole reply frame is 13 bytes.
    Bytes const body { 0xA1, 0x62, 'r', 'c', 0x00 };
    auto const good = reply_frame(SmpOp::ReadRsp, 1, 0, 0, body);
    auto const split = [&](std::size_t from, std::size_t to) { return Bytes(good.begin() + from, good.begin() + to); };
    // A reply numbered 255 while the client waits on 0 is skipped with a DEBUG note.
    auto const stale = reply_frame(SmpOp::ReadRsp, 1, 0, 255, { 0xA0 });
    auto both = stale;
    both.insert(both.end(), good.begin(), good.end());
    auto bad_op = reply_frame(SmpOp::ReadRsp, 1, 0, 0, body);
    // Keeps the version bit and sets the op field to 5, which the client refuses as no SMP op.
    bad_op[0] = 0x08 | 5;

    struct Case {
        char const* name;
        std::vector<testing::Read> reads;
        std::expected<Bytes, SmpError> want;
        std::vector<std::string> notes;
    };
    // Reads arriving at 10s and then 6s add up past the 15s deadline, and a frame still short at
    // exactly 15s also times out; a reply with the wrong response op is accepted with a note,
    // while a different command number is an error.
    Case const cases[] = {
        { "header in one read, body in three", { split(0, 8), split(8, 10), split(10, 11), split(11, 13) }, body, {} },
        { "an older reply first, in the same read", { both }, body, { "DEBUG ignoring a reply for seq 255 (waiting on 0)" } },
        { "another command with this sequence number", { reply_frame(SmpOp::ReadRsp, 1, 1, 0, body) },
            std::unexpected(SmpError::mismatch({ 1, 0 }, { 1, 1 })), {} },
        { "a WriteRsp to a Read", { reply_frame(SmpOp::WriteRsp, 1, 0, 0, body) }, body,
            { "DEBUG reply op WriteRsp, expected ReadRsp" } },
        { "op bits 5", { bad_op }, std::unexpected(SmpError::bad_op(5)), {} },
        { "an empty body", { reply_frame(SmpOp::ReadRsp, 1, 0, 0, {}) }, Bytes {}, {} },
        { "nothing before the deadline", { Silence { 1s } }, std::unexpected(SmpError::timeout(15s)), {} },
        { "a trickle that misses the deadline", { Later { 10s, split(0, 4) }, Later { 6s, split(4, 13) } },
            std::unexpected(SmpError::timeout(15s)), {} },
        { "part of a reply right at the deadline", { Later { 15s, split(0, 12) } }, std::unexpected(SmpError::timeout(15s)), {} },
        { "the link fails", { LinkError::closed() }, std::unexpected(SmpError::transport(LinkError::closed())), {} },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto& logs = LogCapture::start();
        Fixture fixture;
        // Reads are handed out in order, one per read of the link.
        fixture.link->reads.assign(c.reads.begin(), c.reads.end());
        auto client = fixture.client();
        EXPECT_EQ(smp_request(client, SmpOp::Read, 1, 0, kEmptyMap), c.want);
        for (auto const& note : c.notes)
            EXPECT_TRUE(logs.has(note)) << note;
    }
}

TEST(SmpRequest, OneDeadlineForTheWholeReply)
{
    Fixture fixture;
    auto const frame = reply_frame(SmpOp::ReadRsp, 1, 0, 0, { 0xA1, 0x62, 'r', 'c', 0x00 });
    fixture.link->reads = { Later { 4s, Bytes(frame.begin(), frame.begin() + 3) }, Later { 4s, Bytes(frame.begin() + 3, frame.begin() + 9) },
        Later { 4s, Bytes(frame.begin() + 9, frame.end()) } };
    auto client = fixture.client();
    ASSERT_TRUE(smp_request(client, SmpOp::Read, 1, 0, kEmptyMap).has_value());
    // Each read is given what remains of the one 15s deadline: after a 4s read 11s are left, then
    // 7s.
    EXPECT_EQ(fixture.link->read_timeouts, (std::vector<tlx_core::Duration> { 15s, 11s, 7s }));
}

TEST(SmpRequest, LeftoversOfAnEarlierRequestAreDropped)
{
    auto& logs = LogCapture::start();
    Fixture fixture;
    // The refused frame is 9 bytes, an 8-byte header and a one-byte body; they stay with the
    // client and the next request drops them.
    auto bad_op = reply_frame(SmpOp::ReadRsp, 1, 0, 0, { 0xA0 });
    bad_op[0] = 0x08 | 5;
    fixture.link->reads.push_back(bad_op);
    auto client = fixture.client();
    EXPECT_EQ(smp_request(client, SmpOp::Read, 1, 0, kEmptyMap).error(), SmpError::bad_op(5));

    fixture.link->responder = echo;
    EXPECT_EQ(smp_request(client, SmpOp::Read, 1, 0, kEmptyMap), kEmptyMap);
    EXPECT_TRUE(logs.has("DEBUG dropping 9 bytes left over from an earlier request"));
}

TEST(SmpRequest, MismatchText)
{
    Fixture fixture;
    // A WriteRsp for group 0, command 5 answering a request to group 1, command 1.
    fixture.link->reads.push_back(reply_frame(SmpOp::WriteRsp, 0, 5, 0, { 0xA0 }));
    auto client = fixture.client();
    auto const error = smp_request(client, SmpOp::Write, 1, 1, kEmptyMap).error();
    EXPECT_EQ(fmt::format("{}", error), "the reply is for group 0, command 5, expected group 1, command 1");
}

TEST(SmpRequest, TracesFramesInHex)
{
    auto& logs = LogCapture::start(tlx_core::log::Level::Trace);
    Fixture fixture;
    fixture.link->responder = echo;
    auto client = fixture.client();
    ASSERT_TRUE(smp_request(client, SmpOp::Read, 1, 0, kEmptyMap).has_value());
    // Sent frames are traced as one hex run, received ones with a space between header and body.
    EXPECT_TRUE(logs.has("TRACE --> 0800000100010000a0"));
    EXPECT_TRUE(logs.has("TRACE <-- 0900000100010000 a0"));
}

TEST(SmpHeader, RoundTripsEveryField)
{
    // The first byte packs the version above the three op bits, 1 << 3 | 3 = 0x0B; length and
    // group are written big-endian.
    SmpHeader const header { .op = 3, .version = 1, .flags = 0x80, .length = 0xBEEF, .group = 0x0143, .sequence = 0xFE, .id = 7 };
    auto const bytes = header.encode();
    EXPECT_EQ(Bytes(bytes.begin(), bytes.end()), (Bytes { 0x0B, 0x80, 0xBE, 0xEF, 0x01, 0x43, 0xFE, 0x07 }));
    EXPECT_EQ(SmpHeader::decode(bytes), header);
}

} // namespace
} // namespace vorn_smp
