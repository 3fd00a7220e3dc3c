// The keyboard-MCU update client against the simulated keyboard, on virtual time.
#include <vorn_ble/dfu/client.hpp>

#include <numeric>

#include <gtest/gtest.h>
#include <tlx_sim/ble_dfu_peer.hpp>
#include <zlib.h>

#include <tlx_core/testing/log_capture.hpp>

using namespace vorn_ble;
using namespace vorn_ble::dfu::client;
using namespace std::chrono_literals;
using sim::BleDfuPeer;
using sim::BleDfuPeerOptions;
using sim::SimBleKeyboard;
using sim::SimBoardOptions;

namespace {

// Observer that records every bootloader step and progress report in call order, so tests can
// compare whole sequences afterwards.
struct Recorder final : DfuObserver {
    void step(BootloaderStep step) override { steps.push_back(step); }
    void progress(DfuStage stage, std::size_t done, std::size_t size) override
    {
        progress_calls.push_back({ stage, done, size });
    }
    struct Progress {
        DfuStage stage;
        std::size_t done;
        std::size_t size;
        bool operator==(Progress const&) const = default;
    };
    std::vector<BootloaderStep> steps;
    std::vector<Progress> progress_calls;
};

// Deterministic pseudo-random image from a linear congruential generator with a fixed seed,
// keeping bits 16 to 23 of each state, so every run gives the same bytes and any damage in the
// peer's copy shows up.
std::vector<std::uint8_t> image_of(std::size_t size)
{
    std::vector<std::uint8_t> image(size);
    std::uint32_t seed = 12345;
    for (auto& byte : image) {
        seed = seed * 1103515245 + 12345;
        byte = static_cast<std::uint8_t>(seed >> 16);
    }
    return image;
}

// Wires a simulated DFU peer and keyboard to one fake clock, so every wait inside the client moves
// virtual time instead of real time.
struct FlashRun {
    explicit FlashRun(BleDfuPeerOptions peer_options = {}, SimBoardOptions board = {})
        : peer(std::make_shared<BleDfuPeer>(clock, peer_options))
        , keyboard(clock, peer, board)
    {
    }

    std::expected<void, DfuClientError> flash(std::vector<std::uint8_t> const& image)
    {
        // No name filter is given, so connect must settle on the single simulated keyboard; a
        // connect failure is passed through as the flash result.
        auto client = DfuClient::connect(keyboard, std::nullopt, clock);
        if (!client)
            return std::unexpected(client.error());
        return client->flash_keyboard_mcu(image, observer);
    }

    // The clock is declared before peer and keyboard, so it is built first; both initialisers take
    // it, and moving this member below them would hand them an unconstructed clock.
    tlx_core::FakeClock clock;
    // Held as shared so the keyboard and the test reach the same peer, which records commands,
    // data writes, answer reads and the received image.
    std::shared_ptr<BleDfuPeer> peer;
    SimBleKeyboard keyboard;
    Recorder observer;
};

} // namespace

TEST(DfuClient, CrcIsZlibs)
{
    std::string check = "123456789";
    std::span bytes(reinterpret_cast<std::uint8_t const*>(check.data()), check.size());
    // The standard CRC-32 check value for the nine-digit string; empty input gives 0.
    EXPECT_EQ(image_crc(bytes), 0xCBF43926u);
    EXPECT_EQ(image_crc({}), 0u);
}

