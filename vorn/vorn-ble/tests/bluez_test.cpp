// The BlueZ backend against python-dbusmock's bluez5 template on a private bus.
#include <vorn_ble/backend.hpp>
#include <vorn_ble/bluez.hpp>
#include <vorn_core/hid/link.hpp>
#include <vorn_ble/monitor.hpp>

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include <tlx_core/testing/log_capture.hpp>

#include "fake_bluez.hpp"

using namespace vorn_ble;
using namespace std::chrono_literals;
using testing_bluez = vorn_ble::testing::FakeBluez;
using vorn_ble::testing::Props;

namespace {

// Addresses given to the mock devices. Backend ids end in dev_ plus the address with underscores,
// the form board_address reads.
constexpr char kBoard[] = "C0:FF:EE:00:00:01";
constexpr char kPhone[] = "11:22:33:44:55:66";

// Text forms of the maker UUIDs, as the mock's UUIDs property takes them.
std::string const kDfu = uuids::kDfuService.text();
std::string const kAdvertised = uuids::kAdvertised.text();

/// Real time passes while the mock answers; polls until `ready` or two seconds have gone.
template <typename Ready>
bool eventually(Ready ready)
{
    // 200 polls 10 ms apart make the two seconds, and one more check follows the last sleep.
    for (int i = 0; i < 200; ++i) {
        if (ready())
            return true;
        std::this_thread::sleep_for(10ms);
    }
    return ready();
}

// The pointer points into boards and stays valid only while that vector lives.
BleBoard const* find(std::vector<BleBoard> const& boards, std::string const& id)
{
    for (auto const& board : boards)
        if (board.id == id)
            return &board;
    return nullptr;
}

// Each test starts with one adapter on the mock BlueZ so that contexts can be created. clock is
// the time the backend's waits, bursts and sighting ages are measured on.
class Bluez : public ::testing::Test {
protected:
    void SetUp() override { bluez.add_adapter(); }

    // Uses EXPECT rather than ASSERT because this helper returns a value. make_backend also
    // accepts a failed context; such a backend reports that failure from every call.
    std::unique_ptr<BleBackend> backend()
    {
        auto context = backend::create_context(clock);
        EXPECT_TRUE(context) << context.error();
        return backend::make_backend(std::move(context));
    }

    /// A bonded board carrying the DFU service, connected or not.
    std::string bonded_board(bool connected)
    {
        // The returned object path is what the backend uses as the board's id.
        auto path = bluez.add_device(kBoard, "Corvane Desk");
        bluez.pair(kBoard);
        bluez.update(path, "org.bluez.Device1",
            Props { { "UUIDs", sdbus::Variant(std::vector<std::string> { kDfu }) },
                { "Modalias", sdbus::Variant(std::string("usb:v3297p1978d0100")) } });
        // Connecting is left to the caller, so tests can cover both a present board and an
        // out-of-range bonded one.
        if (connected)
            bluez.connect(kBoard);
        return path;
    }

    testing_bluez bluez;
    tlx_core::FakeClock clock;
};

} // namespace

TEST(BluezContext, NoAdapterAndRadioStates)
{
    testing_bluez bluez;
    tlx_core::FakeClock clock;
    // Without an adapter the context fails, yet a backend built from it still answers list_boards
    // and open_link, each with the same message.
    auto none = backend::create_context(clock);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "no Bluetooth adapter");
    auto without = backend::make_backend(none);
    ASSERT_FALSE(without->list_boards());
    EXPECT_EQ(message(without->list_boards().error()), "no Bluetooth adapter");
    EXPECT_EQ(message(without->open_link("/org/bluez/hci0/dev_X", uuids::kDfuService, uuids::kDfuAnswer).error()),
        "no Bluetooth adapter");

    auto adapter = bluez.add_adapter();
    auto handle = backend::make_backend(backend::create_context(clock));
    EXPECT_TRUE(handle->list_boards());

    // Powered set to false on its own reads as switched off.
    bluez.update(adapter, "org.bluez.Adapter1", Props { { "Powered", sdbus::Variant(false) } });
    ASSERT_FALSE(handle->list_boards());
    EXPECT_EQ(message(handle->list_boards().error()), "Bluetooth is switched off");
    // A listing with the radio off goes no further: the scan is not started again.
    EXPECT_EQ(bluez.calls(adapter, "StartDiscovery").size(), 1u);

    // Once PowerState exists it decides the outcome even though Powered is still false: "on" lists
    // cleanly, which the empty expected message marks.
    bluez.add_properties(adapter, "org.bluez.Adapter1", Props { { "PowerState", sdbus::Variant(std::string("on")) } });
    struct Case {
        char const* state;
        char const* want;
    };
    for (auto const& c : { Case { "off-blocked", "Bluetooth is disabled" }, Case { "off", "Bluetooth is switched off" },
             Case { "turning-on", "Bluetooth is in an unknown state" }, Case { "on", "" } }) {
        SCOPED_TRACE(c.state);
        bluez.update(adapter, "org.bluez.Adapter1", Props { { "PowerState", sdbus::Variant(std::string(c.state)) } });
        auto listed = handle->list_boards();
        EXPECT_EQ(listed ? std::string() : message(listed.error()), c.want);
    }
}

