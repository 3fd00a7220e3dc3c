/*
 * Tests the HID report link worker over a simulated USB bus, over HID backends that fail on demand
 * or never report, and over Bluetooth LE GATT links. Each test opens a link and takes the
 * Handshake and ProtocolVersion events from the handle's event receiver. It then drives the
 * keyboard or sends commands through the handle's command sender, and ends by stopping or joining
 * the worker thread. Finally it checks what the keyboard was sent, which events remain and what
 * was logged. SilentPeer is shared by a fake device and its test, and records writes and counts
 * reads under one mutex so the test can wait on them. Every receive and wait is bounded by kWait.
 */
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <tlx_core/testing/log_capture.hpp>

#include <tlx_sim/bus.hpp>
#include <vorn_core/hid/link.hpp>

namespace vorn_core::hid {
namespace {

using namespace std::chrono_literals;
using vorn_hid_proto::Bytes;
namespace proto = vorn_hid_proto;

// Every wait on a worker is bounded, so a broken worker fails the test instead of hanging it.
constexpr auto kWait = 5s;

HidEvent next_event(HidLinkHandle& link)
{
    // Anything the receiver yields other than an HidEvent is a failure here. A Closed is then
    // returned so the test can keep going.
    auto next = link.events.recv_timeout(kWait);
    if (auto* event = std::get_if<HidEvent>(&next))
        return std::move(*event);
    ADD_FAILURE() << "no event from the worker";
    return proto::Closed {};
}

template <typename T>
T next_as(HidLinkHandle& link)
{
    auto event = next_event(link);
    // On a wrong type the event's name is logged, and a default T is returned rather than calling
    // std::get, which would throw.
    EXPECT_TRUE(std::holds_alternative<T>(event)) << "got " << proto::event_name(event);
    return std::holds_alternative<T>(event) ? std::get<T>(event) : T {};
}

/// Every event left once the worker has ended.
std::vector<HidEvent> drain(HidLinkHandle& link)
{
    std::vector<HidEvent> left;
    for (;;) {
        // try_recv never waits, so this returns at the first empty result. It gives a full picture
        // only once the worker can no longer add events.
        auto next = link.events.try_recv();
        auto* event = std::get_if<HidEvent>(&next);
        if (!event)
            return left;
        left.push_back(std::move(*event));
    }
}

Bytes usb_report(std::uint8_t id, Bytes data = {})
{
    // Builds the exact bytes the link writes for this id and data, as a Bytes so it compares equal
    // with host_writes. usb_report(0x00) is 33 bytes: report id 0x00, command id 0x00, then 31
    // zeros.
    auto report = proto::usb_output_report({ id, std::move(data) });
    return Bytes(report.begin(), report.end());
}

struct SimulatedKeyboard : ::testing::Test {
    // Each test gets a fresh bus, and the backend is the bus's HID view, so whatever plug() adds
    // is what open_usb_hid_link enumerates.
    std::shared_ptr<sim::Bus> bus = std::make_shared<sim::Bus>();
    std::shared_ptr<HidBackend> backend = bus->hid_backend();

    std::uint32_t plug(std::string serial, std::string layout)
    {
        sim::KeyboardConfig config;
        config.layout_id = std::move(layout);
        // Product id 0x1978 is the one open() asks for. The layout comes back as the handshake's
        // layout_id, and the returned number is what keyboard() and unplug() take.
        return bus->plug({ .pid = 0x1978, .serial = std::move(serial), .keyboard = config });
    }

