/*
 * Tests for the framed pipe layered over a bridge's bulk endpoints, driven by an in-memory device
 * on a fake clock. The device records each bulk write and the time since creation, and serves
 * queued reads or sleeps one slice when none are queued. Tests check frame size limits per half,
 * how the reader skips or stops on bridge messages, wake-up newlines for the left half, keeping
 * partial frames across timeouts, and cancellation.
 */
#include <vorn_wired/transport.hpp>

#include <deque>

#include <gtest/gtest.h>

namespace vorn_wired {
namespace {

using namespace std::chrono_literals;

/// A bridge device that records what is written and hands back what a test queued.
class PipeDevice final : public UsbDevice {
public:
    // Clock reading at construction, used so written_at holds offsets from the device's creation.
    tlx_core::Instant origin;

    explicit PipeDevice(tlx_core::FakeClock& clock)
        : origin(clock.now())
        , m_clock(clock)
    {
    }
    // written and written_at grow together, one entry per bulk_out call.
    std::vector<Bytes> written;
    std::vector<tlx_core::Duration> written_at;
    std::deque<Bytes> incoming;

    // Control transfers always succeed with no data, so only bulk traffic is observed.
    std::expected<Bytes, UsbFailure> control_in(std::uint8_t, std::uint8_t, std::uint16_t, std::uint16_t, std::uint16_t,
        tlx_core::Duration) override
    {
        return Bytes {};
    }
    std::expected<void, UsbFailure> control_out(std::uint8_t, std::uint8_t, std::uint16_t, std::uint16_t,
        std::span<std::uint8_t const>, tlx_core::Duration) override
    {
        return {};
    }
    std::expected<void, UsbFailure> bulk_out(std::uint8_t, std::span<std::uint8_t const> data, tlx_core::Duration) override
    {
        written.emplace_back(data.begin(), data.end());
        written_at.push_back(m_clock.now() - origin);
        return {};
    }
    // Each queued chunk is returned whole as one read. With nothing queued, the fake clock
    // advances by the slice, so read timeouts elapse without real waiting.
    std::expected<BulkSlice, UsbFailure> bulk_in(std::uint8_t, std::size_t, tlx_core::Duration slice) override
    {
        if (!incoming.empty()) {
            auto bytes = std::move(incoming.front());
            incoming.pop_front();
            return BulkSlice { std::move(bytes), true };
        }
        m_clock.sleep_for(slice);
        return BulkSlice { {}, false };
    }

private:
    tlx_core::FakeClock& m_clock;
};

struct Fixture {
    tlx_core::FakeClock clock;
    PipeDevice* device = nullptr;
    std::shared_ptr<Bridge> bridge;
    std::shared_ptr<RunContext> context = std::make_shared<RunContext>();

