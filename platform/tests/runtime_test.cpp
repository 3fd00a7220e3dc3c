/*
 * Tests Runtime's two pools: tasks started with spawn and blocking jobs started with
 * spawn_blocking, whose sizes and limit come from the constructor's arguments. The checks cover
 * thread names, a blocked job not holding tasks up, a task dropping the last reference to the
 * runtime, the blocking pool growing past its idle workers up to a limit, and throwing work being
 * logged while its pool goes on. HeldJobs parks blocking jobs on one shared future so a test can
 * fill the pool and then free it.
 */
#include <tarnell_platform/runtime.hpp>

#include <chrono>
#include <deque>
#include <future>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include <tlx_core/testing/log_capture.hpp>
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
    // The job blocks the one blocking worker until release; the task must still run, so it does
    // not need that worker.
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
    // The task holds a second reference; after runtime.reset() below, its owner.reset() may drop
    // the last one, destroying the Runtime on its own worker thread.
    runtime->spawn([owner = runtime, &dropped]() mutable {
        owner.reset();
        dropped.set_value();
    });
    runtime.reset();
    dropped.get_future().wait();
}

/// Blocking jobs that wait until the test lets them go.
class HeldJobs {
public:
    explicit HeldJobs(Runtime& runtime)
        : m_runtime(runtime)
    {
    }
    ~HeldJobs() { release(); }

    void start(std::size_t count)
    {
        for (std::size_t i = 0; i < count; ++i) {
            // A deque keeps references to earlier promises valid as more are added, and each job
            // holds a reference to its own.
            auto& began = m_began.emplace_back();
            m_runtime.spawn_blocking([&began, released = m_released] {
                began.set_value();
                released.wait();
            });
        }
    }
    /// Whether every job started so far is running, waiting at most `limit` for each.
    bool all_running(std::chrono::seconds limit = std::chrono::seconds(10))
    {
        for (auto& began : m_began) {
            if (began.get_future().wait_for(limit) != std::future_status::ready)
                return false;
        }
        return true;
    }
    void release()
    {
        // Guarded so the destructor's call after an explicit release does not set the promise
        // twice.
        if (!m_let_go) {
            m_let_go = true;
            m_release.set_value();
        }
    }

private:
    Runtime& m_runtime;
    std::promise<void> m_release;
    // Declared after m_release, so it is initialised from an already built promise.
    std::shared_future<void> m_released { m_release.get_future().share() };
    std::deque<std::promise<void>> m_began;
    bool m_let_go { false };
};

TEST(Runtime, JobsBeyondTheIdleWorkersGetWorkersOfTheirOwn)
{
    // Two workers wait for work; ten open dialogs do not keep an eleventh job waiting.
    Runtime runtime(1, 2);
    HeldJobs held(runtime);
    // Ten jobs outnumber the two idle workers; all_running passes only if the pool added workers
    // for the rest.
    held.start(10);
    ASSERT_TRUE(held.all_running());
    std::promise<void> short_job;
    runtime.spawn_blocking([&] { short_job.set_value(); });
    EXPECT_EQ(short_job.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    held.release();

    // Once the burst is over the pool still serves.
    std::promise<void> later;
    runtime.spawn_blocking([&] { later.set_value(); });
    EXPECT_EQ(later.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

TEST(Runtime, AtTheLimitAJobWaitsForAWorkerToComeFree)
{
    Runtime runtime(1, 1, 2);
    HeldJobs held(runtime);
    held.start(2);
    ASSERT_TRUE(held.all_running());
    std::promise<void> third;
    auto ran = third.get_future();
    runtime.spawn_blocking([&] { third.set_value(); });
    // 200ms without running shows the third job waits rather than getting a worker of its own.
    EXPECT_EQ(ran.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    held.release();
    EXPECT_EQ(ran.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

TEST(Runtime, WorkThatThrowsIsLoggedAndThePoolsGoOn)
{
    // Capture starts before the runtime so the failures' log lines are recorded.
    auto& capture = tlx_core::testing::LogCapture::start();
    // One thread in each pool: a throw that ended it would leave the next piece of work unrun.
    Runtime runtime(1, 0, 1);
    runtime.spawn([] { throw std::runtime_error("task broke"); });
    runtime.spawn_blocking([] { throw std::runtime_error("job broke"); });
    std::promise<void> task_ran;
    std::promise<void> job_ran;
    runtime.spawn([&] { task_ran.set_value(); });
    runtime.spawn_blocking([&] { job_ran.set_value(); });
    EXPECT_EQ(task_ran.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(job_ran.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(capture.has("ERROR a task failed: task broke"));
    EXPECT_TRUE(capture.has("ERROR a blocking job failed: job broke"));
}

} // namespace
} // namespace tarnell_platform
