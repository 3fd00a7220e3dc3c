/*
 * Tests the NLIP encoder and decoder: encoded packets are compared with golden lines, encoder size
 * limits and largest_frame budgets are checked, and NlipDecoder is fed clean frames, malformed
 * input, byte-at-a-time pushes, oversized lines and random noise. Each decoder case checks both
 * the frame returned by next() and the running count in discarded. Frames for decoder tests come
 * from nlip_encode, so the decoder is tested against the encoder's own output.
 */
#include <vorn_wired/nlip.hpp>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <tlx_core/base64.hpp>

namespace vorn_wired {
namespace {

// Reads two hex digits at a time; a trailing odd digit is ignored.
Bytes from_hex(std::string_view hex)
{
    Bytes out;
    for (std::size_t at = 0; at + 1 < hex.size(); at += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(at, 2)), nullptr, 16)));
    return out;
}

Bytes text(std::string_view chars) { return Bytes(chars.begin(), chars.end()); }

// Builds one encoded line as the encoder emits it: the first line of a frame starts with 0x06
// 0x09, later lines with 0x04 0x14, each ending in end.
Bytes line(bool first, std::string_view body, std::string_view end = "\n")
{
    Bytes out = first ? Bytes { 0x06, 0x09 } : Bytes { 0x04, 0x14 };
    out.insert(out.end(), body.begin(), body.end());
    out.insert(out.end(), end.begin(), end.end());
    return out;
}