TEST_F(Bluez, BondedBoardOutOfRangeAndBoardsWithoutTheMakerService)
{
    auto board = bonded_board(false);
    auto phone = bluez.add_device(kPhone, "Phone");
    bluez.pair(kPhone);
    auto handle = backend();
    // Both devices were announced before this context listened: neither has a sighting.
    auto boards = handle->list_boards();
    ASSERT_TRUE(boards) << message(boards.error());
    // list_boards does not filter, so the bonded phone is listed too; carries_maker_service is
    // what tells the two apart.
    ASSERT_EQ(boards->size(), 2u);

    auto const* listed = find(*boards, board);
    ASSERT_NE(listed, nullptr);
    EXPECT_TRUE(listed->bonded);
    EXPECT_FALSE(listed->connected);
    EXPECT_FALSE(listed->rssi);
    EXPECT_TRUE(listed->advertised.empty());
    EXPECT_EQ(listed->services, std::vector<Uuid> { uuids::kDfuService });
    EXPECT_EQ(listed->name, "Corvane Desk");
    EXPECT_EQ(listed->product, "usb:v3297p1978d0100");
    // With no battery service, all three parts keep the default level.
    EXPECT_EQ(listed->battery, (std::array<PartLevel, 3> {}));
    EXPECT_TRUE(carries_maker_service(*listed));

    auto const* other = find(*boards, phone);
    ASSERT_NE(other, nullptr);
    EXPECT_TRUE(other->bonded);
    EXPECT_FALSE(carries_maker_service(*other));
    EXPECT_EQ(other->product, std::nullopt) << "an empty Modalias is no device information";
    // The scan runs in bursts: started by the first listing.
    EXPECT_EQ(bluez.calls("/org/bluez/hci0", "StartDiscovery").size(), 1u);
}

TEST_F(Bluez, HeardBoardsComeAndAgeOut)
{
    auto handle = backend();
    ASSERT_TRUE(handle->list_boards());
    handle->wait_for_change(0s);

    // An unbonded device shows up only once it is heard after the context started, and the update
    // reaches the backend asynchronously, hence the polling.
    auto path = bluez.add_device(kBoard, "Corvane");
    ASSERT_TRUE(eventually([&] {
        auto boards = handle->list_boards();
        return boards && find(*boards, path) != nullptr;
    }));
    auto boards = handle->list_boards().value();
    auto const* heard = find(boards, path);
    EXPECT_FALSE(heard->bonded);
    // -79 is the signal strength the device appeared with.
    EXPECT_EQ(heard->rssi, -79);
    EXPECT_EQ(heard->name, "Corvane");
    EXPECT_TRUE(heard->advertised.empty());

    // Other UUIDs first, then the maker's: the sighting already held UUIDs, so no wake-up.
    auto before = clock.now();
    bluez.update(path, "org.bluez.Device1",
        Props { { "UUIDs", sdbus::Variant(std::vector<std::string> { "0000180f-0000-1000-8000-00805f9b34fb" }) },
            { "RSSI", sdbus::Variant(std::int16_t { -60 }) } });
    bluez.update(path, "org.bluez.Device1",
        Props { { "UUIDs", sdbus::Variant(std::vector<std::string> { kAdvertised }) }, { "RSSI", sdbus::Variant(std::int16_t { -50 }) } });
    ASSERT_TRUE(eventually([&] {
        auto listed = handle->list_boards();
        // Waits for the second update's RSSI of -50, so both updates are processed before the
        // timed wait.
        return listed && find(*listed, path) && find(*listed, path)->rssi == -50;
    }));
    handle->wait_for_change(3s);
    EXPECT_GE(clock.now() - before, 3s) << "a sighting that already held UUIDs does not wake the monitor";
    // advertised accumulates across sightings in the order heard: the first update's UUID is
    // listed as kBatteryService, then the maker's.
    EXPECT_EQ(find(handle->list_boards().value(), path)->advertised,
        (std::vector<Uuid> { uuids::kBatteryService, uuids::kAdvertised }));

    // The wait above ran three of the sighting's 38 s.
    clock.advance(34s);
    EXPECT_NE(find(handle->list_boards().value(), path), nullptr);
    // 3 + 34 = 37 s keeps the sighting; one more second reaches 38 s and drops it.
    clock.advance(1s);
    EXPECT_EQ(find(handle->list_boards().value(), path), nullptr) << "38 s without an advertisement";
}

