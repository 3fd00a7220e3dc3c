#include <tlx_core/channel.hpp>
#include <tlx_core/event_fd.hpp>

#include <gtest/gtest.h>

#include <poll.h>

using namespace tlx_core;

namespace {

/// Whether the descriptor would end a wait now; never waits itself.
bool readable(int descriptor)
{
    pollfd wait { descriptor, POLLIN, 0 };
    return ::poll(&wait, 1, 0) == 1 && (wait.revents & POLLIN) != 0;
}

} // namespace

TEST(EventFd, RingsUntilCleared)
{
    auto bell = EventFd::create().value();
    EXPECT_FALSE(readable(bell.descriptor()));
    bell.ring();
    bell.ring();
    EXPECT_TRUE(readable(bell.descriptor()));
    bell.clear();
    EXPECT_FALSE(readable(bell.descriptor())) << "two rings clear at once";
    bell.clear();
    auto moved = std::move(bell);
    moved.ring();
    EXPECT_TRUE(readable(moved.descriptor()));
}

// The descriptor of a channel made with one is readable exactly while a value waits or every
// sender is gone, whoever sends and however the values are taken.
TEST(Channel, ReadinessFollowsTheQueue)
{
    auto [sender, receiver] = make_channel<int>(EventFd::create().value());
    auto second = sender;
    int descriptor = receiver.descriptor();
    ASSERT_GE(descriptor, 0);
    EXPECT_FALSE(readable(descriptor));
    sender.send(1);
    second.send(2);
    EXPECT_TRUE(readable(descriptor));
    EXPECT_EQ(std::get<int>(receiver.try_recv()), 1);
    EXPECT_TRUE(readable(descriptor)) << "one value still waits";
    EXPECT_EQ(receiver.recv(), 2);
    EXPECT_FALSE(readable(descriptor));
    sender.send(3);
    EXPECT_EQ(std::get<int>(receiver.recv_timeout(std::chrono::seconds(1))), 3);
    EXPECT_FALSE(readable(descriptor));
    sender.close();
    EXPECT_FALSE(readable(descriptor)) << "a sender is left";
    second.close();
    EXPECT_TRUE(readable(descriptor));
    EXPECT_EQ(std::get<RecvStatus>(receiver.try_recv()), RecvStatus::Disconnected);
    EXPECT_TRUE(readable(descriptor)) << "the end stays readable";

    auto [plain_sender, plain] = make_channel<int>();
    EXPECT_EQ(plain.descriptor(), -1);
}
