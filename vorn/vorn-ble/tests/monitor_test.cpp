/*
 * Tests board_entry's presence, model and address rules, the address and USB product parsers, and
 * the equality of pending battery levels. It also runs run_ble_monitor on a thread against two
 * local BleBackend fakes. ScriptedBackend replays a fixed queue of listings and failures.
 * StillBackend holds a single board and blocks until a stop. describe turns each channel message
 * into a short string, so that a whole run compares as one vector.
 */
#include <vorn_ble/monitor.hpp>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include <tlx_core/testing/log_capture.hpp>

using namespace vorn_ble;
using namespace vorn_ble::monitor;
using namespace std::chrono_literals;

namespace {

// A bonded board that advertises kAdvertised, with the given id, signal strength and connection
// state.
BleBoard corvane(std::string id, std::optional<std::int16_t> rssi, bool connected = false)
{
    BleBoard board;
    board.id = std::move(id);
    board.advertised = { uuids::kAdvertised };
    board.name = "Corvane";
    board.rssi = rssi;
    board.connected = connected;
    board.bonded = true;
    return board;
}

/// Answers the scripted listings in turn, then the last one for ever.
class ScriptedBackend final : public BleBackend {
public:
    explicit ScriptedBackend(std::deque<std::expected<std::vector<BleBoard>, BleError>> script)
        : m_script(std::move(script))
    {
    }
    std::expected<std::vector<BleBoard>, BleError> list_boards() override
    {
        std::lock_guard lock(m_mutex);
        // The front is copied and popped only while more than one entry remains, so with seven
        // entries the eighth and later calls all return the seventh.
        auto next = m_script.front();
        if (m_script.size() > 1)
            m_script.pop_front();
        return next;
    }
    // Ignores both the timeout and the stop and waits only 1 ms, so the monitor rescans almost at
    // once.
    void wait_for_change(tlx_core::Duration, std::stop_token const&) override { std::this_thread::sleep_for(1ms); }
    void stop_watcher() override { }
    std::expected<std::unique_ptr<GattLink>, BleError> open_link_with(std::string const&, Uuid, Uuid, LinkOptions) override
    {
        return std::unexpected(BleError::unsupported("opening links"));
    }

private:
    std::mutex m_mutex;
    std::deque<std::expected<std::vector<BleBoard>, BleError>> m_script;
};

/// One board that never changes; its wait ends at a stop and at nothing else, whatever the timeout.
class StillBackend final : public BleBackend {
public:
    std::expected<std::vector<BleBoard>, BleError> list_boards() override { return std::vector { corvane("a", -40) }; }
    void wait_for_change(tlx_core::Duration, std::stop_token const& stop) override
    {
        std::mutex mutex;
        std::condition_variable_any never;
        std::unique_lock lock(mutex);
        // The predicate is always false, so the wait ends only when `stop` is requested.
        never.wait(lock, stop, [] { return false; });
    }
    void stop_watcher() override { }
    std::expected<std::unique_ptr<GattLink>, BleError> open_link_with(std::string const&, Uuid, Uuid, LinkOptions) override
    {
        return std::unexpected(BleError::unsupported("opening links"));
    }
};

// Presence is printed as an integer; the monitor test's expectations show a connected board as 0
// and a heard one as 1.
std::string describe(BleMonitorMessage const& message)
{
    if (auto const* added = std::get_if<Added>(&message))
        return "added " + added->entry.id + " " + std::to_string(static_cast<int>(added->entry.presence));
    if (auto const* changed = std::get_if<Changed>(&message))
        return "changed " + changed->entry.id + " " + std::to_string(static_cast<int>(changed->entry.presence));
    return "removed " + std::get<Removed>(message).id;
}

} // namespace

