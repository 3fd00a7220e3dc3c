/*
 * Runs the cable update against a simulated bridge and its two halves under a fake clock, then
 * checks the progress events, the error records and the control requests the simulator saw. Rig
 * builds old and new images for both halves and creates the simulator lazily. Its run collects
 * every event and forwards each one to a per-case hook that can reboot, plug or cancel at a chosen
 * moment. Steps opens the bridge directly with a fresh run context, so single steps such as
 * opening a session or polling a confirm can be driven on their own. TickingClock serves the check
 * that the keyboard came back on USB.
 */
#include <vorn_update/wired.hpp>

#include <mutex>

#include <gtest/gtest.h>

#include <tlx_core/testing/log_capture.hpp>
#include <tlx_sim/bus.hpp>
#include <tlx_sim/tindral_bridge.hpp>
#include <vorn_smp/img.hpp>
#include <vorn_hid_proto/commands.hpp>

namespace vorn_update::wired {
namespace {

using namespace std::chrono_literals;
using tlx_core::Half;
using tlx_core::update::UpdatePhase;
using tlx_core::update::UpdateWait;
using Bytes = std::vector<std::uint8_t>;
using Kind = text::EngineErrorVariant;

// A constant fill, unlike the counting helper in the text tests. The four image hashes differ only
// in this value.
Bytes filled(std::size_t count, std::uint8_t value) { return Bytes(count, value); }

// Shorthand for a phase event, with the half left empty unless given.
UpdateProgress phase(UpdatePhase::Kind kind, std::optional<Half> half = std::nullopt)
{
    return progress::Phase { UpdatePhase { kind, half } };
}
UpdateProgress wait(UpdateWait::Kind kind) { return progress::Wait { UpdateWait { kind, std::nullopt } }; }
// Marks the end of a wait. Several tests count or compare against this exact value.
UpdateProgress const kWaitOver = progress::WaitOver {};

/// A wireless Corvane on its cable: both halves on 2.0.0, a bundle of 2.1.0.
struct Rig {
    tlx_core::FakeClock clock;
    // 32 by default; 48 in the longer-hash tests. Every image hash in the rig has this length.
    std::size_t hash_size = 32;
    Bytes left_old, right_old, left_new, right_new;
    vorn_smp::Bundle bundle;
    sim::TindralOptions options;
    // Created on the first call to bridge(). A case that only edits `options` leaves the creation
    // to run(), which then builds the simulator from those options.
    std::shared_ptr<sim::TindralBridge> sim;
    std::vector<UpdateProgress> events;
    // Called synchronously from inside the run's progress callback, after the event is recorded.
    // This lets a case act at an exact point in the run.
    std::function<void(UpdateProgress const&)> on_event;

    // When `up_to_date` is true, both halves already carry the bundle's own images and version
    // text. Otherwise they carry 2.0.0 images built from the old hashes.
    explicit Rig(std::size_t hashes = 32, bool up_to_date = false)
        : hash_size(hashes)
        , left_old(filled(hashes, 0x0A))
        , right_old(filled(hashes, 0x0B))
        , left_new(filled(hashes, 0xA1))
        , right_new(filled(hashes, 0xB1))
    {
        bundle.name = "2.1.0";
        bundle.left = sim::make_mcuboot_image({ 2, 1, 0, 0 }, left_new);
        bundle.right = sim::make_mcuboot_image({ 2, 1, 0, 0 }, right_new, 96);
        options.left.primary = up_to_date ? bundle.left : sim::make_mcuboot_image({ 2, 0, 0, 0 }, left_old);
        options.right.primary = up_to_date ? bundle.right : sim::make_mcuboot_image({ 2, 0, 0, 0 }, right_old, 96);
        // The version text the halves report is set apart from the image header, so a case can
        // make the two disagree.
        options.left.primary_version = options.right.primary_version = up_to_date ? "2.1.0" : "2.0.0";
    }

    sim::TindralBridge& bridge()
    {
        if (!sim)
            sim = std::make_shared<sim::TindralBridge>(clock, options);
        return *sim;
    }

    CableBackends backends()
    {
        // The clock belongs to the rig, so the shared_ptr is given a deleter that does nothing.
        // The run must therefore not keep the clock beyond the rig's lifetime.
        return { bridge().usb(), std::shared_ptr<tlx_core::Clock>(&clock, [](tlx_core::Clock*) {}), nullptr };
    }

    RunResult run(UpdateOptions run_options = {})
    {
        // Each run starts with an empty record, so tests that run twice look only at the latest
        // run.
        events.clear();
        return run_cable_update(backends(), bundle, run_options, [&](UpdateProgress const& event) {
            events.push_back(event);
            if (on_event)
                on_event(event);
        });
    }

    /// The events without the upload's progress reports.
    std::vector<UpdateProgress> steps() const
    {
        std::vector<UpdateProgress> out;
        for (auto const& event : events)
            if (!std::holds_alternative<progress::Transfer>(event))
                out.push_back(event);
        return out;
    }

