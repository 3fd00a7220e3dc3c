// The simulated firmware's answers, read back through the real report codec.
#include <gtest/gtest.h>

#include <array>
#include <thread>

#include <poll.h>

#include <tlx_sim/bus.hpp>
#include <tlx_sim/keyboard.hpp>
#include <vorn_core/device/monitor.hpp>
#include <vorn_hid_proto/commands.hpp>

namespace sim {
namespace {

namespace proto = vorn_hid_proto;

// Encodes the command as a BLE frame, trims it to the frame's stated length and feeds it to the
// keyboard. It then parses the single next queued report; it returns nullopt when nothing was
// queued, as with a silent keyboard.
std::optional<proto::HidEvent> ask(Keyboard& keyboard, proto::HidCommand const& command)
{
    auto frame = proto::ble_frame(command);
    keyboard.receive(std::span(frame).first(proto::ble_frame_length(frame)));
    auto report = keyboard.next_report();
    if (!report)
        return std::nullopt;
    return proto::parse_report(*report).event;
}

// Marks a failure when the answer is missing or of another type, and then returns a default T so
// the test can go on.
template <typename T>
T answer_as(Keyboard& keyboard, proto::HidCommand const& command)
{
    auto event = ask(keyboard, command);
    EXPECT_TRUE(event && std::holds_alternative<T>(*event));
    return event && std::holds_alternative<T>(*event) ? std::get<T>(*event) : T {};
}

TEST(SimKeyboard, RecordPagesAndBlobChunks)
{
    KeyboardConfig config;
    // Bytes 0 to 29, so each byte's value is its offset and page boundaries show in the data.
    Bytes record(30);
    for (std::size_t i = 0; i < record.size(); ++i)
        record[i] = static_cast<std::uint8_t>(i);
    config.records[7] = record;
    config.blobs[2] = Bytes(30, 0x5A);
    Keyboard keyboard(config);

    // Page 0 carries offsets 0..23 (data[23] is 23), so page 1 starts at 24 and holds the last 6
    // bytes (data[5] is 29, then zeros); length is the whole record's 30.
    auto first = answer_as<proto::RecordPage>(keyboard, proto::record_page_command(7, 0, 0));
    EXPECT_EQ(first.status.value, proto::PageStatus::Delivered);
    EXPECT_EQ(first.length, 30);
    EXPECT_EQ(first.data[23], 23);
    auto second = answer_as<proto::RecordPage>(keyboard, proto::record_page_command(7, 1, 0));
    EXPECT_EQ(second.data[5], 29);
    EXPECT_EQ(second.data[6], 0);
    // Page 2 lies past 30 bytes, and record 8 was never configured.
    EXPECT_EQ(answer_as<proto::RecordPage>(keyboard, proto::record_page_command(7, 2, 0)).status.value, proto::PageStatus::OutOfRange);
    EXPECT_EQ(answer_as<proto::RecordPage>(keyboard, proto::record_page_command(8, 0, 0)).status.value, proto::PageStatus::NoSuchRecord);

    // The next one blob request is answered busy; the one after it is served.
    keyboard.set_blob_busy(1);
    EXPECT_EQ(answer_as<proto::BlobChunk>(keyboard, proto::blob_chunk_command(2, 0)).status, proto::kBlobBusy);
    auto tail = answer_as<proto::BlobChunk>(keyboard, proto::blob_chunk_command(2, 24));
    // Offset 24 of a 30-byte blob leaves the last 6 bytes, with the total of 30 and the offset
    // echoed back.
    EXPECT_EQ(tail, (proto::BlobChunk { 2, proto::kBlobDelivered, 30, 24, Bytes(6, 0x5A) }));
    EXPECT_EQ(answer_as<proto::BlobChunk>(keyboard, proto::blob_chunk_command(3, 0)).status, proto::kBlobNoSuchBlob);
}

TEST(SimKeyboard, StatusSlotsRadioAndFreeze)
{
    Keyboard keyboard;
    // trrs 1 reads back as true and charge_power 1 as Lowered; the peer field, never set, stays
    // absent.
    keyboard.set_status({ .left_battery = 42, .right_battery = 43, .left_charging = true, .trrs = 1, .charge_power = 1 });
    auto status = answer_as<proto::Status>(keyboard, { proto::command::kStatus, {} }).record;
    EXPECT_EQ(status.left_battery, 42);
    EXPECT_EQ(status.left_charging, true);
    EXPECT_EQ(status.right_charging, false);
    EXPECT_EQ(status.trrs, true);
    EXPECT_EQ(status.charge_power->value, proto::ChargePower::Lowered);
    EXPECT_FALSE(status.peer.has_value());

    // Slot 0 is filled by default; slot 1 has no address.
    auto slot = answer_as<proto::HostSlot>(keyboard, proto::host_slot_command(0));
    EXPECT_EQ(slot, (proto::HostSlot { 0, 3, true, true, false, "06:05:04:03:02:01" }));
    EXPECT_FALSE(answer_as<proto::HostSlot>(keyboard, proto::host_slot_command(1)).address.has_value());

    auto half = answer_as<proto::HalfStatus>(keyboard, { proto::command::kHalfStatus, {} });
    // These are the simulated firmware's default half and radio readings, since none are set here.
    EXPECT_EQ(half.right.voltage_mv, 3900);
    EXPECT_EQ(half.left.ttf_min, std::nullopt);
    EXPECT_EQ(half.left.chg_status, proto::kChgBatteryDetected);
    EXPECT_EQ(half.left.chg_error, 0);
    EXPECT_TRUE(answer_as<proto::PowerStatus>(keyboard, { proto::command::kPowerStatus, {} }).right.has_value());
    EXPECT_EQ(answer_as<proto::RadioInfo>(keyboard, { proto::command::kRadioInfo, {} }).left->patch, 266);

    // The freeze status is scripted and comes back as given for the mark-freeze-reported command.
    keyboard.set_freeze_answer(proto::kFreezeBusy);
    EXPECT_EQ(answer_as<proto::FreezeAnswer>(keyboard, { proto::command::kMarkFreezeReported, {} }).status, proto::kFreezeBusy);
}

TEST(SimKeyboard, SmartLayerSilenceAndUnplug)
{
    Keyboard keyboard;
    keyboard.set_layer(1);
    // set_layer queues a layer report of its own; it is discarded so the next ask reads the
    // smart-layer answer.
    keyboard.next_report();
    EXPECT_EQ(answer_as<proto::Layer>(keyboard, proto::smart_layer_command(true, 4)).layer, 4);
    // Turning smart layer off answers the layer set before, 1, not the 4 that was requested.
    EXPECT_EQ(answer_as<proto::Layer>(keyboard, proto::smart_layer_command(false, 4)).layer, 1);

    // While silent, commands get no answer and presses queue nothing.
    keyboard.set_silent(true);
    EXPECT_FALSE(ask(keyboard, { proto::command::kHello, {} }).has_value());
    keyboard.press(1, 1);
    EXPECT_FALSE(keyboard.next_report().has_value());
    keyboard.set_silent(false);
    EXPECT_TRUE(ask(keyboard, { proto::command::kHello, {} }).has_value());

    keyboard.press(1, 1);
    // Disconnecting discards the press still queued, and no report follows.
    keyboard.disconnect();
    EXPECT_FALSE(keyboard.connected());
    EXPECT_FALSE(keyboard.next_report().has_value());
}

// The vendor interface read as the program reads it: one open keeps at most 64 unread reports,
// as hidraw does, and drops newer ones; its descriptor turns readable with a report and at the end.
TEST(SimBus, AnOpenInterfaceKeepsSixtyFourReportsAndDropsTheRest)
{
    auto bus = std::make_shared<Bus>();
    auto number = bus->plug({ .pid = 0x1978, .serial = "P1" });
    auto keyboard = bus->keyboard(number);
    auto hid = bus->hid_backend();
    // Opens the path of the last entry enumerated for this vendor and product.
    auto device = hid->open(hid->enumerate(0x3297, 0x1978).value().back().path).value();
    auto readable = [&] {
        // A zero timeout checks readability without waiting.
        pollfd wait { device->descriptor(), POLLIN, 0 };
        return ::poll(&wait, 1, 0) == 1;
    };
    EXPECT_FALSE(readable());

    // The inclusive bound gives kHostReportLimit + 1 presses, one more than an unread open keeps.
    for (std::uint8_t row = 0; row <= kHostReportLimit; ++row)
        keyboard->press(1, row);
    EXPECT_TRUE(readable());
    EXPECT_EQ(keyboard->dropped_reports(), 1U) << "the 65th, sent while nobody read";
    for (std::uint8_t row = 0; row < kHostReportLimit; ++row) {
        std::array<std::uint8_t, 33> buffer {};
        auto read = device->read(buffer);
        ASSERT_TRUE(read);
        // A 33-byte buffer receives 32 bytes per report.
        ASSERT_EQ(*read, 32U) << "padded to the USB report size";
        EXPECT_EQ(proto::parse_report(std::span(buffer).first(*read)).event, proto::HidEvent(proto::Key { 1, row, true }));
    }
    std::array<std::uint8_t, 33> buffer {};
    // With nothing pending, read returns 0 instead of blocking.
    EXPECT_EQ(device->read(buffer), 0U) << "the 65th is gone";
    EXPECT_FALSE(readable());

    // Read again, there is room again; the unplug then wakes a waiting reader and fails its read.
    keyboard->press(2, 2);
    // After the drain this press is kept, so the dropped count stays 1.
    EXPECT_EQ(keyboard->dropped_reports(), 1U);
    ASSERT_TRUE(bus->unplug(number));
    // The unplug makes the descriptor readable, and the read then fails with kUnpluggedText.
    EXPECT_TRUE(readable());
    auto gone = device->read(buffer);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error(), kUnpluggedText);
}

// What the device registry sees of the simulated bus: the same arrivals and removals as from libusb.
TEST(SimBus, HotPlugReachesTheMonitor)
{
    using namespace vorn_core::device;
    auto bus = std::make_shared<Bus>();
    // Plugged before notifications are opened, yet still reported below as an arrival.
    auto present = bus->plug({ .pid = 0x1977, .serial = "C1", .bus = 2, .ports = { 1, 3 } });
    auto source = bus->usb_backend()->open_notifications().value();
    auto [sender, receiver] = tlx_core::make_channel<UsbMessage>();
    // The monitor thread owns both the notification source and the sender.
    std::thread monitor([source = std::move(source), owner = std::move(sender)]() mutable {
        run_usb_monitor(std::move(source), std::move(owner));
    });
    // Waits up to 5s; on failure it marks the test failed and returns KeyboardLeft so the test
    // continues.
    auto next = [&receiver]() -> UsbMessage {
        auto got = receiver.recv_timeout(std::chrono::seconds(5));
        if (auto* message = std::get_if<UsbMessage>(&got))
            return *message;
        ADD_FAILURE() << "no message";
        return KeyboardLeft {};
    };

    // The bus is reported as the text "2", and product 0x1977 is classed as a Corvane.
    EXPECT_EQ(next(), UsbMessage(KeyboardArrived { "C1", "2", { 1, 3 }, present, 0x1977, KeyboardModel::Corvane }));
    auto loader = bus->plug({ .vid = 0x0483, .pid = 0xDF11, .serial = "ignored" });
    // With no bus or ports given, the bootloader arrives on bus "1", port 1, and its serial is not
    // reported.
    EXPECT_EQ(next(), UsbMessage(BootloaderArrived { "1", { 1 }, loader, 0x0483, 0xDF11, BootloaderKind::Stm32Dfu, std::nullopt }));
    EXPECT_FALSE(bus->keyboard(loader)); // a bootloader speaks no report protocol
    bus->unplug(present);
    EXPECT_EQ(next(), UsbMessage(KeyboardLeft { present }));

    // The monitor ends at the first message nobody takes any more.
    { auto gone = std::move(receiver); }
    bus->plug({});
    monitor.join();
}

} // namespace
} // namespace sim