TEST(MonitorEntry, PresenceModelAndFilter)
{
    struct Case {
        char const* name;
        BleBoard board;
        std::optional<Presence> presence;
        std::uint8_t model;
    };
    // Starts every case from a BlueZ-style id listing kDfuService, then applies the lambda; the
    // comma operators set several fields in one statement.
    auto with = [](auto change) {
        BleBoard board;
        board.id = "/org/bluez/hci0/dev_C0_FF_EE_00_00_01";
        board.services = { uuids::kDfuService };
        change(board);
        return board;
    };
    // Bonded alone gives Paired; a signal strength raises it to Nearby; connected gives Connected;
    // nothing, or services without kDfuService, give no entry; the advertised service gives a
    // model.
    Case const cases[] = {
        { "bonded, away", with([](auto& b) { b.bonded = true; }), Presence::Paired, kNoModel },
        { "bonded and heard", with([](auto& b) { b.bonded = true, b.rssi = -50; }), Presence::Nearby, kNoModel },
        { "connected", with([](auto& b) { b.connected = true, b.rssi = -50; }), Presence::Connected, kNoModel },
        { "out of every reach", with([](auto&) { }), std::nullopt, 0 },
        { "no maker service", with([](auto& b) { b.services = { uuids::kSmpService }, b.bonded = true; }), std::nullopt, 0 },
        { "advertises the maker's service", with([](auto& b) { b.services = {}, b.advertised = { uuids::kAdvertised }, b.rssi = -1; }),
            Presence::Nearby, kWirelessCorvane },
        { "usb product", with([](auto& b) { b.bonded = true, b.product = "usb:v3297p1977d0001"; }), Presence::Paired, kCorvane },
        { "bluetooth product", with([](auto& b) { b.bonded = true, b.product = "bluetooth:v3297p1978d0100"; }), Presence::Paired,
            kNoModel },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto entry = board_entry(c.board);
        // Presence and absence must agree; an ASSERT failure ends the whole test, not just this
        // case.
        ASSERT_EQ(entry.has_value(), c.presence.has_value());
        if (!entry)
            continue;
        EXPECT_EQ(entry->presence, *c.presence);
        EXPECT_EQ(entry->model, c.model);
        // The address comes from the id's dev_ part, with underscores turned into colons and the
        // case kept.
        EXPECT_EQ(entry->address, "C0:FF:EE:00:00:01");
    }
}

TEST(MonitorEntry, AddressesAndProducts)
{
    // In the BluetoothLE# form the address after the hyphen is taken, lower case kept.
    EXPECT_EQ(board_address("BluetoothLE#BluetoothLE00:11:22:33:44:55-aa:bb:cc:dd:ee:ff"), "aa:bb:cc:dd:ee:ff");
    EXPECT_EQ(board_address("/org/bluez/hci0/dev_AA_BB_CC_DD_EE_FF"), "AA:BB:CC:DD:EE:FF");
    // Five bytes, no dev_ part, a non-hex 'G', wrongly grouped digits, and a five-byte
    // BluetoothLE# form.
    for (char const* bad : { "/org/bluez/hci0/dev_AA_BB_CC_DD_EE", "/org/bluez/hci0", "dev_AA_BB_CC_DD_EE_FG",
             "/org/bluez/hci0/dev_AAA_BB_CC_DD_EE_F", "BluetoothLE#BluetoothLE00:11:22:33:44:55-aa:bb:cc:dd:ee" }) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(board_address(bad));
    }

    struct Case {
        char const* product;
        std::uint8_t model;
    };
    // Only "usb:" ids map to a model; the vendor must match exactly, and a missing or non-hex
    // product, or an unknown one, gives kNoModel.
    Case const cases[] = {
        { "usb:v3297p1978d0100", kWirelessCorvane }, { "usb:v3297p0792", kNoModel }, { "bluetooth:v3297p1978d0100", kNoModel },
        { "usb:v3297p4975", kDunmereQv }, { "usb:v3297pc6ce", kKetrinQv }, { "usb:v+3297p+1972", kSkelmor },
        { "usb:v13297p1978", kNoModel }, { "usb:v3298p1978", kNoModel }, { "usb:v3297", kNoModel }, { "usb:", kNoModel },
        { "usb:v3297pxyz", kNoModel },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.product);
        EXPECT_EQ(parse_usb_ids(c.product), c.model);
    }
}

TEST(MonitorEntry, PendingLevelsCompareEqualWhateverTheirValue)
{
    BleMonitorEntry a;
    // b's value differs, but Pending levels compare equal whatever their value; Percent levels
    // compare their values.
    a.battery[1] = { LevelState::Pending, 3 };
    auto b = a;
    b.battery[1].value = 99;
    EXPECT_EQ(a, b);
    a.battery[1] = { LevelState::Percent, 3 };
    b.battery[1] = { LevelState::Percent, 99 };
    EXPECT_FALSE(a == b);
}

