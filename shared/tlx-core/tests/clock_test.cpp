#include <tlx_core/clock.hpp>

#include <thread>

#include <gtest/gtest.h>

using namespace tlx_core;
using namespace std::chrono_literals;

TEST(Clock, UnixMillisecondsTruncateAndClampAtEpoch)
{
    EXPECT_EQ(unix_ms_from_timespec(1, 999'999'999), 1999u);
    EXPECT_EQ(unix_ms_from_timespec(0, 0), 0u);
    EXPECT_EQ(unix_ms_from_timespec(-5, 500), 0u);
    EXPECT_GT(system_clock().unix_ms(), 1'600'000'000'000u);
}

TEST(Clock, FakeClockSleepsOnVirtualTime)
{
    FakeClock clock(1000);
    auto start = clock.now();
    clock.sleep_for(15s);
    clock.advance(5ms);
    EXPECT_EQ(clock.now() - start, 15s + 5ms);
    EXPECT_EQ(clock.unix_ms(), 1000u + 15005u);
    EXPECT_EQ(clock.slept(), 15s);
}

TEST(Clock, AStopEndsASleepOnEitherClock)
{
    FakeClock fake;
    std::stop_source stopped;
    stopped.request_stop();
    EXPECT_TRUE(fake.sleep_for_or_stop(2s, std::stop_token {}));
    EXPECT_FALSE(fake.sleep_for_or_stop(2s, stopped.get_token()));
    EXPECT_EQ(fake.slept(), 2s) << "a sleep already stopped is not begun";

    // An hour on the real clock, stopped from another thread before or while it sleeps.
    std::stop_source stop;
    std::jthread stopper([&] { stop.request_stop(); });
    EXPECT_FALSE(system_clock().sleep_for_or_stop(1h, stop.get_token()));
}
