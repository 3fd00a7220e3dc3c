// Virtual time that moves only when a test steps it: each sleep_for blocks until the test runs the
// clock up to the sleeper's wake-up time, so a background thread's ticks happen one at a time.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>

#include <tlx_core/clock.hpp>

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

    /// Wakes the sleeper again and again until its next wake-up lies after `until`; then the
    /// sleeper has done everything due by `until` and sleeps.
    void run_until(tlx_core::Instant until)
    {
        std::unique_lock lock(m_mutex);
        for (;;) {
            m_changed.wait(lock, [&] { return m_stopped || m_wake.has_value(); });
            if (m_stopped || *m_wake > until) {
                return;
            }
            m_now = *std::exchange(m_wake, std::nullopt);
            m_changed.notify_all();
        }
    }
    void run_for(tlx_core::Duration duration) { run_until(now() + duration); }

    /// Lets every sleep return at once from now on, so the sleeper can see that its test is over.
    void stop()
    {
        std::lock_guard lock(m_mutex);
        m_stopped = true;
        m_changed.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable_any m_changed;
    tlx_core::Instant m_now {};
    std::optional<tlx_core::Instant> m_wake;
    bool m_stopped { false };
};

} // namespace tarnell_lib::testing