    HidLinkHandle open(UsbLinkTarget const& target = {})
    {
        auto link = open_usb_hid_link(*backend, 0x3297, 0x1978, target);
        EXPECT_TRUE(link.has_value()) << (link ? "" : message(link.error()));
        return std::move(link.value());
    }
};

TEST_F(SimulatedKeyboard, HandshakeRepliesGoOutBeforeTheOwnerSeesIt)
{
    auto device = plug("A1", "L1");
    auto keyboard = bus->keyboard(device);
    auto link = open();

    // The owner may wait on its events beside its own descriptors.
    pollfd wait { link.events.descriptor(), POLLIN, 0 };
    // The timeout is kWait in milliseconds (5000). A result of 1 shows the event descriptor turned
    // readable, so an owner can poll it beside its own descriptors.
    ASSERT_EQ(::poll(&wait, 1, static_cast<int>(std::chrono::milliseconds(kWait).count())), 1);
    auto handshake = next_as<proto::Handshake>(link);
    EXPECT_EQ(handshake, (proto::Handshake { "L1", "rev01" }));
    // By the time the owner holds the handshake, the keyboard has had both replies.
    auto writes = keyboard->host_writes();
    // Three writes, in order: hello 0x00, pairing 0x01 with six zero bytes, and protocol version
    // 0xFE.
    ASSERT_GE(writes.size(), 3U);
    EXPECT_EQ(writes[0], usb_report(0x00));
    // 33 bytes: the report id, the command id and 31 data bytes.
    EXPECT_EQ(writes[0].size(), 33U);
    EXPECT_EQ(writes[1], usb_report(0x01, Bytes(6, 0)));
    EXPECT_EQ(writes[2], usb_report(0xFE));
    EXPECT_EQ(next_as<proto::ProtocolVersion>(link).version, 6);
    link.stop();
}

TEST_F(SimulatedKeyboard, ReportsArriveInOrderAndCommandsAreCut)
{
    auto device = plug("A1", "L1");
    auto keyboard = bus->keyboard(device);
    auto link = open();
    next_as<proto::Handshake>(link);
    next_as<proto::ProtocolVersion>(link);

    // Four reports in a row must come out as four events in the same order.
    keyboard->set_layer(2);
    keyboard->press(3, 1);
    keyboard->release(3, 1);
    keyboard->set_layer(0);
    EXPECT_EQ(next_as<proto::Layer>(link).layer, 2);
    EXPECT_EQ(next_as<proto::Key>(link), (proto::Key { 3, 1, true }));
    EXPECT_EQ(next_as<proto::Key>(link), (proto::Key { 3, 1, false }));
    EXPECT_EQ(next_as<proto::Layer>(link).layer, 0);

    // 40 bytes is more than the 31 a report carries. The written report stays 33 bytes, and
    // usb_report cuts the data the same way, so the equality on 127 shows the first 31 bytes were
    // kept.
    Bytes long_data(40, 0xAB);
    send_command(link.commands, 0x0D, long_data);
    // Status 0x0D awaits its own answer, so the Status event marks that the write has happened
    // before host_writes is read.
    EXPECT_TRUE(std::holds_alternative<proto::Status>(next_event(link)));
    auto writes = keyboard->host_writes();
    EXPECT_EQ(writes.back().size(), 33U);
    EXPECT_EQ(writes.back(), usb_report(0x0D, long_data));
    link.stop();
    // After stop() has joined, no event may be left behind.
    EXPECT_TRUE(drain(link).empty());
}

TEST_F(SimulatedKeyboard, UnplugGivesOneClosedAndTheLogLine)
{
    auto& log = tlx_core::testing::LogCapture::start();
    auto device = plug("A1", "L1");
    auto link = open();
    next_as<proto::Handshake>(link);
    next_as<proto::ProtocolVersion>(link);

    // Unplugging makes the worker's next device operation fail with the simulator's text, which
    // the log line on 145 must carry.
    ASSERT_TRUE(bus->unplug(device));
    EXPECT_TRUE(std::holds_alternative<proto::Closed>(next_event(link)));
    // The worker ends on its own after Closed, so join returns without a stop request.
    link.thread.join(); // the worker ends by itself
    EXPECT_TRUE(drain(link).empty());
    auto lines = log.lines();
    // Exactly one line: the closing is logged once, not once per failed attempt.
    EXPECT_EQ(std::ranges::count(lines, std::string("DEBUG vorn_core::hid report link closed: ") + sim::kUnpluggedText), 1);
    // Commands sent after the end are dropped quietly.
    send_command(link.commands, 0x0D, {});
}

TEST_F(SimulatedKeyboard, ClearingRunningEndsWithoutClosed)
{
    // stop() ends the worker on request, so any events it had already produced may remain, but
    // none of them may be Closed.
    plug("A1", "L1");
    auto link = open();
    next_as<proto::Handshake>(link);
    link.stop();
    for (auto const& event : drain(link))
        EXPECT_FALSE(std::holds_alternative<proto::Closed>(event));
}

TEST_F(SimulatedKeyboard, DroppingTheEventReceiverEndsTheWorkerAtItsNextEvent)
{
    auto device = plug("A1", "L1");
    auto link = open();
    next_as<proto::Handshake>(link);
    {
        // The receiver is moved into a scoped variable, so it is destroyed at the end of the
        // block.
        auto dropped = std::move(link.events);
    }
    // A key press gives the worker an event it can no longer hand on, which is what ends it.
    bus->keyboard(device)->press(1, 1);
    link.thread.join();
    // No stop was ever requested, so the join above returned only because the worker quit by
    // itself.
    EXPECT_FALSE(link.thread.get_stop_token().stop_requested()); // it ended on its own
}

// Two keyboards of one model: the caller's serial or path picks the one it means.
TEST_F(SimulatedKeyboard, SerialOrPathPicksTheKeyboard)
{
    plug("A1", "first");
    plug("B2", "second");
    struct Case {
        char const* name;
        UsbLinkTarget target;
        char const* layout;
    };
    // Takes the path of the last enumerated interface, which the "path" case expects to be the
    // second keyboard.
    auto second_path = backend->enumerate(0x3297, 0x1978).value().back().path;
    Case const cases[] = {
        { "no target takes the first", {}, "first" },
        { "serial", { .serial = "B2" }, "second" },
        { "path", { .path = second_path }, "second" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto link = open(c.target);
        EXPECT_EQ(next_as<proto::Handshake>(link).layout_id, c.layout);
        link.stop();
    }
    // No plugged keyboard has serial C3, so the open fails with no_keyboard_found rather than
    // falling back to the first keyboard.
    auto missing = open_usb_hid_link(*backend, 0x3297, 0x1978, { .serial = "C3" });
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), CoreError::no_keyboard_found());
}

// A HID backend whose steps fail on demand.
struct FailingBackend final : HidBackend {
    // Two interfaces of one vid/pid. Only the second, on page 0xFF60, may be opened (see 229), and
    // it is the one the first case removes.
    std::vector<HidDeviceInfo> interfaces { { "p0", 0x3297, 0x1978, "", 0x0001 }, { "p1", 0x3297, 0x1978, "", 0xFF60 } };
    // Each option, when set, makes that step fail with its text.
    std::optional<std::string> enumerate_error, open_error, nonblocking_error;

