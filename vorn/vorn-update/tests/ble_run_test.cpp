// The Bluetooth update of both halves against the simulated keyboard, on virtual time.
#include <vorn_update/ble.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ble_test_support.hpp"

using namespace vorn_update;
using namespace vorn_update::testing;
using namespace std::chrono_literals;
using tlx_core::Half;
using PK = tlx_core::update::UpdatePhase::Kind;
using WK = tlx_core::update::UpdateWait::Kind;
using RK = tlx_core::update::RevertStep::Kind;
using text::EngineErrorVariant;

namespace {

// The old pair is what the halves start on in most tests; the new pair is what bundle() carries.
// Differing first arguments give each image its own header hash.
Bytes const kLeftOld = mcuboot_image(0x11, 1);
Bytes const kRightOld = mcuboot_image(0x22, 1);
Bytes const kLeftNew = mcuboot_image(0x33, 2);
Bytes const kRightNew = mcuboot_image(0x44, 2);

// The bundle's name, 2.0.0, is the build that the error messages below quote.
vorn_smp::Bundle bundle()
{
    vorn_smp::Bundle made;
    made.name = "2.0.0";
    made.left = kLeftNew;
    made.right = kRightNew;
    return made;
}

// Returns the hash that parse_mcuboot_header reads from the image's header; it is dereferenced
// without a check and used only with the images above.
Bytes hash_of(Bytes const& image)
{
    return *vorn_smp::parse_mcuboot_header(image);
}

// Short builders for the expected phase and wait events.
UpdateProgress ph(PK kind, std::optional<Half> half = std::nullopt)
{
    return progress::Phase { { kind, half } };
}
UpdateProgress wait(WK kind, std::optional<Half> half = std::nullopt)
{
    return progress::Wait { { kind, half } };
}
// Ends the most recent wait note.
UpdateProgress const kOver = progress::WaitOver {};

// A half whose primary slot holds the image, confirmed, as runs() expects at the start.
sim::McubootHalfOptions confirmed_on(Bytes image)
{
    return half_running(std::move(image));
}

/// Runs the update as the job does, through the engine the program binds to its backends: closes
/// the session after a failure.
struct UpdateRun {
    // The context is built from the keyboard first, since it is the first member declared; session
    // and result are default-built before the run fills them.
    explicit UpdateRun(Corvane& keyboard, UpdateOptions options = {})
        : context(keyboard.context(options))
    {
        auto const engine = ble::ble_runs(keyboard.access());
        result = engine.run_bluetooth_update(context, bundle(), session);
        // On failure the session is closed as the job would close it; after success the run is
        // left to handle its own session.
        if (!result)
            engine.close_update_session(context, session);
    }
    text::UpdateError failure() const { return text::to_update_error(result.error()); }

    BleUpdateContext context;
    DeclaredSession session;
    RunResult result;
};

// True only if a primary slot exists, holds exactly this image, and its confirmation matches.
bool runs(sim::McubootHalf const& half, Bytes const& image, bool confirmed)
{
    return half.primary() && half.primary()->bytes == image && half.primary_confirmed() == confirmed;
}

} // namespace