TEST_F(Bluez, NewMakerAdvertiserWakesTheWaiter)
{
    auto handle = backend();
    ASSERT_TRUE(handle->list_boards());
    auto path = bluez.add_device(kBoard, "");
    bluez.update(path, "org.bluez.Device1",
        Props { { "UUIDs", sdbus::Variant(std::vector<std::string> { kAdvertised }) } });
    auto before = clock.now();
    // The maker UUID appearing on a sighting that held none wakes the waiter: it returns after at
    // least 250 ms of clock time but well before 30 s.
    handle->wait_for_change(30s);
    auto waited = clock.now() - before;
    EXPECT_GE(waited, 250ms);
    EXPECT_LT(waited, 30s);
}

TEST_F(Bluez, NearbyBoardWithBothHalvesBatteries)
{
    auto board = bonded_board(true);
    auto battery = bluez.add_service(board, 0x20, uuids::kBatteryService.text());
    auto level = uuids::kBatteryLevel.text();
    auto format = uuids::kPresentationFormat.text();
    // Presentation formats: percentage (0x27AD), namespace 1, descriptions 0x010D left, 0x010E right, 0x0100 other.
    auto left = bluez.add_characteristic(battery, 0x21, level, { 80 });
    bluez.add_descriptor(left, 0x22, format, { 0x04, 0x00, 0xAD, 0x27, 0x01, 0x0D, 0x01 });
    auto right = bluez.add_characteristic(battery, 0x23, level, { 101 });
    bluez.add_descriptor(right, 0x24, format, { 0x04, 0x00, 0xAD, 0x27, 0x01, 0x0E, 0x01 });
    auto other = bluez.add_characteristic(battery, 0x25, level, { 10 });
    bluez.add_descriptor(other, 0x26, format, { 0x04, 0x00, 0xAD, 0x27, 0x01, 0x00, 0x01 });
    // The whole keyboard's level (0x0106) cannot be followed: it stays absent, and the record says why.
    auto whole = bluez.add_characteristic(battery, 0x27, level, { 90 });
    bluez.add_descriptor(whole, 0x28, format, { 0x04, 0x00, 0xAD, 0x27, 0x01, 0x06, 0x01 });
    bluez.add_method(whole, "org.bluez.GattCharacteristic1", "StartNotify",
        "raise dbus.exceptions.DBusException('Notify not permitted', name='org.bluez.Error.NotPermitted')");
    auto& logs = tlx_core::testing::LogCapture::start();

    auto handle = backend();
    bluez.update(board, "org.bluez.Device1", Props { { "RSSI", sdbus::Variant(std::int16_t { -40 }) } });
    ASSERT_TRUE(eventually([&] {
        auto boards = handle->list_boards();
        // The board is listed with a signal strength only once the RSSI update has arrived.
        return boards && find(*boards, board) && find(*boards, board)->rssi;
    }));
    auto boards = handle->list_boards().value();
    ASSERT_EQ(boards.size(), 1u) << "a bonded board that advertises is listed once";
    auto const& listed = boards.front();
    EXPECT_TRUE(listed.connected);
    EXPECT_EQ(listed.rssi, -40);
    // Keyboard stays Absent because StartNotify was refused; the refusal is logged at debug level
    // only.
    EXPECT_EQ(listed.battery[0], (PartLevel { LevelState::Absent, 0 }));
    EXPECT_EQ(listed.battery[1], (PartLevel { LevelState::Percent, 80 }));
    EXPECT_EQ(listed.battery[2].state, LevelState::Pending) << "a reading above 100 is no percentage";
    EXPECT_EQ(bluez.calls(left, "StartNotify").size(), 1u);
    EXPECT_EQ(bluez.calls(other, "StartNotify").size(), 0u);
    EXPECT_TRUE(logs.has("DEBUG cannot follow " + board + "'s Keyboard level: subscribing: BlueZ refused access"))
        << ::testing::PrintToString(logs.lines());

    // A notified level wakes the waiter and shows at the next listing; an empty one changes nothing.
    handle->wait_for_change(0s);
    // The notified 55 replaces the Pending right level and wakes the waiter before its 30 s are
    // up.
    bluez.update(right, "org.bluez.GattCharacteristic1", Props { { "Value", sdbus::Variant(std::vector<std::uint8_t> { 55 }) } });
    auto before = clock.now();
    handle->wait_for_change(30s);
    EXPECT_LT(clock.now() - before, 30s);
    EXPECT_EQ(handle->list_boards().value().front().battery[2], (PartLevel { LevelState::Percent, 55 }));
    EXPECT_EQ(bluez.calls(left, "StartNotify").size(), 1u) << "profiled once per connection";

    // Disconnected: levels are forgotten; reconnected: profiled again.
    bluez.disconnect(kBoard);
    ASSERT_TRUE(eventually([&] { return !handle->list_boards().value().front().connected; }));
    // A disconnect resets all three slots to the default level, and reconnecting subscribes the
    // left level a second time.
    EXPECT_EQ(handle->list_boards().value().front().battery, (std::array<PartLevel, 3> {}));
    bluez.connect(kBoard);
    ASSERT_TRUE(eventually([&] { return handle->list_boards().value().front().connected; }));
    EXPECT_EQ(bluez.calls(left, "StartNotify").size(), 2u);
}

