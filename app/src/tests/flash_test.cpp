// The flash record, the wait for the bootloader and the bootloader flash run, against simulated
// bootloaders on virtual time.
#include <tarnell_lib/connection.hpp>
#include <tarnell_lib/flash.hpp>

#include <fmt/format.h>

#include "shell_fixture.hpp"

namespace tarnell_lib {
namespace {

using namespace std::chrono_literals;
using flash::FlashRun;
using tlx_core::Json;
using tlx_core::device::BootloaderKind;
using tlx_core::device::DeviceEvent;
using tlx_core::device::DeviceInfo;
using tlx_core::device::Transport;
namespace fs = flash::flash_state;

// Tests the flash record's state machine and full flash runs against simulated bootloaders on a
// fake clock. The free helpers build device infos, non-constant firmware images and prepared
// firmware for the tests. The FlashRecord tests drive a bare FlashRun directly through hold,
// finish, set_state_unless_running and begin_flashing. FlashRunTest starts the shell fixture with
// the simulated bus's flash backend and runs each flash through flash_through: select firmware,
// hold the keyboard, wait at port 1-1, announce the bootloader and wait until the run has ended.
// Results are read back from the emitted flash-state and flash-progress events, the
// tarnell::update log and the simulated devices.
DeviceInfo device(std::string id, std::optional<BootloaderKind> boot, std::optional<std::string> port,
    Transport transport = Transport::Usb, std::uint16_t vid = 0x0483, std::uint16_t pid = 0xDF11)
{
    DeviceInfo info;
    info.id = std::move(id);
    info.kind = { boot };
    info.friendly_name = boot ? "Keyboard in Reset Mode" : "Corvane";
    info.vid = vid;
    info.pid = pid;
    info.port = std::move(port);
    info.transport = transport;
    return info;
}

// Byte i holds the low 8 bits of i*7+3, so i=40 gives 283, stored as 27; a varying pattern lets a
// shifted or missing byte show up in the final comparison.
vorn_core::firmware::Bytes pattern(std::size_t size)
{
    vorn_core::firmware::Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<std::uint8_t>(i * 7 + 3);
    return bytes;
}

flash::PreparedFirmware prepared(vorn_core::firmware::Firmware firmware)
{
    // The descriptor is computed while `firmware` is still intact, because the return statement
    // then moves the firmware into the result.
    auto descriptor = tlx_transport::native::flash::firmware_descriptor_for_image(firmware,
        tlx_transport::native::flash::firmware_source::File { "a.bin" });
    return { descriptor, std::move(firmware) };
}

TEST(FlashRecord, SnapshotsCountAndTheBusyStatesHoldTheKeyboard)
{
    FlashRun run;
    // The first snapshot reads revision 1 and the next reads 2, so every snapshot() call advances
    // the revision.
    EXPECT_EQ(flash::to_json(run.snapshot()).dump(), R"({"state":"SelectingFirmware","firmware":null,"revision":1})");
    EXPECT_EQ(run.snapshot().revision, 2U);

    auto target = device("usb:kb", std::nullopt, "1-1");
    struct Case {
        flash::FlashState state;
        bool busy;
    };
    // Only WaitingForBootloader, Flashing and Updating count as busy; each case is checked with
    // and without a hold.
    std::vector<Case> cases {
        { fs::SelectingFirmware {}, false },
        { fs::WaitingForBootloader { target }, true },
        { fs::Flashing { target, {} }, true },
        { fs::Complete {}, false },
        { fs::Failed { "x", flash::FlashErrorKind::Other }, false },
        { fs::Updating { target, tlx_core::update::UpdateRun::start(tlx_core::update::UpdatePlan::CableBundle, false) }, true },
    };
    for (bool held : { false, true }) {
        for (auto const& [state, is_busy] : cases) {
            FlashRun record;
            if (held)
                record.hold("usb:kb", target, std::nullopt);
            record.finish(fs::SelectingFirmware {}); // clears the held flag, keeps the hold
            if (held)
                record.hold("usb:kb", std::nullopt, std::nullopt);
            // After finish() the record sits in SelectingFirmware, which is not running, so every
            // state here is accepted.
            ASSERT_TRUE(record.set_state_unless_running(state));
            EXPECT_EQ(record.is_busy(), is_busy);
            // A hold taken after finish() keeps the keyboard held even in idle states; without it,
            // only the busy states hold the keyboard.
            EXPECT_EQ(record.holds_keyboard(), is_busy || held);
            if (held) {
                EXPECT_EQ(record.hold()->device, target); // kept from the first hold
            }
        }
    }

    FlashRun record;
    record.set_state_unless_running(fs::Failed { "The flash failed.", flash::FlashErrorKind::NoDriver });
    EXPECT_EQ(flash::to_json(record.snapshot())["state"].dump(), R"({"Failed":{"error":"The flash failed.","kind":"NoDriver"}})");
    record.set_state_unless_running(fs::Flashing { target, { flash::FlashPhase::Writing, 128, 32256 } });
    EXPECT_EQ(flash::to_json(record.snapshot())["state"]["Flashing"]["progress"].dump(), R"({"phase":"Writing","bytes":128,"total":32256})");
    // Flashing counts as running, so the record refuses to be moved back to SelectingFirmware.
    EXPECT_FALSE(record.set_state_unless_running(fs::SelectingFirmware {}));
}

TEST(FlashRecord, OnlyTheAwaitedUsbBootloaderEndsTheWaitAndOnlyOnce)
{
    struct Case {
        std::optional<std::string> target_port;
        DeviceInfo arrived;
        bool starts;
    };
    // A plain keyboard, a BLE bootloader, a bootloader with no port and one on the wrong port are
    // all rejected. Any USB bootloader kind on the awaited port starts the run. When the awaited
    // keyboard had no port, any USB bootloader starts it, even one that has no port itself.
    std::vector<Case> cases {
        { "1-4", device("usb:kb2", std::nullopt, "1-4"), false },
        { "1-4", device("ble:boot", BootloaderKind::Stm32Dfu, std::nullopt, Transport::Ble), false },
        { "1-4", device("usb:boot", BootloaderKind::Stm32Dfu, std::nullopt), false },
        { "1-4", device("usb:boot", BootloaderKind::Stm32Dfu, "1-5"), false },
        { "1-4", device("usb:boot", BootloaderKind::TindralV2, "1-4"), true },
        { std::nullopt, device("usb:boot", BootloaderKind::Halfkay, "2-1"), true },
        { std::nullopt, device("usb:boot", BootloaderKind::Halfkay, std::nullopt), true },
    };
    for (auto const& [port, arrived, starts] : cases) {
        SCOPED_TRACE(arrived.id + " " + arrived.port.value_or("-"));
        FlashRun run;
        run.set_state_unless_running(fs::WaitingForBootloader { device("usb:kb", std::nullopt, port) });
        EXPECT_EQ(run.begin_flashing(arrived).has_value(), starts);
        EXPECT_EQ(std::holds_alternative<fs::Flashing>(run.state()), starts);
        if (starts) {
            EXPECT_EQ(std::get<fs::Flashing>(run.state()), (fs::Flashing { arrived, {} }));
            EXPECT_FALSE(run.begin_flashing(arrived)); // announced again
        }
    }
    // A record that is not waiting for a bootloader ignores arrivals and stays in
    // SelectingFirmware.
    FlashRun idle;
    EXPECT_FALSE(idle.begin_flashing(device("usb:boot", BootloaderKind::Stm32Dfu, "1-1")));
    EXPECT_EQ(idle.state(), flash::FlashState { fs::SelectingFirmware {} });
}

class FlashRunTest : public testing::ShellTest {
protected:
    void SetUp() override
    {
        // Sleeps made on the bus and on the eight tlx-blocking workers advance the fake clock, so
        // the timed waits in a flash run cost no real time.
        bus->set_clock(clock);
        for (int i = 0; i < 8; ++i)
            clocks->route(fmt::format("tlx-blocking-{}", i), clock);
        backends.flash = bus->flash_backend();
        start();
        // The FlashRun is taken from the app only after start().
        run = app->try_state<FlashRun>();
    }

