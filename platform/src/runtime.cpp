#include <tarnell_platform/runtime.hpp>

#include <mutex>

#include <asio/post.hpp>
#include <fmt/format.h>

#include <tlx_core/thread.hpp>

namespace tarnell_platform {

namespace {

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

} // namespace

Runtime::Runtime(std::size_t task_threads, std::size_t blocking_threads)
    : m_pools(std::make_shared<Pools>())
{
    for (std::size_t i = 0; i < task_threads; ++i)
        m_threads.push_back(tlx_core::spawn_named(fmt::format("tlx-runtime-{}", i), [pools = m_pools] { pools->tasks.run(); }));
    for (std::size_t i = 0; i < blocking_threads; ++i)
        m_threads.push_back(tlx_core::spawn_named(fmt::format("tlx-blocking-{}", i), [pools = m_pools] { pools->blocking.run(); }));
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
    asio::post(m_pools->blocking, std::move(job));
}

void Runtime::shutdown()
{
    m_pools->tasks_guard.reset();
    m_pools->blocking_guard.reset();
    m_pools->tasks.stop();
    m_pools->blocking.stop();
    for (auto& thread : m_threads) {
        if (thread.joinable() && thread.get_id() != std::this_thread::get_id())
            thread.join();
        else if (thread.joinable())
            leftovers().keep(std::move(thread));
    }
    m_threads.clear();
    leftovers().join_others();
}

} // namespace tarnell_platform