TEST(BluetoothUpdate, WritesRightThenLeftAndConfirmsBoth)
{
    auto left = confirmed_on(kLeftOld);
    left.session.guard = true; // uploads to the left half need the declared session
    Corvane keyboard(left);
    auto& logs = tlx_core::testing::LogCapture::start();
    logs.clear();
    UpdateRun run(keyboard);
    ASSERT_TRUE(run.result) << run.result.error().text();
    // The halves started on the old images, so the run has work to do.
    EXPECT_FALSE(run.result->up_to_date);

    // The right half is written and restarted first and waited for, then the left; every
    // connection opens a wait that a WaitOver closes. Transfer stages are checked separately
    // below.
    EXPECT_EQ(keyboard.steps(), (std::vector<UpdateProgress> {
                                    ph(PK::Connecting), wait(WK::Connecting, Half::Left), kOver, ph(PK::Reading),
                                    wait(WK::Connecting, Half::Right), kOver,
                                    ph(PK::Declaring), wait(WK::Connecting, Half::Left), kOver,
                                    ph(PK::Writing, Half::Right), wait(WK::Connecting, Half::Left), kOver,
                                    wait(WK::Connecting, Half::Right), kOver, progress::TransferStarted { kRightRadio },
                                    ph(PK::Restarting, Half::Right),
                                    ph(PK::WaitingForRight), wait(WK::RightRestart), kOver,
                                    ph(PK::Writing, Half::Left), wait(WK::Connecting, Half::Left), kOver,
                                    progress::TransferStarted { kLeftRadio }, ph(PK::Restarting, Half::Left),
                                    ph(PK::Verifying), wait(WK::HalvesRestart), wait(WK::HalvesRestart),
                                    ph(PK::Confirming), wait(WK::Confirming), kOver, ph(PK::Confirmed),
                                }));
    // Each upload reports its bytes and ends with Done.
    for (auto chip : { kRightRadio, kLeftRadio }) {
        // Collects only this chip's transfer stages, in the order reported.
        std::vector<TransferStage> stages;
        for (auto const& seen : keyboard.seen)
            if (auto const* transfer = std::get_if<progress::Transfer>(&seen.event); transfer && transfer->chip == chip)
                stages.push_back(transfer->stage);
        // At least one stage besides the final one, which must be finished.
        ASSERT_GE(stages.size(), 2U);
        EXPECT_EQ(stages.back(), TransferStage::finished());
    }

    auto& left_half = keyboard.halves->half(Half::Left);
    auto& right_half = keyboard.halves->half(Half::Right);
    EXPECT_TRUE(runs(left_half, kLeftNew, true));
    EXPECT_TRUE(runs(right_half, kRightNew, true));
    // Each half restarts exactly once, into its new image.
    EXPECT_EQ(left_half.restarts(), 1U);
    EXPECT_EQ(right_half.restarts(), 1U);
    // Declared, both restarted: the left half's restart ended the session, so no close was sent.
    EXPECT_EQ(run.session.declared, 1U);
    EXPECT_TRUE(run.session.left_restarted && run.session.right_restarted);
    // The left half holds no session id after its restart, which matches the log line below.
    EXPECT_EQ(left_half.session_id(), std::nullopt);
    EXPECT_EQ(logs.count_prefix(fmt::format("the left restarted, so update session {} is already gone", run.session.id)), 1U);
}

TEST(BluetoothUpdate, CurrentHalvesAndForce)
{
    struct Case {
        char const* name;
        bool force;
        bool up_to_date;
        std::size_t restarts;
    };
    Case const cases[] = {
        { "both current", false, true, 0 },
        { "forced", true, false, 1 },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Both halves already run the new images, confirmed.
        Corvane keyboard(confirmed_on(kLeftNew), confirmed_on(kRightNew));
        auto& logs = tlx_core::testing::LogCapture::start();
        logs.clear();
        // force makes the run write and restart the halves even though they are current.
        UpdateRun run(keyboard, UpdateOptions { .force = c.force });
        ASSERT_TRUE(run.result) << run.result.error().text();
        EXPECT_EQ(run.result->up_to_date, c.up_to_date);
        for (auto half : { Half::Left, Half::Right }) {
            auto const& sim_half = keyboard.halves->half(half);
            EXPECT_EQ(sim_half.restarts(), c.restarts);
            // Uploads happen only when forced.
            EXPECT_EQ(sim_half.uploads().empty(), !c.force);
            EXPECT_TRUE(runs(sim_half, half == Half::Left ? kLeftNew : kRightNew, true));
        }
        // A session is declared only when something is going to be written.
        EXPECT_EQ(run.session.declared, c.force ? 1U : 0U);
        // Forced, the halves already run the images: neither is marked for test.
        EXPECT_EQ(logs.count_prefix("marked "), 0U);
        // Logged only under force, when the right half is found already running the image it is
        // given.
        EXPECT_EQ(logs.count_prefix("Right already runs this exact image"), c.force ? 1U : 0U);
    }
}

