/*
 * Tests how keyboards are tracked, from single steps up to the running program. DeviceMap is the
 * registry: it keeps ids in byte order, an apply answers with the entry it replaced, and it pairs
 * a keyboard's USB and Bluetooth sides as counterparts. The USB and Bluetooth LE watch steps turn
 * monitor messages into device events, with ids numbered by their own registries, and
 * log_device_change writes the matching log lines. The ShellTest fixture then runs the whole
 * program on a simulated bus and scripted boards, and the tests check the emitted "device-event"
 * payloads, the log lines, the stop, the order of setup, failures and the tray menu.
 */
#include <tarnell_lib/device.hpp>
#include <tarnell_lib/device_watch.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <thread>

#include <gtest/gtest.h>

#include "shell_fixture.hpp"

namespace tarnell_lib::device {
namespace {

using logs::LogLevel;
using tarnell_lib::testing::ble_board;
using tarnell_lib::testing::eventually;
using tlx_core::Json;

// Serial is an empty string rather than empty, port is "1-1" and pid defaults to 0x1978, the shape
// the USB watch gives a keyboard.
DeviceInfo usb_keyboard(DeviceId id, std::optional<KeyboardModel> model, std::uint16_t pid = 0x1978)
{
    return { .id = std::move(id), .model = model, .kind = {}, .friendly_name = "Wireless Corvane", .vid = 0x3297, .pid = pid,
        .serial = "", .port = "1-1", .transport = Transport::Usb, .presence = Presence::Connected, .battery = {}, .bond = std::nullopt };
}

// Keeps the keyboard's fields but switches to pid 0x0792 and the given bootloader kind, and clears
// the serial, as the watch does for bootloaders.
DeviceInfo usb_bootloader(DeviceId id, BootloaderKind kind, std::optional<KeyboardModel> model)
{
    auto info = usb_keyboard(std::move(id), model, 0x0792);
    info.kind = { kind };
    info.serial = std::nullopt;
    return info;
}

// Has no serial or port, pid 0, and a 32-character bond, the same length as a board_bond digest.
DeviceInfo ble_keyboard(DeviceId id, std::optional<KeyboardModel> model, Presence presence)
{
    return { .id = std::move(id), .model = model, .kind = {}, .friendly_name = "Wireless Corvane", .vid = 0x3297, .pid = 0,
        .serial = std::nullopt, .port = std::nullopt, .transport = Transport::Ble, .presence = presence, .battery = {},
        .bond = std::string(32, 'a') };
}

std::vector<DeviceId> ids(std::vector<DeviceInfo> const& devices)
{
    std::vector<DeviceId> found;
    for (auto const& device : devices)
        found.push_back(device.id);
    return found;
}

// ---- the registry

TEST(DeviceMapTest, OrdersIdsAsBytesAndApplyAnswersThePreviousEntry)
{
    DeviceMap map;
    // Each new id answers with no previous entry. The snapshot orders ids as bytes, so "usb:10"
    // comes before "usb:2" because '1' < '2' at the first differing position.
    for (auto const* id : { "usb:2", "usb:10", "ble:0" })
        EXPECT_FALSE(map.apply(DeviceEvent::connected(usb_keyboard(id, KeyboardModel::Skelmor))));
    EXPECT_EQ(ids(map.snapshot()), (std::vector<DeviceId> { "ble:0", "usb:10", "usb:2" }));

    // Replacing an entry hands back the old Skelmor entry while the map now holds the Corvane. A
    // disconnect of an id never added answers nothing and leaves the size at 3.
    auto replaced = map.apply(DeviceEvent::connected(usb_keyboard("usb:2", KeyboardModel::Corvane)));
    ASSERT_TRUE(replaced);
    EXPECT_EQ(replaced->model, KeyboardModel::Skelmor);
    EXPECT_EQ(map.get("usb:2")->model, KeyboardModel::Corvane);
    EXPECT_FALSE(map.apply(DeviceEvent::disconnected("usb:7")));
    EXPECT_EQ(map.size(), 3U);
}

TEST(DeviceMapTest, CounterpartAndConnectableTable)
{
    struct Case {
        char const* name;
        std::vector<DeviceInfo> devices;
        std::vector<DeviceId> listed;
        std::vector<std::pair<DeviceId, std::optional<DeviceId>>> counterparts;
    };
    auto const ble_near = ble_keyboard("ble:0", KeyboardModel::WirelessCorvane, Presence::Nearby);
    auto const ble_connected = ble_keyboard("ble:0", KeyboardModel::WirelessCorvane, Presence::Connected);
    // Pairs form only when there is one Bluetooth side and one cabled side of the same model, and
    // a cable side in its bootloader never pairs. The Bluetooth side is dropped from list() when
    // its cable side is listed, or when it is only nearby while its cable side is in its
    // bootloader. Paired-only boards, and the Bluetooth Corvane in the last case, are never
    // listed.
    Case const cases[] = {
        { "cabled and on Bluetooth: listed once, by its cable", { ble_near, usb_keyboard("usb:3", KeyboardModel::WirelessCorvane) }, { "usb:3" },
            { { "ble:0", "usb:3" }, { "usb:3", "ble:0" } } },
        { "cable side in its bootloader, board nearby", { ble_near, usb_bootloader("usb:3", BootloaderKind::TindralV2, KeyboardModel::WirelessCorvane) },
            {}, { { "ble:0", std::nullopt }, { "usb:3", std::nullopt } } },
        { "cable side in its bootloader, board connected",
            { ble_connected, usb_bootloader("usb:3", BootloaderKind::TindralV2, KeyboardModel::WirelessCorvane) }, { "ble:0" }, {} },
        { "two on Bluetooth, one cabled",
            { ble_near, ble_keyboard("ble:1", KeyboardModel::WirelessCorvane, Presence::Connected), usb_keyboard("usb:3", KeyboardModel::WirelessCorvane) },
            { "ble:0", "ble:1", "usb:3" }, { { "ble:0", std::nullopt }, { "usb:3", std::nullopt } } },
        { "paired only", { ble_keyboard("ble:0", KeyboardModel::WirelessCorvane, Presence::Paired) }, {}, {} },
        { "other models", { ble_keyboard("ble:0", KeyboardModel::Corvane, Presence::Connected), usb_keyboard("usb:1", KeyboardModel::Skelmor, 0x1969) },
            { "usb:1" }, {} },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        DeviceMap map;
        for (auto const& device : c.devices)
            map.apply(DeviceEvent::connected(device));
        EXPECT_EQ(ids(map.list()), c.listed);
        for (auto const& [id, want] : c.counterparts) {
            // Dereferenced directly because every id named in the counterparts column is among
            // that case's devices.
            auto found = map.counterpart(*map.get(id));
            EXPECT_EQ(found ? std::optional(found->id) : std::nullopt, want) << id;
        }
    }
}

TEST(DeviceMapTest, CounterpartCountsTheAskedDeviceWithItsOwnValues)
{
    DeviceMap map;
    map.apply(DeviceEvent::connected(ble_keyboard("ble:0", KeyboardModel::WirelessCorvane, Presence::Nearby)));
    // Not in the map yet: the device as given still finds its Bluetooth side.
    EXPECT_EQ(map.counterpart(usb_keyboard("usb:4", KeyboardModel::WirelessCorvane))->id, "ble:0");
    EXPECT_FALSE(map.counterpart(usb_bootloader("usb:4", BootloaderKind::TindralV2, KeyboardModel::WirelessCorvane)));
}

TEST(DeviceTexts, DisplayNamesAndBatteryLines)
{
    // A bootloader without a model is "Keyboard"; a known model gives the model's name even when
    // friendly_name differs.
    EXPECT_EQ(device_display_name(usb_bootloader("usb:0", BootloaderKind::Stm32Dfu, std::nullopt)), "Keyboard");
    EXPECT_EQ(device_display_name(usb_bootloader("usb:0", BootloaderKind::TindralGd32, KeyboardModel::Corvane)), "Corvane");
    auto unnamed = ble_keyboard("ble:0", std::nullopt, Presence::Connected);
    unnamed.friendly_name = "Brivane keyboard";
    // A Bluetooth board without a model falls back to its friendly name.
    EXPECT_EQ(device_display_name(unnamed), "Brivane keyboard");

    struct Case {
        Battery battery;
        std::optional<std::string> want;
    };
    // The last field, shown as charge_unstable in the JSON at the golden test, stays false.
    auto battery = [](std::optional<std::uint8_t> keyboard, std::optional<std::uint8_t> left, std::optional<std::uint8_t> right,
                       std::optional<bool> left_charging, std::optional<bool> right_charging) {
        return Battery { keyboard, left, right, left_charging, right_charging, false };
    };
    // A side's level wins over the whole-keyboard level, as in the third case where 40 is dropped
    // for "right 55%". A charging flag with no level gives no line.
    Case const cases[] = {
        { battery({}, 80, 75, true, false), "K battery: left 80% (charging), right 75%" },
        { battery(40, {}, {}, {}, {}), "K battery: 40%" },
        { battery(40, {}, 55, {}, true), "K battery: right 55% (charging)" },
        { battery({}, 5, {}, {}, {}), "K battery: left 5%" },
        { battery({}, {}, {}, true, {}), std::nullopt },
    };
    for (auto const& c : cases)
        EXPECT_EQ(battery_text("K", c.battery), c.want);
}

// ---- the USB watch

TEST(UsbWatch, NumbersNamesAndForgetsDevices)
{
    using vorn_core::device::BootloaderArrived;
    using vorn_core::device::KeyboardArrived;
    using vorn_core::device::KeyboardLeft;
    using vorn_core::device::UsbMessage;
    using VornModel = vorn_core::device::KeyboardModel;
    UsbWatchState state;
    UsbRegistry registry;
    auto step = [&](UsbMessage const& message) { return usb_watch_step(state, registry, message); };

    // The first arrival is "usb:0". Its port joins the bus and the ports as "1-2.3", and with no
    // ports it becomes "3-". A keyboard keeps "" as its serial while a bootloader gets none, and
    // the bootloader's name gets its kind, "(Tindral)", appended.
    auto first = step(KeyboardArrived { .serial = "", .bus = "1", .ports = { 2, 3 }, .device = 10, .pid = 0x4975, .model = VornModel::DunmereQv });
    auto second = step(BootloaderArrived { .bus = "3", .ports = {}, .device = 11, .vid = 0x3297, .pid = 0x0792, .kind = vorn_core::device::BootloaderKind::TindralV2,
        .model = VornModel::WirelessCorvane });
    ASSERT_TRUE(first && first->info() && second && second->info());
    EXPECT_EQ(first->info()->id, "usb:0");
    EXPECT_EQ(first->info()->friendly_name, "Dunmere QV Varnel");
    EXPECT_EQ(first->info()->port, "1-2.3");
    EXPECT_EQ(first->info()->serial, "");
    EXPECT_EQ(second->info()->id, "usb:1");
    EXPECT_EQ(second->info()->friendly_name, "Wireless Corvane (Tindral)");
    EXPECT_EQ(second->info()->port, "3-");
    EXPECT_EQ(second->info()->serial, std::nullopt);

    // A departure for device number 99, never seen to arrive, gives no event and leaves both
    // entries in place.
    EXPECT_FALSE(step(KeyboardLeft { .device = 99 })) << "a departure never seen to arrive";
    EXPECT_EQ(registry.values().size(), 2U);

    // A departure event carries only the id, with no info, and the registry drops that entry.
    auto left = step(KeyboardLeft { .device = 10 });
    ASSERT_TRUE(left && !left->info());
    EXPECT_EQ(left->id(), "usb:0");
    EXPECT_FALSE(registry.get("usb:0"));

    // Device number 10 arrives again but gets "usb:2": the id counter keeps counting past freed
    // ids.
    auto again = step(KeyboardArrived { .serial = "S", .bus = "1", .ports = { 2, 3 }, .device = 10, .pid = 0x1978, .model = VornModel::WirelessCorvane });
    EXPECT_EQ(again->info()->id, "usb:2") << "ids are never reused";
    EXPECT_EQ(ids(registry.values()), (std::vector<DeviceId> { "usb:1", "usb:2" }));
}

TEST(UsbWatch, AKeyboardLeavingWhileTheStartUpListingIsAppliedIsNotListedAgain)
{
    using VornModel = vorn_core::device::KeyboardModel;
    UsbWatchState state;
    UsbRegistry registry;
    DeviceMap map;
    // The watch's own order: its table first, then the map, as its event task applies the event.
    auto watch = [&](vorn_core::device::UsbMessage const& message) {
        if (auto event = usb_watch_step(state, registry, message))
            map.apply(*event);
    };
    watch(vorn_core::device::KeyboardArrived { .serial = "C1", .bus = "1", .ports = { 1 }, .device = 7, .pid = 0x1977, .model = VornModel::Corvane });

    std::atomic<bool> removed { false };
    // Declared outside the callback so the thread outlives it; it is joined once the listing is
    // done.
    std::jthread leaving;
    // While the registry is being visited, a departure is started on another thread and given up
    // to 40 × 5 ms = 200 ms before the listed entry is applied to the map. The map must still end
    // up empty, so the departure has to land after that connect.
    registry.for_each_locked([&](DeviceInfo const& info) {
        leaving = std::jthread([&] {
            watch(vorn_core::device::KeyboardLeft { .device = 7 });
            removed = true;
        });
        // The removal gets every chance to land between the listing and its application.
        for (int i = 0; i < 40 && !removed; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        map.apply(DeviceEvent::connected(info));
    });
    leaving.join();
    EXPECT_FALSE(map.get("usb:0")) << "the watch's removal is the last word";
    EXPECT_EQ(map.size(), 0U);
}

// ---- the Bluetooth LE watch and the log lines

TEST(BleWatch, BondIsTheAddressDigestAndSurvivesAdapterChanges)
{
    // The bond is a 32-character digest of the lowercase address. stable_board_key takes the
    // address out of the device path, so the same board under hci0 and hci1 gets the same key.
    EXPECT_EQ(board_bond("aa:bb:cc:dd:ee:01"), "077a24919e64dcdbde2c9b16483e3281");
    vorn_ble::monitor::BleMonitorEntry on_hci0;
    on_hci0.id = "/org/bluez/hci0/dev_AA_BB_CC_DD_EE_01";
    auto on_hci1 = on_hci0;
    on_hci1.id = "/org/bluez/hci1/dev_AA_BB_CC_DD_EE_01";
    EXPECT_EQ(stable_board_key(on_hci0), "aa:bb:cc:dd:ee:01");
    EXPECT_EQ(stable_board_key(on_hci1), stable_board_key(on_hci0));
}

// Each step runs the Bluetooth watch step, applies the event to the map and logs it with the map's
// previous entry. It returns the lines logged meanwhile and checks that each one targets
// "tarnell::bluetooth" and names the event's device.
class DeviceLogTest : public ::testing::Test {
protected:
    struct Line {
        std::string message;
        LogLevel level;
        bool operator==(Line const&) const = default;
    };

    std::vector<Line> step(vorn_ble::monitor::BleMonitorMessage const& message)
    {
        tarnell_lib::testing::LogWatch watch;
        if (auto event = ble_watch_step(state, devices, boards, message)) {
            // Kept across steps, so lines from an event without info, such as a removal, can still
            // be checked against its id.
            last = *event;
            log_device_change(memory, *event, map.apply(*event));
        }
        std::vector<Line> lines;
        for (auto const& entry : watch.entries()) {
            EXPECT_EQ(entry.target, "tarnell::bluetooth");
            EXPECT_EQ(entry.device, last->id());
            lines.push_back({ entry.message, entry.level });
        }
        return lines;
    }

    // Slot 1 holds a read percentage and slot 2 a pending one, so only the left level counts.
    static vorn_ble::monitor::BleMonitorEntry entry(vorn_ble::monitor::Presence presence, std::uint8_t left)
    {
        vorn_ble::monitor::BleMonitorEntry found;
        found.id = "/org/bluez/hci0/dev_AA_BB_CC_DD_EE_02";
        found.presence = presence;
        found.model = vorn_ble::monitor::kWirelessCorvane;
        found.battery[1] = { vorn_ble::LevelState::Percent, left };
        found.battery[2] = { vorn_ble::LevelState::Pending, 75 };
        return found;
    }

    BleWatchState state;
    BleDeviceRegistry devices;
    BleRegistry boards;
    DeviceMap map;
    DeviceLogMemory memory;
    std::optional<DeviceEvent> last;
};

TEST_F(DeviceLogTest, RangeAndBatteryLinesFollowTheBoard)
{
    using vorn_ble::monitor::Added;
    using vorn_ble::monitor::Changed;
    using vorn_ble::monitor::Presence;
    using vorn_ble::monitor::Removed;

    // The first sighting logs the range state and the battery. Going from nearby to connected logs
    // nothing, going to paired warns, and coming back logs the return plus the new left level of
    // 70. The same state again logs nothing.
    EXPECT_EQ(step(Added { entry(Presence::Nearby, 80) }),
        (std::vector<Line> { { "Wireless Corvane found over Bluetooth", LogLevel::Info }, { "Wireless Corvane battery: left 80%", LogLevel::Info } }));
    auto const first = *last->info();
    EXPECT_EQ(first.id, "ble:0");
    EXPECT_EQ(first.battery.right, std::nullopt) << "a level counts only once read";
    EXPECT_EQ(boards.get("ble:0"), "/org/bluez/hci0/dev_AA_BB_CC_DD_EE_02");

    EXPECT_EQ(step(Changed { entry(Presence::Connected, 80) }), std::vector<Line> {}) << "nearby and connected are both in range";
    EXPECT_EQ(step(Changed { entry(Presence::Paired, 80) }), (std::vector<Line> { { "Wireless Corvane went out of range", LogLevel::Warn } }));
    EXPECT_EQ(step(Changed { entry(Presence::Nearby, 70) }),
        (std::vector<Line> { { "Wireless Corvane is back in range", LogLevel::Info }, { "Wireless Corvane battery: left 70%", LogLevel::Info } }));
    EXPECT_EQ(step(Changed { entry(Presence::Nearby, 70) }), std::vector<Line> {});

    // A removal logs once and drops the board's key. A second removal of the same path is unknown
    // and ignored.
    EXPECT_EQ(step(Removed { "/org/bluez/hci0/dev_AA_BB_CC_DD_EE_02" }), (std::vector<Line> { { "Wireless Corvane is gone from Bluetooth", LogLevel::Info } }));
    EXPECT_FALSE(boards.get("ble:0"));
    EXPECT_EQ(step(Removed { "/org/bluez/hci0/dev_AA_BB_CC_DD_EE_02" }), std::vector<Line> {}) << "an unknown board is ignored";

    // Added again, the board gets the new id "ble:1", but its bond matches the first one because
    // it is derived from the same address.
    EXPECT_EQ(step(Added { entry(Presence::Paired, 70) }),
        (std::vector<Line> { { "Wireless Corvane is paired but not in range", LogLevel::Info }, { "Wireless Corvane battery: left 70%", LogLevel::Info } }));
    EXPECT_EQ(last->info()->id, "ble:1");
    EXPECT_EQ(last->info()->bond, first.bond);
}

TEST_F(DeviceLogTest, UsbLinesAndUnknownDepartures)
{
    tarnell_lib::testing::LogWatch watch;
    auto keyboard = usb_keyboard("usb:0", KeyboardModel::WirelessCorvane);
    // Connecting the same id twice logs "plugged in" twice. The second disconnect finds nothing in
    // the map and logs nothing.
    for (int i = 0; i < 2; ++i) {
        auto event = DeviceEvent::connected(keyboard);
        log_device_change(memory, event, map.apply(event));
    }
    auto bootloader = DeviceEvent::connected(usb_bootloader("usb:1", BootloaderKind::Stm32Dfu, std::nullopt));
    log_device_change(memory, bootloader, map.apply(bootloader));
    auto gone = DeviceEvent::disconnected("usb:0");
    log_device_change(memory, gone, map.apply(gone));
    log_device_change(memory, gone, map.apply(gone));

    std::vector<std::string> messages;
    for (auto const& entry : watch.entries()) {
        EXPECT_EQ(entry.target, "tarnell::keyboard");
        messages.push_back(entry.message);
    }
    EXPECT_EQ(messages, (std::vector<std::string> { "Wireless Corvane plugged in on USB", "Wireless Corvane plugged in on USB",
                            "Keyboard plugged in, in reset mode and ready to flash", "Wireless Corvane unplugged" }));
}

// ---- the running program

/// Counts the monitors' waits that began and the ones a stop ended.
struct StillWaits {
    // Atomic because monitor threads raise these counts while the test thread reads them.
    std::atomic<int> begun { 0 };
    std::atomic<int> ended { 0 };

    /// A wait that nothing but a stop ends, whatever its timeout.
    void wait(std::stop_token const& stop)
    {
        ++begun;
        std::mutex mutex;
        std::condition_variable_any never;
        std::unique_lock lock(mutex);
        // The predicate is never true, so only a stop request on `stop` ends the wait.
        never.wait(lock, stop, [] { return false; });
        ++ended;
    }
};

/// One keyboard on USB that never changes.
class StillUsb final : public vorn_core::device::UsbBackend {
public:
    explicit StillUsb(std::shared_ptr<StillWaits> waits)
        : m_waits(std::move(waits))
    {
    }
    std::expected<std::vector<vorn_core::device::UsbDeviceDescription>, std::string> list() override
    {
        // One Corvane-pid keyboard on bus 1, port 1, with serial "C1".
        return std::vector { vorn_core::device::UsbDeviceDescription {
            .device = 1, .vid = 0x3297, .pid = 0x1977, .serial = "C1", .bus = 1, .ports = { 1 } } };
    }
    std::expected<std::unique_ptr<vorn_core::device::UsbNotificationSource>, std::string> open_notifications() override
    {
        // Lists through its StillUsb and returns no changes once its wait ends, which only a stop
        // does.
        struct Source final : vorn_core::device::UsbNotificationSource {
            StillUsb* usb;
            std::expected<std::vector<vorn_core::device::UsbDeviceDescription>, std::string> list() override { return usb->list(); }
            std::vector<vorn_core::device::UsbChange> wait_changes(std::stop_token const& stop) override
            {
                usb->m_waits->wait(stop);
                return {};
            }
        };
        auto source = std::make_unique<Source>();
        source->usb = this;
        return source;
    }

private:
    std::shared_ptr<StillWaits> m_waits;
};

/// One board over Bluetooth LE that never changes.
class StillBle final : public vorn_ble::BleBackend {
public:
    explicit StillBle(std::shared_ptr<StillWaits> waits)
        : m_waits(std::move(waits))
    {
    }
    std::expected<std::vector<vorn_ble::BleBoard>, vorn_ble::BleError> list_boards() override
    {
        // One connected wireless Corvane, reported at the watch's start and never changed.
        return std::vector { ble_board("/org/bluez/hci0/dev_AA_BB_CC_DD_EE_01", true, true) };
    }
    void wait_for_change(tlx_core::Duration, std::stop_token const& stop) override { m_waits->wait(stop); }
    void stop_watcher() override { }
    std::expected<std::unique_ptr<vorn_ble::GattLink>, vorn_ble::BleError> open_link_with(
        std::string const&, vorn_ble::Uuid, vorn_ble::Uuid, vorn_ble::LinkOptions) override
    {
        return std::unexpected(vorn_ble::BleError::no_adapter());
    }

private:
    std::shared_ptr<StillWaits> m_waits;
};


class DeviceWatchTest : public tarnell_lib::testing::ShellTest {
protected:
    // The payloads of the app's "device-event" emits, in order.
    std::vector<Json> device_events() const
    {
        std::vector<Json> found;
        for (auto const& event : app->events()) {
            if (event.name == "device-event")
                found.push_back(event.payload);
        }
        return found;
    }
};

TEST_F(DeviceWatchTest, ListDevicesGolden)
{
    bus->plug({ .vid = 0x3297, .pid = 0x1978, .serial = std::nullopt, .bus = 1, .ports = { 1 } });
    bus->plug({ .vid = 0x0483, .pid = 0xDF11, .serial = std::nullopt, .bus = 1, .ports = { 4, 2 } });
    ble->set_boards({ ble_board("/org/bluez/hci0/dev_AA_BB_CC_DD_EE_01", false, true) });
    start();
    // Waits for all three devices in the map before asking, so the answer is complete. Ids come in
    // byte order, and 12951, 6520, 1155 and 57105 are 0x3297, 0x1978, 0x0483 and 0xDF11 in
    // decimal.
    ASSERT_TRUE(eventually([&] { return app->try_state<DeviceMap>()->size() == 3; }));

    auto answer = call("list_devices");
    ASSERT_TRUE(answer.ok);
    EXPECT_EQ(tlx_core::compact(answer.value),
        R"J([{"id":"ble:0","model":null,"kind":"Keyboard","friendly_name":"Brivane keyboard","vid":12951,"pid":0,"serial":null,)J"
        R"J("port":null,"transport":"Ble","presence":"Connected","battery":{"keyboard":null,"left":null,"right":null,"left_charging":null,)J"
        R"J("right_charging":null,"charge_unstable":false},"bond":"077a24919e64dcdbde2c9b16483e3281"},)J"
        R"J({"id":"usb:0","model":"WirelessCorvane","kind":"Keyboard","friendly_name":"Wireless Corvane","vid":12951,"pid":6520,)J"
        R"J("serial":"","port":"1-1","transport":"Usb","presence":"Connected","battery":{"keyboard":null,"left":null,"right":null,)J"
        R"J("left_charging":null,"right_charging":null,"charge_unstable":false},"bond":null},)J"
        R"J({"id":"usb:1","model":null,"kind":{"Bootloader":"Stm32Dfu"},"friendly_name":"Keyboard in Reset Mode (STM32 DFU)","vid":1155,)J"
        R"J("pid":57105,"serial":null,"port":"1-4.2","transport":"Usb","presence":"Connected","battery":{"keyboard":null,"left":null,)J"
        R"J("right":null,"left_charging":null,"right_charging":null,"charge_unstable":false},"bond":null}])J");
}

TEST_F(DeviceWatchTest, PluggingAndUnpluggingEmitsDeviceEventsAndLogs)
{
    start();
    auto device = bus->plug({ .pid = 0x1977, .serial = "C1" });
    ASSERT_TRUE(eventually([&] { return device_events().size() == 1; })) << tlx_core::Json(device_events()).dump();
    bus->unplug(device);
    ASSERT_TRUE(eventually([&] { return device_events().size() == 2; }));

    auto events = device_events();
    EXPECT_EQ(events[0]["Connected"]["id"], "usb:0");
    EXPECT_EQ(events[0]["Connected"]["friendly_name"], "Corvane");
    // A disconnect event carries only the id.
    EXPECT_EQ(events[1], Json({ { "Disconnected", "usb:0" } }));
    EXPECT_EQ(app->try_state<DeviceMap>()->size(), 0U);
    std::vector<std::string> lines;
    for (auto const& entry : log.with_target("tarnell::keyboard"))
        lines.push_back(entry.message);
    EXPECT_EQ(lines, (std::vector<std::string> { "Corvane plugged in on USB", "Corvane unplugged" }));
}

TEST_F(DeviceWatchTest, AnEventWhoseHandlingThrowsIsLoggedAndTheNextIsHandled)
{
    start();
    // The first emit throws and the failure is logged as an error. That event is not sent again,
    // so the only device event is the next keyboard's, and its id "usb:1" shows that "usb:0" was
    // still used up.
    app->throw_on_next_emit("device-event", "the page went away");
    bus->plug({ .pid = 0x1977, .serial = "C1" });
    auto failures = [&] { return log.with_target("tarnell_lib::device", "handling"); };
    ASSERT_TRUE(eventually([&] { return !failures().empty(); }));
    ASSERT_EQ(failures().size(), 1U);
    EXPECT_EQ(failures().front().message, "handling the device event Connected failed: the page went away");
    EXPECT_EQ(failures().front().level, logs::LogLevel::Error);

    bus->plug({ .pid = 0x1969, .serial = "S1" });
    ASSERT_TRUE(eventually([&] { return device_events().size() == 1; }));
    EXPECT_EQ(device_events()[0]["Connected"]["id"], "usb:1");
}

TEST_F(DeviceWatchTest, BatteryUpdateEmitsOnlyOnChange)
{
    start();
    bus->plug({ .pid = 0x1978, .serial = "W1" });
    ASSERT_TRUE(eventually([&] { return device_events().size() == 1; }));
    Battery battery;
    battery.left = 60;
    battery.right = 65;
    // The first update changes the battery and emits once more, for two events in all. The repeat
    // leaves the battery unchanged and emits nothing, and the unknown "usb:9" is ignored.
    apply_battery_update(*app, "usb:0", battery);
    apply_battery_update(*app, "usb:0", battery);
    apply_battery_update(*app, "usb:9", battery);
    EXPECT_EQ(device_events().size(), 2U);
    EXPECT_EQ(app->try_state<DeviceMap>()->get("usb:0")->battery, battery);
    auto lines = log.with_target("tarnell::keyboard");
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().message, "Wireless Corvane battery: left 60%, right 65%");
    EXPECT_EQ(lines.back().device, "usb:0");
}

TEST_F(DeviceWatchTest, AStopEndsWatchesWhoseMonitorsWaitForNothingElse)
{
    // Both backends block in waits that only a stop ends. Once both waits have begun, stopping
    // must end both before stop_device_watch returns; calling it again has nothing left to do.
    auto waits = std::make_shared<StillWaits>();
    auto usb = std::make_shared<StillUsb>(waits);
    backends.usb = usb;
    backends.ble = [waits] { return std::make_unique<StillBle>(waits); };
    start();
    // Each monitor has reported its board and waits for a change that never comes.
    ASSERT_TRUE(eventually([&] { return waits->begun == 2; }));

    stop_device_watch(*app);
    EXPECT_EQ(waits->ended, 2) << "both waits ended at the stop, and the threads have been joined";
    stop_device_watch(*app); // again: nothing left to stop
}

TEST_F(DeviceWatchTest, DevicesHeardAsTheWatchesStartReachTheRegistries)
{
    // A watch hands on what it hears at once, so the first events may be handled while setup is
    // still starting the watches: here each watch's first device is handled before setup goes on.
    bus->plug({ .pid = 0x1977, .serial = "C1" });
    ble->set_boards({ ble_board("/org/bluez/hci0/dev_AA_BB_CC_DD_EE_01", true, true) });
    std::map<std::string, bool> registered;
    // After starting each watch thread, waits until that watch's first device has been emitted and
    // checks that the registries already hold it, before setup goes on. Threads with other names
    // pass through unchecked.
    backends.start_thread = [this, &registered](std::string name, std::function<void(std::stop_token)> body)
        -> std::expected<std::jthread, std::string> {
        auto thread = start_named_thread(name, std::move(body));
        std::string const id = name == "tlx-usb-watch" ? "usb:0" : name == "tlx-ble-watch" ? "ble:0" : "";
        if (!thread || id.empty())
            return thread;
        EXPECT_TRUE(eventually([&] {
            return std::ranges::any_of(device_events(), [&](Json const& event) { return event.contains("Connected") && event["Connected"]["id"] == id; });
        })) << name;
        auto map = app->try_state<DeviceMap>();
        bool held = map && map->get(id);
        if (name == "tlx-ble-watch") {
            // Connecting over Bluetooth LE looks the board's key up here.
            auto boards = app->try_state<BleRegistry>();
            held = held && boards && boards->get(id);
        }
        registered[name] = held;
        return thread;
    };
    start();
    EXPECT_EQ(registered, (std::map<std::string, bool> { { "tlx-ble-watch", true }, { "tlx-usb-watch", true } }));
}

TEST_F(DeviceWatchTest, FailedHotPlugRegistrationFailsSetup)
{
    // A system that lists its devices but refuses hot-plug notifications.
    class Refusing final : public vorn_core::device::UsbBackend {
    public:
        std::expected<std::vector<vorn_core::device::UsbDeviceDescription>, std::string> list() override { return {}; }
        std::expected<std::unique_ptr<vorn_core::device::UsbNotificationSource>, std::string> open_notifications() override
        {
            // Listing succeeds with no devices, but notifications are refused; setup fails with
            // this text unchanged.
            return std::unexpected("cannot register USB notifications: denied");
        }
    };
    backends.usb = std::make_shared<Refusing>();
    auto started = run_setup();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), "cannot register USB notifications: denied");
}

