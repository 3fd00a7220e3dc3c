#include <tarnell_lib/connection.hpp>
#include <tarnell_lib/device.hpp>
#include <tarnell_lib/flash.hpp>
#include <tarnell_lib/session.hpp>
#include <tarnell_lib/settings.hpp>

#include <atomic>
#include <fstream>
#include <stdexcept>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <tlx_sim/ble_keyboard.hpp>
#include <vorn_core/hid/link.hpp>

#include "shell_fixture.hpp"

namespace tarnell_lib::connection {
namespace {

using tarnell_lib::testing::eventually;
using tlx_core::Json;
using tlx_core::device::PinKey;
using namespace std::chrono_literals;

constexpr char kBoard[] = "/org/bluez/hci0/dev_C0_FF_EE_00_00_02";

/// A wireless Corvane that can be cabled (the simulated bus) and within Bluetooth reach (the air).
class PinTest : public tarnell_lib::testing::ShellTest {
protected:
    PinTest()
    {
        clocks->set_default(clock);
        // The openers may still run on the runtime's workers as a test ends: they hold what they use.
        backends.hid = std::make_shared<tarnell_lib::testing::HookedHid>(bus->hid_backend(), [seams = seams]() -> std::optional<std::string> {
            std::function<std::optional<std::string>()> hook;
            {
                std::lock_guard lock(seams->mutex);
                hook = seams->usb_open_hook;
            }
            return hook ? hook() : std::nullopt;
        });
        // The Bluetooth watch takes its handle here too, once, as it starts.
        backends.ble = [seams = seams, air = air]() -> std::unique_ptr<vorn_ble::BleBackend> {
            std::unique_lock lock(seams->mutex);
            seams->changed.wait(lock, [&] { return !seams->ble_gate_closed; });
            ++seams->ble_opens;
            return air->backend();
        };
    }

    ~PinTest() override { open_ble_gate(); }

    /// The start-up pass, run again while a device event's own look holds the attempt for a moment;
    /// once an attempt of its own runs, further passes are refused.
    void start_up()
    {
        auto opened = count("Opened");
        eventually([&] {
            connect_at_startup(*app);
            return eventually([&] { return count("Opened") > opened; }, 200ms);
        });
    }

    void pin(std::optional<PinKey> key) { app->try_state<settings::SettingsStore>()->set_pinned(std::move(key)); }

    std::uint32_t plug_cable(std::string serial = "abc/r1", std::uint16_t pid = 0x1978)
    {
        return bus->plug({ .vid = 0x3297, .pid = pid, .serial = std::move(serial), .bus = 1, .ports = { 1 } });
    }

    std::shared_ptr<device::DeviceMap> map() const { return app->try_state<device::DeviceMap>(); }
    std::shared_ptr<ConnectionState> state() const { return app->try_state<ConnectionState>(); }

    bool has_device(std::string const& id, std::optional<tlx_core::device::Presence> presence = {}) const
    {
        auto found = map()->get(id);
        return found && (!presence || found->presence == *presence);
    }

    std::vector<std::string> event_names() const
    {
        std::vector<std::string> names;
        for (auto const& event : payloads("connection-event"))
            names.push_back(event.is_string() ? event.get<std::string>() : event.begin().key());
        return names;
    }

    std::size_t count(std::string const& name) const { return static_cast<std::size_t>(std::ranges::count(event_names(), name)); }

    /// The nth connection event of that name, waited for.
    std::optional<Json> wait_event(std::string const& name, std::size_t nth = 0)
    {
        std::optional<Json> found;
        eventually([&] {
            std::size_t seen = 0;
            for (auto const& event : payloads("connection-event")) {
                if (event.is_object() && event.contains(name) && seen++ == nth) {
                    found = event[name];
                    return true;
                }
            }
            return false;
        });
        return found;
    }

    std::string live_id() const
    {
        auto device = state()->snapshot().device;
        return device ? device->id : "";
    }

    bool logged(std::string const& message) const
    {
        auto lines = log.with_target("tarnell::keyboard");
        return std::ranges::any_of(lines, [&](auto const& entry) { return entry.message == message; });
    }

