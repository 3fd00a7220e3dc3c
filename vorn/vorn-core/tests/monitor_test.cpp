/*
 * Tests run_usb_monitor and RescanSource. The Monitor fixture runs run_usb_monitor on a jthread
 * over FakeSource, whose listing and queue of change batches live in a Shared object the test also
 * holds. push() queues a batch and wakes wait_changes, and next() takes the monitor's messages
 * with a five-second bound. The tests check that listed boards are reported first, that only
 * matching vid/pid pairs become keyboard or bootloader messages, and that a removal is reported
 * only for a device that was reported. The RescanSource tests feed listings on a fake clock and
 * check the differences it reports and how a stop ends its wait.
 */
#include <condition_variable>
#include <deque>
#include <thread>

#include <gtest/gtest.h>

#include <vorn_core/device/monitor.hpp>

namespace vorn_core::device {
namespace {

using namespace std::chrono_literals;

// A notification source a test drives by hand.
class FakeSource final : public UsbNotificationSource {
public:
    struct Shared {
        std::mutex mutex;
        // A condition_variable_any, because only it can wait on a std::stop_token.
        std::condition_variable_any ready;
        std::deque<std::vector<UsbChange>> batches;
        // Every list() call returns this same value, which may be an error.
        std::expected<std::vector<UsbDeviceDescription>, std::string> listing;
    };

    explicit FakeSource(std::shared_ptr<Shared> shared)
        : m_shared(std::move(shared))
    {
    }

    std::expected<std::vector<UsbDeviceDescription>, std::string> list() override
    {
        std::lock_guard lock(m_shared->mutex);
        return m_shared->listing;
    }

    // Waits for nothing but a batch or a stop, as a platform without changes does.
    std::vector<UsbChange> wait_changes(std::stop_token const& stop) override
    {
        std::unique_lock lock(m_shared->mutex);
        // The wait returns false when the stop is requested before a batch arrives. The monitor
        // then gets an empty batch.
        if (!m_shared->ready.wait(lock, stop, [&] { return !m_shared->batches.empty(); }))
            return {};
        // Batches come out in the order they were pushed.
        auto batch = std::move(m_shared->batches.front());
        m_shared->batches.pop_front();
        return batch;
    }

private:
    std::shared_ptr<Shared> m_shared;
};

UsbDeviceDescription board(std::uint32_t device, std::uint16_t vid, std::uint16_t pid, std::optional<std::string> serial = {})
{
    // Every board is on bus 1, port 3, so expected messages carry "1" and { 3 }.
    return { .device = device, .vid = vid, .pid = pid, .serial = std::move(serial), .bus = 1, .ports = { 3 } };
}

UsbChange arrived(UsbDeviceDescription description)
{
    auto device = description.device;
    return { UsbChange::Kind::Arrived, device, std::move(description) };
}

UsbChange left(std::uint32_t device)
{
    return { UsbChange::Kind::Left, device, std::nullopt };
}

struct Monitor : ::testing::Test {
    std::shared_ptr<FakeSource::Shared> shared = std::make_shared<FakeSource::Shared>();
    // Optional so that TearDown can drop the receiver while the thread still runs.
    std::optional<tlx_core::Receiver<UsbMessage>> messages;
    std::jthread thread;

    void start(std::expected<std::vector<UsbDeviceDescription>, std::string> listing)
    {
        shared->listing = std::move(listing);
        auto [sender, receiver] = tlx_core::make_channel<UsbMessage>();
        messages.emplace(std::move(receiver));
        // The source and the sender move into the thread, so the monitor owns both. The stop token
        // is the jthread's own.
        thread = std::jthread([source = std::make_unique<FakeSource>(shared), owner = std::move(sender)](std::stop_token stop) mutable {
            run_usb_monitor(std::move(source), std::move(owner), stop);
        });
    }

    void push(std::vector<UsbChange> batch)
    {
        {
            std::lock_guard lock(shared->mutex);
            shared->batches.push_back(std::move(batch));
        }
        // Notified after the lock is released, so the woken monitor can take the lock at once.
        shared->ready.notify_all();
    }

