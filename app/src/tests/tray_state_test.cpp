/*
 * Tests how the tray turns devices and connection state into menu entries, and how the tray state
 * reacts to refreshes, connection events and clicks. A table test feeds tray_keyboards lists of
 * devices and connections and compares the entries it returns. The TrayTest fixture installs a
 * TrayFeed whose callbacks read the fixture's own fields, so a test changes devices, connection,
 * queued or flash_holds and then drives the tray with refresh_tray_menu, follow or a click. The
 * headless icon's counters, menu_sets and picture_sets, show whether a step really pushed a new
 * menu or picture.
 */
#include <tarnell_lib/tray_state.hpp>

#include <gtest/gtest.h>

#include "shell_fixture.hpp"

namespace tarnell_lib::tray {
namespace {

using connection::ConnectionStatus;
using tarnell_platform::TrayMenuItem;
using vorn_core::device::BootloaderKind;
using vorn_core::device::KeyboardModel;

// Builds a TrayDevice with no bootloader kind. left and right are the two halves' battery
// percentages, and either stays empty when unknown.
TrayDevice keyboard(std::string id, std::optional<KeyboardModel> model, Transport transport, std::string name,
                    std::optional<std::uint8_t> left = {}, std::optional<std::uint8_t> right = {})
{
    return { std::move(id), model, std::nullopt, transport, left, right, std::move(name) };
}

// Bootloader devices give no entry, and two devices of one model share an entry only when no
// bootloader sits among them. An entry is live only when the connection is Ready on one of its
// ids.
TEST(TrayKeyboards, FromDevicesAndConnection)
{
    auto const wireless_ble = keyboard("ble:0", KeyboardModel::WirelessCorvane, Transport::Ble, "Wireless Corvane", std::nullopt, 75);
    auto const wireless_usb = keyboard("usb:3", KeyboardModel::WirelessCorvane, Transport::Usb, "Wireless Corvane", 80);
    TrayDevice const bootloader { "usb:9", KeyboardModel::Skelmor, BootloaderKind::TindralStm32, Transport::Usb, {}, {}, "Skelmor" };
    TrayDevice const tindral { "usb:7", KeyboardModel::WirelessCorvane, BootloaderKind::TindralV2, Transport::Usb, {}, {}, "Wireless Corvane" };
    auto const skelmor = keyboard("usb:1", KeyboardModel::Skelmor, Transport::Usb, "Skelmor");
    auto const nameless = keyboard("usb:2", std::nullopt, Transport::Usb, "R&D board");

    struct Case {
        char const* name;
        std::vector<TrayDevice> devices;
        TrayConnection connection;
        std::vector<TrayKeyboard> want;
    };
    // In the pairing case the Bluetooth device brings R 75 and the USB one brings L 80, so the
    // merged entry shows both. The Ready connection is on ble:0, yet the entry listed under usb:3
    // is live.
    Case const cases[] {
        { "none", {}, {}, {} },
        { "bootloaders start no entry", { bootloader }, {}, {} },
        { "one wired keyboard, live once ready", { skelmor }, { ConnectionStatus::Ready, "usb:1", 2 },
          { { { "usb:1" }, "Skelmor", std::nullopt, true } } },
        { "not live while connecting", { skelmor }, { ConnectionStatus::Connecting, "usb:1", {} },
          { { { "usb:1" }, "Skelmor", std::nullopt, false } } },
        { "ampersands doubled", { nameless }, {}, { { { "usb:2" }, "R&&D board", std::nullopt, false } } },
        { "a wireless Corvane on both transports is one entry, USB id first", { wireless_ble, skelmor, wireless_usb },
          { ConnectionStatus::Ready, "ble:0", 1 },
          { { { "usb:3", "ble:0" }, "Wireless Corvane", "L 80% \u00B7 R 75%", true }, { { "usb:1" }, "Skelmor", std::nullopt, false } } },
        { "over Bluetooth LE alone", { wireless_ble }, {}, { { { "ble:0" }, "Wireless Corvane", "R 75%", false } } },
        { "a Tindral v2 bootloader beside it breaks the pair", { wireless_ble, tindral, wireless_usb }, {},
          { { { "ble:0" }, "Wireless Corvane", "R 75%", false }, { { "usb:3" }, "Wireless Corvane", "L 80%", false } } },
    };
    // SCOPED_TRACE puts the case name on any failed expectation inside this iteration.
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(tray_keyboards(c.devices, c.connection), c.want);
    }
}

// The tray over a fake device registry and connection, with the headless shell's tray.
class TrayTest : public testing::ShellTest {
protected:
    // The lambdas capture this, so each call reads the fixture's fields as they stand then. A test
    // only changes devices, connection or flash_holds, and the next refresh or event sees the
    // change.
    void SetUp() override
    {
        TrayFeed fake;
        fake.devices = [this](tarnell_platform::AppHandle&) { return devices; };
        fake.connection = [this](tarnell_platform::AppHandle&) { return now(); };
        fake.flash_holds_keyboard = [this](tarnell_platform::AppHandle&) { return flash_holds; };
        // connect runs on a blocking worker, so the list it appends to is guarded by the fixture's
        // mutex.
        fake.connect = [this](tarnell_platform::AppHandle&, std::string const& id) {
            std::lock_guard lock(mutex);
            connects.push_back(id);
        };
        // The shared TrayFeed holds a copy of fake, but its lambdas still point at this fixture.
        app->manage(std::make_shared<TrayFeed>(fake));
        start();
    }

