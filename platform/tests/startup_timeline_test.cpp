#include <gtest/gtest.h>

#include <chrono>

#include "startup_timeline.hpp"

namespace tarnell_platform::detail {
namespace {

TEST(StartupTimeline, ProcessStartIsReadOnTheBootClock)
{
    // This test process started a moment ago: after boot, before now, within the kernel's tick.
    auto const start = process_start_boot_ms();
    ASSERT_TRUE(start.has_value());
    auto const now = boot_ms();
    EXPECT_GT(*start, 0.0);
    EXPECT_LE(*start, now + 10.0);
    EXPECT_GT(*start, now - 10 * 60 * 1000.0);
    // A page's wall-clock time of now is now on the boot clock.
    EXPECT_NEAR(boot_ms_of_unix_ms(static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch()).count())),
                boot_ms(), 50.0);
}

TEST(StartupTimeline, ReportsOnceThePageHasPaintedAndLoaded)
{
    StartupTimeline timeline(1000.0);
    timeline.mark(StartupStep::Display, 1040.4);
    timeline.mark(StartupStep::Window, 1095.6);
    timeline.mark(StartupStep::SetUp, 1200.0);
    timeline.mark(StartupStep::Loaded, 1460.0);
    EXPECT_FALSE(timeline.take_report().has_value()) << "not painted yet";
    timeline.mark(StartupStep::Committed, 1300.0);
    timeline.mark(StartupStep::Painted, 1405.0);
    // A reload marks its steps again; the start-up's stay.
    timeline.mark(StartupStep::Committed, 9000.0);
    EXPECT_EQ(timeline.take_report(),
              "Start-up in ms after the process started: display 40, window 96, set up 200, page committed 300, first paint 405, "
              "page loaded 460");
    EXPECT_FALSE(timeline.take_report().has_value()) << "reported once";
}

} // namespace
} // namespace tarnell_platform::detail