namespace {

// WriteValue's second argument is its options dictionary; its type entry tells acked writes from
// unacked ones.
std::string write_type(std::vector<sdbus::Variant> const& arguments)
{
    auto options = arguments.at(1).get<std::map<std::string, sdbus::Variant>>();
    return options.at("type").get<std::string>();
}

} // namespace

TEST_F(Bluez, LinkNotificationsWritesAndUnsubscribe)
{
    auto board = bonded_board(true);
    auto service = bluez.add_service(board, 0x10, kDfu);
    auto command = bluez.add_characteristic(service, 0x11, uuids::kDfuCommand.text(), {}, 23);
    auto data = bluez.add_characteristic(service, 0x13, uuids::kDfuData.text(), {});
    auto answer = bluez.add_characteristic(service, 0x15, uuids::kDfuAnswer.text(), { 1, 0 });
    auto handle = backend();

    auto answers = handle->open_link_with(board, uuids::kDfuService, uuids::kDfuAnswer, { .follow = true });
    ASSERT_TRUE(answers) << message(answers.error());
    // By the ATT rule of MTU minus 3, 182 bytes per write matches an MTU of 185; the command link
    // below gets 23 - 3 = 20.
    EXPECT_EQ((*answers)->max_write(), 182u);
    EXPECT_EQ(bluez.calls(answer, "StartNotify").size(), 1u);
    // Opening with follow subscribes once. read returns the characteristic's current value, not a
    // queued notification.
    EXPECT_EQ((*answers)->read(), (Bytes { 1, 0 }));

    // Three notifications queue up and come out in order, each one whole.
    for (std::uint8_t i = 1; i <= 3; ++i)
        bluez.update(answer, "org.bluez.GattCharacteristic1", Props { { "Value", sdbus::Variant(Bytes { i, i }) } });
    for (std::uint8_t i = 1; i <= 3; ++i) {
        auto got = (*answers)->recv_timeout(1s);
        ASSERT_TRUE(got && *got) << "notification " << int(i);
        EXPECT_EQ(**got, (Bytes { i, i }));
    }
    auto before = clock.now();
    // With nothing queued, recv_timeout succeeds with an empty value after the full 5 s of clock
    // time.
    auto nothing = (*answers)->recv_timeout(5s);
    ASSERT_TRUE(nothing);
    EXPECT_FALSE(*nothing);
    EXPECT_GE(clock.now() - before, 5s) << "nothing comes before the deadline";

    // An MTU that stays at 23 is polled for 2 s and leaves 20 bytes per write.
    before = clock.now();
    auto commands = handle->open_link_with(board, uuids::kDfuService, uuids::kDfuCommand, { .write = true, .acked = true });
    ASSERT_TRUE(commands) << message(commands.error());
    EXPECT_GE(clock.now() - before, 2s);
    EXPECT_EQ((*commands)->max_write(), 20u);
    // A write exactly at the limit goes out; one byte more is refused locally with no D-Bus call.
    EXPECT_TRUE((*commands)->write(Bytes(20, 0xAB)));
    auto too_long = (*commands)->write(Bytes(21, 0xAB));
    ASSERT_FALSE(too_long);
    EXPECT_EQ(message(too_long.error()), "a 21-byte write will not fit the 20-byte ATT payload");
    auto writes = bluez.calls(command, "WriteValue");
    ASSERT_EQ(writes.size(), 1u) << "the refused write sent nothing";
    EXPECT_EQ(writes[0][0].get<Bytes>(), Bytes(20, 0xAB));
    // Acked links write with type request; the unacked data link below uses command.
    EXPECT_EQ(write_type(writes[0]), "request");

    auto chunks = handle->open_link_with(board, uuids::kDfuService, uuids::kDfuData, { .write = true });
    ASSERT_TRUE(chunks);
    EXPECT_TRUE((*chunks)->write(Bytes { 1, 2, 3 }));
    EXPECT_EQ(write_type(bluez.calls(data, "WriteValue").at(0)), "command");
    before = clock.now();
    auto slept = (*chunks)->recv_timeout(4s);
    ASSERT_TRUE(slept);
    EXPECT_FALSE(*slept) << "a link without follow only sleeps";
    EXPECT_GE(clock.now() - before, 4s);
    EXPECT_TRUE(bluez.calls(data, "StartNotify").empty());

    // Releasing the following link unsubscribes it once.
    answers->reset();
    EXPECT_EQ(bluez.calls(answer, "StopNotify").size(), 1u);
    chunks->reset();
    EXPECT_TRUE(bluez.calls(data, "StopNotify").empty()) << "nothing to undo for a link that did not follow";
}

