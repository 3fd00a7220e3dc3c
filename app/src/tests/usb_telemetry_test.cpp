/*
 * Tests the background USB battery reader, first through its pure scheduling rules (delay after
 * each outcome, when a debug line is due, how an error is shown) and then running against a
 * simulated bus. The fixture sends the reader's thread, named tlx-usb-telemetry, to a stepping
 * clock that the test advances by hand, and gives every other thread a fake clock. It also wraps
 * the simulated HID backend so that each open from that thread is stamped with virtual time. Each
 * test plugs keyboards, waits for the tray to list them, runs the clock to a set instant and
 * compares the recorded open times against the expected ones.
 */
#include <tarnell_lib/usb_telemetry.hpp>

#include <tarnell_lib/connection.hpp>
#include <tarnell_lib/device.hpp>
#include <tarnell_lib/flash.hpp>
#include <tarnell_lib/session.hpp>

#include <gtest/gtest.h>

#include <vorn_core/hid/link.hpp>
#include <vorn_hid_proto/commands.hpp>

#include "shell_fixture.hpp"
#include "stepping_clock.hpp"

namespace tarnell_lib::usb_telemetry {
namespace {

using tarnell_lib::testing::eventually;
using tlx_core::Json;
using namespace std::chrono_literals;

UsbTelemetryError failure(UsbTelemetryErrorKind kind, std::string text = {})
{
    return { kind, std::move(text) };
}

TEST(UsbTelemetrySchedule, BackOffAndOneDebugLinePerChangeOfError)
{
    using Kind = UsbTelemetryErrorKind;
    struct Step {
        std::expected<Battery, UsbTelemetryError> outcome;
        std::chrono::seconds next;
        bool logged;
    };
    // Each row is fed an hour after the last, so next_read minus that instant is the delay chosen.
    // The table expects repeated NoAnswer to double from 30 s to a 300 s cap, a change of kind to
    // keep the grown delay but log again, and a success to reset the delay to 15 s. Busy and Open
    // stay at 15 s without growing, and Open logs again only when its text changes.
    Step const steps[] = {
        { std::unexpected(failure(Kind::NoAnswer)), 30s, true },
        { std::unexpected(failure(Kind::NoAnswer)), 60s, false },
        { std::unexpected(failure(Kind::NoAnswer)), 120s, false },
        { std::unexpected(failure(Kind::NoAnswer)), 240s, false },
        { std::unexpected(failure(Kind::NoAnswer)), 300s, false },
        { std::unexpected(failure(Kind::NotFound)), 300s, true },
        { std::unexpected(failure(Kind::NoAnswer)), 300s, true },
        { Battery {}, 15s, false },
        { std::unexpected(failure(Kind::Busy)), 15s, false },
        { std::unexpected(failure(Kind::Busy)), 15s, false },
        { std::unexpected(failure(Kind::Open, "cannot open")), 15s, true },
        { std::unexpected(failure(Kind::Open, "cannot open")), 15s, false },
        { std::unexpected(failure(Kind::Open, "cannot write")), 15s, true },
        { std::unexpected(failure(Kind::Unsupported)), 30s, true },
    };
    ScheduleEntry entry;
    tlx_core::Instant end {};
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        SCOPED_TRACE(i);
        end += 1h;
        EXPECT_EQ(record_outcome(entry, steps[i].outcome, end), steps[i].logged);
        EXPECT_EQ(entry.next_read - end, steps[i].next);
    }
    // Counts well past any the table reaches still give the cap.
    EXPECT_EQ(back_off(31), 300s);
    EXPECT_EQ(back_off(40), 300s);
    // Starts from the largest count, so one more failure would wrap if it were not held there.
    entry.failures = UINT32_MAX;
    record_outcome(entry, std::unexpected(failure(Kind::NoAnswer)), end);
    EXPECT_EQ(entry.failures, UINT32_MAX) << "stops instead of wrapping";

    EXPECT_EQ(debug_text(failure(Kind::NoAnswer)), "NoAnswer");
    // The text is shown quoted, with its inner quotes and its newline escaped.
    EXPECT_EQ(debug_text(failure(Kind::Open, "say \"no\"\n")), R"(Open("say \"no\"\n"))");
    EXPECT_EQ(tlx_core::device::debug_text("usb:3"), R"(DeviceId("usb:3"))");
}

