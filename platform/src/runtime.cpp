#include <tarnell_platform/runtime.hpp>

#include <asio/post.hpp>
#include <fmt/format.h>

#include <tlx_core/thread.hpp>

namespace tarnell_platform {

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
            thread.detach();
    }
    m_threads.clear();
}

} // namespace tarnell_platform