    /// Connected over the cable and handshaken, with the Bluetooth side known too.
    void live_on_cable(sim::Reach reach)
    {
        air->add_wireless_corvane(kBoard, {}, reach);
        start();
        cable = plug_cable();
        ASSERT_TRUE(eventually([&] { return has_device("usb:0") && has_device("ble:0"); }));
        call("connect_device", Json { { "id", "usb:0" } });
        ASSERT_TRUE(eventually([&] { return state()->snapshot().status == ConnectionStatus::Ready; }));
    }

    void close_ble_gate()
    {
        std::lock_guard lock(seams->mutex);
        seams->ble_gate_closed = true;
    }
    void open_ble_gate()
    {
        {
            std::lock_guard lock(seams->mutex);
            seams->ble_gate_closed = false;
        }
        seams->changed.notify_all();
    }
    int ble_opens() const
    {
        std::lock_guard lock(seams->mutex);
        return seams->ble_opens;
    }
    /// Runs before each open of a keyboard's link; it may refuse it with the HID library's text.
    void set_usb_open_hook(std::function<std::optional<std::string>()> hook)
    {
        std::lock_guard lock(seams->mutex);
        seams->usb_open_hook = std::move(hook);
    }

    /// What the openers consult; shared with them.
    struct Seams {
        std::mutex mutex;
        std::condition_variable changed;
        bool ble_gate_closed { false };
        int ble_opens { 0 };
        std::function<std::optional<std::string>()> usb_open_hook;
    };