TEST_F(Bluez, LinkClosesWhenTheBoardDropsAndReopens)
{
    auto board = bonded_board(true);
    auto service = bluez.add_service(board, 0x10, kDfu);
    auto answer = bluez.add_characteristic(service, 0x15, uuids::kDfuAnswer.text(), { 1 });
    auto handle = backend();
    auto first = handle->open_link(board, uuids::kDfuService, uuids::kDfuAnswer);
    ASSERT_TRUE(first) << message(first.error());

    // A disconnect and reconnect end the first link for good: read, write and recv_timeout all
    // fail with the same message although the board is back.
    bluez.disconnect(kBoard);
    bluez.connect(kBoard);
    // The first link notices the drop asynchronously, hence the polling.
    ASSERT_TRUE(eventually([&] {
        auto read = (*first)->read();
        return !read && message(read.error()) == "the board closed the link";
    }));
    EXPECT_EQ(message((*first)->write(Bytes { 1 }).error()), "the board closed the link");
    EXPECT_EQ(message((*first)->recv_timeout(1s).error()), "the board closed the link");

    // A freshly opened link works again, and open_link without options still receives
    // notifications here.
    auto second = handle->open_link(board, uuids::kDfuService, uuids::kDfuAnswer);
    ASSERT_TRUE(second) << message(second.error());
    EXPECT_EQ((*second)->read(), Bytes { 1 });
    bluez.update(answer, "org.bluez.GattCharacteristic1", Props { { "Value", sdbus::Variant(Bytes { 9 }) } });
    auto got = (*second)->recv_timeout(1s);
    ASSERT_TRUE(got && *got);
    EXPECT_EQ(**got, Bytes { 9 });
}

