/*
 * Puts time behind one interface: the real clock waits on the steady clock and sleeps in real
 * time, while the fake clock moves only when a test sleeps or advances it. Both wait for readable
 * descriptors through ppoll. The fake clock gives each waiter an eventfd, registered under its
 * mutex, and rings every registered one whenever its time moves, so a waiter looks at its deadline
 * again.
 */
#include <tlx_core/clock.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <ctime>
#include <thread>

#include <poll.h>
#include <unistd.h>

#include <tlx_core/event_fd.hpp>

namespace tlx_core {

namespace {

/// One poll(2) of the descriptors and, when given, a wake-up descriptor after them; a timeout of
/// nothing waits without end. Answers whether one of `descriptors` is readable.
bool poll_once(std::span<int const> descriptors, int wake, std::optional<Duration> timeout)
{
    // One slot more than the descriptor limit for the wake-up descriptor; descriptors past the
    // limit are not polled.
    std::array<pollfd, kMaxWaitDescriptors + 1> fds {};
    auto const count = std::min(descriptors.size(), kMaxWaitDescriptors);
    for (std::size_t i = 0; i < count; ++i)
        fds[i] = { descriptors[i], POLLIN, 0 };
    // A wake of -1 makes poll ignore this slot.
    fds[count] = { wake, POLLIN, 0 };
    timespec ts {};
    if (timeout) {
        // A deadline already past gives a zero timeout: one look that does not block.
        auto const left = std::max(*timeout, Duration::zero());
        ts.tv_sec = std::chrono::duration_cast<std::chrono::seconds>(left).count();
        ts.tv_nsec = (left - std::chrono::seconds(ts.tv_sec)).count();
    }
    int const ready = ::ppoll(fds.data(), count + 1, timeout ? &ts : nullptr, nullptr);
    if (ready <= 0)
        return false;
    // Only the caller's descriptors count, so a ring of the wake-up descriptor answers false.
    return std::any_of(fds.begin(), fds.begin() + static_cast<std::ptrdiff_t>(count), [](pollfd const& fd) { return fd.revents != 0; });
}

} // namespace

bool Clock::wait_readable(std::span<int const> descriptors, std::optional<Instant> deadline)
{
    for (;;) {
        std::optional<Duration> timeout;
        // Taken again on each turn, so a wait cut short by a signal resumes with only the time
        // left.
        if (deadline)
            timeout = *deadline - now();
        // Reset because a timeout leaves errno untouched; an old EINTR would otherwise loop past
        // the deadline.
        errno = 0;
        if (poll_once(descriptors, -1, timeout))
            return true;
        // A signal cuts the wait short; anything else ended it for good.
        if (errno != EINTR)
            return false;
    }
}

std::uint64_t unix_ms_from_timespec(std::int64_t seconds, std::int64_t nanoseconds)
{
    // Times at or before the epoch give 0.
    if (seconds < 0 || (seconds == 0 && nanoseconds <= 0))
        return 0;
    // 1 s and 500'000'000 ns give 1500 ms.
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
    // The predicate never holds, so the wait ends only on stop or on timeout, and waits again
    // after a spurious wake.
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
    // The deleter does nothing: the static clock is never freed through this pointer.
    return std::shared_ptr<Clock>(&system_clock(), [](Clock*) { });
}

FakeClock::FakeClock(std::uint64_t unix_ms_start)
    : m_unix_start(unix_ms_start)
{
}

Instant FakeClock::now()
{
    std::lock_guard lock(m_mutex);
    // Time starts one hour after the zero instant and moves only through sleep_for and advance.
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
    // Zero or negative sleeps change nothing; only sleeps add to slept(), advances do not.
    if (duration.count() > 0) {
        m_elapsed += duration;
        m_slept += duration;
        wake_waiters_locked();
    }
}

void FakeClock::advance(Duration duration)
{
    std::lock_guard lock(m_mutex);
    m_elapsed += duration;
    wake_waiters_locked();
}

void FakeClock::wake_waiters_locked() const
{
    for (int fd : m_waiters) {
        std::uint64_t one = 1;
        // One written to an eventfd makes it readable, which ends the waiter's poll.
        while (::write(fd, &one, sizeof one) < 0 && errno == EINTR) { }
    }
}

bool FakeClock::wait_readable(std::span<int const> descriptors, std::optional<Instant> deadline)
{
    auto waker = EventFd::create();
    if (!waker)
        return Clock::wait_readable(descriptors, deadline); // out of descriptors: a real-time wait still ends
    {
        std::lock_guard lock(m_mutex);
        m_waiters.push_back(waker->descriptor());
    }
    bool readable = false;
    for (;;) {
        // Registered before the look at the time: a move of the clock after it rings the waker.
        if (deadline && now() >= *deadline) {
            // At the deadline, one look that does not block.
            readable = poll_once(descriptors, -1, Duration::zero());
            break;
        }
        if (poll_once(descriptors, waker->descriptor(), std::nullopt)) {
            readable = true;
            break;
        }
        // Drained after a ring, before the deadline is checked again.
        waker->clear();
    }
    std::lock_guard lock(m_mutex);
    // Removed under the lock before the eventfd closes, so no later ring writes to it.
    std::erase(m_waiters, waker->descriptor());
    return readable;
}

Duration FakeClock::slept() const
{
    std::lock_guard lock(m_mutex);
    return m_slept;
}

} // namespace tlx_core
