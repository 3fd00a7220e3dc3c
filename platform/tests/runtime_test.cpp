#include <tarnell_platform/runtime.hpp>

#include <future>

#include <gtest/gtest.h>

#include <tlx_core/thread.hpp>

namespace tarnell_platform {
namespace {

TEST(Runtime, TasksAndBlockingJobsRunOnTheirOwnNamedThreads)
{
    Runtime runtime(1, 1);
    std::promise<std::string> task_thread;
    std::promise<std::string> job_thread;
    runtime.spawn([&] { task_thread.set_value(tlx_core::current_thread_name()); });
    runtime.spawn_blocking([&] { job_thread.set_value(tlx_core::current_thread_name()); });
    EXPECT_EQ(task_thread.get_future().get(), "tlx-runtime-0");
    EXPECT_EQ(job_thread.get_future().get(), "tlx-blocking-0");
}

TEST(Runtime, ABlockedJobDoesNotHoldTasksUp)
{
    Runtime runtime(1, 1);
    std::promise<void> release;
    auto released = release.get_future().share();
    runtime.spawn_blocking([released] { released.wait(); });
    std::promise<void> task_ran;
    runtime.spawn([&] { task_ran.set_value(); });
    task_ran.get_future().wait();
    release.set_value();
}

TEST(Runtime, MayBeDestroyedByItsOwnTask)
{
    // An application whose last reference a task drops takes its runtime down on that task's thread.
    auto runtime = std::make_shared<Runtime>(1, 1);
    std::promise<void> dropped;
    runtime->spawn([owner = runtime, &dropped]() mutable {
        owner.reset();
        dropped.set_value();
    });
    runtime.reset();
    dropped.get_future().wait();
}

} // namespace
} // namespace tarnell_platform
