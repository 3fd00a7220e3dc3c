// The program's one clock as a test hands it in: each background thread, known by its name, runs
// on the clock its test steps (the battery reads on one nobody steps, say), every other thread on
// the default one.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <tlx_core/clock.hpp>
#include <tlx_core/thread.hpp>

namespace tarnell_lib::testing {

class ThreadClocks final : public tlx_core::Clock {
public:
    explicit ThreadClocks(std::shared_ptr<tlx_core::Clock> fallback)
        : m_fallback(std::move(fallback))
    {
    }

    /// Threads started with this name wait on `clock` from now on.
    void route(std::string thread_name, std::shared_ptr<tlx_core::Clock> clock)
    {
        std::lock_guard lock(m_mutex);
        m_routes.insert_or_assign(std::move(thread_name), std::move(clock));
    }
    /// Every thread without a route of its own waits on `clock` from now on.
    void set_default(std::shared_ptr<tlx_core::Clock> clock)
    {
        std::lock_guard lock(m_mutex);
        m_fallback = std::move(clock);
    }

    tlx_core::Instant now() override { return current()->now(); }
    std::uint64_t unix_ms() override { return current()->unix_ms(); }
    void sleep_for(tlx_core::Duration duration) override { current()->sleep_for(duration); }
    bool sleep_for_or_stop(tlx_core::Duration duration, std::stop_token const& stop) override
    {
        return current()->sleep_for_or_stop(duration, stop);
    }
    bool wait_readable(std::span<int const> descriptors, std::optional<tlx_core::Instant> deadline) override
    {
        return current()->wait_readable(descriptors, deadline);
    }

private:
    // A copy, so that the clock outlives a sleep even when the test routes the thread elsewhere.
    std::shared_ptr<tlx_core::Clock> current() const
    {
        std::lock_guard lock(m_mutex);
        auto found = m_routes.find(tlx_core::current_thread_name());
        return found == m_routes.end() ? m_fallback : found->second;
    }

    mutable std::mutex m_mutex;
    std::shared_ptr<tlx_core::Clock> m_fallback;
    std::map<std::string, std::shared_ptr<tlx_core::Clock>, std::less<>> m_routes;
};

} // namespace tarnell_lib::testing
