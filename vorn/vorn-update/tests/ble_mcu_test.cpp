// Sizing the SMP connection to a half, and the keyboard MCU's update, against the simulated keyboard.
#include <vorn_update/ble.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include "ble_test_support.hpp"

using namespace vorn_update;
using namespace vorn_update::testing;
using namespace std::chrono_literals;
using tlx_core::Half;
using PK = tlx_core::update::UpdatePhase::Kind;
using WK = tlx_core::update::UpdateWait::Kind;

namespace {

// Each byte is taken from bits 16 to 23 of a linear congruential seed that always starts at 7, so
// an image of a given size is the same on every run and a longer image starts with the bytes of a
// shorter one.
Bytes image_of(std::size_t size)
{
    Bytes image(size);
    std::uint32_t seed = 7;
    for (auto& byte : image) {
        seed = seed * 1103515245 + 12345;
        byte = static_cast<std::uint8_t>(seed >> 16);
    }
    return image;
}

// Builds the progress event for the keyboard MCU at one transfer stage, so the expected sequences
// below stay short.
UpdateProgress transfer(TransferStage stage)
{
    return progress::Transfer { kKeyboardMcu, stage };
}

// Keeps only the event of each record the simulated keyboard saw, in the order they were reported,
// so whole sequences can be compared without their times.
std::vector<UpdateProgress> events(Corvane const& keyboard)
{
    std::vector<UpdateProgress> out;
    for (auto const& seen : keyboard.seen)
        out.push_back(seen.event);
    return out;
}

} // namespace

// For each case, the left half reports a buffer size (and maybe no buffer count), a connection is
// made with the case's options, and the write size, request limit, the number of requests sent
// while connecting and the single sizing log line are checked.
TEST(ConnectSmp, SizesRequestsFromTheBoardAndTheOptions)
{
    struct Case {
        char const* name;
        std::size_t buf_size; // as the board reports it; its real buffer takes the question
        bool omit_buf_count;
        UpdateOptions options;
        // The default write is 244 bytes; only write_size changes it, as the last case does with
        // 100.
        std::size_t largest_write;
        // Worked numbers: five writes of 244 give 1220, two give 488, writes = 0 is raised to one
        // write (244), and write_size 100 gives 5 × 100 = 500.
        std::size_t request_limit;
        // The chunk case sends no request, so the board's own report is never asked for.
        std::size_t requests; // sent while connecting
        char const* said;     // the sizing line the connection logs, level first
    };
    Case const cases[] = {
        { "capped at five writes", 4096, false, {}, 244, 1220, 1,
            "INFO board reports 4096 per request; using 1220 (5 writes) — pass --chunk or --writes to override" },
        { "a buffer of 8 is not believed", 8, false, {}, 244, 244, 1, "WARN the board claims a 8-byte buffer; keeping 244" },
        { "a buffer of 9 is taken", 9, false, {}, 244, 9, 1, "INFO the board reassembles 9 bytes (4 buffers); 9 per request, 244 per write" },
        { "no buffer count: one request per write", 4096, true, {}, 244, 244, 1,
            "INFO the board does not report its buffers; one request per write (244)" },
        { "chunk without asking", 4096, false, { .chunk = 100000 }, 244, 65543, 0, "DEBUG connected, 244 bytes per write, 65543 per request" },
        { "two writes", 4096, false, { .writes = 2 }, 244, 488, 1,
            "INFO board reports 4096 per request; using 488 (2 writes) — pass --chunk or --writes to override" },
        { "no fewer than one write", 4096, false, { .writes = 0 }, 244, 244, 1,
            "INFO board reports 4096 per request; using 244 (1 writes) — pass --chunk or --writes to override" },
        { "smaller writes", 4096, false, { .write_size = 100 }, 100, 500, 1, "DEBUG connected, 100 bytes per write, 500 per request" },
    };
    // Cleared before each case, so logs.has can only match the line logged by that case's
    // connection.
    auto& logs = tlx_core::testing::LogCapture::start();
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        logs.clear();
        // The reported size and the missing count are set on the half's options before the
        // keyboard is built from them.
        auto left = half_running(mcuboot_image(1, 1));
        left.reported_buf_size = c.buf_size;
        left.omit_buf_count = c.omit_buf_count;
        Corvane keyboard(left);
        // No name filter, so any bonded board matches; the case's options decide the sizing.
        auto client = ble::connect_smp(keyboard.access(), std::nullopt, c.options, Half::Left);
        ASSERT_TRUE(client) << client.error().text();
        EXPECT_EQ(client->largest_write(), c.largest_write);
        EXPECT_EQ(client->request_limit(), c.request_limit);
        // One request means the board's parameters were asked for while connecting; the chunk case
        // expects zero.
        EXPECT_EQ(keyboard.halves->half(Half::Left).requests(), c.requests);
        // On failure every captured line is printed, one per line, to show what was logged
        // instead.
        EXPECT_TRUE(logs.has(c.said)) << fmt::format("{}", fmt::join(logs.lines(), "\n"));
    }

    // The right half answers through the relay.
    Corvane keyboard;
    auto right = ble::connect_smp(keyboard.access(), std::nullopt, {}, Half::Right);
    ASSERT_TRUE(right);
    // The request is counted on the right half, and the left half records none, although the
    // request is relayed.
    EXPECT_EQ(keyboard.halves->half(Half::Right).requests(), 1U);
    EXPECT_EQ(keyboard.halves->half(Half::Left).requests(), 0U);
}