    Fixture()
    {
        auto owned = std::make_unique<PipeDevice>(clock);
        // Keeps a raw pointer before ownership moves into the Bridge; it stays valid as long as
        // the bridge lives.
        device = owned.get();
        bridge = std::make_shared<Bridge>(std::move(owned), 0x01, 0x81, 64, clock);
    }
};

// Builds a bridge message: type, target, a little-endian 16-bit length, then the payload. length
// lets a test declare a size that differs from the payload. The name hides vorn_wired::message, so
// the tests qualify that one.
Bytes message(std::uint8_t type, std::uint8_t target, Bytes const& payload, std::optional<std::uint16_t> length = {})
{
    auto const declared = length.value_or(static_cast<std::uint16_t>(payload.size()));
    Bytes out { type, target, static_cast<std::uint8_t>(declared), static_cast<std::uint8_t>(declared >> 8) };
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// Joins the NLIP lines for a packet into one byte run, as it would arrive in a data message.
Bytes framed(Bytes const& packet)
{
    Bytes out;
    auto const lines = nlip_encode(packet).value();
    for (auto const& line : lines)
        out.insert(out.end(), line.begin(), line.end());
    return out;
}

TEST(Pipe, WholeFramesForTheLeftHalfLinesForTheRight)
{
    // Four characters a group and three bytes a line: 1025 itself is no NLIP length, 1027 is the first past 1024.
    Bytes const packet(753, 0x11);
    ASSERT_EQ(framed(packet).size(), 1027U);
    Fixture left;
    auto const left_pipe = open_pipe(left.bridge, left.context, PipeTarget::Left, 1024);
    // A 1024-byte limit allows frames of up to 752 bytes, so 753 is the first that is too big.
    EXPECT_EQ(left_pipe->max_frame(), 752U);
    auto const refused = left_pipe->send(packet);
    ASSERT_FALSE(refused);
    EXPECT_EQ(vorn_wired::message(refused.error()), "an encoded frame of 1027 bytes is past the board's 1024-byte message limit");
    // The oversized left-half frame is refused before any write.
    EXPECT_TRUE(left.device->written.empty());

    Fixture right;
    ASSERT_TRUE(open_pipe(right.bridge, right.context, PipeTarget::Right, 1024)->send(packet));
    auto const& written = right.device->written;
    ASSERT_EQ(written.size(), 6U); // five lines, then CONTROL
    // The right half sends the same frame as five data messages and then a CONTROL message of type
    // 2 for target 2 with zero length.
    EXPECT_EQ(written.back(), (Bytes { 2, 2, 0, 0 }));
    for (std::size_t i = 0; i + 1 < written.size(); ++i)
        EXPECT_EQ(written[i][0], kPipeData);

    // A raw payload over 1024 bytes is refused, and the count of writes stays at six.
    EXPECT_EQ(vorn_wired::message(write_pipe_data(*right.bridge, *right.context, PipeTarget::Right, Bytes(1025)).error()),
        "a payload of 1025 bytes is past the 1024-byte limit");
    EXPECT_EQ(written.size(), 6U);
}

TEST(Pipe, ReaderSkipsMalformedMessagesAndEndsOnClosingEvents)
{
    auto const packet = Bytes { 1, 2, 3, 4, 5, 6, 7, 8 };
    struct Case {
        char const* name;
        std::vector<Bytes> incoming;
        std::optional<Bytes> want;
        std::string error;
    };
    // A declared length of 2000 discards the buffered bytes; a 2-byte event is too short and is
    // skipped; an unknown event code and unknown types or targets are passed over. Mailbox-gone
    // (7) and no-target (8) events end the read with the detail value in the text.
    Case const cases[] = {
        { "a 2000-byte declaration clears the buffer", { message(1, 2, {}, 2000), message(1, 2, framed(packet)) }, packet, "" },
        { "a short event is skipped", { message(2, 2, { 1, 0 }), message(1, 2, framed(packet)) }, packet, "" },
        { "an unknown event goes on", { message(2, 2, { 9, 5, 0 }), message(1, 2, framed(packet)) }, packet, "" },
        { "an unknown type and target are skipped", { message(5, 2, { 1 }), message(1, 7, { 1 }), message(1, 2, framed(packet)) },
            packet, "" },
        { "the mailbox went away", { message(2, 2, { 7, 3, 0 }), message(1, 2, framed(packet)) }, std::nullopt,
            "the bridge reported the mailbox went away (3)" },
        { "no target selected", { message(2, 0, { 8, 0, 0 }) }, std::nullopt, "the bridge reported no target is selected (0)" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        for (auto const& bytes : c.incoming)
            f.device->incoming.push_back(bytes);
        auto const pipe = open_pipe(f.bridge, f.context, PipeTarget::Right, 1024);
        auto got = pipe->read_frame(1s);
        if (c.error.empty()) {
            ASSERT_TRUE(got);
            EXPECT_EQ(*got, c.want);
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(vorn_wired::message(got.error()), c.error);
            // Both closing events map to a closed link for the SMP layer.
            EXPECT_EQ(to_link_error(got.error()), vorn_smp::LinkError::closed());
        }
    }
}

TEST(Pipe, WakeUpNewlinesForTheLeftHalfOnly)
{
    for (auto target : { PipeTarget::Left, PipeTarget::Right }) {
        SCOPED_TRACE(name(target));
        Fixture f;
        auto const pipe = open_pipe(f.bridge, f.context, target, 1024);
        // A read that times out without a frame succeeds with no value.
        auto got = pipe->read_frame(5s);
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, std::nullopt);
        if (target == PipeTarget::Right) {
            EXPECT_TRUE(f.device->written.empty());
            continue;
        }
        ASSERT_EQ(f.device->written.size(), 8U);
        // For the left half, each wake-up is a one-byte newline data message to target 1 followed
        // by a CONTROL. The first is sent after 250ms and the next ones every second, which gives
        // four within the 5s read.
        std::vector<tlx_core::Duration> const when { 250ms, 1250ms, 2250ms, 3250ms };
        for (std::size_t i = 0; i < 4; ++i) {
            EXPECT_EQ(f.device->written[2 * i], (Bytes { 1, 1, 1, 0, 0x0A }));
            EXPECT_EQ(f.device->written[2 * i + 1], (Bytes { 2, 1, 0, 0 }));
            EXPECT_EQ(f.device->written_at[2 * i], when[i]);
        }
    }
}

TEST(Pipe, ATimedOutReadKeepsItsPartialFrame)
{
    Fixture f;
    auto const packet = Bytes(300, 0x42);
    auto const text = framed(packet);
    auto const whole = message(1, 2, text);
    // Only the first half of the message is queued, so the first read times out partway through
    // the frame.
    auto const cut = whole.size() / 2;
    f.device->incoming.push_back(Bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(cut)));
    auto const pipe = open_pipe(f.bridge, f.context, PipeTarget::Right, 1024);
    EXPECT_EQ(pipe->read_frame(1s).value(), std::nullopt);
    // The pipe's buffer still holds exactly the bytes received so far.
    EXPECT_EQ(pipe->raw().size(), cut);
    f.device->incoming.push_back(Bytes(whole.begin() + static_cast<std::ptrdiff_t>(cut), whole.end()));
    // The second half completes the frame kept from the timed-out read.
    EXPECT_EQ(pipe->read_frame(1s).value(), packet);
}

TEST(Pipe, ACancelledRunStopsWithinOneSlice)
{
    Fixture f;
    // Cancel is set before any I/O, so no read slice is spent.
    f.context->cancel->store(true);
    auto const before = f.clock.now();
    EXPECT_EQ(vorn_wired::message(bulk_read(*f.bridge, *f.context, 60s).error()), "the update was cancelled");
    // The fake clock has not advanced, so the check runs before the first sleep.
    EXPECT_EQ(f.clock.now(), before);
    EXPECT_EQ(vorn_wired::message(write_pipe(*f.bridge, *f.context, make_pipe_control(PipeTarget::Left)).error()),
        "the update was cancelled");
}

} // namespace
} // namespace vorn_wired