TEST(DfuClient, WritesAWholeImageTheKeyboardChecks)
{
    FlashRun run({}, SimBoardOptions { .max_write = 245 });
    auto image = image_of(10'000);
    auto done = run.flash(image);
    ASSERT_TRUE(done) << message(done.error());

    EXPECT_EQ(run.keyboard.calls(), (std::vector<std::string> { "list", "stop", "open " + uuids::kDfuCommand.hex(),
                                        "open " + uuids::kDfuData.hex(), "open " + uuids::kDfuAnswer.hex() }));
    EXPECT_TRUE(run.peer->verified());
    EXPECT_EQ(run.peer->image(), image);
    // Status, then START with the length and zlib's CRC-32, both little-endian; no reboot for a keyboard
    // already in its bootloader.
    auto crc = static_cast<std::uint32_t>(crc32(0, image.data(), static_cast<uInt>(image.size())));
    auto commands = run.peer->commands();
    ASSERT_EQ(commands.size(), 2u);
    EXPECT_EQ(commands[0], std::vector<std::uint8_t> { 0x03 });
    // START is 0x01, then the length 10,000 = 0x2710 as 10 27 00 00, then the CRC, lowest byte
    // first.
    EXPECT_EQ(commands[1], (std::vector<std::uint8_t> { 0x01, 0x10, 0x27, 0x00, 0x00, static_cast<std::uint8_t>(crc),
                               static_cast<std::uint8_t>(crc >> 8), static_cast<std::uint8_t>(crc >> 16),
                               static_cast<std::uint8_t>(crc >> 24) }));
    // 244-byte pieces (the even part of 245): 41 of them, the answer read after the 8th, 16th … 40th.
    EXPECT_EQ(run.peer->data_writes(), 41u);
    EXPECT_EQ(run.peer->answer_reads(), 5u);

    EXPECT_EQ(run.observer.steps, (std::vector<BootloaderStep> { { BootloaderStep::Kind::AlreadyThere } }));
    using P = Recorder::Progress;
    auto const& progress = run.observer.progress_calls;
    ASSERT_GE(progress.size(), 7u);
    EXPECT_EQ(progress[0], (P { DfuStage::Erasing, 0, 10'000 }));
    EXPECT_EQ(progress[1], (P { DfuStage::Erasing, 10'000, 10'000 }));
    EXPECT_EQ(progress[2], (P { DfuStage::Writing, 0, 10'000 }));
    // After eight 244-byte pieces the keyboard reports 1,952 bytes, and progress follows that
    // reported count rather than the client's own.
    EXPECT_EQ(progress[3], (P { DfuStage::Writing, 8 * 244, 10'000 })) << "the keyboard's own count";
    // The last three reports are writing complete, verifying and finished, each at the full size.
    EXPECT_EQ(progress[progress.size() - 3], (P { DfuStage::Writing, 10'000, 10'000 }));
    EXPECT_EQ(progress[progress.size() - 2], (P { DfuStage::Verifying, 10'000, 10'000 }));
    EXPECT_EQ(progress.back(), (P { DfuStage::Finished, 10'000, 10'000 }));
}

TEST(DfuClient, AnswersAreReadAfterEveryEighthPieceUnlessTheImageIsComplete)
{
    struct Case {
        std::size_t size;
        std::size_t reads;
    };
    // With 20-byte pieces, eight pieces cover 160 bytes. 160 ends at the eighth piece, so no read;
    // 161 needs a ninth, so one read after the eighth; 320 ends at the sixteenth, leaving one
    // read; 321 needs seventeen, so reads after the eighth and sixteenth.
    for (auto const& c : { Case { 1, 0 }, Case { 20, 0 }, Case { 160, 0 }, Case { 161, 1 }, Case { 320, 1 }, Case { 321, 2 } }) {
        SCOPED_TRACE(c.size);
        FlashRun run({}, SimBoardOptions { .max_write = 20 });
        ASSERT_TRUE(run.flash(image_of(c.size)));
        EXPECT_EQ(run.peer->answer_reads(), c.reads);
        EXPECT_TRUE(run.peer->verified());
    }
}

TEST(DfuClient, ImageOneByteOverTheLimitIsRefusedBeforeAnythingIsSent)
{
    FlashRun run;
    auto refused = run.flash(image_of(kImageLimit + 1));
    ASSERT_FALSE(refused);
    // The limit is 245,760 bytes. One byte over is refused before any command or data write, while
    // an image of exactly the limit flashes and verifies.
    EXPECT_EQ(message(refused.error()), "the image is too large (245761 bytes, maximum 245760)");
    EXPECT_TRUE(run.peer->commands().empty());
    EXPECT_EQ(run.peer->data_writes(), 0u);

    FlashRun largest;
    ASSERT_TRUE(largest.flash(image_of(kImageLimit)));
    EXPECT_TRUE(largest.peer->verified());
}

TEST(DfuClient, RebootThatTakesTwelveSecondsIsPolledEverySecond)
{
    auto& logs = tlx_core::testing::LogCapture::start();
    // The keyboard starts outside its bootloader and takes 12 virtual seconds to get there after
    // the reboot command.
    FlashRun run(BleDfuPeerOptions { .in_bootloader = false, .reboot_time = 12s });
    auto image = image_of(1000);
    auto done = run.flash(image);
    ASSERT_TRUE(done) << message(done.error());
    EXPECT_TRUE(run.peer->verified());

    auto const& steps = run.observer.steps;
    ASSERT_EQ(steps.size(), 4u);
    EXPECT_EQ(steps[0].kind, BootloaderStep::Kind::Rebooting);
    EXPECT_EQ(steps[1].kind, BootloaderStep::Kind::StillWaiting);
    // StillWaiting is reported about every 5 seconds of waiting, and Arrived once a status answer
    // shows the bootloader, shortly after 12 s.
    EXPECT_GE(steps[1].elapsed, 5s);
    EXPECT_LT(steps[1].elapsed, 6s);
    EXPECT_EQ(steps[2].kind, BootloaderStep::Kind::StillWaiting);
    EXPECT_GE(steps[2].elapsed - steps[1].elapsed, 5s);
    EXPECT_EQ(steps[3].kind, BootloaderStep::Kind::Arrived);
    EXPECT_GE(steps[3].elapsed, 12s);
    EXPECT_LT(steps[3].elapsed, 13s + 200ms);

    // Status, reboot, one status a second until the bootloader answers, START.
    auto commands = run.peer->commands();
    ASSERT_GE(commands.size(), 14u);
    EXPECT_EQ(commands[1], std::vector<std::uint8_t> { 0x04 });
    for (std::size_t i = 2; i + 1 < commands.size(); ++i)
        EXPECT_EQ(commands[i], std::vector<std::uint8_t> { 0x03 });
    // Index 0 is the first status, 1 the reboot, 2 through 13 the twelve one-second polls and 14
    // START, making 15.
    EXPECT_EQ(commands.size(), 2u + 12u + 1u);
    EXPECT_TRUE(logs.contains_prefix("the board could not put the STM32 in its bootloader (no fault)"));
}

TEST(DfuClient, Failures)
{
    struct Case {
        char const* name;
        BleDfuPeerOptions peer;
        SimBoardOptions board;
        std::size_t size;
        std::string want;
    };
    // Each case changes one peer or board option. The message shows which stage failed and, for
    // refusals, the state the keyboard reported.
    Case const cases[] = {
        { "locked keyboard", { .locked = true }, {}, 100, "the keyboard refused: another update is in progress (status idle)" },
        { "locked while rebooting", { .in_bootloader = false, .reboot_time = 5s, .locked = true }, {}, 100,
            "the keyboard refused: another update is in progress (status the STM32 is not in its bootloader)" },
        { "image lost a bit", { .corrupt = true }, {}, 100, "the keyboard refused: the image failed its CRC check (status error)" },
        { "silent keyboard", { .silent = true }, {}, 100, "the keyboard said nothing while asking what the STM32 is doing (10s)" },
        { "empty image", {}, {}, 0, "the image is empty" },
        { "one byte per write", {}, { .max_write = 1 }, 100, "0 bytes per write is not enough to carry an image" },
        { "flash smaller than the image", { .flash_size = 50 }, {}, 100,
            "the keyboard refused: the image is empty or too large (status error)" },
        { "unbonded board", {}, { .bonded = false }, 100, "Wireless Corvane Desk is not bonded to this machine" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        FlashRun run(c.peer, c.board);
        auto failed = run.flash(image_of(c.size));
        ASSERT_FALSE(failed);
        EXPECT_EQ(message(failed.error()), c.want);
    }

    // Never reaching the bootloader fails 30 s after the first status request.
    FlashRun stuck(BleDfuPeerOptions { .in_bootloader = false, .reboot_time = 40s });
    auto failed = stuck.flash(image_of(100));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), DfuClientErrorKind::NotReady);
    EXPECT_GE(failed.error().waited(), 30s);
    EXPECT_LT(failed.error().waited(), 31s);
    EXPECT_TRUE(message(failed.error()).starts_with("the STM32 did not reach its bootloader within 30"));
}

TEST(DfuAnswer, ParsesEveryLength)
{
    struct Case {
        std::vector<std::uint8_t> bytes;
        DfuAnswer want;
    };
    // Byte 0 is the state and byte 1 the fault, 0 when absent. A 32-bit little-endian count is
    // read from bytes 2 to 5 only when all four are present, so five bytes give no count and a
    // seventh byte is ignored.
    Case const cases[] = {
        { { 1 }, { { 1 }, { 0 }, std::nullopt } },
        { { 3, 2, 0x10, 0x00, 0x00 }, { { 3 }, { 2 }, std::nullopt } },
        { { 1, 0, 0x10, 0x27, 0x00, 0x00 }, { { 1 }, { 0 }, 10'000u } },
        { { 2, 0, 0x01, 0x02, 0x03, 0x04, 0xFF }, { { 2 }, { 0 }, 0x04030201u } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.bytes.size());
        EXPECT_EQ(parse_answer(c.bytes), c.want);
    }
    ASSERT_FALSE(parse_answer({}));
    EXPECT_EQ(message(parse_answer({}).error()), "the keyboard answered with no bytes at all");

    EXPECT_EQ(message(DfuState { 4 }), "the STM32 is not in its bootloader");
    EXPECT_EQ(message(DfuState { 9 }), "a state this vorn does not know (9)");
    EXPECT_EQ(message(DfuFault { 6 }), "the STM32 did not reach its bootloader");
    EXPECT_EQ(message(DfuFault { 200 }), "an unrecognised fault (200)");
    EXPECT_EQ(message(DfuClientError::timeout("erasing the STM32's flash", 60s)),
        "the keyboard said nothing while erasing the STM32's flash (60s)");
    // Durations read as the update engine's other errors write them, every digit of the fraction kept.
    EXPECT_EQ(message(DfuClientError::not_ready(30'020ms)), "the STM32 did not reach its bootloader within 30.02s");
    EXPECT_EQ(message(DfuClientError::not_ready(30'001'234'567ns)), "the STM32 did not reach its bootloader within 30.001234567s");
    EXPECT_EQ(message(DfuClientError::timeout("asking what the STM32 is doing", 1'500us)),
        "the keyboard said nothing while asking what the STM32 is doing (1.5ms)");
    EXPECT_EQ(message(DfuClientError::timeout("erasing the STM32's flash", 250ms)), "the keyboard said nothing while erasing the STM32's flash (250ms)");
}