// The error text names which part was out of reach: "the board" for a left-half connection, "the
// right half" for a right one.
TEST(ConnectSmp, FailuresNameTheHalf)
{
    Corvane keyboard;
    // No bonded board matches the name "Nope", so the connection fails before anything is opened.
    auto nobody = ble::connect_smp(keyboard.access(), "Nope", {}, Half::Left);
    ASSERT_FALSE(nobody);
    EXPECT_EQ(nobody.error().text(), "Could not reach the board over Bluetooth: no bonded Brivane board to talk to matching \"Nope\"");
    // Makes the next connection attempt fail, which the right-half connection then reports as the
    // board being out of reach.
    keyboard.halves->fail_opens(1);
    auto unreachable = ble::connect_smp(keyboard.access(), std::nullopt, {}, Half::Right);
    ASSERT_FALSE(unreachable);
    EXPECT_EQ(unreachable.error().text(), "Could not reach the right half over Bluetooth: connecting: the board is out of reach");
}

TEST(KeyboardMcu, WritesTheImageWithItsCrcAndReportsEveryStage)
{
    auto const size = std::size_t { 10 * 244 }; // ten chunks: one progress read, after the eighth
    Corvane keyboard;
    auto image = image_of(size);
    auto context = keyboard.context();
    // Progress goes to the context's sink, where the simulated keyboard records it for events()
    // below.
    auto done = ble::update_keyboard_mcu(keyboard.access(), image, std::nullopt, context.sink);
    ASSERT_TRUE(done) << done.error().text();
    EXPECT_TRUE(keyboard.peer->verified());
    EXPECT_EQ(keyboard.peer->answer_reads(), 1U);

    // zlib crc32 with a start value of 0 over the whole image; the start command must carry this
    // value.
    auto const crc = static_cast<std::uint32_t>(crc32(0, image.data(), static_cast<uInt>(image.size())));
    // The last command sent to the peer is the 9-byte start; bytes 5 to 8 hold the CRC least
    // significant byte first, so a CRC of 0x11223344 is sent as 0x44, 0x33, 0x22, 0x11.
    auto const start = keyboard.peer->commands().back();
    ASSERT_EQ(start.size(), 9U);
    // The top byte is cast to uint32 first so that shifting it by 24 is done unsigned rather than
    // in the int the byte promotes to.
    EXPECT_EQ(start[5] | (start[6] << 8) | (start[7] << 16) | (static_cast<std::uint32_t>(start[8]) << 24), crc);

    // Erasing is reported at 0 and at the full size, writing at 0, after the eighth chunk (8 × 244
    // = 1952) and at the full size, then checking and finished.
    EXPECT_EQ(events(keyboard), (std::vector<UpdateProgress> {
                                    progress::Phase { { PK::Connecting } }, progress::Wait { { WK::Connecting, Half::Left } },
                                    progress::WaitOver {}, progress::Wait { { WK::Bootloader } }, progress::WaitOver {},
                                    progress::Phase { { PK::Writing, Half::Left } }, progress::TransferStarted { kKeyboardMcu },
                                    transfer(TransferStage::erasing(0, size)), transfer(TransferStage::erasing(size, size)),
                                    transfer(TransferStage::writing(0, size)), transfer(TransferStage::writing(8 * 244, size)),
                                    transfer(TransferStage::writing(size, size)), transfer(TransferStage::checking()),
                                    transfer(TransferStage::finished()),
                                }));
}

TEST(KeyboardMcu, LargestImageAndOneByteMore)
{
    Corvane largest;
    auto context = largest.context();
    // 245760 bytes is the largest image accepted, and it still verifies.
    ASSERT_TRUE(ble::update_keyboard_mcu(largest.access(), image_of(245760), std::nullopt, context.sink));
    EXPECT_TRUE(largest.peer->verified());

    Corvane over;
    auto over_context = over.context();
    auto refused = ble::update_keyboard_mcu(over.access(), image_of(245761), std::nullopt, over_context.sink);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "The image is too large (245761 bytes, maximum 245760).");
    // The oversized image is refused before any progress is reported and before any command
    // reaches the peer.
    EXPECT_TRUE(over.seen.empty());
    EXPECT_TRUE(over.peer->commands().empty());
}