Bytes join(std::vector<Bytes> const& parts)
{
    Bytes out;
    for (auto const& part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

// Bytes 0, 1, 2 and so on, wrapping after 255, so any misplaced or dropped byte changes the
// packet.
Bytes counting(std::size_t count)
{
    Bytes out(count);
    for (std::size_t i = 0; i < count; ++i)
        out[i] = static_cast<std::uint8_t>(i);
    return out;
}

struct Golden {
    char const* name;
    char const* packet;
    std::vector<std::string> lines;
};

TEST(Nlip, EncoderMakesTheGoldenLines)
{
    Golden const goldens[] = {
#include "nlip_golden.inc"
    };
    // SCOPED_TRACE names the failing golden entry in assertion output.
    for (auto const& golden : goldens) {
        SCOPED_TRACE(golden.name);
        auto lines = nlip_encode(from_hex(golden.packet));
        ASSERT_TRUE(lines);
        ASSERT_EQ(lines->size(), golden.lines.size());
        for (std::size_t i = 0; i < lines->size(); ++i)
            EXPECT_EQ((*lines)[i], line(i == 0, golden.lines[i]));
    }
}

TEST(Nlip, EncoderLimits)
{
    // 0x31C3 is the standard check value of CRC-16/XMODEM over the ASCII digits 1 to 9.
    EXPECT_EQ(crc16_xmodem(text("123456789")), 0x31C3);
    // 65533 bytes is the largest frame accepted; one more is refused with a message.
    auto const too_long = nlip_encode(Bytes(65534));
    ASSERT_FALSE(too_long);
    EXPECT_EQ(message(too_long.error()), "a frame of 65534 bytes will not fit the 16-bit length field");
    EXPECT_TRUE(nlip_encode(Bytes(65533)));
    // "=" padding stands only in the last line.
    auto const lines = nlip_encode(counting(1000)).value();
    for (std::size_t i = 0; i + 1 < lines.size(); ++i)
        EXPECT_EQ(std::ranges::count(lines[i], '='), 0);
}

TEST(Nlip, LargestFrame)
{
    struct Case {
        std::size_t budget;
        std::size_t want;
    };
    // Each budget is total encoded bytes; a budget of 10 fits no frame at all, so largest_frame
    // returns 0 and the size checks are skipped.
    for (auto const& c : { Case { 1024, 752 }, { 256, 182 }, { 128, 89 }, { 64, 41 }, { 11, 2 }, { 10, 0 } }) {
        SCOPED_TRACE(c.budget);
        EXPECT_EQ(largest_frame(c.budget), c.want);
        if (c.want == 0)
            continue;
        // The largest frame fits its budget, one byte more does not.
        auto size = [](std::size_t packet) {
            std::size_t total = 0;
            auto const lines = nlip_encode(Bytes(packet)).value();
            for (auto const& one : lines)
                total += one.size();
            return total;
        };
        EXPECT_LE(size(c.want), c.budget);
        EXPECT_GT(size(c.want + 1), c.budget);
    }
}

Bytes framed(Bytes const& packet)
{
    auto const lines = nlip_encode(packet).value();
    return join(lines);
}

TEST(Nlip, DecoderCases)
{
    auto const packet = counting(20);
    auto const frame = framed(packet);
    // Same frame with its final newline replaced by CR LF.
    Bytes crlf(frame.begin(), frame.end() - 1);
    crlf.push_back(0x0D);
    crlf.push_back(0x0A);
    // Six raw bytes encoded as a first line's text; the case expects them to fail the CRC check
    // and their text to count as discarded.
    auto bad_crc_text = tlx_core::base64_encode(Bytes { 0, 4, 1, 2, 0, 0 });
    auto const broken = line(true, bad_crc_text);
    auto const unended = Bytes { 0x06, 0x09, 'A', 'A', 'A' };

    struct Case {
        char const* name;
        Bytes input;
        std::optional<Bytes> want;
        std::uint64_t discarded;
    };
    // discarded counts bytes thrown away before the good frame: the unended line counts as its 5
    // bytes, two marker bytes plus AAA, and the stray continuation line as 2 + 4 + 1 = 7 bytes.
    Case const cases[] = {
        { "plain", frame, packet, 0 },
        { "CR LF", crlf, packet, 0 },
        { "three stray bytes before the first marker", join({ text("abc"), frame }), packet, 3 },
        { "a line that never ended", join({ unended, frame }), packet, 5 },
        { "a continuation with no frame open", join({ line(false, "AAAA"), frame }), packet, 7 },
        { "an empty first line leaves no frame open", join({ line(true, ""), line(false, "AAIAAA=="), frame }), packet, 11 },
        { "a bad CRC, then a good frame", join({ broken, frame }), packet, bad_crc_text.size() },
        { "noise only keeps its last byte", text("xyz\n"), std::nullopt, 3 },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        NlipDecoder decoder;
        decoder.push(c.input);
        EXPECT_EQ(decoder.next(), c.want);
        EXPECT_EQ(decoder.discarded, c.discarded);
    }
}

TEST(Nlip, DecoderGathersLinesAcrossPushes)
{
    auto const packet = counting(500);
    auto const frame = framed(packet);
    NlipDecoder decoder;
    // next() must report nothing until the final byte has arrived.
    for (auto byte : frame) {
        EXPECT_EQ(decoder.next(), std::nullopt);
        decoder.push(std::span(&byte, 1));
    }
    EXPECT_EQ(decoder.next(), packet);
    EXPECT_EQ(decoder.discarded, 0U);
}

TEST(Nlip, DecoderBuffersAreBounded)
{
    NlipDecoder decoder;
    Bytes noise { 0x06, 0x09 };
    // A line that starts but never ends, three times kLineBufferLimit long.
    noise.resize(kLineBufferLimit * 3, 'A');
    decoder.push(noise);
    EXPECT_EQ(decoder.next(), std::nullopt);
    EXPECT_LE(decoder.line.size(), kLineBufferLimit);
    // Continuation lines past the largest frame's text close the frame.
    NlipDecoder gathering;
    gathering.push(line(true, "//8A")); // declares the largest frame
    for (int i = 0; i < 400; ++i) {
        // 400 lines of 247 characters far exceed any frame's text, so frame_text must stay bounded
        // the whole way.
        gathering.push(line(false, std::string(247, 'A')));
        EXPECT_EQ(gathering.next(), std::nullopt);
        EXPECT_LE(gathering.frame_text.size(), kFrameTextLimit);
    }
}

TEST(Nlip, DecoderSurvivesNoiseAroundFrames)
{
    // Random bytes, markers and newlines between real frames: every frame that arrives whole is
    // still found or dropped, and the buffers stay bounded.
    std::mt19937 random(27);
    std::uniform_int_distribution<int> byte(0, 255);
    std::uint8_t const specials[] = { 0x06, 0x09, 0x04, 0x14, 0x0A, 0x0D, 'A', '=' };
    for (int round = 0; round < 200; ++round) {
        NlipDecoder decoder;
        Bytes noise;
        for (int i = 0; i < 600; ++i)
            noise.push_back(byte(random) < 64 ? specials[byte(random) % 8] : static_cast<std::uint8_t>(byte(random)));
        decoder.push(noise);
        while (decoder.next()) { }
        // A lone newline ends any line the noise left open, so the real frame starts on a fresh
        // line.
        decoder.push(Bytes { 0x0A });
        while (decoder.next()) { }
        auto const packet = counting(static_cast<std::size_t>(byte(random)));
        decoder.push(framed(packet));
        std::optional<Bytes> last;
        // Noise may decode into frames of its own, so only the last frame is compared with the
        // packet.
        while (auto got = decoder.next())
            last = got;
        EXPECT_EQ(last, packet) << "round " << round;
        EXPECT_LE(decoder.line.size(), kLineBufferLimit);
    }
}

} // namespace
} // namespace vorn_wired
