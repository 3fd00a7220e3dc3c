#include <tlx_core/clock.hpp>

#include <future>
#include <thread>

#include <tlx_core/event_fd.hpp>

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

TEST(Clock, AWaitOnDescriptorsEndsOnTheFirstReadyOrOnTheClocksDeadline)
{
    auto ready = EventFd::create();
    ASSERT_TRUE(ready);
    int const watched[] = { -1, ready->descriptor() };

    // The real clock: a deadline already past ends the wait at once; a readable descriptor too.
    EXPECT_FALSE(system_clock().wait_readable(watched, system_clock().now()));
    ready->ring();
    EXPECT_TRUE(system_clock().wait_readable(watched, std::nullopt));
    ready->clear();

    // Virtual time: the wait outlasts real time until the test moves the clock to its deadline,
    // and a descriptor made readable meanwhile ends it as well.
    for (bool ring : { false, true }) {
        SCOPED_TRACE(ring);
        FakeClock fake;
        auto const deadline = fake.now() + 5s;
        std::promise<bool> outcome;
        auto answered = outcome.get_future();
        std::jthread waiter([&] { outcome.set_value(fake.wait_readable(watched, deadline)); });
        fake.advance(4s);
        EXPECT_EQ(answered.wait_for(50ms), std::future_status::timeout);
        if (ring)
            ready->ring();
        else
            fake.advance(1s);
        ASSERT_EQ(answered.wait_for(10s), std::future_status::ready);
        EXPECT_EQ(answered.get(), ring);
        ready->clear();
    }
}
