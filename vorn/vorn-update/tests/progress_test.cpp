#include <vector>

#include <gtest/gtest.h>

#include <vorn_update/engine.hpp>
#include <vorn_update/progress.hpp>

namespace {

using namespace vorn_update;
using tlx_core::update::UpdateWait;

TEST(ProgressSinkTest, ClosesAWaitNoteOnlyWhileOneIsOpen)
{
    std::vector<UpdateProgress> heard;
    ProgressSink sink { [&](UpdateProgress const& event) { heard.push_back(event); } };

    sink.wait_over(); // nothing open: nothing sent
    sink.wait(UpdateWait { UpdateWait::Kind::RightRestart });
    sink.wait_over();
    sink.wait_over(); // already closed

    ASSERT_EQ(heard.size(), 2U);
    EXPECT_EQ(heard[0], UpdateProgress { progress::Wait { UpdateWait { UpdateWait::Kind::RightRestart } } });
    EXPECT_EQ(heard[1], UpdateProgress { progress::WaitOver {} });
    EXPECT_FALSE(sink.waiting);
}

TEST(UpdateOptionsTest, EveryRunWaitsTheSameTimes)
{
    UpdateOptions const first;
    UpdateOptions const second;
    using std::chrono::seconds;
    EXPECT_EQ(first.request_timeout, seconds(15));
    EXPECT_EQ(first.half_back_timeout, seconds(180));
    EXPECT_EQ(first.keyboard_back_timeout, second.keyboard_back_timeout);
    // Each run gets a flag of its own, so cancelling one cable run cannot cancel the next.
    EXPECT_NE(first.cancel, second.cancel);
    EXPECT_FALSE(first.cancel->load());
}

} // namespace