TEST(BluetoothUpdate, BatteryGate)
{
    using Level = vorn_ble::PartLevel;
    using vorn_ble::LevelState;
    // One level is below 30 and the third is left at its default.
    auto const low = std::array { Level { LevelState::Percent, 80 }, Level { LevelState::Percent, 29 }, Level {} };
    // A board of the wireless model seen on USB, which counts as being on the charger.
    vorn_core::device::UsbBoard const on_usb { std::nullopt, 0x3297, 0x1978,
        static_cast<std::uint8_t>(tlx_core::device::KeyboardModel::WirelessCorvane), vorn_core::device::kNoBootloader };
    struct Case {
        char const* name;
        std::array<Level, 3> levels;
        // The USB board list, or the error from reading it.
        std::expected<std::vector<vorn_core::device::UsbBoard>, std::string> usb;
        bool refused;
    };
    // Refusal needs a level below 30 and no board on USB; an unreadable list counts as not
    // charging, a reported 30 passes, so the limit includes 30.
    Case const cases[] = {
        { "low, off the charger", low, std::vector<vorn_core::device::UsbBoard> {}, true },
        { "low, USB list unreadable", low, std::unexpected(std::string("no USB")), true },
        { "low, on the charger", low, std::vector { on_usb }, false },
        { "nothing reported", {}, std::vector<vorn_core::device::UsbBoard> {}, false },
        { "all at 30", { Level { LevelState::Percent, 30 }, Level { LevelState::Percent, 30 }, Level { LevelState::Percent, 30 } },
            std::vector<vorn_core::device::UsbBoard> {}, false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Corvane keyboard(confirmed_on(kLeftNew), confirmed_on(kRightNew));
        // The board's battery report and the USB listing are set before the run reads them.
        keyboard.board.battery = c.levels;
        keyboard.usb = c.usb;
        UpdateRun run(keyboard);
        // A refused run carries the LowBattery error; an allowed one goes on to find both halves
        // current.
        ASSERT_EQ(run.result.has_value(), !c.refused);
        if (c.refused) {
            EXPECT_EQ(run.failure(), (text::UpdateError { EngineErrorVariant::LowBattery, std::nullopt,
                                         "Batteries too low to update over Bluetooth. Charge both halves to at least 30%." }));
        }
    }
}

TEST(BluetoothUpdate, RightHalfOutOfTheLeftHalfsReachStopsBeforeTheDeclare)
{
    Corvane keyboard;
    // With the radio link between the halves down, the right half cannot be read through the left.
    keyboard.halves->set_radio_link(false);
    UpdateRun run(keyboard);
    ASSERT_FALSE(run.result);
    auto const failure = run.failure();
    // The failure is the radio link kind and names the right half, the one that could not be read.
    EXPECT_EQ(failure.kind, text::EngineErrorKind { EngineErrorVariant::RadioLinkDown });
    EXPECT_EQ(failure.half, Half::Right);
    EXPECT_TRUE(failure.message.starts_with("The halves' radio link is down: Could not read the right half's image state: "))
        << failure.message;
    // Nothing was declared, and the left half holds no session.
    EXPECT_EQ(run.session.declared, 0U);
    EXPECT_EQ(keyboard.halves->half(Half::Left).session_id(), std::nullopt);
}

TEST(BluetoothUpdate, RightHalfRejectingItsImageFailsAtOnceWithoutRevert)
{
    auto right = confirmed_on(kRightOld);
    // The right half refuses any uploaded image.
    right.reject_images = true;
    Corvane keyboard(confirmed_on(kLeftOld), right);
    UpdateRun run(keyboard);
    ASSERT_FALSE(run.result);
    // The rejection fails the run at once; the expected error names the left half.
    EXPECT_EQ(run.failure(), (text::UpdateError { EngineErrorVariant::Rejected, Half::Left,
                                 "the right half rejected the image: bad signature or corrupt file" }));
    // No revert and no verification step follows the rejection.
    for (auto const& seen : keyboard.seen) {
        EXPECT_FALSE(std::holds_alternative<progress::Reverting>(seen.event));
        EXPECT_NE(seen.event, ph(PK::Verifying));
    }
    // The left half is never written, since the right half goes first.
    EXPECT_TRUE(keyboard.halves->half(Half::Left).uploads().empty());
    // The right half stays on its old image, still confirmed.
    EXPECT_TRUE(runs(keyboard.halves->half(Half::Right), kRightOld, true));
    // The left half never restarted, so the job's close reached its session.
    EXPECT_EQ(keyboard.halves->half(Half::Left).session_id(), std::nullopt);
}

TEST(BluetoothUpdate, ProblemsFoundInVerificationRevert)
{
    // Short hashes of the old images, as the error messages quote them.
    auto const left_old = vorn_smp::short_hash(hash_of(kLeftOld));
    auto const right_old = vorn_smp::short_hash(hash_of(kRightOld));
    // The shared tail of the messages when the left half comes back on its old image.
    auto const left_rejects = "The left half came back running " + left_old
        + " (1.0.0+0), not the image that was written. The halves are on different builds: the left half is carrying " + left_old
        + "; the bundle is 2.0.0.";
    struct Case {
        char const* name;
        bool left_rejects;
        bool right_confirms_itself;
        // kLeftOld makes the left half a target that then rejects; kLeftNew leaves it current, so
        // only the right half is written.
        Bytes left_start;
        // 100000 s is far past the 180 s the wait allows, so the right half never returns in time.
        tlx_core::Duration right_boot;
        text::UpdateError want;
        // The revert steps expected for each half, in order.
        std::vector<progress::Reverting> reverts;
    };
    Case const cases[] = {
        { "left rejects, both go back", true, false, kLeftOld, {},
            { EngineErrorVariant::Reverted, std::nullopt, "Flashing failed and reverted to the previous firmware; " + left_rejects },
            { { Half::Right, { RK::Restarting, {} } }, { Half::Left, { RK::Restarting, {} } } } },
        { "left rejects, right keeps itself", true, true, kLeftOld, {},
            { text::EngineErrorKind::not_reverted({ Half::Right }), Half::Right,
                "Flashing failed, the right side did not revert; " + left_rejects },
            { { Half::Right, { RK::Restarting, {} } }, { Half::Left, { RK::Restarting, {} } } } },
        { "right never comes back", false, false, kLeftNew, 100'000s,
            { text::EngineErrorKind::not_reverted({ Half::Right }), Half::Right,
                "Flashing failed, the right side did not revert; The right half did not come back within 180 s of its restart. "
                "The halves are on different builds: the right half is carrying "
                    + right_old + "; the bundle is 2.0.0." },
            { { Half::Right, { RK::Unreachable, {} } } } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto left = confirmed_on(c.left_start);
        left.reject_images = c.left_rejects;
        auto right = confirmed_on(kRightOld);
        right.confirms_itself = c.right_confirms_itself;
        right.boot_time = c.right_boot;
        Corvane keyboard(left, right);
        UpdateRun run(keyboard);
        ASSERT_FALSE(run.result);
        EXPECT_EQ(run.failure(), c.want);
        std::vector<progress::Reverting> reverts;
        for (auto const& seen : keyboard.seen)
            if (auto const* revert = std::get_if<progress::Reverting>(&seen.event))
                reverts.push_back(*revert);
        // Reverting events are compared as a whole sequence, so order and count both matter.
        EXPECT_EQ(reverts, c.reverts);
        // The left half always ends on the image it started with, confirmed.
        EXPECT_TRUE(runs(keyboard.halves->half(Half::Left), c.left_start, true));
        // Only a full revert promises the right half back on its old image.
        if (c.want.kind.variant == EngineErrorVariant::Reverted) {
            EXPECT_TRUE(runs(keyboard.halves->half(Half::Right), kRightOld, true));
        }
    }
}

TEST(BluetoothUpdate, ConfirmationIsTriedThreeTimes)
{
    struct Case {
        std::size_t refused;
        bool succeeds;
    };
    // Two refusals still succeed on the third try; three refusals use up all three tries.
    for (auto const& c : { Case { 2, true }, Case { 3, false } }) {
        SCOPED_TRACE(c.refused);
        // Only the right half is written; the left one already runs its image.
        Corvane keyboard(confirmed_on(kLeftNew), confirmed_on(kRightOld));
        // The right half refuses that many confirmations before it accepts one.
        keyboard.halves->half(Half::Right).refuse_confirms(c.refused);
        UpdateRun run(keyboard);
        ASSERT_EQ(run.result.has_value(), c.succeeds);
        auto const& right = keyboard.halves->half(Half::Right);
        if (!c.succeeds) {
            auto const failure = run.failure();
            EXPECT_EQ(failure.kind, text::EngineErrorKind {});
            EXPECT_EQ(failure.half, Half::Right);
            EXPECT_TRUE(failure.message.starts_with("Could not confirm the right half's image: ")) << failure.message;
            EXPECT_TRUE(runs(right, kRightNew, false)) << "no revert follows";
            // Run again: the right half is unconfirmed on the image, the left one current: the run
            // declares, writes nothing and confirms the right half.
            keyboard.seen.clear();
            // Same keyboard, so the halves keep their state and the restart count from the first
            // run.
            UpdateRun again(keyboard);
            ASSERT_TRUE(again.result) << again.result.error().text();
            EXPECT_FALSE(again.result->up_to_date);
            EXPECT_EQ(again.session.declared, 1U);
            // The count is still one from the first run: the second run confirms without
            // restarting the right half.
            EXPECT_EQ(right.restarts(), 1U);
            EXPECT_TRUE(runs(right, kRightNew, true));
            // Nothing is sent to the right radio in the second run.
            EXPECT_EQ(std::ranges::count(keyboard.seen, UpdateProgress { progress::TransferStarted { kRightRadio } },
                          [](auto const& seen) { return seen.event; }),
                0);
            continue;
        }
        EXPECT_TRUE(runs(right, kRightNew, true));
        // Time of the first event equal to the given one; the event is expected to be present.
        auto at = [&](UpdateProgress const& event) {
            return std::ranges::find_if(keyboard.seen, [&](auto const& seen) { return seen.event == event; })->at;
        };
        // Times are virtual, so the two pauses add up to exactly 6 s.
        EXPECT_EQ(at(ph(PK::Confirmed)) - at(ph(PK::Confirming)), 6s) << "two pauses of 3 s";
    }
}


// The wait for the right half after its restart, before the left half is written: it ends by the
// right half's return, three rejected tags in a row, the time limit (three endings by what the
// polls saw), or a reconnection to the left half that fails; a left half that misses a poll is
// reconnected and polled again.
TEST(BluetoothUpdate, WaitForTheRightHalf)
{
    // Default options, the same ones UpdateRun uses.
    UpdateOptions const options;
    // The longest the wait may last after the right half's restart; the messages give it as 180 s.
    auto const limit = options.restart_settle + options.half_back_timeout;
    // A hash whose leading bytes, all that the left half's tag shows, are the new image's.
    auto const tag_alike = [] {
        auto hash = hash_of(kRightNew);
        // Only the last byte changes, so the full hash differs while the leading bytes the tag
        // shows stay the new image's.
        hash.back() ^= 0xFF;
        return hash;
    }();
    struct Case {
        char const* name;
        // Changes the right half's simulated options before the keyboard is built.
        std::function<void(sim::McubootHalfOptions&)> right;
        std::function<void(Corvane&)> at_wait; // as the wait begins
        std::optional<text::UpdateError> want; // its message's start; none: the run succeeds
        // Whether the wait is expected to last at least the limit.
        bool to_the_limit;
        // How many times the left half is expected to be logged as having stopped answering.
        std::size_t missed_polls;
    };
    Case const cases[] = {
        { "never back", [](auto& right) { right.boot_time = 100'000s; }, nullptr,
            text::UpdateError { EngineErrorVariant::Other, Half::Left, "The right half did not come back within 180 s of its restart." },
            true, 0 },
        { "back on an image its tag cannot tell apart",
            [&](auto& right) {
                right.reject_images = true;
                // The right half reports tag_alike for its old image, so after rejecting it comes
                // back looking like the new one to the left half's tag, and the wait cannot tell
                // until the limit.
                right.image_hash = [&](std::span<std::uint8_t const> image) {
                    auto hash = vorn_smp::parse_mcuboot_header(image).value_or(Bytes {});
                    return hash == hash_of(kRightOld) ? tag_alike : hash;
                };
            },
            nullptr, text::UpdateError { EngineErrorVariant::Other, Half::Left, "The right half did not switch to the new image within 180 s." },
            true, 0 },
        { "back on its old image just before the limit",
            [&](auto& right) {
                right.reject_images = true;
                // The right half comes back half a retry pause before the limit, too late for
                // three old tags in a row, so the wait ends at the limit with a rejection.
                right.boot_time = limit - options.retry_pause / 2;
            },
            nullptr,
            text::UpdateError { EngineErrorVariant::Rejected, Half::Left, "the right half rejected the image: bad signature or corrupt file" },
            true, 0 },
        { "the left misses a poll", nullptr, [](Corvane& keyboard) { keyboard.halves->half(Half::Left).silence(2); }, std::nullopt,
            false, 1 },
        { "the left cannot be reached again", nullptr,
            [](Corvane& keyboard) {
                keyboard.halves->half(Half::Left).silence(2);
                // The reconnection to the left half fails, which ends the wait with a connection
                // error.
                keyboard.halves->fail_opens(1, 1);
            },
            text::UpdateError { EngineErrorVariant::Other, Half::Left, "Could not reach the board over Bluetooth: " }, false, 1 },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto right = confirmed_on(kRightOld);
        if (c.right)
            c.right(right);
        Corvane keyboard(confirmed_on(kLeftOld), right);
        // NOTE: silencing the left half drops the parameters request of the wait's own connection
        // first, then its first poll.
        keyboard.on_event = [&](UpdateProgress const& event) {
            if (event == ph(PK::WaitingForRight) && c.at_wait)
                c.at_wait(keyboard);
        };
        auto& logs = tlx_core::testing::LogCapture::start();
        logs.clear();
        UpdateRun run(keyboard);
        // A case with no expected error must succeed.
        ASSERT_EQ(run.result.has_value(), !c.want);
        if (c.want) {
            auto const failure = run.failure();
            EXPECT_EQ(failure.kind, c.want->kind);
            EXPECT_EQ(failure.half, c.want->half);
            EXPECT_TRUE(failure.message.starts_with(c.want->message)) << failure.message;
            // A failed wait never goes on to write the left half.
            EXPECT_TRUE(keyboard.halves->half(Half::Left).uploads().empty());
        }
        // The wait is measured from the WaitingForRight phase to the next WaitOver, on virtual
        // time.
        auto const waiting = std::ranges::find_if(keyboard.seen, [](auto const& seen) { return seen.event == ph(PK::WaitingForRight); });
        ASSERT_NE(waiting, keyboard.seen.end());
        auto const over = std::ranges::find_if(std::next(waiting), keyboard.seen.end(), [](auto const& seen) { return seen.event == kOver; });
        ASSERT_NE(over, keyboard.seen.end());
        EXPECT_EQ(over->at - waiting->at >= limit, c.to_the_limit);
        // Each missed poll is logged once and followed by a reconnection.
        EXPECT_EQ(logs.count_prefix("the left stopped answering while waiting on the right: "), c.missed_polls);
        // None of them is the rejection at once, after three old tags in a row.
        EXPECT_EQ(std::ranges::count_if(logs.lines(), [](auto const& line) { return line.contains(" on its old image — "); }), 0);
        if (c.to_the_limit) {
            // A wait that runs to the limit logs that the right half is not back yet at least
            // once.
            EXPECT_GT(logs.count_prefix("right: not back yet after "), 0U);
        }
    }
}