TEST_F(Bluez, LinkErrors)
{
    auto board = bonded_board(true);
    bluez.update(board, "org.bluez.Device1", Props { { "ServicesResolved", sdbus::Variant(true) } });
    auto service = bluez.add_service(board, 0x10, kDfu);
    bluez.add_characteristic(service, 0x15, uuids::kDfuAnswer.text(), { 1 });
    auto command = bluez.add_characteristic(service, 0x11, uuids::kDfuCommand.text(), {});
    auto away = bluez.add_device(kPhone, "Away");
    bluez.pair(kPhone);
    bluez.add_method(away, "org.bluez.Device1", "Connect",
        "raise dbus.exceptions.DBusException('Page Timeout', name='org.bluez.Error.Failed')");
    auto handle = backend();

    struct Case {
        char const* name;
        std::string device;
        Uuid service;
        Uuid characteristic;
        std::string want;
    };
    // A missing service and a missing characteristic are both reported as the characteristic
    // missing, with its UUID in hex. A failed Connect and an unknown device path each get their
    // own message.
    Case const cases[] = {
        { "no such service", board, uuids::kLiveService, uuids::kLiveNotify,
            board + " does not carry characteristic 32970303e5aa4f42a5961ea5a0200001" },
        { "no such characteristic", board, uuids::kDfuService, uuids::kDfuData,
            board + " does not carry characteristic 32970003e5aa4f42a5961ea5a0200001" },
        { "board out of reach", away, uuids::kDfuService, uuids::kDfuAnswer, "connecting: the board is out of reach" },
        { "unknown device", "/org/bluez/hci0/dev_00_00_00_00_00_00", uuids::kDfuService, uuids::kDfuAnswer,
            "/org/bluez/hci0/dev_00_00_00_00_00_00 is not a device BlueZ knows" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto link = handle->open_link(c.device, c.service, c.characteristic);
        ASSERT_FALSE(link);
        EXPECT_EQ(message(link.error()), c.want);
    }

    // BlueZ's errors become the step and the GATT outcome they stand for.
    struct Failure {
        char const* raise;
        char const* want;
    };
    // Each case replaces WriteValue with one that raises the given D-Bus error. NotConnected,
    // NotPermitted and an ATT failure map to fixed wordings, while InProgress falls back to the
    // D-Bus message text.
    Failure const failures[] = {
        { "dbus.exceptions.DBusException('Not connected', name='org.bluez.Error.NotConnected')",
            "writing: the board is out of reach" },
        { "dbus.exceptions.DBusException('Write not permitted', name='org.bluez.Error.NotPermitted')",
            "writing: BlueZ refused access" },
        { "dbus.exceptions.DBusException('Operation failed with ATT error: 0x0e', name='org.bluez.Error.Failed')",
            "writing: the board refused" },
        { "dbus.exceptions.DBusException('Resource busy', name='org.bluez.Error.InProgress')", "writing: Resource busy" },
    };
    auto link = handle->open_link_with(board, uuids::kDfuService, uuids::kDfuCommand, { .write = true, .acked = true });
    ASSERT_TRUE(link) << message(link.error());
    for (auto const& f : failures) {
        SCOPED_TRACE(f.want);
        // aya{sv} is WriteValue's D-Bus signature: the byte array and the options dictionary.
        bluez.add_method(command, "org.bluez.GattCharacteristic1", "WriteValue", std::string("raise ") + f.raise, "aya{sv}");
        auto written = (*link)->write(Bytes { 1 });
        ASSERT_FALSE(written);
        EXPECT_EQ(message(written.error()), f.want);
    }
}

TEST_F(Bluez, MonitorSeesABoardComeGoAndComeBack)
{
    using namespace vorn_ble::monitor;
    auto handle = backend();
    auto snapshot = std::make_shared<Snapshot>();
    auto [sender, receiver] = tlx_core::make_channel<BleMonitorMessage>();
    // No stop token is passed, so the monitor runs until the receiver is dropped at the end.
    std::thread thread([&, owner = std::move(sender)]() mutable { run_ble_monitor(std::move(owner), *handle, snapshot); });
    // Waits up to 5 s of real time for one message; anything else received gives an empty result.
    auto next = [&]() -> std::optional<BleMonitorMessage> {
        auto got = receiver.recv_timeout(5s);
        if (!std::holds_alternative<BleMonitorMessage>(got))
            return std::nullopt;
        return std::get<BleMonitorMessage>(std::move(got));
    };

    auto path = bluez.add_device(kBoard, "Corvane");
    bluez.update(path, "org.bluez.Device1", Props { { "UUIDs", sdbus::Variant(std::vector<std::string> { kAdvertised }) } });
    // The maker UUID makes the board Nearby with the wireless model, and its address comes from
    // the id.
    auto added = next();
    ASSERT_TRUE(added && std::holds_alternative<Added>(*added));
    auto const& entry = std::get<Added>(*added).entry;
    EXPECT_EQ(entry.id, path);
    EXPECT_EQ(entry.presence, Presence::Nearby);
    EXPECT_EQ(entry.model, kWirelessCorvane);
    EXPECT_EQ(entry.address, "C0:FF:EE:00:00:01");
    EXPECT_EQ(entry.name, "Corvane");

    // Out of range: nothing heard for 38 s.
    clock.advance(40s);
    auto removed = next();
    ASSERT_TRUE(removed && std::holds_alternative<Removed>(*removed));
    EXPECT_EQ(std::get<Removed>(*removed).id, path);
    // The removal also emptied the snapshot.
    snapshot->read([](auto const& entries) { EXPECT_TRUE(entries.empty()); });

    // Heard again: BlueZ reports only the new signal strength, yet the board is the maker's as before.
    bluez.update(path, "org.bluez.Device1", Props { { "RSSI", sdbus::Variant(std::int16_t { -30 }) } });
    auto back = next();
    ASSERT_TRUE(back && std::holds_alternative<Added>(*back));
    EXPECT_EQ(std::get<Added>(*back).entry.model, kWirelessCorvane);

    { auto dropped = std::move(receiver); }
    thread.join();
}

TEST_F(Bluez, ScanRunsInBurstsPerHandle)
{
    auto handle = backend();
    auto adapter = std::string("/org/bluez/hci0");
    auto starts = [&] { return bluez.calls(adapter, "StartDiscovery").size(); };
    auto stops = [&] { return bluez.calls(adapter, "StopDiscovery").size(); };

    handle->stop_watcher();
    EXPECT_EQ(stops(), 0u) << "a handle that never started the scan has nothing to stop";

    ASSERT_TRUE(handle->list_boards());
    EXPECT_EQ(starts(), 1u);
    // The first listing starts a burst and sets the discovery filter once.
    EXPECT_EQ(bluez.calls(adapter, "SetDiscoveryFilter").size(), 1u);
    // Bursts last 4 s: at 3 s the scan still runs, at 4 s it is stopped. Rests last 30 s from that
    // stop: 10 s in there is no restart, and 30 s in (34 s overall) a new burst starts.
    clock.advance(3s);
    ASSERT_TRUE(handle->list_boards());
    EXPECT_EQ(stops(), 0u) << "bursts last 4 s";
    clock.advance(1s);
    ASSERT_TRUE(handle->list_boards());
    EXPECT_EQ(stops(), 1u);
    clock.advance(10s);
    ASSERT_TRUE(handle->list_boards());
    EXPECT_EQ(starts(), 1u) << "rests last 30 s";
    clock.advance(20s);
    ASSERT_TRUE(handle->list_boards());
    EXPECT_EQ(starts(), 2u);

    // A user that lists and then opens links stops the scan at once.
    handle->stop_watcher();
    EXPECT_EQ(stops(), 2u);
    ASSERT_TRUE(handle->list_boards());
    EXPECT_EQ(starts(), 2u);
}

TEST_F(Bluez, LiveLinkPairCarriesTheReportLinkWorker)
{
    auto board = bonded_board(true);
    auto service = bluez.add_service(board, 0x30, uuids::kLiveService.text());
    auto write = bluez.add_characteristic(service, 0x31, uuids::kLiveWrite.text(), {});
    auto notify = bluez.add_characteristic(service, 0x33, uuids::kLiveNotify.text(), {});
    auto handle = backend();
    auto write_link = handle->open_link_with(board, uuids::kLiveService, uuids::kLiveWrite, { .write = true });
    auto notify_link = handle->open_link_with(board, uuids::kLiveService, uuids::kLiveNotify, { .follow = true });
    ASSERT_TRUE(write_link && notify_link);

    auto worker = vorn_core::hid::start_link_worker(std::move(*write_link), std::move(*notify_link));
    // The worker greets the keyboard with command 0x00, cut after its id byte.
    ASSERT_TRUE(eventually([&] { return !bluez.calls(write, "WriteValue").empty(); }));
    EXPECT_EQ(bluez.calls(write, "WriteValue").front()[0].get<Bytes>(), Bytes { 0x00 });

    // A notification on the followed link reaches the worker's event channel as a decoded HID
    // event, here a Layer event for layer 3.
    bluez.update(notify, "org.bluez.GattCharacteristic1", Props { { "Value", sdbus::Variant(Bytes { 0x05, 0x03 }) } });
    auto event = worker.events.recv_timeout(5s);
    ASSERT_TRUE(std::holds_alternative<vorn_hid_proto::HidEvent>(event));
    auto const* layer = std::get_if<vorn_hid_proto::Layer>(&std::get<vorn_hid_proto::HidEvent>(event));
    ASSERT_NE(layer, nullptr);
    EXPECT_EQ(layer->layer, 3);

    // The board drops: the worker's link closes and it says so.
    bluez.disconnect(kBoard);
    auto closed = worker.events.recv_timeout(5s);
    ASSERT_TRUE(std::holds_alternative<vorn_hid_proto::HidEvent>(closed));
    EXPECT_TRUE(std::holds_alternative<vorn_hid_proto::Closed>(std::get<vorn_hid_proto::HidEvent>(closed)));
}


TEST_F(Bluez, ACallThatHangsHoldsUpNeitherTheLiveLinkNorItsOwnerOnceCancelled)
{
    auto board = bonded_board(true);
    auto service = bluez.add_service(board, 0x30, uuids::kLiveService.text());
    auto write = bluez.add_characteristic(service, 0x31, uuids::kLiveWrite.text(), {});
    auto notify = bluez.add_characteristic(service, 0x33, uuids::kLiveNotify.text(), {});
    auto stuck = bluez.add_characteristic(service, 0x35, uuids::kDfuAnswer.text(), { 1 });
    // ReadValue on this characteristic gets no reply, so the stuck read can end only through
    // cancellation.
    bluez.hang(stuck, "org.bluez.GattCharacteristic1", "ReadValue");
    auto handle = backend();
    auto write_link = handle->open_link_with(board, uuids::kLiveService, uuids::kLiveWrite, { .write = true });
    auto notify_link = handle->open_link_with(board, uuids::kLiveService, uuids::kLiveNotify, { .follow = true });
    auto stuck_link = handle->open_link_with(board, uuids::kLiveService, uuids::kDfuAnswer, {});
    ASSERT_TRUE(write_link && notify_link && stuck_link);
    auto worker = vorn_core::hid::start_link_worker(std::move(*write_link), std::move(*notify_link));
    // Waiting for the greeting makes later WriteValue counts start from one.
    ASSERT_TRUE(eventually([&] { return bluez.calls(write, "WriteValue").size() == 1; })) << "the greeting";

    // Another thread's read that bluetoothd never answers (it allows 25 s for one).
    std::atomic<bool> read_ended { false };
    // read starts out holding a value, so after the cancel EXPECT_FALSE shows that the thread
    // stored an error.
    std::expected<Bytes, BleError> read = Bytes {};
    std::jthread reader([&] {
        read = (*stuck_link)->read();
        read_ended = true;
    });
    // Waits until the read has reached the mock, so the notification below arrives while it is
    // pending.
    ASSERT_TRUE(eventually([&] { return bluez.calls(stuck, "ReadValue").size() == 1; }));

    // The delay is measured on the steady clock and recorded as a test property; only the event's
    // arrival is asserted.
    auto const sent = std::chrono::steady_clock::now();
    bluez.update(notify, "org.bluez.GattCharacteristic1", Props { { "Value", sdbus::Variant(Bytes { 0x05, 0x02 }) } });
    auto event = worker.events.recv_timeout(10s);
    auto const delay = std::chrono::steady_clock::now() - sent;
    ASSERT_TRUE(std::holds_alternative<vorn_hid_proto::HidEvent>(event)) << "the layer change came through";
    EXPECT_TRUE(std::holds_alternative<vorn_hid_proto::Layer>(std::get<vorn_hid_proto::HidEvent>(event)));
    EXPECT_FALSE(read_ended) << "it came while the other call still waited";
    RecordProperty("notification_delay_ms", std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(delay).count()));

    // A command also goes out while the read stays blocked.
    vorn_core::hid::send_command(worker.commands, 0x0A, Bytes { 1 });
    EXPECT_TRUE(eventually([&] { return bluez.calls(write, "WriteValue").size() == 2; })) << "a command went out meanwhile";
    EXPECT_FALSE(read_ended);

    // Its owner cancels: the read ends at once, with no answer.
    (*stuck_link)->cancel();
    ASSERT_TRUE(eventually([&] { return read_ended.load(); }));
    // Joining before checking read makes sure the thread's write to it has finished.
    reader.join();
    EXPECT_FALSE(read);
}