TEST_F(DeviceWatchTest, FailedBluetoothWatcherIsLoggedAndUsbKeepsWorking)
{
    // Only the Bluetooth watch thread fails to start; this must log one warning while USB
    // keyboards are still reported.
    backends.start_thread = [](std::string name, std::function<void(std::stop_token)> body) -> std::expected<std::jthread, std::string> {
        if (name == "tlx-ble-watch")
            return std::unexpected("Resource temporarily unavailable");
        return start_named_thread(std::move(name), std::move(body));
    };
    start();
    auto warnings = log.with_target("tlx_transport::native::ble");
    ASSERT_EQ(warnings.size(), 1U);
    EXPECT_EQ(warnings[0].message, "could not start the Bluetooth watcher: Resource temporarily unavailable");
    EXPECT_EQ(warnings[0].level, LogLevel::Warn);

    bus->plug({ .pid = 0x1969, .serial = "S1" });
    EXPECT_TRUE(eventually([&] { return device_events().size() == 1; }));
}

} // namespace
TEST_F(DeviceWatchTest, TheTrayMenuListsPluggedKeyboards)
{
    start();
    // Collects the item texts of the tray icon "tarnell", or nothing while that icon is absent.
    auto menu_texts = [&] {
        std::vector<std::string> texts;
        if (auto icon = app->headless_tray().icon("tarnell")) {
            for (auto const& item : icon->spec.menu)
                texts.push_back(item.text);
        }
        return texts;
    };
    auto device = bus->plug({ .pid = 0x1977, .serial = "C1" });
    // The first menu item follows the plugged keyboard's name, and after the unplug it reads "No
    // keyboards".
    ASSERT_TRUE(eventually([&] { return menu_texts().front() == "Corvane"; })) << tlx_core::Json(menu_texts()).dump();
    bus->unplug(device);
    ASSERT_TRUE(eventually([&] { return menu_texts().front() == "No keyboards"; }));
}

} // namespace tarnell_lib::device
