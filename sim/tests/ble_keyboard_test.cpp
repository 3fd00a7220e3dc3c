/*
 * Tests the simulated Bluetooth LE air. A BleAir holds wireless keyboards by board path and hands
 * out a backend whose board listing and link opening follow the reach and battery levels set on
 * the air. The first test reads the listing through the monitor's classifier as reach moves from
 * connected to nearby to paired, and then checks it after removal. The second test runs the real
 * HID link worker over the live write and notify characteristics. It then checks that dropping
 * reach to paired closes the link and refuses new opens until reach is connected again.
 */
#include <tlx_sim/ble_keyboard.hpp>

#include <gtest/gtest.h>

#include <vorn_ble/monitor.hpp>
#include <vorn_ble/uuid.hpp>
#include <vorn_core/hid/link.hpp>

namespace sim {
namespace {

using namespace std::chrono_literals;
namespace uuids = vorn_ble::uuids;
namespace monitor = vorn_ble::monitor;

// Shaped like a BlueZ device object path; the same string keys the air, the backend's listing and
// every link open.
constexpr char kBoard[] = "/org/bluez/hci0/dev_C0_FF_EE_00_00_02";

TEST(BleAir, ListsReachAsTheMonitorClassifiesIt)
{
    auto air = std::make_shared<BleAir>();
    air->add_wireless_corvane(kBoard);
    // Only one level is given; the check below finds it as battery index 1.
    air->set_battery(kBoard, 70, std::nullopt);
    auto backend = air->backend();
    // Lists afresh on each call, so each check sees the air as it is then; at(0) and value() need
    // the single board to be listed and classified.
    auto presence = [&] { return monitor::board_entry(backend->list_boards()->at(0)).value(); };
    EXPECT_EQ(presence().presence, monitor::Presence::Connected);
    EXPECT_EQ(presence().model, monitor::kWirelessCorvane);
    EXPECT_EQ(presence().battery[1], (vorn_ble::PartLevel { vorn_ble::LevelState::Percent, 70 }));
    air->set_reach(kBoard, Reach::Nearby);
    EXPECT_EQ(presence().presence, monitor::Presence::Nearby);
    air->set_reach(kBoard, Reach::Paired);
    EXPECT_EQ(presence().presence, monitor::Presence::Paired);
    EXPECT_EQ(presence().model, monitor::kWirelessCorvane) << "still known for the wireless keyboard";
    air->remove(kBoard);
    EXPECT_TRUE(backend->list_boards()->empty());
}

TEST(BleAir, TheLiveLinksCarryTheKeyboardUntilItGoesOutOfReach)
{
    auto air = std::make_shared<BleAir>();
    auto keyboard = air->add_wireless_corvane(kBoard);
    auto backend = air->backend();
    // The live service offers no DFU answer characteristic, so the open fails with the Missing
    // kind in particular.
    EXPECT_EQ(backend->open_link_with(kBoard, uuids::kLiveService, uuids::kDfuAnswer, {}).error().kind(), vorn_ble::BleErrorKind::Missing);
    auto write = backend->open_link_with(kBoard, uuids::kLiveService, uuids::kLiveWrite, { .write = true });
    auto notify = backend->open_link_with(kBoard, uuids::kLiveService, uuids::kLiveNotify, { .follow = true });
    ASSERT_TRUE(write && notify);
    // The worker takes both links; its first event must be the handshake.
    auto link = vorn_core::hid::start_link_worker(std::move(*write), std::move(*notify));
    auto handshake = link.events.recv_timeout(5s);
    ASSERT_TRUE(std::holds_alternative<vorn_hid_proto::HidEvent>(handshake));
    EXPECT_TRUE(std::holds_alternative<vorn_hid_proto::Handshake>(std::get<vorn_hid_proto::HidEvent>(handshake)));

    // Other events may come first, so the loop skips them until a Status arrives; the board
    // reports 80 for the left battery though no level was set for it here.
    vorn_core::hid::send_command(link.commands, vorn_hid_proto::command::kStatus, {});
    for (;;) {
        auto next = link.events.recv_timeout(5s);
        ASSERT_TRUE(std::holds_alternative<vorn_hid_proto::HidEvent>(next));
        if (auto const* status = std::get_if<vorn_hid_proto::Status>(&std::get<vorn_hid_proto::HidEvent>(next))) {
            EXPECT_EQ(status->record.left_battery, 80);
            break;
        }
    }

    // Paired reach drops the live connection. Each wait is bounded by 5s, so a worker that never
    // reports Closed fails the test instead of hanging it.
    air->set_reach(kBoard, Reach::Paired);
    for (;;) {
        auto next = link.events.recv_timeout(5s);
        ASSERT_TRUE(std::holds_alternative<vorn_hid_proto::HidEvent>(next)) << "the worker tells of the lost link";
        if (std::holds_alternative<vorn_hid_proto::Closed>(std::get<vorn_hid_proto::HidEvent>(next)))
            break;
    }
    // New opens are refused while the board is only paired and accepted again once it is
    // connected.
    EXPECT_FALSE(backend->open_link_with(kBoard, uuids::kLiveService, uuids::kLiveWrite, { .write = true }));
    air->set_reach(kBoard, Reach::Connected);
    EXPECT_TRUE(backend->open_link_with(kBoard, uuids::kLiveService, uuids::kLiveWrite, { .write = true }));
}

} // namespace
} // namespace sim
