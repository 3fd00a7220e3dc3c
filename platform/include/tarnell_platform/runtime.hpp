// The shared async runtime: an io_context run by a small pool for tasks and timers, and a pool of
// blocking workers that grows while every worker is busy.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

namespace tarnell_platform {

/// How many blocking workers may run at once; a job beyond them waits for one to come free.
inline constexpr std::size_t kBlockingLimit = 256;

class Runtime {
public:
    /// `blocking_idle` workers are kept waiting for work; more are started while every one is busy
    /// (a dialog left open, a slow download), up to `blocking_limit`.
    explicit Runtime(std::size_t task_threads = 2, std::size_t blocking_idle = 8, std::size_t blocking_limit = kBlockingLimit);
    ~Runtime();
    Runtime(Runtime const&) = delete;
    Runtime& operator=(Runtime const&) = delete;

    /// Runs a task on the task pool ("tlx-runtime"); tasks must not block for long. A task that
    /// throws is logged and the pool goes on.
    void spawn(std::function<void()> task);
    /// Runs blocking work (file dialogs, device opens, downloads) on a blocking worker
    /// ("tlx-blocking"); a job never waits behind a busy one while the limit allows another
    /// worker. A job that throws is logged and its worker goes on.
    void spawn_blocking(std::function<void()> job);

    /// For timers and coroutines (asio::co_spawn) on the task pool.
    asio::io_context& context() { return m_pools->tasks; }

    /// Stops both pools and joins their threads; queued work that has not started is dropped.
    void shutdown();

private:
    struct Blocking {
        std::mutex mutex;
        std::condition_variable wake;
        std::deque<std::function<void()>> queue;
        std::map<std::thread::id, std::thread> workers;
        /// Workers that left on their own, joined by the next spawn or shutdown.
        std::vector<std::thread::id> retired;
        std::size_t idle { 0 };
        std::size_t idle_kept { 0 };
        std::size_t limit { 0 };
        std::size_t started { 0 };
        bool stopping { false };
    };
    struct Pools {
        asio::io_context tasks;
        asio::executor_work_guard<asio::io_context::executor_type> tasks_guard { asio::make_work_guard(tasks) };
        Blocking blocking;
    };

    static void run_blocking(std::shared_ptr<Pools> const& pools);
    /// Starts one more worker; the blocking lock is held.
    void start_worker_locked();

    // Each thread holds the pools too: a runtime destroyed from one of its own threads (its owner's
    // last reference dropped by a task) leaves that thread's pools alive until its loop returns.
    std::shared_ptr<Pools> m_pools;
    std::vector<std::thread> m_task_threads;
};

} // namespace tarnell_platform
