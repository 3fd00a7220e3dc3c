// Running GTK work on the main thread from any thread and waiting for its answer.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace tarnell_platform::detail {

/// The work handed to the main loop, in the order it came. Once the loop has ended nothing runs
/// it any more, so later work is refused instead of kept: whoever waits for it knows at once.
class MainQueue {
public:
    enum class Posted {
        Queued,
        /// Queued as the first since the loop last took its work: the loop is to be woken.
        Wake,
        Refused,
    };

    Posted post(std::function<void()> work)
    {
        std::lock_guard lock(m_mutex);
        if (m_ended)
            return Posted::Refused;
        m_work.push_back(std::move(work));
        return std::exchange(m_scheduled, true) ? Posted::Queued : Posted::Wake;
    }

    std::deque<std::function<void()>> take()
    {
        std::lock_guard lock(m_mutex);
        m_scheduled = false;
        return std::exchange(m_work, {});
    }

    /// The loop has ended: what is queued is dropped, and later work refused.
    void end()
    {
        std::deque<std::function<void()>> dropped;
        std::lock_guard lock(m_mutex);
        m_ended = true;
        dropped.swap(m_work);
    }

private:
    std::mutex m_mutex;
    std::deque<std::function<void()>> m_work;
    bool m_scheduled { false };
    bool m_ended { false };
};

struct MainThread {
    std::thread::id id;
    /// Queues work for the main loop, after everything queued before it; false once the loop has
    /// ended, and the work is dropped.
    std::function<bool(std::function<void()>)> post;

    bool is_current() const { return std::this_thread::get_id() == id; }

    /// Runs the function on the main thread and answers its result; from the main thread it
    /// runs at once. `limit` bounds the wait (none: wait as long as it takes), after which
    /// `late` is answered; once the loop has ended, `late` is answered at once.
    template <typename T>
    T call(std::function<T()> function, std::optional<std::chrono::milliseconds> limit, T late) const
    {
        if (is_current())
            return function();
        auto promise = std::make_shared<std::promise<T>>();
        auto future = promise->get_future();
        // Only the work holds the promise: work dropped unrun breaks it, which ends the wait.
        if (!post([promise = std::move(promise), function = std::move(function)] { promise->set_value(function()); }))
            return late;
        if (limit && future.wait_for(*limit) != std::future_status::ready)
            return late;
        try {
            return future.get();
        } catch (std::future_error const&) {
            return late; // dropped unrun: the loop ended while the work waited in line
        }
    }
};

} // namespace tarnell_platform::detail