    // A missing icon fails the test through EXPECT rather than ASSERT. An empty Icon is returned
    // so the caller can go on.
    tarnell_platform::HeadlessTray::Icon icon() const
    {
        auto found = app->headless_tray().icon("tarnell");
        EXPECT_TRUE(found.has_value());
        return found.value_or(tarnell_platform::HeadlessTray::Icon {});
    }

    // A separator shows up as an empty string, so the texts also pin down where separators sit.
    std::vector<std::string> menu_texts() const
    {
        std::vector<std::string> texts;
        for (auto const& item : icon().spec.menu)
            texts.push_back(item.text);
        return texts;
    }

    // Counts emitted events with the given name, using EmittedEvent::name as the projection.
    std::size_t count(std::string const& event) const
    {
        auto events = app->events();
        return static_cast<std::size_t>(std::ranges::count(events, event, &tarnell_platform::EmittedEvent::name));
    }

    /// A click's connect runs on a blocking worker: waits until `count` have run.
    bool connected_times(std::size_t count)
    {
        return testing::eventually([&] {
            std::lock_guard lock(mutex);
            return connects.size() == count;
        });
    }

    /// The connection as it stands, after the events followed so far.
    TrayConnection now() const
    {
        // queued is set on a copy, so every follow carries a fresh count while connection itself
        // stays as the test set it.
        auto read = connection;
        read.queued = queued;
        return read;
    }

    /// The tray's step for one more connection event, whose step left the connection as it stands.
    void follow(ConnectionEventKind kind)
    {
        // The increment comes before now() is read, so the first follow passes queued 1 and the
        // second passes 2.
        ++queued;
        sync_tray_with_connection(*app, kind, now());
    }

    std::vector<std::string> connects_so_far()
    {
        // Connects run on the blocking workers; a queued no-op after them lets one that was about
        // to run do so. It is no barrier (another worker may take the no-op first): a connect a
        // test expects is waited for with connected_times.
        std::promise<void> drained;
        // The worker's set_value runs on the same pool as the connects. Waiting on its future
        // holds the test until at least this task has run.
        app->runtime().spawn_blocking([&] { drained.set_value(); });
        drained.get_future().wait();
        std::lock_guard lock(mutex);
        return connects;
    }