    /// Waits for the bootloader at port 1-1, selects `firmware` and announces `bootloader`.
    void flash_through(DeviceInfo const& bootloader, vorn_core::firmware::Firmware firmware)
    {
        ASSERT_TRUE(run->select_firmware(prepared(std::move(firmware))));
        run->hold("usb:kb", std::nullopt, std::nullopt);
        // The count is taken before the wait starts. Entering WaitingForBootloader emits no
        // flash-state, so the two new payloads expected below are the Flashing one and the closing
        // one.
        auto states = payloads("flash-state").size();
        run->set_state_unless_running(fs::WaitingForBootloader { device("usb:kb", std::nullopt, "1-1") });
        run->on_device_attached(*app, DeviceEvent::connected(bootloader));
        // The device watch may have announced the same bootloader first; either way one run
        // starts, and it has ended once its closing flash-state is out.
        ASSERT_TRUE(testing::eventually([&] { return !run->is_busy() && payloads("flash-state").size() == states + 2; }));
    }

    std::vector<Json> flash_events() const
    {
        // Each event is wrapped as {name: payload}, in emission order, so tests can index into the
        // sequence.
        std::vector<Json> found;
        for (auto const& event : app->events()) {
            if (event.name == "flash-state" || event.name == "flash-progress")
                found.push_back(Json::object({ { event.name, event.payload } }));
        }
        return found;
    }

