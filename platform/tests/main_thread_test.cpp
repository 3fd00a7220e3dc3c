#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <thread>

#include "gtk_main.hpp"

namespace tarnell_platform::detail {
namespace {

using namespace std::chrono_literals;

/// Runs, when a check ends early, whatever a faulty queue still kept, so that a call waiting for it
/// ends and the check fails instead of hanging.
struct RunLeftovers {
    MainQueue& queue;
    ~RunLeftovers()
    {
        for (auto& work : queue.take())
            work();
    }
};

/// A main thread other than the test's, whose loop is fed from `queue`.
MainThread main_over(MainQueue& queue)
{
    return MainThread { std::thread().get_id(), [&queue](std::function<void()> work) { return queue.post(std::move(work)) != MainQueue::Posted::Refused; } };
}

TEST(MainQueue, WakesTheLoopOncePerPassAndDropsWhatWaitsWhenTheLoopEnds)
{
    MainQueue queue;
    int ran = 0;
    EXPECT_EQ(queue.post([&] { ++ran; }), MainQueue::Posted::Wake);
    EXPECT_EQ(queue.post([&] { ++ran; }), MainQueue::Posted::Queued);
    for (auto& work : queue.take())
        work();
    EXPECT_EQ(ran, 2);

    auto kept = std::make_shared<int>(0);
    EXPECT_EQ(queue.post([kept] { ++*kept; }), MainQueue::Posted::Wake);
    queue.end();
    EXPECT_EQ(kept.use_count(), 1) << "the work waiting in line is let go, not kept for a loop that never comes";
    EXPECT_EQ(queue.post([kept] { ++*kept; }), MainQueue::Posted::Refused);
    EXPECT_TRUE(queue.take().empty());
    EXPECT_EQ(*kept, 0);
}

TEST(MainThread, ACallOnceTheLoopHasEndedAnswersAtOnceWithoutItsWork)
{
    MainQueue queue;
    queue.end();
    auto main = main_over(queue);
    std::atomic<bool> ran { false };
    // No bound of its own: a call that waited for the ended loop would wait for good.
    auto answer = std::async(std::launch::async, [&] { return main.call<int>([&] { ran = true; return 1; }, std::nullopt, -1); });
    RunLeftovers leftovers { queue };
    ASSERT_EQ(answer.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(answer.get(), -1);
    EXPECT_FALSE(ran);

    // The exit path runs on the main thread itself after the loop: its calls still run.
    MainThread self { std::this_thread::get_id(), main.post };
    EXPECT_EQ(self.call<int>([] { return 1; }, std::nullopt, -1), 1);
}

TEST(MainThread, ACallWaitingInLineWhenTheLoopEndsIsAnsweredLate)
{
    MainQueue queue;
    auto main = main_over(queue);
    std::promise<void> posted;
    MainThread watched { main.id, [&](std::function<void()> work) {
        bool const taken = main.post(std::move(work));
        posted.set_value();
        return taken;
    } };
    auto answer = std::async(std::launch::async, [&] { return watched.call<int>([] { return 1; }, std::nullopt, -1); });
    RunLeftovers leftovers { queue };
    ASSERT_EQ(posted.get_future().wait_for(30s), std::future_status::ready);
    queue.end();
    ASSERT_EQ(answer.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(answer.get(), -1);
}

} // namespace
} // namespace tarnell_platform::detail
