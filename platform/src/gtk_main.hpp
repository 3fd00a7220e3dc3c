// Running GTK work on the main thread from any thread and waiting for its answer.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <thread>

namespace tarnell_platform::detail {

struct MainThread {
    std::thread::id id;
    /// Queues work for the main loop, after everything queued before it.
    std::function<void(std::function<void()>)> post;

    bool is_current() const { return std::this_thread::get_id() == id; }

    /// Runs the function on the main thread and answers its result; from the main thread it
    /// runs at once. `limit` bounds the wait (none: wait as long as it takes), after which
    /// `late` is answered: a main loop that has ended never runs the work.
    template <typename T>
    T call(std::function<T()> function, std::optional<std::chrono::milliseconds> limit, T late) const
    {
        if (is_current())
            return function();
        auto promise = std::make_shared<std::promise<T>>();
        auto future = promise->get_future();
        post([promise, function = std::move(function)] { promise->set_value(function()); });
        if (limit && future.wait_for(*limit) != std::future_status::ready)
            return late;
        return future.get();
    }
};

} // namespace tarnell_platform::detail
