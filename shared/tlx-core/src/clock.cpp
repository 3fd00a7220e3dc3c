#include <tlx_core/clock.hpp>

#include <condition_variable>
#include <ctime>
#include <thread>

namespace tlx_core {

std::uint64_t unix_ms_from_timespec(std::int64_t seconds, std::int64_t nanoseconds)
{
    if (seconds < 0 || (seconds == 0 && nanoseconds <= 0))
        return 0;
    return static_cast<std::uint64_t>(seconds) * 1000 + static_cast<std::uint64_t>(nanoseconds) / 1'000'000;
}

Instant SystemClock::now()
{
    return std::chrono::steady_clock::now();
}

std::uint64_t SystemClock::unix_ms()
{
    timespec ts {};
    clock_gettime(CLOCK_REALTIME, &ts);
    return unix_ms_from_timespec(ts.tv_sec, ts.tv_nsec);
}

bool Clock::sleep_for_or_stop(Duration duration, std::stop_token const& stop)
{
    if (stop.stop_requested())
        return false;
    sleep_for(duration);
    return !stop.stop_requested();
}

void SystemClock::sleep_for(Duration duration)
{
    std::this_thread::sleep_for(duration);
}

bool SystemClock::sleep_for_or_stop(Duration duration, std::stop_token const& stop)
{
    // Nothing but the stop ever wakes this condition before its time.
    std::mutex mutex;
    std::condition_variable_any woken;
    std::unique_lock lock(mutex);
    woken.wait_for(lock, stop, duration, [] { return false; });
    return !stop.stop_requested();
}

Clock& system_clock()
{
    static SystemClock clock;
    return clock;
}

std::shared_ptr<Clock> shared_system_clock()
{
    return std::shared_ptr<Clock>(&system_clock(), [](Clock*) { });
}

FakeClock::FakeClock(std::uint64_t unix_ms_start)
    : m_unix_start(unix_ms_start)
{
}

Instant FakeClock::now()
{
    std::lock_guard lock(m_mutex);
    return Instant {} + std::chrono::hours(1) + m_elapsed;
}

std::uint64_t FakeClock::unix_ms()
{
    std::lock_guard lock(m_mutex);
    return m_unix_start + static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(m_elapsed).count());
}

void FakeClock::sleep_for(Duration duration)
{
    std::lock_guard lock(m_mutex);
    if (duration.count() > 0) {
        m_elapsed += duration;
        m_slept += duration;
    }
}

void FakeClock::advance(Duration duration)
{
    std::lock_guard lock(m_mutex);
    m_elapsed += duration;
}

Duration FakeClock::slept() const
{
    std::lock_guard lock(m_mutex);
    return m_slept;
}

} // namespace tlx_core