    UsbMessage next()
    {
        auto got = messages->recv_timeout(5s);
        if (auto* message = std::get_if<UsbMessage>(&got))
            return std::move(*message);
        ADD_FAILURE() << "no message from the monitor";
        // Device 0xFFFFFFFF is never used by a test, so the comparison that follows fails too.
        return KeyboardLeft { 0xFFFFFFFF };
    }

    // The monitor ends at the first message its owner no longer takes.
    void TearDown() override
    {
        // A test that already joined the thread leaves nothing to end.
        if (!thread.joinable())
            return;
        messages.reset();
        // This vid/pid is a keyboard, so the monitor tries to send a message for it, finds the
        // receiver gone and ends.
        push({ arrived(board(0x0999, 0x3297, 0x1978)) });
        thread.join();
    }
};

TEST_F(Monitor, BoardsPresentAtStartArriveFirst)
{
    // The 0x1d6b board matches nothing and gives no message. The other two are reported in listing
    // order, the keyboard with its serial K1.
    start(std::vector { board(0x0102, 0x1d6b, 0x0003), board(0x0105, 0x3297, 0x1978, "K1"), board(0x0106, 0x0483, 0xDF11) });
    EXPECT_EQ(next(), UsbMessage(KeyboardArrived { "K1", "1", { 3 }, 0x0105, 0x1978, KeyboardModel::WirelessCorvane }));
    EXPECT_EQ(next(), UsbMessage(BootloaderArrived { "1", { 3 }, 0x0106, 0x0483, 0xDF11, BootloaderKind::Stm32Dfu, std::nullopt }));
    // Removals are reported in the order of the batch.
    push({ left(0x0106), left(0x0105) });
    EXPECT_EQ(next(), UsbMessage(BootloaderLeft { 0x0106 }));
    EXPECT_EQ(next(), UsbMessage(KeyboardLeft { 0x0105 }));
}

TEST_F(Monitor, ArrivalsRemovalsAndUnknownRemovals)
{
    start(std::vector<UsbDeviceDescription> {});
    // Only the 0x1978 arrival matches. The 0x2004 one gives nothing, and with no serial the
    // keyboard's serial is empty.
    push({ arrived(board(0x0201, 0x3297, 0x1978)), arrived(board(0x0202, 0x3297, 0x2004)) });
    EXPECT_EQ(next(), UsbMessage(KeyboardArrived { "", "1", { 3 }, 0x0201, 0x1978, KeyboardModel::WirelessCorvane }));
    // Neither the device that never matched nor one never seen sends anything.
    push({ left(0x0202), left(0x0777) });
    push({ arrived(board(0x0203, 0x3297, 0x2002)) });
    EXPECT_EQ(next(),
        UsbMessage(BootloaderArrived { "1", { 3 }, 0x0203, 0x3297, 0x2002, BootloaderKind::TindralStm32, KeyboardModel::DunmereQv }));
    // The same device leaves twice, but only the first removal is reported.
    push({ left(0x0201), left(0x0201) });
    EXPECT_EQ(next(), UsbMessage(KeyboardLeft { 0x0201 }));
    // The second removal of the same number was no longer known.
    push({ left(0x0203) });
    EXPECT_EQ(next(), UsbMessage(BootloaderLeft { 0x0203 }));
}

TEST_F(Monitor, UnreadableArrivalAndFailedListingAreSkipped)
{
    start(std::unexpected(std::string("cannot list USB devices")));
    // An arrival without a description is skipped, so its removal is unknown and also gives
    // nothing.
    push({ UsbChange { UsbChange::Kind::Arrived, 0x0301, std::nullopt }, left(0x0301) });
    // The failed listing reported nothing, so this bootloader is the first message.
    push({ arrived(board(0x0302, 0x16C0, 0x0478)) });
    EXPECT_EQ(next(),
        UsbMessage(BootloaderArrived { "1", { 3 }, 0x0302, 0x16C0, 0x0478, BootloaderKind::Halfkay, KeyboardModel::DunmereQv }));
}

TEST_F(Monitor, ABoardBothListedAndAnnouncedArrivesOnce)
{
    // Plugged in after the registration but before the first listing.
    push({ arrived(board(0x0401, 0x3297, 0x1977, "C1")) });
    // The batch pushed above is already queued when the monitor lists, so the same device is both
    // listed and announced, yet only one arrival may come out.
    start(std::vector { board(0x0401, 0x3297, 0x1977, "C1") });
    EXPECT_EQ(next(), UsbMessage(KeyboardArrived { "C1", "1", { 3 }, 0x0401, 0x1977, KeyboardModel::Corvane }));
    push({ left(0x0401) });
    EXPECT_EQ(next(), UsbMessage(KeyboardLeft { 0x0401 }));
}

TEST_F(Monitor, AStopEndsItWhileItWaits)
{
    start(std::vector { board(0x0501, 0x3297, 0x1977, "C1") });
    EXPECT_EQ(next(), UsbMessage(KeyboardArrived { "C1", "1", { 3 }, 0x0501, 0x1977, KeyboardModel::Corvane }));
    // Nothing changes on the bus: only the stop can end the wait.
    thread.request_stop();
    // The join returns only because the stop token wakes wait_changes. No batch ever arrives.
    thread.join();
    EXPECT_EQ(messages->recv(), std::nullopt) << "the monitor let go of its end of the channel";
}

TEST(RescanSource, ReportsWhatCameAndWentOnTheClock)
{
    tlx_core::FakeClock clock;
    std::deque<std::vector<UsbDeviceDescription>> listings {
        { board(1, 0x3297, 0x1978) },
        { board(1, 0x3297, 0x1978) },
        { board(1, 0x3297, 0x1978), board(2, 0x0483, 0xDF11) },
        { board(2, 0x0483, 0xDF11), board(3, 0x3297, 0x1977) },
    };
    RescanSource source(
        [&]() -> std::expected<std::vector<UsbDeviceDescription>, std::string> {
            // Each call takes the front listing and pops it while more remain, so the last listing
            // repeats forever.
            auto next = listings.front();
            if (listings.size() > 1)
                listings.pop_front();
            return next;
        },
        clock, 2s);
    EXPECT_EQ(source.list()->size(), 1U);
    // list() used the first listing. The wait sleeps 2s and finds the second listing unchanged,
    // then sleeps 2s more and finds board 2 added.
    EXPECT_EQ(source.wait_changes({}), (std::vector { arrived(board(2, 0x0483, 0xDF11)) }));
    EXPECT_EQ(clock.slept(), 4s); // one pass without a change in between
    // After one more 2s pause the fourth listing lacks board 1 and adds board 3. The removal comes
    // before the arrival.
    EXPECT_EQ(source.wait_changes({}), (std::vector { left(1), arrived(board(3, 0x3297, 0x1977)) }));
}

TEST(RescanSource, AStopEndsTheWaitWithoutAnotherListing)
{
    // Virtual time on which the owner asks for a stop during the second pause.
    struct StoppingClock final : tlx_core::Clock {
        tlx_core::FakeClock time;
        std::stop_source stop;
        tlx_core::Instant now() override { return time.now(); }
        std::uint64_t unix_ms() override { return time.unix_ms(); }
        void sleep_for(tlx_core::Duration duration) override
        {
            time.sleep_for(duration);
            // Over 2s in total means the stop comes during the second pause, not the first.
            if (time.slept() > 2s)
                stop.request_stop();
        }
    } clock;
    int listings = 0;
    RescanSource source(
        [&]() -> std::expected<std::vector<UsbDeviceDescription>, std::string> {
            ++listings;
            return std::vector { board(1, 0x3297, 0x1978) };
        },
        clock, 2s);
    ASSERT_TRUE(source.list());
    // The wait sleeps 2s, lists once with no change, then sleeps again and the stop is requested.
    // It returns empty without listing again.
    EXPECT_TRUE(source.wait_changes(clock.stop.get_token()).empty());
    EXPECT_EQ(listings, 2) << "the first listing and the one pass before the stop";
}

} // namespace
} // namespace vorn_core::device
