// Virtual time that moves only when a test steps it: each sleep_for, and each wait on descriptors
// that nothing has made readable, blocks until the test runs the clock up to the sleeper's wake-up
// time, so a background thread's ticks happen one at a time.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include <poll.h>

#include <tlx_core/clock.hpp>
#include <tlx_core/event_fd.hpp>

namespace tarnell_lib::testing {

/// For one sleeping thread at a time.
class SteppingClock final : public tlx_core::Clock {
public:
    tlx_core::Instant now() override
    {
        std::lock_guard lock(m_mutex);
        return m_now;
    }
    std::uint64_t unix_ms() override
    {
        std::lock_guard lock(m_mutex);
        return 1'700'000'000'000 + static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(m_now.time_since_epoch()).count());
    }
    void sleep_for(tlx_core::Duration duration) override { sleep_for_or_stop(duration, {}); }
    /// A sleeper's stop ends its sleep at once, as on the real clock.
    bool sleep_for_or_stop(tlx_core::Duration duration, std::stop_token const& stop) override
    {
        std::unique_lock lock(m_mutex);
        if (stop.stop_requested())
            return false;
        if (m_stopped) {
            // Behaves like a fake clock from now on, so every deadline still passes.
            m_now += duration;
            return true;
        }
        auto const target = m_now + duration;
        m_wake = target;
        m_changed.notify_all();
        if (m_changed.wait(lock, stop, [&] { return m_stopped || m_now >= target; }))
            return true;
        if (m_wake == target)
            m_wake.reset();
        return false;
    }
    /// Ends as soon as a descriptor is readable, as on the real clock; otherwise once the test has
    /// run the clock to the deadline.
    bool wait_readable(std::span<int const> descriptors, std::optional<tlx_core::Instant> deadline) override
    {
        std::vector<pollfd> watched;
        for (int descriptor : descriptors)
            watched.push_back({ descriptor, POLLIN, 0 });
        watched.push_back({ m_moved.descriptor(), POLLIN, 0 });
        auto const target = deadline.value_or(tlx_core::Instant::max());
        std::unique_lock lock(m_mutex);
        for (;;) {
            bool const readable = any_readable(descriptors);
            if (readable || m_stopped || m_now >= target) {
                if (m_stopped && !readable && deadline)
                    m_now = std::max(m_now, *deadline);
                m_wake.reset();
                m_watched.clear();
                m_changed.notify_all();
                return readable;
            }
            m_wake = target;
            m_watched.assign(descriptors.begin(), descriptors.end());
            m_changed.notify_all();
            lock.unlock();
            ::poll(watched.data(), watched.size(), -1);
            m_moved.clear();
            lock.lock();
        }
    }

    /// Wakes the sleeper again and again until its next wake-up lies after `until`, then sets the
    /// clock to `until`: the sleeper has done everything due by then and sleeps. A sleeper whose
    /// descriptor is readable is let take it first. Also ends once `ended` says the sleeper is gone.
    void run_until(tlx_core::Instant until, std::function<bool()> const& ended = {})
    {
        using namespace std::chrono_literals;
        std::unique_lock lock(m_mutex);
        for (;;) {
            if (!m_changed.wait_for(lock, 2ms, [&] { return m_stopped || (m_wake && !any_readable(m_watched)); })) {
                if (!ended)
                    continue;
                lock.unlock();
                bool const gone = ended();
                lock.lock();
                if (gone && !m_wake) {
                    m_now = std::max(m_now, until);
                    return;
                }
                continue;
            }
            if (m_stopped)
                return;
            if (*m_wake > until) {
                m_now = std::max(m_now, until);
                return;
            }
            m_now = *std::exchange(m_wake, std::nullopt);
            m_moved.ring();
            m_changed.notify_all();
        }
    }
    void run_for(tlx_core::Duration duration) { run_until(now() + duration); }

    /// Lets every sleep return at once from now on, so the sleeper can see that its test is over.
    void stop()
    {
        std::lock_guard lock(m_mutex);
        m_stopped = true;
        m_moved.ring();
        m_changed.notify_all();
    }

private:
    static bool any_readable(std::span<int const> descriptors)
    {
        std::vector<pollfd> fds;
        for (int descriptor : descriptors)
            fds.push_back({ descriptor, POLLIN, 0 });
        return ::poll(fds.data(), fds.size(), 0) > 0;
    }

    std::mutex m_mutex;
    std::condition_variable_any m_changed;
    tlx_core::Instant m_now {};
    std::optional<tlx_core::Instant> m_wake;
    std::vector<int> m_watched; // what a sleeper in wait_readable waits for
    bool m_stopped { false };
    tlx_core::EventFd m_moved { tlx_core::EventFd::create().value() };
};

} // namespace tarnell_lib::testing
