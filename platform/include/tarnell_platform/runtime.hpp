// The shared async runtime: an io_context run by a small pool for tasks and timers, and a separate
// pool for blocking work.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

namespace tarnell_platform {

class Runtime {
public:
    explicit Runtime(std::size_t task_threads = 2, std::size_t blocking_threads = 8);
    ~Runtime();
    Runtime(Runtime const&) = delete;
    Runtime& operator=(Runtime const&) = delete;

    /// Runs a task on the task pool ("tlx-runtime"); tasks must not block for long.
    void spawn(std::function<void()> task);
    /// Runs blocking work (file dialogs, device opens, downloads) on the blocking pool ("tlx-blocking").
    void spawn_blocking(std::function<void()> job);

    /// For timers and coroutines (asio::co_spawn) on the task pool.
    asio::io_context& context() { return m_pools->tasks; }
    asio::io_context& blocking_context() { return m_pools->blocking; }

    /// Stops both pools and joins their threads; queued work that has not started is dropped.
    void shutdown();

private:
    struct Pools {
        asio::io_context tasks;
        asio::io_context blocking;
        asio::executor_work_guard<asio::io_context::executor_type> tasks_guard { asio::make_work_guard(tasks) };
        asio::executor_work_guard<asio::io_context::executor_type> blocking_guard { asio::make_work_guard(blocking) };
    };
    // Each thread holds the pools too: a runtime destroyed from one of its own threads (its owner's
    // last reference dropped by a task) leaves that thread's pools alive until run() returns.
    std::shared_ptr<Pools> m_pools;
    std::vector<std::thread> m_threads;
};

} // namespace tarnell_platform
