// Injectable time: monotonic now, wall-clock milliseconds, sleeping and waiting on descriptors
// until a deadline, real or virtual.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <vector>

namespace tlx_core {

using Duration = std::chrono::nanoseconds;
using Instant = std::chrono::steady_clock::time_point;

/// Every wait of the program goes through a Clock so tests can run it on virtual time.
class Clock {
public:
    virtual ~Clock() = default;
    virtual Instant now() = 0;
    /// Wall-clock time in Unix milliseconds; 0 for any time at or before the epoch.
    virtual std::uint64_t unix_ms() = 0;
    virtual void sleep_for(Duration duration) = 0;
    /// Sleeps as sleep_for does, but a stop asked for before or during the sleep ends it at once;
    /// answers false when it was stopped. The default, for clocks whose sleeps pass at once, looks
    /// at `stop` before and after sleeping.
    virtual bool sleep_for_or_stop(Duration duration, std::stop_token const& stop);
    /**
     * Waits once until one of `descriptors` is readable or this clock reaches `deadline` (without
     * one, only a descriptor ends the wait); answers whether one is readable. Negative descriptors
     * are skipped, as poll(2) skips them; at most kMaxWaitDescriptors are given. The default, for
     * clocks that keep the real pace, is one poll(2) for the time left on this clock.
     *
     *   int const watched[] = { link.events.descriptor(), commands.descriptor(), stop.descriptor() };
     *   clock.wait_readable(watched, next_deadline);
     */
    virtual bool wait_readable(std::span<int const> descriptors, std::optional<Instant> deadline);
};

inline constexpr std::size_t kMaxWaitDescriptors = 7;

class SystemClock final : public Clock {
public:
    Instant now() override;
    std::uint64_t unix_ms() override;
    void sleep_for(Duration duration) override;
    bool sleep_for_or_stop(Duration duration, std::stop_token const& stop) override;
};

/// The process-wide real clock.
Clock& system_clock();
/// The same clock for owners that keep theirs by shared pointer; it is never destroyed.
std::shared_ptr<Clock> shared_system_clock();

/// Virtual time: sleeping advances the clock at once, so long waits cost nothing in tests. A wait
/// on descriptors does not move it: it ends on a descriptor, or once the test has moved the clock
/// to its deadline.
class FakeClock final : public Clock {
public:
    explicit FakeClock(std::uint64_t unix_ms_start = 1'700'000'000'000);
    Instant now() override;
    std::uint64_t unix_ms() override;
    void sleep_for(Duration duration) override;
    bool wait_readable(std::span<int const> descriptors, std::optional<Instant> deadline) override;
    void advance(Duration duration);
    /// Total virtual time spent in sleep_for.
    Duration slept() const;

private:
    void wake_waiters_locked() const;

    mutable std::mutex m_mutex;
    std::vector<int> m_waiters; // the wake-up descriptors of the waits under way
    Duration m_elapsed {};
    Duration m_slept {};
    std::uint64_t m_unix_start;
};

/// Unix milliseconds of a realtime timespec, truncating; 0 at or before the epoch.
std::uint64_t unix_ms_from_timespec(std::int64_t seconds, std::int64_t nanoseconds);

} // namespace tlx_core