TEST(Monitor, BoardsComeGoAndComeBack)
{
    auto& logs = tlx_core::testing::LogCapture::start();
    // The capture is shared across the process, so records from earlier tests are cleared.
    logs.clear();
    BleBoard other;
    other.id = "/org/bluez/hci0/dev_00_00_00_00_00_09";
    other.bonded = true; // no maker service: never reported
    auto failure = std::unexpected(BleError::platform("Bluetooth is switched off"));
    // Scan 1 adds b; scan 2 adds connected a; scans 3 and 4 fail; scan 5 lacks b; scan 6 fails;
    // scan 7 brings b back at another strength.
    ScriptedBackend backend({
        std::vector<BleBoard> { corvane("b", -40), other },
        std::vector<BleBoard> { corvane("b", -40), corvane("a", std::nullopt, true) },
        failure,
        failure,
        std::vector<BleBoard> { corvane("a", std::nullopt, true) }, // "b" out of range
        failure,
        std::vector<BleBoard> { corvane("b", -70), corvane("a", std::nullopt, true) },
    });
    auto snapshot = std::make_shared<Snapshot>();
    auto [sender, receiver] = tlx_core::make_channel<BleMonitorMessage>();
    // The sender is moved into the thread, so the monitor owns it; backend and snapshot are shared
    // by reference.
    std::thread thread([&, owner = std::move(sender)]() mutable { run_ble_monitor(std::move(owner), backend, snapshot); });

    std::vector<std::string> seen;
    // Each of the four messages must arrive within 5 s, or the assertion reports how many came.
    while (seen.size() < 4) {
        auto got = receiver.recv_timeout(5s);
        ASSERT_TRUE(std::holds_alternative<BleMonitorMessage>(got)) << "after " << seen.size() << " messages";
        seen.push_back(describe(std::get<BleMonitorMessage>(got)));
    }
    // A change of signal strength alone is no change; failed scans report no board removed.
    EXPECT_EQ(seen, (std::vector<std::string> { "added b 1", "added a 0", "removed b", "added b 1" }));
    // The last listing repeats for ever, so 50 ms of silence shows that it produces nothing new.
    EXPECT_TRUE(std::holds_alternative<tlx_core::RecvStatus>(receiver.recv_timeout(50ms))) << "nothing changes any more";
    { auto dropped = std::move(receiver); }
    thread.join();

    snapshot->read([](auto const& entries) {
        // a comes before b, although b was reported first.
        ASSERT_EQ(entries.size(), 2u);
        EXPECT_EQ(entries[0].id, "a");
        EXPECT_EQ(entries[1].id, "b");
    });
    // Scans 3 and 4 form one run of failures and scan 6 another, so the line is logged twice.
    EXPECT_EQ(logs.count("BLE scan failed: Bluetooth is switched off"), 2u) << "once per run of failures";
}

TEST(Monitor, AStopEndsItWhileTheBackendWaits)
{
    StillBackend backend;
    auto snapshot = std::make_shared<Snapshot>();
    auto [sender, receiver] = tlx_core::make_channel<BleMonitorMessage>();
    // The jthread's stop token is passed through as run_ble_monitor's fourth argument.
    std::jthread thread([&, owner = std::move(sender)](std::stop_token stop) mutable {
        run_ble_monitor(std::move(owner), backend, snapshot, stop);
    });
    auto first = receiver.recv_timeout(5s);
    ASSERT_TRUE(std::holds_alternative<BleMonitorMessage>(first));
    // The still board has a signal strength and is not connected, so it is added as Nearby (1).
    EXPECT_EQ(describe(std::get<BleMonitorMessage>(first)), "added a 1");
    // The receiver stays: only the stop can end the monitor.
    thread.request_stop();
    thread.join();
    // recv returns nullopt only after the sender is gone, showing that the monitor dropped its end
    // on exit.
    EXPECT_EQ(receiver.recv(), std::nullopt) << "the monitor let go of its end of the channel";
}