    std::shared_ptr<sim::BleAir> air { std::make_shared<sim::BleAir>() };
    std::shared_ptr<tlx_core::FakeClock> clock { std::make_shared<tlx_core::FakeClock>() };
    std::shared_ptr<Seams> seams { std::make_shared<Seams>() };
    std::uint32_t cable { 0 };
};

TEST_F(PinTest, ThePinLearnsTheBondOnceAndSavesIt)
{
    air->add_wireless_corvane(kBoard);
    start();
    pin(PinKey { 0x1978, "abc", std::nullopt });
    auto device = plug_cable("abc/r1");
    ASSERT_TRUE(eventually([&] { return payloads("pinned").size() == 1; }));
    auto bond = map()->get("ble:0")->bond;
    ASSERT_TRUE(bond);
    EXPECT_EQ(payloads("pinned").front(), (Json { { "pid", 0x1978 }, { "layout_id", "abc" }, { "bond", *bond } }));
    std::ifstream file(config_dir() / "settings.json");
    auto saved = Json::parse(file);
    EXPECT_EQ(saved["pinned"]["bond"], *bond);

    // The next device event finds the pin unchanged.
    air->set_battery(kBoard, 70, 60);
    ASSERT_TRUE(eventually([&] { return map()->get("ble:0")->battery.left == 70; }));
    bus->unplug(device);
    ASSERT_TRUE(eventually([&] { return !has_device("usb:0"); }));
    EXPECT_EQ(payloads("pinned").size(), 1U);
}

TEST_F(PinTest, StartUpConnectsThePinOverTheCableAndTheLowerIdOfTwo)
{
    air->add_wireless_corvane(kBoard);
    start();
    plug_cable("abc/r1");
    plug_cable("xyz/r1", 0x1977);
    plug_cable("xyz/r2", 0x1977);
    ASSERT_TRUE(eventually([&] { return map()->size() == 4; }));
    ASSERT_TRUE(eventually([&] { return map()->get("ble:0")->bond.has_value(); }));
    auto bond = map()->get("ble:0")->bond;

    // Pinned over Bluetooth only: the cable side is the one opened.
    pin(PinKey { 0, "", bond });
    start_up();
    auto opened = wait_event("Opened");
    ASSERT_TRUE(opened);
    EXPECT_EQ((*opened)["id"], "usb:0");
    EXPECT_EQ((*opened)["transport"], "Usb");
    EXPECT_EQ(app->try_state<settings::SettingsStore>()->pinned(), (PinKey { 0x1978, "abc", bond })) << "both identities learnt";
    ASSERT_TRUE(eventually([&] { return state()->snapshot().status == ConnectionStatus::Ready; }));

    call("disconnect_device");
    pin(PinKey { 0x1977, "xyz", std::nullopt });
    start_up();
    auto second = wait_event("Opened", 1);
    ASSERT_TRUE(second);
    EXPECT_EQ((*second)["id"], "usb:1");
}

TEST_F(PinTest, PickingSkipsWhatCannotBeConnectedAndStopsAtAFailedMatch)
{
    air->add_wireless_corvane(kBoard, {}, sim::Reach::Paired);
    start();
    plug_cable("xyz/r1", 0x1977);
    plug_cable("xyz/r2", 0x1977);
    bus->plug({ .vid = 0x16C0, .pid = 0x0478, .serial = std::nullopt, .bus = 1, .ports = { 3 } });
    ASSERT_TRUE(eventually([&] { return map()->size() == 4; }));
    // The last device event's own pick may still hold the attempt: let it finish first.
    map()->wait_handled();
    std::vector<DeviceId> all { "ble:0", "usb:0", "usb:1", "usb:2" };

    EXPECT_EQ(pick_auto_connect(*app, all), std::nullopt) << "nothing pinned";
    EXPECT_FALSE(state()->with_locked([](ConnectionRecord const& record) { return record.attempt; })) << "the flag is cleared again";

    pin(PinKey { 0, "", map()->get("ble:0")->bond });
    EXPECT_EQ(pick_auto_connect(*app, all), std::nullopt) << "a board that is only paired";

    pin(PinKey { 0x1977, "xyz", std::nullopt });
    state()->with_locked([](ConnectionRecord& record) { record.failed.insert("usb:0"); });
    EXPECT_EQ(pick_auto_connect(*app, all), std::nullopt) << "the first match failed last time";
    // A device event's own look may hold the attempt for a moment.
    EXPECT_TRUE(eventually([&] { return pick_auto_connect(*app, { "usb:1" }) == "usb:1"; }));
    EXPECT_EQ(pick_auto_connect(*app, { "usb:1" }), std::nullopt) << "one automatic attempt at a time";
}

TEST_F(PinTest, UnpluggingInRangeMovesToBluetoothWithoutAClose)
{
    live_on_cable(sim::Reach::Connected);
    auto handshakes = count("Handshake");
    bus->unplug(cable);

    auto moved = wait_event("Moved");
    ASSERT_TRUE(moved);
    EXPECT_EQ((*moved)["id"], "ble:0");
    ASSERT_TRUE(eventually([&] { return logged("Connection moved to Wireless Corvane over Bluetooth"); }));
    ASSERT_TRUE(eventually([&] { return count("Handshake") > handshakes; })) << "the keyboard answers over the air";
    ASSERT_TRUE(eventually([&] { return !has_device("usb:0"); }));
    auto snapshot = state()->snapshot();
    EXPECT_EQ(snapshot.status, ConnectionStatus::Ready);
    EXPECT_EQ(snapshot.device->id, "ble:0");
    EXPECT_EQ(count("Closed"), 0U);
    EXPECT_EQ(count("Opened"), 1U);

    air->keyboard(kBoard)->press(2, 10);
    EXPECT_TRUE(wait_event("Key"));
}

TEST_F(PinTest, UnpluggingOutOfRangeClosesAndConnectsWhenTheKeyboardIsHeard)
{
    live_on_cable(sim::Reach::Paired);
    bus->unplug(cable);
    auto closed = wait_event("Closed");
    ASSERT_TRUE(closed);
    EXPECT_EQ(*closed, Json::parse(R"({"reason":"DeviceLost"})"));
    ASSERT_TRUE(eventually([&] { return logged("Lost the connection to Wireless Corvane"); }));
    ASSERT_TRUE(eventually([&] { return !has_device("usb:0"); }));
    EXPECT_EQ(state()->snapshot().status, ConnectionStatus::Disconnected);

    // Not pinned, yet the keyboard the cable left is connected again once it is in range.
    air->set_reach(kBoard, sim::Reach::Nearby);
    auto opened = wait_event("Opened", 1);
    ASSERT_TRUE(opened);
    EXPECT_EQ((*opened)["id"], "ble:0");
    ASSERT_TRUE(eventually([&] { return state()->snapshot().status == ConnectionStatus::Ready; }));
    EXPECT_EQ(count("Closed"), 1U);
}

TEST_F(PinTest, PluggingTheCableInMovesBackToUsb)
{
    air->add_wireless_corvane(kBoard);
    start();
    ASSERT_TRUE(eventually([&] { return has_device("ble:0"); }));
    call("connect_device", Json { { "id", "ble:0" } });
    ASSERT_TRUE(eventually([&] { return state()->snapshot().status == ConnectionStatus::Ready; }));

    plug_cable("abc/r1");
    auto moved = wait_event("Moved");
    ASSERT_TRUE(moved);
    EXPECT_EQ((*moved)["id"], "usb:0");
    ASSERT_TRUE(eventually([&] { return logged("Connection moved to Wireless Corvane on USB"); }));
    EXPECT_EQ(state()->snapshot().status, ConnectionStatus::Ready);
    EXPECT_EQ(count("Closed"), 0U);

    // Another keyboard plugged in while a session exists starts nothing.
    pin(PinKey { 0x1977, "xyz", std::nullopt });
    plug_cable("xyz/r1", 0x1977);
    ASSERT_TRUE(eventually([&] { return has_device("usb:1"); }));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(live_id(), "usb:0");
    EXPECT_EQ(count("Opened"), 1U);
}

TEST_F(PinTest, ABoardDroppingToPairedIsClosed)
{
    air->add_wireless_corvane(kBoard);
    start();
    ASSERT_TRUE(eventually([&] { return has_device("ble:0"); }));
    call("connect_device", Json { { "id", "ble:0" } });
    ASSERT_TRUE(eventually([&] { return state()->snapshot().status == ConnectionStatus::Ready; }));
    air->set_reach(kBoard, sim::Reach::Paired);
    auto closed = wait_event("Closed");
    ASSERT_TRUE(closed);
    EXPECT_EQ(*closed, Json::parse(R"({"reason":"DeviceLost"})"));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(count("Closed"), 1U);
}

TEST_F(PinTest, NothingConnectsWhileTheFlashHoldsTheKeyboardThenThePinDoes)
{
    start();
    pin(PinKey { 0x1977, "xyz", std::nullopt });
    flash::flash_hold(*app, "usb:7");
    plug_cable("xyz/r1", 0x1977);
    plug_cable("other/r1", 0x1977);
    ASSERT_TRUE(eventually([&] { return state()->with_locked([](ConnectionRecord const& record) { return record.held_during_flash.size() == 2; }); }));
    EXPECT_EQ(count("Opened"), 0U);
    EXPECT_EQ(state()->snapshot().status, ConnectionStatus::Disconnected);

    flash::release_hold(*app);
    auto opened = wait_event("Opened");
    ASSERT_TRUE(opened);
    EXPECT_EQ((*opened)["id"], "usb:0");
    EXPECT_TRUE(state()->with_locked([](ConnectionRecord const& record) { return record.held_during_flash.empty(); }));
}

// A close while the connection is on its way to the other transport used to leave the interface
// showing the keyboard as ready.
TEST_F(PinTest, ACloseDuringAMoveIsTold)
{
    live_on_cable(sim::Reach::Connected);
    auto const opened_before = ble_opens();
    close_ble_gate();
    bus->unplug(cable);
    ASSERT_TRUE(eventually([&] { return state()->with_locked([](ConnectionRecord const& record) { return record.attempt && !record.live; }); }));
    EXPECT_EQ(state()->snapshot().status, ConnectionStatus::Ready) << "the move keeps the status";

    auto answer = call("disconnect_device");
    EXPECT_EQ(answer.value["status"], "Disconnected");
    auto closed = wait_event("Closed");
    ASSERT_TRUE(closed);
    EXPECT_EQ(*closed, Json::parse(R"({"reason":"Requested"})"));
    EXPECT_TRUE(logged("Disconnected from Wireless Corvane"));

    open_ble_gate();
    ASSERT_TRUE(eventually([&] { return ble_opens() == opened_before + 1; }));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(count("Moved"), 0U) << "the superseded move installs nothing";
    EXPECT_EQ(state()->snapshot().status, ConnectionStatus::Disconnected);
}

// A move whose Bluetooth side vanished before it could be opened used to leave the interface
// showing the keyboard as ready with no session behind it.
TEST_F(PinTest, AMoveWithNothingToMoveOntoIsALoss)
{
    live_on_cable(sim::Reach::Connected);
    auto generation = state()->with_locked([](ConnectionRecord& record) {
        // The state a move leaves behind, as the cable goes.
        ++record.session_generation;
        record.live.reset();
        record.moved_from_id = "usb:0";
        record.attempt = true;
        return ++record.attempt_generation;
    });
    open_connection(*app, generation, "ble:9", true);
    EXPECT_EQ(state()->snapshot().status, ConnectionStatus::Disconnected);
    auto closed = wait_event("Closed");
    ASSERT_TRUE(closed);
    EXPECT_EQ(*closed, Json::parse(R"({"reason":"DeviceLost"})"));
    EXPECT_TRUE(logged("Lost the connection to Wireless Corvane"));
    EXPECT_FALSE(state()->with_locked([](ConnectionRecord const& record) { return record.attempt; }));
}

// A cable that goes away while the move onto it is retried used to end the Bluetooth session too.
TEST_F(PinTest, AFailedMoveToTheCableKeepsTheBluetoothSession)
{
    air->add_wireless_corvane(kBoard);
    start();
    ASSERT_TRUE(eventually([&] { return has_device("ble:0"); }));
    call("connect_device", Json { { "id", "ble:0" } });
    ASSERT_TRUE(eventually([&] { return state()->snapshot().status == ConnectionStatus::Ready; }));

    auto plugged = std::make_shared<std::atomic<std::uint32_t>>(0);
    set_usb_open_hook([bus = bus, map = map(), plugged]() -> std::optional<std::string> {
        // The cable comes out while the system still refuses the interface. The move can start
        // before plug_cable has answered which device the cable is.
        eventually([&] { return plugged->load() != 0; });
        bus->unplug(plugged->load());
        eventually([&] { return !map->get("usb:0"); });
        return "cannot open sim:2:1: Permission denied";
    });
    *plugged = plug_cable("abc/r1");
    ASSERT_TRUE(eventually([&] { return logged("Couldn't move the connection to Wireless Corvane"); }));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(count("Closed"), 0U);
    auto snapshot = state()->snapshot();
    EXPECT_EQ(snapshot.status, ConnectionStatus::Ready);
    EXPECT_EQ(snapshot.device->id, "ble:0");
    air->keyboard(kBoard)->press(2, 10);
    EXPECT_TRUE(wait_event("Key")) << "the Bluetooth session still runs";
}

// An opener that threw used to escape the connect: the command failed instead of answering, and
// the attempt it had begun held off every automatic connect until the next one by hand.
TEST_F(PinTest, AnOpenerThatThrowsFailsTheConnectAndLeavesTheNextAutomaticOneFree)
{
    struct Case {
        char const* name;
        std::function<void()> thrower;
        char const* text;
    };
    Case const cases[] = {
        { "an exception with a text", [] { throw std::runtime_error("the HID library gave up"); }, "the HID library gave up" },
        { "anything else thrown", [] { throw 7; }, "The keyboard's link could not be opened." },
    };
    start();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        auto const& c = cases[i];
        SCOPED_TRACE(c.name);
        auto const failing = fmt::format("usb:{}", 2 * i);
        plug_cable(fmt::format("thrown{}/r1", i), 0x1977);
        ASSERT_TRUE(eventually([&] { return has_device(failing); }));
        // Its own device event's look at the pin is over before the connect begins.
        map()->wait_handled();
        set_usb_open_hook([&c]() -> std::optional<std::string> {
            c.thrower();
            return std::nullopt;
        });
        auto answer = call("connect_device", Json { { "id", failing } });
        set_usb_open_hook(nullptr);
        ASSERT_TRUE(answer.ok) << answer.value;
        EXPECT_EQ(answer.value["status"], "Disconnected");
        EXPECT_EQ(answer.value["error"], (Json { { "Transport", c.text } }));
        EXPECT_EQ(answer.value["device"]["id"], failing);

        pin(PinKey { 0x1977, fmt::format("pinned{}", i), std::nullopt });
        plug_cable(fmt::format("pinned{}/r1", i), 0x1977);
        auto opened = wait_event("Opened", i);
        ASSERT_TRUE(opened) << "the pinned keyboard is connected by itself";
        EXPECT_EQ((*opened)["id"], fmt::format("usb:{}", 2 * i + 1));
        ASSERT_TRUE(eventually([&] { return state()->snapshot().status == ConnectionStatus::Ready; }));
        call("disconnect_device");
    }
}

} // namespace
} // namespace tarnell_lib::connection
