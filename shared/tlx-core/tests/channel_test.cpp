/*
 * Tests the channel from make_channel. Values from several senders arrive in send order, and the
 * receiver reports an end only once every sender has closed. A send fails once the receiver is
 * destroyed, and a blocking recv wakes on a send made from another thread.
 */
#include <tlx_core/channel.hpp>

#include <gtest/gtest.h>
#include <thread>

using namespace tlx_core;

TEST(Channel, DeliversInOrderAndClosesWhenLastSenderGoes)
{
    auto [sender, receiver] = make_channel<int>();
    auto second = sender;
    EXPECT_TRUE(sender.send(1));
    EXPECT_TRUE(second.send(2));
    sender.close();
    EXPECT_EQ(receiver.recv(), 1);
    // try_recv gives either a value or a RecvStatus. It reports Empty while a sender is still
    // open, unlike the Disconnected seen after the last one closes.
    EXPECT_EQ(std::get<int>(receiver.try_recv()), 2);
    EXPECT_EQ(std::get<RecvStatus>(receiver.try_recv()), RecvStatus::Empty);
    second.close();
    EXPECT_EQ(receiver.recv(), std::nullopt);
    EXPECT_EQ(std::get<RecvStatus>(receiver.recv_timeout(std::chrono::milliseconds(1))), RecvStatus::Disconnected);
}

TEST(Channel, SendFailsOnceReceiverIsGone)
{
    auto [sender, receiver] = make_channel<int>();
    EXPECT_TRUE(sender.receiver_alive());
    {
        // Moving the receiver into this scope destroys it when the scope ends.
        auto gone = std::move(receiver);
    }
    EXPECT_FALSE(sender.receiver_alive());
    EXPECT_FALSE(sender.send(3));
}

TEST(Channel, BlockingReceiveWakesOnSendFromAnotherThread)
{
    auto [sender, receiver] = make_channel<std::string>();
    std::thread producer([s = std::move(sender)] { s.send("hello"); });
    EXPECT_EQ(receiver.recv(), "hello");
    producer.join();
    // The producer's lambda held the only sender, so after the thread ends recv reports the end as
    // nullopt.
    EXPECT_EQ(receiver.recv(), std::nullopt);
}