/// Counts the background reads' opens (a session's open is none), stamped on their clock.
class CountingHid final : public vorn_core::hid::HidBackend {
public:
    CountingHid(std::shared_ptr<vorn_core::hid::HidBackend> inner, std::shared_ptr<tlx_core::Clock> clock)
        : m_inner(std::move(inner))
        , m_clock(std::move(clock))
    {
    }
    std::expected<std::vector<vorn_core::hid::HidDeviceInfo>, std::string> enumerate(std::uint16_t vid, std::uint16_t pid) override
    {
        return m_inner->enumerate(vid, pid);
    }
    std::expected<std::unique_ptr<vorn_core::hid::HidDevice>, std::string> open(std::string const& path) override
    {
        // Only opens made on the reader's thread count, so a session's open on connect never shows
        // in reads_of. The mutex is needed because that thread appends while the test thread
        // reads.
        if (tlx_core::current_thread_name() == "tlx-usb-telemetry") {
            std::lock_guard lock(m_mutex);
            m_opens.emplace_back(path, m_clock->now());
        }
        return m_inner->open(path);
    }
    // Returns a copy taken under the lock, so the caller can iterate while the reader keeps
    // appending.
    std::vector<std::pair<std::string, tlx_core::Instant>> opens() const
    {
        std::lock_guard lock(m_mutex);
        return m_opens;
    }

private:
    std::shared_ptr<vorn_core::hid::HidBackend> m_inner;
    std::shared_ptr<tlx_core::Clock> m_clock;
    mutable std::mutex m_mutex;
    std::vector<std::pair<std::string, tlx_core::Instant>> m_opens;
};

class UsbTelemetryTest : public tarnell_lib::testing::ShellTest {
protected:
    UsbTelemetryTest()
    {
        // The shell opens HID devices through the counting wrapper, and only the reader's thread
        // runs on the stepping clock, so run_until advances that thread's time alone.
        backends.hid = hid;
        clocks->route("tlx-usb-telemetry", clock);
        clocks->set_default(std::make_shared<tlx_core::FakeClock>());
    }
    // Stops the stepping clock in the derived destructor, before the base fixture tears the shell
    // down.
    ~UsbTelemetryTest() override { clock->stop(); }

    std::uint32_t plug(std::uint16_t pid, std::string serial)
    {
        // Every keyboard gets the same vendor id, bus and port. The returned number names the
        // device in bus->keyboard and in the paths reads_of matches.
        auto device = bus->plug({ .vid = 0x3297, .pid = pid, .serial = std::move(serial), .bus = 1, .ports = { 1 } });
        auto count = ++plugged;
        // The tray menu is refreshed last for each device event: once it lists the keyboard, the
        // connection code's look at it (which briefly marks an attempt) is over too.
        EXPECT_TRUE(eventually([&] {
            // Counts Corvane entries against all keyboards plugged so far, so a second plug waits
            // for its own entry and not the first one's.
            auto icon = app->headless_tray().icon("tarnell");
            return icon && std::ranges::count_if(icon->spec.menu, [](auto const& item) { return item.text.find("Corvane") != std::string::npos; }) == static_cast<std::ptrdiff_t>(count);
        }));
        return device;
    }

    /// Seconds since the start of virtual time of each open of that device's vendor interface.
    std::vector<double> reads_of(std::uint32_t device) const
    {
        std::vector<double> at;
        for (auto const& [path, when] : hid->opens()) {
            if (path == fmt::format("sim:{}:1", device))
                at.push_back(std::chrono::duration<double>(when.time_since_epoch()).count());
        }
        return at;
    }

    // Declared before hid, whose initializer passes it in. bus comes from the base fixture and is
    // already built at this point.
    std::shared_ptr<tarnell_lib::testing::SteppingClock> clock { std::make_shared<tarnell_lib::testing::SteppingClock>() };
    std::shared_ptr<CountingHid> hid { std::make_shared<CountingHid>(bus->hid_backend(), clock) };
    std::size_t plugged { 0 };
};

TEST_F(UsbTelemetryTest, AnAnsweringKeyboardIsReadASecondAfterItIsSeenThenEveryFifteen)
{
    start();
    auto corvane = plug(0x1977, "C1");
    auto wireless = plug(0x1978, "W1");
    clock->run_until(tlx_core::Instant {} + 32s);
    // Only the second keyboard, usb:1, is read: at 2 s, then every 15 s up to the 32 s the clock
    // was run to.
    EXPECT_EQ(reads_of(wireless), (std::vector<double> { 2, 17, 32 }));
    EXPECT_TRUE(reads_of(corvane).empty()) << "a Corvane without radio is never read";
    auto battery = app->try_state<device::DeviceMap>()->get("usb:1")->battery;
    EXPECT_EQ(battery.left, 80);
    EXPECT_EQ(battery.right, 75);
    auto lines = log.with_target("tarnell::keyboard");
    EXPECT_EQ(std::ranges::count_if(lines, [](auto const& entry) { return entry.message == "Wireless Corvane battery: left 80%, right 75%"; }), 1)
        << "an unchanged battery is not told again";

    // A keyboard that sends something else first is still read.
    bus->keyboard(wireless)->set_layer(3);
    bus->keyboard(wireless)->set_status(sim::StatusFields { .left_battery = 60 });
    // The next 15 s read, at 47 s, must pass over the layer report and still take left 60.
    clock->run_until(tlx_core::Instant {} + 47s);
    EXPECT_EQ(app->try_state<device::DeviceMap>()->get("usb:1")->battery.left, 60);
}