    std::vector<TrayDevice> devices;
    TrayConnection connection;
    // The number of follow calls so far. now() reports it as the connection's queued count.
    std::uint64_t queued { 0 };
    // Read by the feed's flash_holds_keyboard. While it is true, clicks on keyboards start no
    // connect.
    bool flash_holds { false };
    std::mutex mutex;
    // Ids in the order connect was called, appended from worker threads under mutex.
    std::vector<std::string> connects;
};

// With no devices the menu is the fixed four items. Only the Open and Quit items are enabled, and
// nothing is checked.
TEST_F(TrayTest, ShownAtStartWithTheMenuForNoKeyboards)
{
    auto shown = icon();
    EXPECT_EQ(shown.spec.tooltip, "Tarnell");
    EXPECT_TRUE(shown.spec.menu_on_left_click);
    EXPECT_EQ(shown.spec.menu, (tarnell_platform::TrayMenu {
                                   { TrayMenuItem::Kind::Plain, "tray:none", "No keyboards", false, false },
                                   { TrayMenuItem::Kind::Separator, "", "", true, false },
                                   { TrayMenuItem::Kind::Plain, "tray:open", "Open Tarnell", true, false },
                                   { TrayMenuItem::Kind::Plain, "tray:quit", "Quit", true, false },
                               }));
    // Without a connection the picture is the bare mark, at its own size.
    auto const& mark = tray_mark();
    EXPECT_EQ(shown.spec.picture, (tarnell_platform::TrayPicture { mark.pixels, mark.width, mark.height }));
}

TEST_F(TrayTest, TheMenuIsRebuiltOnlyWhenItsListChanges)
{
    // The list is still empty, the same as at start, so nothing is set and menu_sets stays 0.
    refresh_tray_menu(*app);
    EXPECT_EQ(icon().menu_sets, 0);

    devices = { keyboard("usb:1", KeyboardModel::WirelessCorvane, Transport::Usb, "Wireless Corvane", 80, 75) };
    refresh_tray_menu(*app);
    EXPECT_EQ(icon().menu_sets, 1);
    // The battery line is indented by three spaces and disabled. Its text is the same as
    // battery_text produces for 80 and 75.
    EXPECT_EQ(menu_texts(), (std::vector<std::string> { "Wireless Corvane", "   L 80% \u00B7 R 75%", "", "Open Tarnell", "Quit" }));
    EXPECT_FALSE(icon().spec.menu[1].enabled);
    refresh_tray_menu(*app);
    EXPECT_EQ(icon().menu_sets, 1);

    devices.front().left = 79;
    refresh_tray_menu(*app);
    EXPECT_EQ(icon().menu_sets, 2) << "a battery change is a new list";

    // Only the next set-menu fails. menu_sets counts only sets that succeed, so the failed one
    // leaves it at 2.
    app->headless_tray().fail_next("set-menu", "the bus is gone");
    devices.clear();
    refresh_tray_menu(*app);
    refresh_tray_menu(*app);
    EXPECT_EQ(icon().menu_sets, 2) << "a failed set keeps the list: the same list is not retried";
}

TEST_F(TrayTest, ConnectionEventsRedrawThePictureAndRefreshTheMenu)
{
    devices = { keyboard("usb:1", KeyboardModel::Skelmor, Transport::Usb, "Skelmor") };
    connection = { ConnectionStatus::Ready, "usb:1", 3 };
    // One Other event does two things. It rebuilds the menu with the keyboard checked as live, and
    // it draws layer 3 onto the picture.
    follow(ConnectionEventKind::Other);
    EXPECT_EQ(icon().menu_sets, 1);
    EXPECT_TRUE(icon().spec.menu[0].checked);
    EXPECT_EQ(icon().picture_sets, 1);
    auto const three = tray_icon_image(true, 3);
    EXPECT_EQ(icon().spec.picture->pixels, three.pixels);

    connection.layer = 4;
    // Only the picture is redrawn, because the layer went from 3 to 4.
    follow(ConnectionEventKind::LayerChanged);
    EXPECT_EQ(icon().picture_sets, 2);
    EXPECT_EQ(icon().menu_sets, 1) << "a layer change does not rebuild the menu";

    follow(ConnectionEventKind::LayerChanged);
    EXPECT_EQ(icon().picture_sets, 2) << "the same layer is not drawn again";

    connection = { ConnectionStatus::Disconnected, std::nullopt, std::nullopt };
    // Two Closed events redraw only once. The first changes the picture back to the bare mark, and
    // the second finds nothing left to change.
    follow(ConnectionEventKind::Closed);
    follow(ConnectionEventKind::Closed);
    EXPECT_EQ(icon().picture_sets, 3);
    EXPECT_EQ(icon().spec.picture->pixels, tray_mark().pixels);
}

TEST_F(TrayTest, ClickingAKeyboardConnectsAndOpensTheLiveViewOnceReady)
{
    devices = { keyboard("usb:3", KeyboardModel::WirelessCorvane, Transport::Usb, "Wireless Corvane"),
                keyboard("ble:0", KeyboardModel::WirelessCorvane, Transport::Ble, "Wireless Corvane") };
    refresh_tray_menu(*app);
    auto const sets = icon().menu_sets;

    // The click rebuilds the menu and focuses the window. The connect for usb:3 itself runs on a
    // worker, so it is waited for before it is read.
    app->click("tray:board:usb:3");
    ASSERT_TRUE(connected_times(1));
    EXPECT_EQ(connects_so_far(), std::vector<std::string> { "usb:3" });
    EXPECT_EQ(icon().menu_sets, sets + 1) << "every click rebuilds the menu";
    EXPECT_EQ(app->window_ops().back().op, "set-focus");

    connection = { ConnectionStatus::Connecting, "ble:0", std::nullopt };
    // The connection is Connecting, so this click adds no connect.
    app->click("tray:board:usb:3");
    EXPECT_EQ(connects_so_far().size(), 1u) << "no second connect while one is under way";

    follow(ConnectionEventKind::Other);
    EXPECT_EQ(count("open-live-view"), 0u);
    connection = { ConnectionStatus::Ready, "ble:0", 0 };
    // The request made by the click is met once the connection is Ready on ble:0, the other id of
    // the same merged entry.
    follow(ConnectionEventKind::Other);
    EXPECT_EQ(count("open-live-view"), 1u);
    follow(ConnectionEventKind::Other);
    EXPECT_EQ(count("open-live-view"), 1u) << "the request is used once";

    // Now the connection is Ready on an id of the clicked entry, so the view opens without a
    // connect.
    app->click("tray:board:usb:3");
    EXPECT_EQ(count("open-live-view"), 2u) << "the live, ready keyboard opens its view at once";
    EXPECT_EQ(connects_so_far().size(), 1u);
}

TEST_F(TrayTest, AClosedConnectionDropsTheRequestAndAFlashBlocksTheConnect)
{
    devices = { keyboard("usb:1", KeyboardModel::Skelmor, Transport::Usb, "Skelmor") };
    refresh_tray_menu(*app);
    // Taken before the click, so this connection carries the queued count as of a close that was
    // queued earlier than the pick.
    auto const before_pick = now();
    app->click("tray:board:usb:1");
    ASSERT_TRUE(connected_times(1));
    // The step of a close queued before the pick runs after it: the pick has seen that close.
    sync_tray_with_connection(*app, ConnectionEventKind::Closed, before_pick);
    EXPECT_TRUE(app->try_state<TrayState>()->record().live_view_request.has_value());
    // A close followed after the pick drops the request, so the Ready that comes next opens
    // nothing.
    follow(ConnectionEventKind::Closed);
    connection = { ConnectionStatus::Ready, "usb:1", 0 };
    follow(ConnectionEventKind::Other);
    EXPECT_EQ(count("open-live-view"), 0u);

    connection = {};
    // While a flash holds the keyboard, a click neither connects nor leaves a live-view request.
    // An unknown id such as usb:404 gets no connect either.
    flash_holds = true;
    auto const before = connects_so_far().size();
    app->click("tray:board:usb:1");
    app->click("tray:board:usb:404");
    EXPECT_EQ(connects_so_far().size(), before);
    EXPECT_FALSE(app->try_state<TrayState>()->record().live_view_request.has_value());
}

TEST_F(TrayTest, OpenQuitAndTheTraySetting)
{
    app->click("tray:open");
    auto ops = app->window_ops();
    ASSERT_GE(ops.size(), 3u);
    // Open shows the window, unminimizes it and then focuses it, and these are the last three
    // window operations.
    EXPECT_EQ((std::vector<std::string> { ops[ops.size() - 3].op, ops[ops.size() - 2].op, ops.back().op }),
              (std::vector<std::string> { "show", "unminimize", "set-focus" }));
    // Battery lines and unknown ids are ignored and do not quit. Only tray:quit sets the exit
    // code, to 0.
    app->click("tray:battery:usb:1");
    app->click("elsewhere");
    EXPECT_FALSE(app->exit_code().has_value());
    app->click("tray:quit");
    EXPECT_EQ(app->exit_code(), 0);

    // Turning the tray off removes the icon and clears both the recorded keyboards and the
    // recorded icon.
    ASSERT_FALSE(call("set_tray", tlx_core::Json { { "enabled", false } }).value.is_null());
    EXPECT_FALSE(app->headless_tray().exists("tarnell"));
    auto record = app->try_state<TrayState>()->record();
    EXPECT_FALSE(record.keyboards || record.icon);

    // When creating the icon fails, the call still goes through. The failure only shows up as a
    // warning whose detail is the platform's message.
    app->headless_tray().fail_next("create", "no notification area");
    call("set_tray", tlx_core::Json { { "enabled", true } });
    EXPECT_FALSE(app->headless_tray().exists("tarnell"));
    auto warnings = log.with_target("tarnell::app");
    ASSERT_FALSE(warnings.empty());
    EXPECT_EQ(warnings.back().message, "Couldn't show the tray icon");
    EXPECT_EQ(warnings.back().detail, "no notification area");
}

} // namespace
} // namespace tarnell_lib::tray