TEST(KeyboardMcu, Failures)
{
    struct Case {
        char const* name;
        // Options for the simulated DFU peer that stand for the keyboard's STM32.
        sim::BleDfuPeerOptions stm32;
        std::optional<std::string> board;
        std::string want;
        // Only failures after the transfer has begun are expected to report TransferFailed; the
        // locked peer and the unmatched name fail before that.
        bool transfer_failed;
    };
    Case const cases[] = {
        { "locked", { .locked = true }, std::nullopt,
            "The STM32 is not in its bootloader: the keyboard refused: another update is in progress (status idle)", false },
        { "START answered idle", { .idle_after_start = true }, std::nullopt,
            "The flash failed: the keyboard answered a start with idle rather than being ready", true },
        { "corrupted in the air", { .corrupt = true }, std::nullopt,
            "The flash failed: the keyboard refused: the image failed its CRC check (status error)", true },
        { "no such board", {}, "Nope", "Could not reach the keyboard over Bluetooth: no bonded Brivane board to talk to matching \"Nope\"",
            false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Both halves run a bootable image, so each case fails only because of the peer options or
        // the name filter.
        Corvane keyboard(half_running(mcuboot_image(1, 1)), half_running(mcuboot_image(2, 1)), c.stm32);
        auto context = keyboard.context();
        auto failed = ble::update_keyboard_mcu(keyboard.access(), image_of(1000), c.board, context.sink);
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().text(), c.want);
        // None of these failures maps to a special engine error kind; each comes out as the
        // default kind.
        EXPECT_EQ(text::to_update_error(failed.error()).kind, text::EngineErrorKind {});
        auto const seen = events(keyboard);
        EXPECT_EQ(std::ranges::count(seen, UpdateProgress { progress::TransferFailed { kKeyboardMcu } }), c.transfer_failed ? 1 : 0);
        // Every wait note is closed, also when its stage failed.
        EXPECT_EQ(std::ranges::count_if(seen, [](auto const& event) { return std::holds_alternative<progress::Wait>(event); }),
            std::ranges::count_if(seen, [](auto const& event) { return std::holds_alternative<progress::WaitOver>(event); }));
    }
}

TEST(KeyboardMcu, RebootLandingAfterTwelveSecondsIsPolled)
{
    auto& logs = tlx_core::testing::LogCapture::start();
    logs.clear();
    // The peer starts outside its bootloader and takes 12 s to come back after the reboot command,
    // on virtual time.
    Corvane keyboard(half_running(mcuboot_image(1, 1)), half_running(mcuboot_image(2, 1)),
        sim::BleDfuPeerOptions { .in_bootloader = false, .reboot_time = 12s });
    auto context = keyboard.context();
    ASSERT_TRUE(ble::update_keyboard_mcu(keyboard.access(), image_of(1000), std::nullopt, context.sink));
    EXPECT_EQ(logs.count_prefix("rebooting the STM32 into its bootloader"), 1U);
    // While waiting, the status is polled every second but progress is logged only every 5 s, so
    // exactly two "not there yet" lines appear, at 5 s and 10 s.
    EXPECT_EQ(logs.count_prefix("not there yet after 5 s"), 1U);
    EXPECT_EQ(logs.count_prefix("not there yet after 10 s"), 1U);
    EXPECT_EQ(logs.count_prefix("not there yet after"), 2U);
    EXPECT_EQ(logs.count_prefix("in the bootloader after 12 s"), 1U);
    // Status, reboot, a status each second up to the twelfth, START.
    EXPECT_EQ(keyboard.peer->commands().size(), 2U + 12U + 1U);
}

TEST(KeyboardMcu, TheEngineWritesOnlyADfuImage)
{
    Corvane keyboard;
    // The engine bound to this keyboard's access; it checks the firmware's kind before it sends
    // anything.
    auto const engine = ble::ble_runs(keyboard.access());
    auto context = keyboard.context();
    // A minimal Intel HEX text: one data record and the end-of-file record.
    std::string_view const hex = ":0400000001020304F2\n:00000001FF\n";
    // parse takes bytes, so the characters of the text are viewed as uint8_t.
    auto const parsed = vorn_core::firmware::Firmware::parse(std::span(reinterpret_cast<std::uint8_t const*>(hex.data()), hex.size()));
    ASSERT_TRUE(parsed);
    // The parsed hex is not a DFU binary, so the keyboard MCU path refuses it.
    auto refused = engine.update_keyboard_mcu(*parsed, std::nullopt, context.sink);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "This firmware cannot be written that way.");
    // The refusal comes before any command to the peer or any progress event.
    EXPECT_TRUE(keyboard.peer->commands().empty());
    EXPECT_TRUE(keyboard.seen.empty());

    auto const image = image_of(1000);
    // The same call accepts raw bytes wrapped as a DfuBinary, and the peer ends up holding exactly
    // those bytes.
    ASSERT_TRUE(engine.update_keyboard_mcu(vorn_core::firmware::Firmware { vorn_core::firmware::DfuBinary { image } }, std::nullopt,
        context.sink));
    EXPECT_EQ(keyboard.peer->image(), image);
    EXPECT_TRUE(keyboard.peer->verified());
}