TEST_F(UsbTelemetryTest, TheAnswerIsTakenTheMomentItComes)
{
    start();
    auto wireless = plug(0x1978, "W1");
    auto keyboard = bus->keyboard(wireless);
    // The keyboard no longer answers the status command, so the read opened at 2 s is left
    // waiting.
    keyboard->set_reply(vorn_hid_proto::command::kStatus, std::nullopt);
    clock->run_until(tlx_core::Instant {} + 2s);
    ASSERT_EQ(reads_of(wireless), (std::vector<double> { 2 }));
    // The read waits with the clock standing still at its start: only the answer can end it now.
    keyboard->send_raw(sim::encode_status(sim::StatusFields { .left_battery = 42 }));
    EXPECT_TRUE(eventually([&] { return app->try_state<device::DeviceMap>()->get("usb:0")->battery.left == 42; }));
    // The clock is still at 2 s, so the state changed from the raw answer and not from a timeout
    // or a later read.
    EXPECT_EQ(clock->now(), tlx_core::Instant {} + 2s);
}

TEST_F(UsbTelemetryTest, ASilentKeyboardBacksOffToFiveMinutes)
{
    start();
    auto wireless = plug(0x1978, "W1");
    bus->keyboard(wireless)->set_silent(true);
    clock->run_until(tlx_core::Instant {} + 1100s);
    auto reads = reads_of(wireless);
    // Each silent read holds 0.5 s before its next delay starts, giving reads at 2, 32.5, 93,
    // 213.5, 454, 754.5 and 1055 s. The eighth would fall at 1355.5 s, past 1100.
    ASSERT_EQ(reads.size(), 7U);
    EXPECT_EQ(reads.front(), 2);
    std::vector<double> gaps;
    for (std::size_t i = 1; i < reads.size(); ++i)
        gaps.push_back(reads[i] - reads[i - 1] - 0.5); // each read waits out its half-second window
    EXPECT_EQ(gaps, (std::vector<double> { 30, 60, 120, 240, 300, 300 }));
}

TEST_F(UsbTelemetryTest, TheLiveKeyboardAndAnyDuringAFlashAreLeftAlone)
{
    start();
    auto live = plug(0x1978, "W1");
    auto other = plug(0x1978, "W2");
    // Connecting makes usb:0 the live keyboard, which the reader must not open, while usb:1 is
    // read at 2 and 17 s as usual.
    call("connect_device", Json { { "id", "usb:0" } });
    ASSERT_TRUE(eventually([&] { return app->try_state<connection::ConnectionState>()->snapshot().status == connection::ConnectionStatus::Ready; }));
    clock->run_until(tlx_core::Instant {} + 20s);
    EXPECT_TRUE(reads_of(live).empty());
    EXPECT_EQ(reads_of(other), (std::vector<double> { 2, 17 }));

    // While the flash holds usb:0, the reads of usb:1 due at 32 and 47 s do not happen.
    flash::flash_hold(*app, "usb:0");
    clock->run_until(tlx_core::Instant {} + 60s);
    EXPECT_EQ(reads_of(other).size(), 2U) << "nothing is read while the flash holds the keyboard";
    EXPECT_TRUE(reads_of(live).empty());
    app->try_state<flash::FlashRun>()->release();
    clock->run_until(tlx_core::Instant {} + 61s);
    EXPECT_EQ(reads_of(other).size(), 3U) << "read on the first tick after the flash let go";
    EXPECT_EQ(reads_of(live).size(), 1U) << "no longer live once the flash page took it";
}

TEST_F(UsbTelemetryTest, ABusyOpenLockIsRetriedWithoutGrowingTheDelay)
{
    start();
    auto wireless = plug(0x1978, "W1");
    {
        // Holding the shared open lock makes the attempts at 2, 17 and 32 s fail as Busy before
        // any open is recorded. Had Busy grown the delay, the next try would come later than 47 s.
        std::lock_guard held(session::hid_open_lock());
        clock->run_until(tlx_core::Instant {} + 40s);
    }
    EXPECT_TRUE(reads_of(wireless).empty());
    clock->run_until(tlx_core::Instant {} + 47s);
    EXPECT_EQ(reads_of(wireless), (std::vector<double> { 47 })) << "tried at 2, 17, 32, then read at 47";
}

TEST_F(UsbTelemetryTest, AStopEndsAReadWhoseClockStandsStill)
{
    start();
    auto wireless = plug(0x1978, "W1");
    bus->keyboard(wireless)->set_silent(true);
    // The first read begins at 2 s and waits for an answer that never comes, on a clock nobody
    // runs now.
    clock->run_until(tlx_core::Instant {} + 2s);
    ASSERT_EQ(reads_of(wireless), (std::vector<double> { 2 }));

    // Returns only once the thread has ended: its read cannot end any other way now.
    stop_usb_telemetry(*app);
    stop_usb_telemetry(*app); // again: nothing left to stop
}

} // namespace
} // namespace tarnell_lib::usb_telemetry
