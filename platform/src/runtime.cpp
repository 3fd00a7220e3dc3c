#include <tarnell_platform/runtime.hpp>

#include <algorithm>
#include <exception>
#include <mutex>
#include <system_error>

#include <asio/post.hpp>
#include <fmt/format.h>

#include <tlx_core/log.hpp>
#include <tlx_core/thread.hpp>

namespace tarnell_platform {

namespace {

constexpr tlx_core::log::Target kLog { "tarnell_platform::runtime" };

// A runtime ended from one of its own threads (its owner's last reference dropped by a task)
// cannot join the thread it runs on. That thread leaves run() as soon as its task returns; it is
// kept here and joined by the next shutdown on another thread, or at exit.
class Leftovers {
public:
    void keep(std::thread thread)
    {
        std::lock_guard lock(m_mutex);
        m_threads.push_back(std::move(thread));
    }

    void join_others()
    {
        std::vector<std::thread> ready;
        {
            std::lock_guard lock(m_mutex);
            auto const self = std::this_thread::get_id();
            for (auto it = m_threads.begin(); it != m_threads.end();) {
                if (it->get_id() != self) {
                    ready.push_back(std::move(*it));
                    it = m_threads.erase(it);
                } else {
                    ++it;
                }
            }
        }
        for (auto& thread : ready)
            thread.join();
    }

    ~Leftovers() { join_others(); }

private:
    std::mutex m_mutex;
    std::vector<std::thread> m_threads;
};

Leftovers& leftovers()
{
    static Leftovers kept;
    return kept;
}

std::string exception_text(std::exception_ptr const& thrown)
{
    try {
        std::rethrow_exception(thrown);
    } catch (std::exception const& error) {
        return error.what();
    } catch (...) {
        return "an unknown exception";
    }
}

} // namespace

Runtime::Runtime(std::size_t task_threads, std::size_t blocking_idle, std::size_t blocking_limit)
    : m_pools(std::make_shared<Pools>())
{
    m_pools->blocking.idle_kept = blocking_idle;
    m_pools->blocking.limit = std::max<std::size_t>(blocking_limit, 1);
    for (std::size_t i = 0; i < task_threads; ++i) {
        m_task_threads.push_back(tlx_core::spawn_named(fmt::format("tlx-runtime-{}", i), [pools = m_pools] {
            // A handler that throws leaves run() on its thread only; the pool goes on with the rest.
            for (;;) {
                try {
                    pools->tasks.run();
                    return;
                } catch (...) {
                    kLog.error("a task failed: {}", exception_text(std::current_exception()));
                }
            }
        }));
    }
}

Runtime::~Runtime()
{
    shutdown();
}

void Runtime::spawn(std::function<void()> task)
{
    asio::post(m_pools->tasks, std::move(task));
}

void Runtime::spawn_blocking(std::function<void()> job)
{
    auto& blocking = m_pools->blocking;
    std::vector<std::thread> finished;
    {
        std::lock_guard lock(blocking.mutex);
        if (blocking.stopping)
            return; // the job goes with this frame, outside the lock
        for (auto id : blocking.retired) {
            if (auto found = blocking.workers.find(id); found != blocking.workers.end()) {
                finished.push_back(std::move(found->second));
                blocking.workers.erase(found);
            }
        }
        blocking.retired.clear();
        blocking.queue.push_back(std::move(job));
        if (blocking.queue.size() <= blocking.idle)
            blocking.wake.notify_one();
        else if (blocking.workers.size() < blocking.limit)
            start_worker_locked();
    }
    // A retired worker has left its loop already; joining it costs its last few instructions.
    for (auto& thread : finished)
        thread.join();
}

void Runtime::start_worker_locked()
{
    auto& blocking = m_pools->blocking;
    try {
        auto thread = tlx_core::spawn_named(fmt::format("tlx-blocking-{}", blocking.started), [pools = m_pools] { run_blocking(pools); });
        ++blocking.started;
        auto id = thread.get_id();
        blocking.workers.emplace(id, std::move(thread));
    } catch (std::system_error const& error) {
        // The job waits for a worker that is already there, or for the next one that starts.
        kLog.warn("could not start a blocking worker ({} running): {}", blocking.workers.size(), error.what());
    }
}

void Runtime::run_blocking(std::shared_ptr<Pools> const& pools)
{
    auto& blocking = pools->blocking;
    std::unique_lock lock(blocking.mutex);
    for (;;) {
        if (blocking.stopping)
            return;
        if (!blocking.queue.empty()) {
            auto job = std::move(blocking.queue.front());
            blocking.queue.pop_front();
            lock.unlock();
            try {
                job();
            } catch (...) {
                kLog.error("a blocking job failed: {}", exception_text(std::current_exception()));
            }
            // What the job holds goes before the lock is taken again.
            job = nullptr;
            lock.lock();
            continue;
        }
        // Workers started for a burst leave once it is over; a few stay for the next job.
        if (blocking.idle >= blocking.idle_kept) {
            blocking.retired.push_back(std::this_thread::get_id());
            return;
        }
        ++blocking.idle;
        blocking.wake.wait(lock);
        --blocking.idle;
    }
}

void Runtime::shutdown()
{
    auto pools = m_pools;
    pools->tasks_guard.reset();
    pools->tasks.stop();
    std::vector<std::thread> threads = std::move(m_task_threads);
    m_task_threads.clear();
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard lock(pools->blocking.mutex);
        pools->blocking.stopping = true;
        dropped.swap(pools->blocking.queue);
        for (auto& [id, thread] : pools->blocking.workers)
            threads.push_back(std::move(thread));
        pools->blocking.workers.clear();
        pools->blocking.retired.clear();
    }
    pools->blocking.wake.notify_all();
    for (auto& thread : threads) {
        if (thread.joinable() && thread.get_id() != std::this_thread::get_id())
            thread.join();
        else if (thread.joinable())
            leftovers().keep(std::move(thread));
    }
    leftovers().join_others();
    // Last: what the dropped jobs hold may be this runtime's owner, so nothing of it is touched
    // after they go.
}

} // namespace tarnell_platform