    // Counts the control requests with this request code and, when given, this value. It
    // dereferences `sim`, so it is only valid after run() or bridge() has created the simulator.
    std::size_t sent(std::uint8_t request, std::optional<std::uint16_t> value = {}) const
    {
        auto const seen = sim->controls();
        return static_cast<std::size_t>(std::ranges::count_if(
            seen, [&](auto const& c) { return c.request == request && (!value || c.value == *value); }));
    }
};

// On an unexpected success this records the failure and returns a default record. The caller's
// checks then fail instead of reading an error that is not there.
text::UpdateError failure(RunResult const& result)
{
    EXPECT_FALSE(result);
    return result ? text::UpdateError {} : text::to_update_error(result.error());
}

// The right half is written and restarted before the left one. The bundle's images then end up
// confirmed on both halves, and the keyboard is running again. RunOutcome{false} means the halves
// were not already up to date.
TEST(CableRun, HappyPath)
{
    Rig rig;
    auto const result = rig.run();
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_EQ(*result, RunOutcome { false });
    std::vector<UpdateProgress> const want {
        phase(UpdatePhase::Kind::Connecting),
        phase(UpdatePhase::Kind::OpeningSession),
        phase(UpdatePhase::Kind::Writing, Half::Right),
        progress::TransferStarted { kRightRadio },
        phase(UpdatePhase::Kind::Writing, Half::Left),
        progress::TransferStarted { kLeftRadio },
        phase(UpdatePhase::Kind::Verifying),
        wait(UpdateWait::Kind::HalvesRestart),
        phase(UpdatePhase::Kind::Confirming),
        wait(UpdateWait::Kind::Confirming),
        kWaitOver,
        phase(UpdatePhase::Kind::Confirmed),
        phase(UpdatePhase::Kind::WaitingForKeyboard),
        wait(UpdateWait::Kind::KeyboardRestart),
        kWaitOver,
    };
    EXPECT_EQ(rig.steps(), want);
    // Searches backwards for the last upload report, which must say the transfer is done.
    auto const last = std::ranges::find_if(rig.events.rbegin(), rig.events.rend(),
        [](auto const& e) { return std::holds_alternative<progress::Transfer>(e); });
    ASSERT_NE(last, rig.events.rend());
    EXPECT_EQ(std::get<progress::Transfer>(*last).stage.kind, TransferStage::Kind::Done);
    for (auto half : { Half::Left, Half::Right }) {
        auto const& mcuboot = *rig.sim->half(half);
        EXPECT_TRUE(mcuboot.primary_confirmed());
        EXPECT_EQ(mcuboot.primary()->hash, half == Half::Left ? rig.left_new : rig.right_new);
    }
    EXPECT_TRUE(rig.sim->keyboard_running());
}

// When both halves already carry the bundle, the run stops after the two writing phases without
// any upload or confirm. It sends exactly one reset with value 0 to put the keyboard back.
TEST(CableRun, UpToDate)
{
    Rig rig(32, true);
    auto const result = rig.run();
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, RunOutcome { true });
    std::vector<UpdateProgress> const want { phase(UpdatePhase::Kind::Connecting), phase(UpdatePhase::Kind::OpeningSession),
        phase(UpdatePhase::Kind::Writing, Half::Right), phase(UpdatePhase::Kind::Writing, Half::Left) };
    EXPECT_EQ(rig.events, want);
    EXPECT_EQ(rig.sent(vorn_wired::kResetTarget, 0), 1U);
    EXPECT_EQ(rig.sent(vorn_wired::kConfirm), 0U);
}

TEST(CableRun, Failures)
{
    struct Case {
        char const* name;
        std::function<void(Rig&)> arrange;
        Kind kind;
        std::optional<Half> half;
        // The ending "…" is a marker for a prefix match, handled below, not part of the expected
        // text.
        std::string message; // the whole text, or its start when it ends in "…"
    };
    Case const cases[] = {
        { "downgrade refused",
            [](Rig& rig) {
                rig.options.right.primary_version = "2.4.0";
                // The header version 2.3.9+7 is older than the 2.4.0 the half reports, so the run
                // refuses before writing and names the right half.
                rig.bundle.right = sim::make_mcuboot_image({ 2, 3, 9, 7 }, rig.right_new);
            },
            Kind::Downgrade, Half::Right, "The bundle's right image is v2.3.9+7, older than the v2.4.0 that half carries." },
        { "a rejected image",
            [](Rig& rig) {
                auto const thrown = rig.right_new;
                // Returns an empty hash for the new right image only, which makes the simulated
                // right half reject it while every other image hashes normally.
                rig.options.right.image_hash = [thrown](std::span<std::uint8_t const> image) {
                    auto hash = vorn_smp::parse_mcuboot_header(image).value_or(Bytes {});
                    return hash == thrown ? Bytes {} : hash;
                };
            },
            Kind::Rejected, Half::Right, "the right half rejected the image: bad signature or corrupt file" },
        { "a link closed three times", [](Rig& rig) { rig.bridge().close_link(Half::Right, 3); }, Kind::HalfGone, Half::Right,
            "The right half stopped responding" },
        { "a mark that never landed", [](Rig& rig) { rig.bridge().lose_mark(Half::Left, false); }, Kind::Other, Half::Left,
            "Could not mark the left half's new image for test: …" },
        { "the keyboard not back on USB", [](Rig& rig) { rig.options.keyboard_returns = false; }, Kind::NotBackOnUsb,
            std::nullopt, "The update was kept, but the keyboard did not restart." },
        { "the left half rebooted before it was kept",
            [](Rig& rig) {
                // Rebooting the left half once verification starts brings back its old image. The
                // error then names no half.
                rig.on_event = [&rig](UpdateProgress const& event) {
                    if (event == phase(UpdatePhase::Kind::Verifying))
                        rig.sim->reboot(Half::Left);
                };
            },
            Kind::Reverted, std::nullopt, "Flashing failed and reverted to the previous firmware; The left half came back running …" },
        { "a half with nothing before does not revert",
            [](Rig& rig) {
                // The left half has no earlier image, and the bundle name no longer matches the
                // halves' version. The build check fails, and the left half has nothing to go back
                // to.
                rig.options.left.primary.clear();
                rig.bundle.name = "9.9.9";
            },
            Kind::NotReverted, Half::Left, "Flashing failed, the left side did not revert; The halves are on different builds: …" },
        { "the revert's session cannot be opened",
            [](Rig& rig) {
                rig.bundle.name = "9.9.9";
                // The build check fails again, but stalling BEGIN once the revert starts keeps the
                // revert from opening its session. The error is then NotConfirmed with no half.
                rig.on_event = [&rig](UpdateProgress const& event) {
                    if (event == phase(UpdatePhase::Kind::Reverting))
                        rig.sim->stall(vorn_wired::kBegin, 100);
                };
            },
            Kind::NotConfirmed, std::nullopt, "Flashing failed; The halves are on different builds: …" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        c.arrange(rig);
        auto const error = failure(rig.run());
        EXPECT_EQ(error.kind.variant, c.kind) << error.message;
        EXPECT_EQ(error.half, c.half);
        std::string_view want = c.message;
        // The marker is a multi-byte UTF-8 sequence, so its byte length is cut off rather than a
        // single character.
        if (want.ends_with("…"))
            EXPECT_TRUE(error.message.starts_with(want.substr(0, want.size() - std::string_view("…").size()))) << error.message;
        else
            EXPECT_EQ(error.message, want);
        // Whatever failed, the keyboard is put back: the bridge restarts itself.
        EXPECT_GE(rig.sent(vorn_wired::kResetTarget, 0), 1U);
    }
}

// Faults the run is expected to work around. Each case must still end in a full update, with a
// check of its own afterwards.
TEST(CableRun, RecoveredRoads)
{
    struct Case {
        char const* name;
        std::function<void(Rig&)> arrange;
        std::function<void(Rig&)> check;
    };
    Case const cases[] = {
        { "a closed first read is selected again",
            [](Rig& rig) { rig.bridge().close_link(Half::Right, 2); },
            [](Rig& rig) { EXPECT_EQ(rig.sent(vorn_wired::kSelect, 2), 3U); } },
        { "a lost mark found by the probe", [](Rig& rig) { rig.bridge().lose_mark(Half::Right, true); },
            [](Rig& rig) { EXPECT_TRUE(rig.sim->half(Half::Right)->primary_confirmed()); } },
        { "the session faults with a retryable code",
            [](Rig& rig) { rig.options.session_faults = { 3, 3, 3 }; },
            [](Rig& rig) { EXPECT_EQ(rig.sent(vorn_wired::kBegin), 4U); } },
        { "a bridge that appears late",
            [](Rig& rig) {
                // The bridge starts unplugged and is plugged back in only when the run reports it
                // is waiting for the bootloader. That wait therefore comes straight after
                // Connecting.
                rig.bridge().unplug();
                rig.on_event = [&rig](UpdateProgress const& event) {
                    if (event == wait(UpdateWait::Kind::Bootloader))
                        rig.sim->plug();
                };
            },
            [](Rig& rig) { EXPECT_EQ(rig.steps()[1], wait(UpdateWait::Kind::Bootloader)); } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        c.arrange(rig);
        auto const result = rig.run();
        ASSERT_TRUE(result) << result.error().text();
        EXPECT_EQ(*result, RunOutcome { false });
        c.check(rig);
    }
}

// The mark goes out on the half's own client: it takes the number after the read-back's, and its
// short time-out is its own, so the right half's restart after it still waits the whole time-out.
TEST(CableRun, MarkGoesOutOnTheHalfsClient)
{
    Rig rig;
    // The right half resets before it replies. The timing check at the end depends on this.
    rig.options.right.reset_before_reply = true;
    auto const result = rig.run();
    ASSERT_TRUE(result) << result.error().text();
    auto is = [](std::uint16_t group, std::uint8_t id, vorn_smp::SmpOp op) {
        return [=](sim::RequestSeen const& seen) {
            return seen.header.group == group && seen.header.id == id && seen.header.op == static_cast<std::uint8_t>(op);
        };
    };
    for (auto half : { Half::Right, Half::Left }) {
        SCOPED_TRACE(tlx_core::half_variant(half));
        auto const& seen = rig.sim->half(half)->requests_seen();
        // For each half, the image-state write must directly follow an image-state read.
        auto const mark = std::ranges::find_if(seen, is(vorn_smp::kImageGroup, vorn_smp::kImageStateCommand, vorn_smp::SmpOp::Write));
        ASSERT_NE(mark, seen.end());
        ASSERT_NE(mark, seen.begin());
        auto const read_back = std::prev(mark);
        EXPECT_TRUE(is(vorn_smp::kImageGroup, vorn_smp::kImageStateCommand, vorn_smp::SmpOp::Read)(*read_back));
        // The sequence number is compared as a byte, so a read-back at 255 is followed by a mark
        // at 0.
        EXPECT_EQ(mark->header.sequence, static_cast<std::uint8_t>(read_back->header.sequence + 1));
    }
    auto const& right = rig.sim->half(Half::Right)->requests_seen();
    auto const reset = std::ranges::find_if(right, is(vorn_smp::kOsGroup, vorn_smp::kResetCommand, vorn_smp::SmpOp::Write));
    ASSERT_NE(reset, right.end());
    auto const& left = rig.sim->half(Half::Left)->requests_seen();
    ASSERT_FALSE(left.empty());
    // The left half's first request comes at least one default request timeout after the right
    // half's reset.
    EXPECT_GE(left.front().at - reset->at, UpdateOptions {}.request_timeout);
}

TEST(CableRun, Sha384Images)
{
    // Hashes of 48 bytes go through the whole run as they do at 32.
    Rig rig(48);
    auto const result = rig.run();
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_EQ(*result, RunOutcome { false });
}

TEST(CableRun, RevertComparesTheLongHashOverTheBridgesThirtyTwoBytes)
{
    Rig rig(48);
    // Expecting Reverted, not NotReverted, means the halves were recognised as back on their old
    // images even with hashes longer than 32 bytes.
    rig.bundle.name = "9.9.9"; // the build check fails, so the halves go back
    auto const error = failure(rig.run());
    EXPECT_EQ(error.kind.variant, Kind::Reverted) << error.message;
}

TEST(CableRun, WaitingForTheBridge)
{
    struct Case {
        char const* name;
        std::function<void(Rig&)> arrange;
        Kind kind;
        std::string message;
        tlx_core::Duration within;
    };
    // Each case must fail within its bound on the fake clock. The no-bootloader case waits its
    // full minute, and access refusal and cancelling end far sooner.
    Case const cases[] = {
        { "never shows up", [](Rig& rig) { rig.bridge().unplug(); }, Kind::NoBootloader, "No bootloader appeared in 60 seconds.", 61s },
        { "refuses access", [](Rig& rig) { rig.bridge().refuse_access(1000); }, Kind::AccessDenied,
            "No permission to open the Brivane bootloader (Access denied (insufficient permissions) (error -3)).", 4s },
        { "cancelled",
            [](Rig& rig) {
                rig.bridge().unplug();
                rig.on_event = [](UpdateProgress const&) {};
            },
            Kind::Cancelled, "The update was cancelled.", 1s },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        c.arrange(rig);
        UpdateOptions options;
        // Here the cancel flag is set before the run starts, so cancelling is seen during the
        // first wait.
        if (c.kind == Kind::Cancelled)
            options.cancel->store(true);
        auto const start = rig.clock.now();
        auto const error = failure(rig.run(options));
        EXPECT_EQ(error.kind.variant, c.kind);
        EXPECT_EQ(error.message, c.message);
        EXPECT_LT(rig.clock.now() - start, c.within);
        // Each failed wait still ends with exactly one WaitOver, so a progress display is never
        // left waiting.
        EXPECT_EQ(std::ranges::count(rig.events, kWaitOver), 1);
    }
}

TEST(CableRun, Cancel)
{
    struct Case {
        char const* name;
        UpdateProgress at;
        Kind kind = Kind::Cancelled;
        std::string message = "The update was cancelled.";
    };
    Case const cases[] = {
        { "mid-run", phase(UpdatePhase::Kind::Writing, Half::Left) },
        { "while the halves restart", wait(UpdateWait::Kind::HalvesRestart) },
        // Both halves were kept by then; the run says so.
        { "while the keyboard restarts", wait(UpdateWait::Kind::KeyboardRestart), Kind::NotBackOnUsb,
            "The update was kept, but the keyboard did not restart." },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        // The keyboard never returns in these runs. That is why a cancel during the keyboard's
        // restart ends as NotBackOnUsb rather than Cancelled.
        rig.options.keyboard_returns = false;
        UpdateOptions options;
        std::optional<tlx_core::Instant> cancelled_at;
        rig.on_event = [&](UpdateProgress const& event) {
            // Only the first matching event cancels. The time of that cancel is the start for the
            // bound below.
            if (event == c.at && !cancelled_at) {
                options.cancel->store(true);
                cancelled_at = rig.clock.now();
            }
        };
        auto const error = failure(rig.run(options));
        EXPECT_EQ(error.kind.variant, c.kind);
        EXPECT_EQ(error.message, c.message);
        ASSERT_TRUE(cancelled_at);
        // The exit waits 15 s for a cancelled run, the restart of what it left included.
        EXPECT_LT(rig.clock.now() - *cancelled_at, 15s);
        EXPECT_GE(rig.sent(vorn_wired::kResetTarget, 0), 1U);
    }
}

TEST(CableRun, KeepInBootloaderSendsNothingAfterTheFailure)
{
    Rig rig;
    rig.options.right.primary_version = "9.0.0";
    UpdateOptions options;
    // With stop_after_failure, the last event is HaltedAfterFailure. Neither a reset nor END goes
    // out after the refused downgrade.
    options.stop_after_failure = true;
    auto const error = failure(rig.run(options));
    EXPECT_EQ(error.kind.variant, Kind::Downgrade);
    EXPECT_EQ(rig.events.back(), UpdateProgress { progress::HaltedAfterFailure {} });
    EXPECT_EQ(rig.sent(vorn_wired::kResetTarget), 0U);
    EXPECT_EQ(rig.sent(vorn_wired::kEnd), 0U);
}

TEST(CableRun, StayInBootloaderAfterSuccess)
{
    Rig rig;
    UpdateOptions options;
    // With stay_in_bootloader, a successful run ends with HaltedBeforeReset and never sends the
    // reset with value 0.
    options.stay_in_bootloader = true;
    ASSERT_TRUE(rig.run(options));
    EXPECT_EQ(rig.events.back(), UpdateProgress { progress::HaltedBeforeReset {} });
    EXPECT_EQ(rig.sent(vorn_wired::kResetTarget, 0), 0U);
}

TEST(CableRun, UnpluggedAtEachPhaseNeverReportsAFlashThatDidNotHappen)
{
    // Eight requests, each unplugged at its first and then its second use, give sixteen runs.
    std::uint8_t const requests[] = { vorn_wired::kBegin, vorn_wired::kStatus, vorn_wired::kSelect, vorn_wired::kResetTarget,
        vorn_wired::kReleaseMd, vorn_wired::kEnd, vorn_wired::kConfirm, vorn_wired::kConfirmResult };
    for (auto request : requests) {
        for (std::size_t nth : { 1, 2 }) {
            SCOPED_TRACE(fmt::format("{:#04x} #{}", request, nth));
            Rig rig;
            rig.bridge().unplug_at(request, nth);
            auto const first = rig.run();
            // A first run may fail anywhere. If it reports success, both halves must really carry
            // the new images, confirmed.
            if (first) {
                // Only a run whose halves were both kept may say so.
                for (auto half : { Half::Left, Half::Right }) {
                    EXPECT_TRUE(rig.sim->half(half)->primary_confirmed());
                    EXPECT_EQ(rig.sim->half(half)->primary()->hash, half == Half::Left ? rig.left_new : rig.right_new);
                }
            }
            rig.sim->plug();
            // A half left on an image nothing kept goes back to its old one at its next restart, so
            // the next run may end in a revert; the one after writes both halves again.
            auto second = rig.run();
            // The second run may end in a revert, as the comment above explains. One more run
            // after plugging back in must then succeed.
            if (!second) {
                rig.sim->plug();
                second = rig.run();
            }
            ASSERT_TRUE(second) << second.error().text();
            for (auto half : { Half::Left, Half::Right })
                EXPECT_EQ(rig.sim->half(half)->primary()->hash, half == Half::Left ? rig.left_new : rig.right_new);
        }
    }
}

TEST(CableRun, UpToDateStaysUpToDateWhenTheBridgeLeavesAtTheEnd)
{
    Rig rig(32, true);
    // Losing the bridge at END does not change an up-to-date run's result.
    rig.bridge().unplug_at(vorn_wired::kEnd, 1);
    auto const result = rig.run();
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, RunOutcome { true });
}

// --- The steps on their own --------------------------------------------------------------------

struct Steps {
    tlx_core::FakeClock clock;
    sim::TindralOptions options;
    std::shared_ptr<sim::TindralBridge> sim;
    BridgePair pair;
    ProgressSink sink;
    std::vector<UpdateProgress> events;

    void open()
    {
        sim = std::make_shared<sim::TindralBridge>(clock, options);
        pair = { vorn_wired::open_bridge(*sim->usb(), clock).value(), std::make_shared<RunContext>() };
        // Events go straight into `events`, so each step's waits can be compared exactly.
        sink.report = [this](UpdateProgress const& event) { events.push_back(event); };
    }
};

TEST(CableSteps, OpenSession)
{
    struct Case {
        char const* name;
        std::function<void(sim::TindralOptions&)> arrange;
        std::string error; // empty: opened
        std::vector<UpdateProgress> events;
        std::size_t begins;
    };
    // Codes 2 and 3 are retried, code 6 is not. Two hundred retryable faults stop after 121
    // BEGINs, the first plus 120 retries. A session that never opens gives up 15 s after BEGIN
    // even with 30 s allowed, and a longer wait adds the RightHalfCable wait before WaitOver.
    Case const cases[] = {
        { "active at once", [](auto&) {}, "", {}, 1 },
        { "stays pending", [](auto& o) { o.pending_for = 1h; }, "The bootloader was still opening the session 15 s after BEGIN.",
            { wait(UpdateWait::Kind::RightHalf), wait(UpdateWait::Kind::RightHalfCable), kWaitOver }, 1 },
        { "three retryable faults", [](auto& o) { o.session_faults = { 3, 3, 3 }; }, "",
            { wait(UpdateWait::Kind::RightHalf), kWaitOver }, 4 },
        { "a fault it cannot retry", [](auto& o) { o.session_faults = { 6 }; },
            "The bootloader could not open a session (error 0x0006)", {}, 1 },
        { "retryable faults past the allowance", [](auto& o) { o.session_faults = std::deque<std::uint16_t>(200, 2); },
            "The bootloader could not open a session (error 0x0002)", { wait(UpdateWait::Kind::RightHalf),
                wait(UpdateWait::Kind::RightHalfCable), kWaitOver }, 121 },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Steps s;
        c.arrange(s.options);
        s.open();
        auto const status = open_session(s.pair, 30s, s.sink);
        if (c.error.empty())
            EXPECT_TRUE(status);
        else
            EXPECT_EQ(status ? "" : status.error().text(), c.error);
        EXPECT_EQ(s.events, c.events);
        EXPECT_EQ(s.sim->count(vorn_wired::kBegin), c.begins);
        // Whatever the outcome, the sink must not be left in a waiting state.
        EXPECT_FALSE(s.sink.waiting);
    }
}

TEST(CableSteps, RestartHalves)
{
    Steps s;
    s.open();
    // Starts with in_bootloader at 3. Restarting the right half brings it to 1, and the failed
    // left restart below leaves it there.
    s.pair.context->in_bootloader = 3;
    ASSERT_TRUE(vorn_wired::select_half(*s.pair.bridge, *s.pair.context, Half::Right));
    auto link = select_and_open(s.pair, Half::Right, 1024, 1s);
    // The reset gets no reply, yet restart_halves still succeeds, and its last control request is
    // a SELECT with value 1.
    s.sim->half(Half::Right)->silence(1); // the reset gets no reply: the half restarted first
    ASSERT_TRUE(restart_halves(s.pair, link.client.get(), Half::Right));
    EXPECT_EQ(s.pair.context->in_bootloader.load(), 1);
    EXPECT_EQ(s.sim->controls().back(), (sim::ControlSeen { vorn_wired::kSelect, 1 }));

    // The next reset request faults. The error then starts with the left half's restart text, and
    // the count of halves in the bootloader is unchanged.
    s.sim->fault(vorn_wired::kResetTarget, 1);
    auto const failed = restart_halves(s.pair, nullptr, Half::Left);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().text().starts_with("Could not restart the left half: "));
    EXPECT_EQ(s.pair.context->in_bootloader.load(), 1);
}

TEST(CableSteps, PollConfirmResult)
{
    struct Case {
        char const* name;
        std::function<void(Steps&)> arrange;
        std::string error;
        std::size_t confirms;
        tlx_core::Duration took;
    };
    // A bridge that ignores confirms is asked three times, for about 10.5 s in all. One that stays
    // busy is asked once and abandoned after about 10 s. Both are measured on the fake clock
    // within 0.1 s.
    Case const cases[] = {
        { "never takes", [](Steps& s) { s.sim->ignore_confirms(100); },
            "vendor request 0x87 failed: the bootloader never took the confirm (sent 3 times)", 3, 10'515ms },
        { "stays busy", [](Steps& s) { s.sim->set_confirm_rc(0); }, "vendor request 0x87 failed: the bootloader did not finish the confirm within 10 s",
            1, 10'005ms },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Steps s;
        // The long busy time is only set for the case that expects a single confirm.
        s.options.confirm_busy = c.confirms == 1 ? 1h : 0s;
        s.open();
        c.arrange(s);
        Bytes const hash(32, 1);
        ASSERT_TRUE(vorn_wired::confirm_image(*s.pair.bridge, *s.pair.context, Half::Left, ConfirmMode::Read, hash));
        auto const start = s.clock.now();
        auto const result = poll_confirm_result(s.pair, Half::Left, ConfirmMode::Read, hash, ConfirmPoll {});
        ASSERT_FALSE(result);
        EXPECT_EQ(vorn_wired::message(result.error()), c.error);
        EXPECT_EQ(s.sim->count(vorn_wired::kConfirm), c.confirms);
        EXPECT_NEAR(std::chrono::duration<double>(s.clock.now() - start).count(),
            std::chrono::duration<double>(c.took).count(), 0.1);
    }
}

TEST(CableSteps, WaitHalfAnswer)
{
    Bytes const running = filled(32, 0x0A);
    struct Case {
        char const* name;
        std::function<void(Steps&)> arrange;
        Bytes expected;
        std::string answer;
        std::size_t fewest;
        std::size_t most;
    };
    // The describe_image text says whether the half came back on the expected image. The retry
    // bounds show how often CONFIRM is sent: 20 to 30 times for an unknown code, and exactly 28
    // when CONFIRM and STATUS both stall, at which point the wait gives up.
    Case const cases[] = {
        { "answers at once", [](Steps&) {}, running, "The left half came back running 0a0a0a0a…0a0a0a0a.", 1, 1 },
        { "another image", [](Steps&) {}, filled(32, 0x77),
            "The left half came back running 0a0a0a0a…0a0a0a0a ((no version)), not the image that was written.", 1, 1 },
        { "an unknown code, asked until the deadline", [](Steps& s) { s.sim->set_confirm_rc(9); }, running,
            "The bootloader returned an unknown code for the left half (9).", 20, 30 },
        { "a bridge that refuses CONFIRM and STATUS gives up after 15 s",
            [](Steps& s) {
                s.sim->stall(vorn_wired::kConfirm, 100000);
                s.sim->stall(vorn_wired::kStatus, 100000);
            },
            running, "Could not query the left half: the bootloader refused vendor request 0x86: it stalled.", 4 * 7, 4 * 7 },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Steps s;
        s.options.left.primary = sim::make_mcuboot_image({ 2, 0, 0, 0 }, running);
        s.open();
        c.arrange(s);
        // A 120 s deadline is passed, so each case's giving up comes from the step's own limits,
        // not from this deadline.
        auto const answer = wait_half_answer(s.pair, nullptr, Half::Left, c.expected, s.clock.now(), 120s);
        EXPECT_EQ(vorn_smp::describe_image(Half::Left, answer), c.answer);
        EXPECT_GE(s.sim->count(vorn_wired::kConfirm), c.fewest);
        EXPECT_LE(s.sim->count(vorn_wired::kConfirm), c.most);
    }
}

TEST(CableSteps, BridgeStatusFallbackSaysWhatIsOnUsb)
{
    // Run once with STATUS answered and once with it refused. The result is true only when STATUS
    // was answered.
    for (bool const refused : { false, true }) {
        SCOPED_TRACE(refused);
        auto& logs = tlx_core::testing::LogCapture::start();
        Steps s;
        s.open();
        if (refused)
            s.sim->stall(vorn_wired::kStatus, 100);
        EXPECT_EQ(bridge_status_fallback(s.pair, s.sim->usb().get()), !refused);
        auto const lines = logs.messages("vorn_update::wired");
        // Exactly two log lines: the STATUS outcome, then what is on USB.
        ASSERT_EQ(lines.size(), 2U);
        EXPECT_TRUE(lines[0].starts_with(refused ? "the bridge refused STATUS as well: " : "the bridge answered STATUS: ")) << lines[0];
        EXPECT_EQ(lines[1], "on USB: 3297:0792 bootloader TindralV2");
    }
}

TEST(CableSteps, DescribeBridge)
{
    struct Case {
        char const* name;
        std::optional<Bytes> reply;
        std::uint16_t bcd;
        bool cancelled;
        std::string want;
    };
    Bytes other_layout(16, 0);
    other_layout[0] = 2;
    // Only the bridge's own reply gives a commit. A 15-byte reply, a reply whose first byte is 2,
    // or a cancelled run fall back to the device's BCD number, where 0x1203 reads as 12.0.3 and
    // 0x0140 as 1.4.0.
    Case const cases[] = {
        { "its own answer", std::nullopt, 0x0140, false, "1.4.0 (a1b2c3d)" },
        { "15 bytes", Bytes(15, 1), 0x1203, false, "12.0.3 (from its descriptor; no commit reported)" },
        { "another layout", other_layout, 0x0207, false, "2.0.7 (from its descriptor; no commit reported)" },
        { "a cancelled run", std::nullopt, 0x0140, true, "1.4.0 (from its descriptor; no commit reported)" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Steps s;
        s.options.version_reply = c.reply;
        s.options.bcd_device = c.bcd;
        s.open();
        s.pair.context->cancel->store(c.cancelled);
        EXPECT_EQ(describe_bridge(s.pair, *s.sim->usb()), c.want);
    }
}

TEST(CableSteps, RestartLeftInBootloader)
{
    using vorn_wired::kEnd;
    using vorn_wired::kReleaseMd;
    using vorn_wired::kResetTarget;
    using vorn_wired::kSelect;
    using vorn_wired::kStatus;
    struct Case {
        char const* name;
        std::uint16_t marks;
        tlx_core::Duration pending;
        bool cancelled;
        std::vector<std::uint8_t> sent; // the requests after the session was begun
        std::uint16_t marks_after;
    };
    // With nothing marked, only END and a reset go out. With both halves marked and the run
    // cancelled, each half is selected and released before END. A session that is still opening
    // skips the right half and keeps its marks.
    Case const cases[] = {
        { "nothing marked", 0, 0s, false, { kEnd, kResetTarget }, 0 },
        { "both marked, cancelled", 3, 0s, true, { kStatus, kSelect, kSelect, kReleaseMd, kResetTarget, kEnd, kResetTarget }, 0 },
        { "a session still opening", 2, 1h, false, {}, 2 },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Steps s;
        s.options.pending_for = c.pending;
        s.open();
        ASSERT_TRUE(vorn_wired::begin_session(*s.pair.bridge, *s.pair.context));
        auto const begun = s.sim->controls().size();
        s.pair.context->in_bootloader = c.marks;
        s.pair.context->cancel->store(c.cancelled);
        auto const start = s.clock.now();
        RestartGuard guard(s.pair);
        restart_left_in_bootloader(guard);
        // RestartGuard lets the restart happen once: after the first call the guard is disarmed
        // and the second sends nothing.
        restart_left_in_bootloader(guard); // the second call does nothing
        auto const seen = s.sim->controls();
        std::vector<std::uint8_t> sent;
        // Only the requests after BEGIN are compared, so the session setup does not count.
        for (auto at = begun; at < seen.size(); ++at)
            sent.push_back(seen[at].request);
        if (c.pending > 0s) {
            // STATUS every 10 ms for 7 s, then the right half is left alone.
            EXPECT_GE(s.clock.now() - start, 7s);
            EXPECT_EQ(std::ranges::count(sent, kSelect), 0);
            EXPECT_EQ(sent.back(), kResetTarget);
        } else {
            EXPECT_EQ(sent, c.sent);
        }
        EXPECT_EQ(s.pair.context->in_bootloader.load(), c.marks_after);
        EXPECT_FALSE(guard.armed());
    }
}

TEST(CableSteps, ParseVersion)
{
    struct Case {
        char const* text;
        std::optional<Version> want;
    };
    // The first three dot-separated numbers are kept and anything after them is dropped. Two
    // fields give a zero patch number. A leading letter, a single number, an empty field and a
    // value of 2^32 or more all fail.
    Case const cases[] = {
        { "1.2.3", Version { 1, 2, 3 } },
        { "1.2.3-rc1", Version { 1, 2, 3 } },
        { "1.2.3+45", Version { 1, 2, 3 } },
        { "1.2", Version { 1, 2, 0 } },
        { "1.2.3.4", Version { 1, 2, 3 } },
        { "1.+2.3", Version { 1, 2, 3 } },
        { "v1.2", std::nullopt },
        { "1", std::nullopt },
        { "1.", std::nullopt },
        { "1.x", std::nullopt },
        { "1..3", std::nullopt },
        { "", std::nullopt },
        { "4294967296.0", std::nullopt },
    };
    for (auto const& c : cases)
        EXPECT_EQ(parse_version(c.text), c.want) << c.text;
}

TEST(CableSteps, CompareHalfBuilds)
{
    Rig rig;
    Bytes const other = filled(32, 0xEE);
    auto reading = [](Half half, std::string version, std::optional<Bytes> running) {
        return HalfReading { std::move(version), {}, std::move(running), half };
    };
    struct Case {
        char const* name;
        std::string bundle_name;
        std::vector<HalfReading> readings;
        std::optional<std::string> want_error;
    };
    // A running hash that is only the start of the image hash still matches, while an empty one
    // never does. Versions are compared without a -rc or + suffix. A bundle whose name is not a
    // version is compared by the left image's header version.
    Case const cases[] = {
        { "both on the bundle's image and version", "2.1.0",
            { reading(Half::Right, "2.1.0", rig.right_new), reading(Half::Left, "2.1.0", rig.left_new) }, std::nullopt },
        { "a running hash that is the image hash's start", "2.1.0",
            { reading(Half::Right, "2.1.0", Bytes(rig.right_new.begin(), rig.right_new.begin() + 8)) }, std::nullopt },
        { "versions alone, a suffix aside", "2.1.0",
            { reading(Half::Right, "2.1.0-rc1", std::nullopt), reading(Half::Left, "2.1.0+4", std::nullopt) }, std::nullopt },
        { "the right half carries another image", "2.1.0",
            { reading(Half::Right, "2.1.0", other), reading(Half::Left, "2.1.0", rig.left_new) },
            "The halves are on different builds: the right half is carrying " + vorn_smp::short_hash(other)
                + ", the bundle is 2.1.0." },
        { "an empty running hash never matches", "2.1.0", { reading(Half::Left, "2.1.0", Bytes {}) },
            "The halves are on different builds: the left half is carrying " + vorn_smp::short_hash(Bytes {})
                + ", the bundle is 2.1.0." },
        { "another version and none at all", "2.1.0",
            { reading(Half::Right, "2.0.0", std::nullopt), reading(Half::Left, "", std::nullopt) },
            "The halves are on different builds: the right half is on 2.0.0, the left half is on (no version), the bundle is 2.1.0." },
        { "a bundle named otherwise takes the left image's header version", "radio",
            { reading(Half::Left, "2.1.0", rig.left_new) }, std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto bundle = rig.bundle;
        bundle.name = c.bundle_name;
        // An error is the full text the run would report. A match gives no error.
        auto compared = compare_half_builds(bundle, c.readings);
        EXPECT_EQ(compared ? std::nullopt : std::optional(compared.error()), c.want_error);
    }
}

TEST(CableSteps, ListenHalfLogsWhatArrivedAndDropsIt)
{
    auto& logs = tlx_core::testing::LogCapture::start();
    Steps s;
    s.open();
    listen_half(s.pair, Half::Right, "with the link left alone");
    EXPECT_TRUE(logs.has("DEBUG right: nothing arrived with the link left alone"));

    // Only the last 96 bytes are shown, anything unprintable as a dot.
    Bytes talk(100, 'a');
    // Of the last 96 bytes, byte 98 of the 100 sits second from the end. The logged tail is
    // therefore 94 'a's, a dot, and one 'a'.
    talk[98] = 0x01;
    s.sim->queue_raw(talk);
    listen_half(s.pair, Half::Left, "after the resync newline");
    EXPECT_TRUE(logs.contains_prefix("left: 100 bytes arrived after the resync newline, after "));
    auto lines = logs.lines();
    auto said = std::ranges::find_if(lines, [](auto const& line) { return line.find("100 bytes arrived") != std::string::npos; });
    ASSERT_NE(said, lines.end());
    EXPECT_TRUE(said->ends_with(", ending " + std::string(94, 'a') + ".a")) << *said;
}

TEST(CableSteps, Texts)
{
    EXPECT_EQ(confirm_rc_text({ vorn_wired::ConfirmRcKind::Unrecognised, 9 }, Half::Right),
        "The bootloader returned an unknown code for the right half (9).");
    std::pair<Half, HalfReturn> const both[] = { { Half::Right, vorn_smp::half_return::Text { "x" } },
        { Half::Left, vorn_smp::half_return::Other {} } };
    // Two halves that both failed to confirm give NotConfirmed, listing the halves in the given
    // order, with no single half named.
    auto const failed = text::to_update_error(flash_failed_text(both, "d"));
    EXPECT_EQ(failed.message, "Flashing failed, the right and left side did not confirm.");
    EXPECT_EQ(failed.kind, text::EngineErrorKind::not_confirmed({ Half::Right, Half::Left }));
    EXPECT_EQ(failed.half, std::nullopt);
    // The size equals that of the NotBackOnUsb message the cable runs report.
    EXPECT_EQ(kept_but_not_restarted().size(), 54U);
}

/// Virtual time that moves on by a millisecond whenever it is read, so that a wait on a link
/// worker's channel, which runs in slices of real time, still reaches its deadline.
class TickingClock final : public tlx_core::Clock {
public:
    // Every read moves time on by 1 ms, so a loop that only checks the clock still runs out. The
    // mutex is there because link workers read the clock from other threads.
    tlx_core::Instant now() override
    {
        std::lock_guard lock(m_mutex);
        m_now += 1ms;
        return m_now;
    }
    // A fixed wall-clock value, independent of the ticking `now`.
    std::uint64_t unix_ms() override { return 1'700'000'000'000; }
    // Sleeping only advances the virtual time and never blocks.
    void sleep_for(tlx_core::Duration duration) override
    {
        std::lock_guard lock(m_mutex);
        m_now += duration;
    }

private:
    std::mutex m_mutex;
    tlx_core::Instant m_now {};
};

TEST(KeyboardBack, BothHalvesAnswerTheStatus)
{
    auto right_silent = sim::encode_status({});
    right_silent[6] = 0xFF; // no level
    right_silent[7] = 0x00; // no charging or USB flag
    auto left_level_only = sim::encode_status({});
    left_level_only[4] = 0x00;
    auto left_flags_only = sim::encode_status({});
    left_flags_only[3] = 0xFF;
    struct Case {
        char const* name;
        std::optional<std::uint16_t> plugged;
        std::optional<Bytes> status;
        bool want;
    };
    // Nothing plugged in, or a device with another product ID, is not the keyboard. With the right
    // product ID, a half counts as answering with either its level or its flags alone. The right
    // half counts as silent only when both are missing.
    Case const cases[] = {
        { "nothing on USB", std::nullopt, std::nullopt, false },
        { "another keyboard", 0x1969, std::nullopt, false },
        { "both halves answer", 0x1978, std::nullopt, true },
        { "a half with its level alone", 0x1978, left_level_only, true },
        { "a half with its flags alone", 0x1978, left_flags_only, true },
        { "the right half silent", 0x1978, right_silent, false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh bus and a fresh clock, so no device or time carries over between
        // cases.
        auto bus = std::make_shared<sim::Bus>();
        if (c.plugged) {
            sim::PlugOptions options;
            options.pid = *c.plugged;
            auto device = bus->plug(options);
            if (c.status)
                bus->keyboard(device)->set_reply(vorn_hid_proto::command::kStatus, *c.status);
        }
        TickingClock clock;
        EXPECT_EQ(keyboard_back_on_usb(*bus->usb_backend(), *bus->hid_backend(), clock), c.want);
    }
}

} // namespace
} // namespace vorn_update::wired