TEST_F(Bluez, AStopEndsAProfilingThatHangs)
{
    auto board = bonded_board(true);
    auto battery = bluez.add_service(board, 0x20, uuids::kBatteryService.text());
    auto level = bluez.add_characteristic(battery, 0x21, uuids::kBatteryLevel.text(), { 80 });
    bluez.add_descriptor(level, 0x22, uuids::kPresentationFormat.text(), { 0x04, 0, 0xAD, 0x27, 0x01, 0x0D, 0x01 });
    // The level's ReadValue gets no reply, so the monitor's first listing blocks while profiling
    // the battery.
    bluez.hang(level, "org.bluez.GattCharacteristic1", "ReadValue");
    auto handle = backend();

    auto [sender, receiver] = tlx_core::make_channel<monitor::BleMonitorMessage>();
    std::atomic<bool> ended { false };
    // The jthread hands its stop token to the monitor; request_stop fires the monitor's stop
    // callback, which cancels the blocked listing.
    std::jthread watch([&, owner = std::move(sender)](std::stop_token stop) mutable {
        monitor::run_ble_monitor(std::move(owner), *handle, std::make_shared<monitor::Snapshot>(), stop);
        ended = true;
    });
    ASSERT_TRUE(eventually([&] { return bluez.calls(level, "ReadValue").size() == 1; })) << "profiling reads the level";
    watch.request_stop();
    EXPECT_TRUE(eventually([&] { return ended.load(); })) << "the stop ended the listing's wait";
    watch.join();
}