    // Its write always refuses, so a link opened on it closes at its first write.
    struct Device final : HidDevice {
        std::optional<std::string> nonblocking_error;
        std::expected<void, std::string> set_nonblocking() override
        {
            if (nonblocking_error)
                return std::unexpected(*nonblocking_error);
            return {};
        }
        std::expected<void, std::string> write(std::span<std::uint8_t const>) override
        {
            return std::unexpected(std::string("write refused"));
        }
        std::expected<std::size_t, std::string> read(std::span<std::uint8_t>) override { return 0; }
        int descriptor() const override { return -1; }
    };

    std::expected<std::vector<HidDeviceInfo>, std::string> enumerate(std::uint16_t, std::uint16_t) override
    {
        if (enumerate_error)
            return std::unexpected(*enumerate_error);
        return interfaces;
    }
    std::expected<std::unique_ptr<HidDevice>, std::string> open(std::string const& path) override
    {
        EXPECT_EQ(path, "p1") << "only the vendor interface is opened";
        if (open_error)
            return std::unexpected(*open_error);
        auto device = std::make_unique<Device>();
        device->nonblocking_error = nonblocking_error;
        return device;
    }
};

TEST(OpenUsbHidLink, FailuresCarryTheirText)
{
    struct Case {
        char const* name;
        void (*arrange)(FailingBackend&);
        char const* message;
    };
    Case const cases[] = {
        { "no interface on the vendor page", [](FailingBackend& b) { b.interfaces.pop_back(); }, "No Brivane keyboard found" },
        { "other product id", [](FailingBackend& b) { b.interfaces.back().pid = 0x1977; }, "No Brivane keyboard found" },
        { "enumeration fails", [](FailingBackend& b) { b.enumerate_error = "hid_init failed"; }, "HID error: hid_init failed" },
        { "open fails", [](FailingBackend& b) { b.open_error = "Permission denied"; }, "HID error: Permission denied" },
        { "non-blocking mode fails", [](FailingBackend& b) { b.nonblocking_error = "Bad file descriptor"; },
            "HID error: Bad file descriptor" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        FailingBackend backend;
        c.arrange(backend);
        auto link = open_usb_hid_link(backend, 0x3297, 0x1978);
        ASSERT_FALSE(link.has_value());
        // Backend failures come back as "HID error: " plus the backend's text. A missing interface
        // gives the no-keyboard text instead.
        EXPECT_EQ(message(link.error()), c.message);
    }
}

TEST(OpenUsbHidLink, WriteFailureClosesWithoutALogLine)
{
    auto& log = tlx_core::testing::LogCapture::start();
    FailingBackend backend;
    // Enumeration, open and non-blocking mode all succeed here, so the open itself succeeds and
    // the failure comes from the worker's first write.
    auto link = open_usb_hid_link(backend, 0x3297, 0x1978).value();
    EXPECT_TRUE(std::holds_alternative<proto::Closed>(next_event(link)));
    link.thread.join();
    // Unlike an unplug or a BLE disconnect, a write failure closes the link without logging.
    EXPECT_TRUE(log.lines().empty());
}

// The hidraw node is opened directly; what is missing or is not a hidraw node is refused with
// hidapi's texts, which end in the system's reason (an access check reads that end).
TEST(HidapiBackend, OpensOnlyHidrawNodes)
{
    struct Case {
        char const* path;
        char const* message;
    };
    Case const cases[] = {
        { "/nonexistent/hidraw9", "Failed to open a device with path '/nonexistent/hidraw9': No such file or directory" },
        { "/dev/null", "ioctl(GRDESCSIZE) error for '/dev/null', not a HIDRAW device?: Inappropriate ioctl for device" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.path);
        auto opened = hidapi_backend()->open(c.path);
        ASSERT_FALSE(opened.has_value());
        EXPECT_EQ(opened.error(), c.message);
    }
}

// A keyboard that never sends a report: its descriptor (a pipe nobody writes to) never turns
// readable, and a read, which a worker waiting on the descriptor never makes, would block. Writes
// are recorded.
struct SilentPeer {
    // Guards writes and reads. changed is notified on each write and is what wait_for_writes and
    // read_forever wait on.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Bytes> writes;
    int reads { 0 };
    // The pipe's read end is the device descriptor. Nothing is ever written to the write end, so a
    // poll never finds it readable.
    int never[2] { -1, -1 };

    SilentPeer() { EXPECT_EQ(::pipe2(never, O_CLOEXEC), 0); }
    ~SilentPeer()
    {
        ::close(never[0]);
        ::close(never[1]);
    }

    void wrote(std::span<std::uint8_t const> bytes)
    {
        std::lock_guard lock(mutex);
        writes.emplace_back(bytes.begin(), bytes.end());
        changed.notify_all();
    }
    /// Stands for a read that never returns: it blocks until the test's bound.
    void read_forever()
    {
        std::unique_lock lock(mutex);
        // Counted before blocking, so read_count shows a read that is still waiting.
        ++reads;
        // Has no predicate, so a write's notify_all also wakes it before kWait.
        changed.wait_for(lock, kWait);
    }
    std::vector<Bytes> wait_for_writes(std::size_t count)
    {
        std::unique_lock lock(mutex);
        // Gives up after kWait with fewer writes than asked for, so callers check the size.
        changed.wait_for(lock, kWait, [&] { return writes.size() >= count; });
        return writes;
    }
    int read_count()
    {
        std::lock_guard lock(mutex);
        return reads;
    }
};

struct SilentBackend final : HidBackend {
    // Shared rather than owned, because silent_links destroys the backend when its lambda returns
    // while the device and test still use the peer.
    std::shared_ptr<SilentPeer> peer = std::make_shared<SilentPeer>();

    struct Device final : HidDevice {
        std::shared_ptr<SilentPeer> peer;
        std::expected<void, std::string> set_nonblocking() override { return {}; }
        std::expected<void, std::string> write(std::span<std::uint8_t const> report) override
        {
            peer->wrote(report);
            return {};
        }
        std::expected<std::size_t, std::string> read(std::span<std::uint8_t>) override
        {
            peer->read_forever();
            return std::unexpected(std::string("read a device that had nothing"));
        }
        int descriptor() const override { return peer->never[0]; }
    };

    std::expected<std::vector<HidDeviceInfo>, std::string> enumerate(std::uint16_t, std::uint16_t) override
    {
        // A single interface on page 0xFF60, so the open always picks it.
        return std::vector<HidDeviceInfo> { { "silent", 0x3297, 0x1978, "", 0xFF60 } };
    }
    std::expected<std::unique_ptr<HidDevice>, std::string> open(std::string const&) override
    {
        auto device = std::make_unique<Device>();
        device->peer = peer;
        return device;
    }
};

struct SilentGattLink final : ble::GattLink {
    std::shared_ptr<SilentPeer> peer;
    bool notifies { false };
    std::size_t max_write() const override { return 244; }
    std::expected<std::vector<std::uint8_t>, ble::BleError> read() override { return Bytes {}; }
    std::expected<void, ble::BleError> write(std::span<std::uint8_t const> bytes) override
    {
        peer->wrote(bytes);
        return {};
    }
    std::expected<std::optional<std::vector<std::uint8_t>>, ble::BleError> recv_timeout(std::chrono::nanoseconds) override
    {
        peer->read_forever();
        return std::optional<Bytes> {};
    }
    // Only the notify link returns the pipe. The write link returns -1.
    int notification_descriptor() const override { return notifies ? peer->never[0] : -1; }
};

/// A link on a silent peer over USB or Bluetooth LE: what each waiting test runs on both.
struct SilentLink {
    std::shared_ptr<SilentPeer> peer;
    HidLinkHandle link;
};

std::vector<std::pair<char const*, SilentLink (*)()>> silent_links()
{
    return {
        { "USB", [] {
             SilentBackend backend;
             auto link = open_usb_hid_link(backend, 0x3297, 0x1978);
             // The backend is local, but the opened device holds its own pointer to the peer.
             return SilentLink { backend.peer, std::move(link.value()) };
         } },
        { "Bluetooth LE", [] {
             auto peer = std::make_shared<SilentPeer>();
             auto write = std::make_unique<SilentGattLink>();
             write->peer = peer;
             auto notify = std::make_unique<SilentGattLink>();
             notify->peer = peer;
             notify->notifies = true;
             // Write and notify links are separate objects on one peer, so the peer sees writes
             // and read attempts from both.
             return SilentLink { peer, start_link_worker(std::move(write), std::move(notify)) };
         } },
    };
}

// A worker waits on the device, its commands and its stop at once: a command queued while it
// waits goes out though no report ever comes, and nothing is read that is not there.
TEST(LinkWorker, ACommandQueuedWhileItWaitsIsWrittenBeforeAnyReport)
{
    for (auto const& [name, make] : silent_links()) {
        SCOPED_TRACE(name);
        auto silent = make();
        // The worker's first write is the greeting, sent before any command.
        ASSERT_EQ(silent.peer->wait_for_writes(1).size(), 1U) << "the greeting";
        send_command(silent.link.commands, 0x0D, {});
        auto writes = silent.peer->wait_for_writes(2);
        ASSERT_EQ(writes.size(), 2U);
        // Over USB, byte 0 is report id 0x00, so the command id sits at index 1. A BLE frame
        // starts with the id.
        EXPECT_EQ(writes[1].at(name == std::string("USB") ? 1 : 0), 0x0D);
        send_command(silent.link.commands, 0x0E, {});
        EXPECT_EQ(silent.peer->wait_for_writes(3).size(), 3U);
        silent.link.stop();
        // No read was attempted: the worker read only when the descriptor turned readable, and it
        // never did.
        EXPECT_EQ(silent.peer->read_count(), 0);
    }
}

// A stop ends a waiting worker at once: join returns although its device would block a read for
// good, and nothing (no Closed) is handed on. Dropping the handle stops and joins it the same way.
TEST(LinkWorker, AStopEndsItWhileItWaits)
{
    for (auto const& [name, make] : silent_links()) {
        SCOPED_TRACE(name);
        auto silent = make();
        silent.peer->wait_for_writes(1);
        silent.link.stop();
        // stop() has already joined the thread, so it is no longer joinable.
        EXPECT_FALSE(silent.link.thread.joinable());
        EXPECT_TRUE(silent.link.stopping());
        // A stopped worker hands on nothing, not even Closed.
        EXPECT_TRUE(drain(silent.link).empty());
        EXPECT_EQ(silent.peer->read_count(), 0);
        {
            auto dropped = make();
            // Waiting for the greeting makes sure the worker is waiting on its descriptor when the
            // handle is destroyed at the end of the block.
            dropped.peer->wait_for_writes(1);
        }
    }
}

struct BleKeyboard : ::testing::Test {
    std::shared_ptr<sim::Keyboard> keyboard = std::make_shared<sim::Keyboard>();

    HidLinkHandle start()
    {
        // The simulator gives separate write and notify links for the keyboard, which the worker
        // takes as its two ends.
        auto links = sim::make_ble_links(keyboard).value();
        return start_link_worker(std::move(links.write), std::move(links.notify));
    }
};

TEST_F(BleKeyboard, FramesAreCutAfterTheirLastNonZeroByte)
{
    auto link = start();
    next_as<proto::Handshake>(link);
    next_as<proto::ProtocolVersion>(link);
    send_command(link.commands, 0x11, Bytes { 0, 0, 0 });
    next_as<proto::RecordPage>(link);
    send_command(link.commands, 0x14, Bytes { 1, 0, 0 });
    next_as<proto::BlobChunk>(link);
    link.stop();

    auto writes = keyboard->host_writes();
    // Each frame is cut after its last non-zero byte. The pairing frame's six zeros leave just
    // {0x01}, record page 0x11 with data 0,0,0 leaves {0x11}, and blob chunk 0x14 with 1,0,0
    // leaves {0x14, 1}.
    std::vector<Bytes> want { { 0x00 }, { 0x01 }, { 0xFE }, { 0x11 }, { 0x14, 1 } };
    EXPECT_EQ(writes, want);
}

TEST_F(BleKeyboard, LinkFailureGivesClosedAndTheLogLine)
{
    auto& log = tlx_core::testing::LogCapture::start();
    auto link = start();
    next_as<proto::Handshake>(link);
    // Events already in flight may still come before Closed, so the loop takes events until it
    // sees Closed.
    keyboard->disconnect();
    // Whatever was in flight, the last event is the one Closed.
    std::vector<HidEvent> seen;
    for (;;) {
        seen.push_back(next_event(link));
        if (std::holds_alternative<proto::Closed>(seen.back()))
            break;
    }
    link.thread.join();
    // Closed is the last event, and nothing follows it.
    EXPECT_TRUE(drain(link).empty());
    EXPECT_EQ(std::ranges::count(log.lines(), std::string("DEBUG vorn_core::hid report link closed: the board closed the link")), 1);
}

TEST_F(BleKeyboard, ClearingRunningEndsWithoutClosed)
{
    auto link = start();
    next_as<proto::Handshake>(link);
    link.stop();
    // Same rule as over USB: a stop may leave events behind, but never Closed.
    for (auto const& event : drain(link))
        EXPECT_FALSE(std::holds_alternative<proto::Closed>(event));
}

} // namespace
} // namespace vorn_core::hid