    std::vector<std::string> update_log() const
    {
        std::vector<std::string> found;
        // Entries are formatted as "message (detail)" when a detail exists; tests compare against
        // these exact strings.
        for (auto const& entry : log.with_target("tarnell::update"))
            found.push_back(entry.message + (entry.detail ? " (" + *entry.detail + ")" : ""));
        return found;
    }

    std::shared_ptr<tlx_core::FakeClock> clock = std::make_shared<tlx_core::FakeClock>();
    std::shared_ptr<FlashRun> run;
};

TEST_F(FlashRunTest, AHalfkayFlashReportsEveryBlockThenCompletes)
{
    bus->plug([] {
        sim::PlugOptions options;
        options.vid = 0x16C0;
        options.pid = 0x0478;
        return options;
    }());
    auto bootloader = device("usb:boot", BootloaderKind::Halfkay, "1-1", Transport::Usb, 0x16C0, 0x0478);
    auto image = pattern(1000);
    flash_through(bootloader, vorn_core::firmware::Firmware { vorn_core::firmware::IntelHex { image } });

    EXPECT_EQ(run->state(), flash::FlashState { fs::Complete {} });
    EXPECT_FALSE(run->holds_keyboard());
    EXPECT_TRUE(run->hold().has_value());
    auto events = flash_events();
    // One Flashing state, 252 Writing steps of 128 bytes (252*128 = 32256, the reported total even
    // though the image is 1000 bytes), Resetting and Complete progress, then the Complete state.
    ASSERT_EQ(events.size(), 1U + 252U + 2U + 1U);
    EXPECT_EQ(events.front()["flash-state"]["state"]["Flashing"]["progress"].dump(), R"({"phase":"Starting","bytes":0,"total":0})");
    for (std::size_t i = 1; i <= 252; ++i)
        EXPECT_EQ(events[i]["flash-progress"].dump(), fmt::format(R"({{"phase":"Writing","bytes":{},"total":32256}})", i * 128));
    EXPECT_EQ(events[253]["flash-progress"]["phase"], "Resetting");
    EXPECT_EQ(events[254]["flash-progress"]["phase"], "Complete");
    EXPECT_EQ(events[255]["flash-state"]["state"], "Complete");
    EXPECT_EQ(update_log(), (std::vector<std::string> { "Flashing Keyboard", "Flash finished" }));
    // The lower bound adds up the timed waits on the virtual clock; the 251 term matches one 10 ms
    // gap between each pair of the 252 blocks.
    EXPECT_GE(clock->slept(), 500ms + 2s + 251 * 10ms + 1s);
    // Only the first 1000 bytes, the image's length, are compared against the simulated Halfkay
    // memory.
    auto flashed = bus->halfkay(bus->devices().front().device)->flash();
    EXPECT_TRUE(std::equal(image.begin(), image.end(), flashed.begin()));
}

TEST_F(FlashRunTest, ADfuseFlashRunsOnOneScaleAndAnUnpluggedOneFails)
{
    // Both passes share one fixture, so `before` marks where this pass's events begin.
    for (bool unplugged : { false, true }) {
        SCOPED_TRACE(unplugged ? "unplugged while writing" : "written");
        auto before = flash_events().size();
        sim::PlugOptions options;
        options.vid = 0x0483;
        options.pid = 0xDF11;
        auto number = bus->plug(options);
        auto dfu = bus->dfu(number);
        if (unplugged) {
            // The callback unplugs the device as soon as a Data request arrives, so the run fails
            // partway through writing.
            dfu->on_request([&, number](std::size_t) {
                auto requests = dfu->requests();
                if (requests.back().kind == sim::DfuRequest::Kind::Data)
                    bus->unplug(number);
            });
        }
        auto image = pattern(3000);
        flash_through(device("usb:boot", BootloaderKind::Stm32Dfu, "1-1"),
            vorn_core::firmware::Firmware { vorn_core::firmware::DfuBinary { image, 0x0483, 0xDF11 } });
        auto events = flash_events();
        // min() keeps the erase inside the vector's bounds.
        events.erase(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(std::min(before, events.size())));
        ASSERT_FALSE(events.empty());
        EXPECT_FALSE(run->holds_keyboard());
        for (auto const& event : events) {
            if (event.contains("flash-progress")) {
                EXPECT_NE(event["flash-progress"]["phase"], "Starting");
                if (event["flash-progress"]["phase"] == "Erasing" || event["flash-progress"]["phase"] == "Writing") {
                    // Erasing and Writing report on one shared scale: with 3000 bytes the total is
                    // 2*3000+2048 = 8048.
                    EXPECT_EQ(event["flash-progress"]["total"], 2 * 3000 + 2048);
                }
            }
        }
        if (!unplugged) {
            EXPECT_EQ(run->state(), flash::FlashState { fs::Complete {} });
            continue;
        }
        // The disconnect surfaces as a Failed state of kind Disconnected, carrying the USB error
        // text.
        EXPECT_EQ(run->state(), (flash::FlashState { fs::Failed { "USB transfer error: device disconnected", flash::FlashErrorKind::Disconnected } }));
        EXPECT_EQ(events.back()["flash-state"]["state"]["Failed"]["kind"], "Disconnected");
        auto entries = update_log();
        EXPECT_EQ(entries.back(), "The flash failed (USB transfer error: device disconnected)");
    }
}

TEST_F(FlashRunTest, AFirmwareClearedBeforeTheStartFailsWithoutARun)
{
    // A keyboard that came while the flash held the connection code off is taken up again.
    auto connection = app->try_state<connection::ConnectionState>();
    // The connection record is seeded with a keyboard held off during the flash, so the test can
    // check that the failure releases it.
    connection->with_locked([](connection::ConnectionRecord& record) { record.held_during_flash.insert("usb:came"); });
    run->hold("usb:kb", std::nullopt, std::nullopt);
    // The state is set to Flashing directly and no firmware was ever selected, so start_flash
    // finds nothing to write.
    run->set_state_unless_running(fs::Flashing { device("usb:boot", BootloaderKind::Stm32Dfu, "1-1"), {} });
    flash::start_flash(*app, device("usb:boot", BootloaderKind::Stm32Dfu, "1-1"));
    EXPECT_EQ(run->state(), (flash::FlashState { fs::Failed { "The firmware was cleared before the flash could start.", flash::FlashErrorKind::Other } }));
    EXPECT_FALSE(run->holds_keyboard());
    EXPECT_TRUE(update_log().empty());
    // The Failed state is the only flash-state emitted, and the update log stays empty, so no run
    // was started.
    EXPECT_EQ(payloads("flash-state").size(), 1U);
    EXPECT_TRUE(connection->with_locked([](connection::ConnectionRecord const& record) { return record.held_during_flash.empty(); }));
}

} // namespace
} // namespace tarnell_lib
