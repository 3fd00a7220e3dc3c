// The bootloader road end to end against the simulated bus: finding, opening, checking, writing.
#include <algorithm>
#include <chrono>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <tlx_core/clock.hpp>
#include <tlx_sim/bus.hpp>
#include <tlx_transport/native/flash_bootloader.hpp>
#include <vorn_core/device/identity.hpp>

namespace {

using namespace std::chrono_literals;
using tlx_core::device::BootloaderKind;
using tlx_core::device::DeviceInfo;
using tlx_transport::native::flash::FlashErrorKind;
using tlx_transport::native::flash::FlashFailure;
using vorn_core::firmware::Bytes;
using vorn_core::firmware::DfuBinary;
using vorn_core::firmware::Firmware;
using vorn_core::firmware::IntelHex;
using vorn_core::firmware::TindralDual;
using vorn_core::flash::FlashPhase;
using vorn_core::flash::FlashProgress;
namespace tf = tlx_transport::native::flash;

// Each device gets a single port entry. Port 1 is the one that the "1-1" default in Road::target
// points at, as the port tests below rely on.
sim::PlugOptions plug_options(std::uint16_t vid, std::uint16_t pid, std::uint8_t port = 1, sim::DfuOptions dfu = {})
{
    sim::PlugOptions options;
    options.vid = vid;
    options.pid = pid;
    options.ports = { port };
    options.dfu = dfu;
    return options;
}

// Gives deterministic bytes that vary with position, so a written flash can be compared byte for
// byte. For example, i=0 gives 5, i=1 gives 18, and i=20 gives 265, which wraps to 9.
Bytes pattern(std::size_t size)
{
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<std::uint8_t>(i * 13 + 5);
    return bytes;
}

// One simulated bus with its fake clock, its flash backend, and a log of every progress callback
// in seen. The clock is declared before the bus because the bus's initializer uses it, and the
// backend comes after the bus for the same reason.
struct Road {
    std::shared_ptr<tlx_core::FakeClock> clock = std::make_shared<tlx_core::FakeClock>();
    std::shared_ptr<sim::Bus> bus = [this] {
        auto made = std::make_shared<sim::Bus>();
        made->set_clock(clock);
        return made;
    }();
    std::shared_ptr<vorn_core::flash::FlashBackend> backend = bus->flash_backend();
    std::vector<FlashProgress> seen;

    std::uint32_t plug(std::uint16_t vid, std::uint16_t pid, std::uint8_t port = 1, sim::DfuOptions options = {})
    {
        return bus->plug(plug_options(vid, pid, port, options));
    }

    // A target as discovery would describe it. A nullopt kind stands for a device that is not in
    // bootloader mode, and a nullopt port means no port is known.
    static DeviceInfo target(std::uint16_t vid, std::uint16_t pid, std::optional<std::string> port = "1-1",
        std::optional<BootloaderKind> kind = BootloaderKind::Stm32Dfu)
    {
        DeviceInfo info;
        info.id = "usb-boot";
        info.kind = { kind };
        info.friendly_name = "Keyboard in Reset Mode";
        info.vid = vid;
        info.pid = pid;
        info.port = std::move(port);
        return info;
    }

    std::expected<void, FlashFailure> flash(DeviceInfo const& target, Firmware const& firmware)
    {
        // Flashing runs with the fake clock, so each wait adds to slept() instead of taking real
        // time.
        return tf::flash_bootloader(target, firmware, [this](FlashProgress const& p) { seen.push_back(p); }, { *backend, *clock });
    }
};

// check_compatible decides from the firmware's own product ids, the bootloader kind and the target
// ids. A null text means compatible; otherwise the failure must carry exactly that text with
// WrongFirmware.
TEST(FlashBootloader, CompatibilityFollowsTheFirmwareAndTheBootloader)
{
    struct Case {
        Firmware firmware;
        BootloaderKind kind;
        std::uint16_t vid, pid;
        char const* text; // nullptr: compatible
    };
    auto dfu = [](std::uint16_t vid, std::uint16_t pid) { return Firmware { DfuBinary { pattern(16), vid, pid } }; };
    auto dual = Firmware { TindralDual { { pattern(8), 0x3297, 0x0791 }, { pattern(8), 0x3297, 0x1791 } } };
    // The cases pair each image with bootloaders that match or mismatch it: single images, the
    // dual image against each half's board, and Intel HEX against HalfKay and against DFU.
    std::vector<Case> cases {
        { dfu(0x3297, 0x0791), BootloaderKind::TindralV2, 0x3297, 0x0792,
            "Incompatible firmware: Corvane (STM32) firmware (flash base 0x08002000) cannot be flashed on Wireless Corvane (Tindral)" },
        { dfu(0x3297, 0x0792), BootloaderKind::TindralStm32, 0x3297, 0x0791,
            "Incompatible firmware: Wireless Corvane firmware (flash base 0x08004000) cannot be flashed on Corvane (Tindral STM32)" },
        { dfu(0x0483, 0xDF11), BootloaderKind::TindralStm32, 0x3297, 0x2003,
            "Incompatible firmware: STM32 DFU firmware (flash base 0x08000000) cannot be flashed on Skelmor (Tindral)" },
        { dfu(0x0483, 0xDF11), BootloaderKind::Halfkay, 0x16C0, 0x0478, nullptr },
        { dfu(0x3297, 0x2001), BootloaderKind::TindralStm32, 0x3297, 0x2001, nullptr },
        { dfu(0x3297, 0x1969), BootloaderKind::Stm32Dfu, 0x0483, 0xDF11, nullptr },
        { dfu(0x3297, 0x1969), BootloaderKind::TindralV2, 0x3297, 0x0792,
            "Incompatible firmware: Skelmor rev A (STM32 DFU) firmware cannot be flashed on Wireless Corvane (Tindral)" },
        { dfu(0x3297, 0x1972), BootloaderKind::TindralGd32, 0x3297, 0x1791, nullptr },
        { dfu(0x3297, 0x1972), BootloaderKind::Stm32Dfu, 0x0483, 0xDF11,
            "Incompatible firmware: Skelmor rev B (Tindral) firmware cannot be flashed on Keyboard in Reset Mode (STM32 DFU)" },
        { dfu(0x1234, 0x0792), BootloaderKind::Stm32Dfu, 0x0483, 0xDF11, nullptr },
        { dual, BootloaderKind::TindralStm32, 0x3297, 0x0791, nullptr },
        { dual, BootloaderKind::TindralGd32, 0x3297, 0x1791, nullptr },
        { dual, BootloaderKind::TindralV2, 0x3297, 0x0792,
            "Incompatible firmware: dual-image firmware (Corvane (STM32) + Corvane (GD32)) cannot be flashed on Wireless Corvane (Tindral)" },
        { Firmware { IntelHex { pattern(4) } }, BootloaderKind::Halfkay, 0x16C0, 0x0478, nullptr },
        { Firmware { IntelHex { pattern(4) } }, BootloaderKind::Stm32Dfu, 0x0483, 0xDF11,
            "Incompatible firmware: Intel HEX firmware (HALFKAY) cannot be flashed on Keyboard in Reset Mode (STM32 DFU)" },
    };
    for (auto const& [firmware, kind, vid, pid, text] : cases) {
        SCOPED_TRACE(fmt::format("{:04x}:{:04x}", vid, pid));
        auto checked = tf::check_compatible(firmware, kind, vid, pid);
        if (!text) {
            EXPECT_TRUE(checked);
            continue;
        }
        // ASSERT stops the test here, because error() would be invalid on a success.
        ASSERT_FALSE(checked);
        EXPECT_EQ(tf::failure_from(checked.error()), (FlashFailure { text, FlashErrorKind::WrongFirmware }));
    }
}

TEST(FlashBootloader, RefusesBeforeAnyDeviceIsOpened)
{
    Road road;
    auto device = road.plug(0x0483, 0xDF11);
    auto image = Firmware { DfuBinary { pattern(100), 0x0483, 0xDF11 } };
    struct Case {
        DeviceInfo target;
        FlashFailure failure;
    };
    // The three refusals are a device with no bootloader kind, a port where nothing is plugged,
    // and a product id that no plugged device has.
    std::vector<Case> cases {
        { Road::target(0x3297, 0x1978, "1-1", std::nullopt), { "Keyboard in Reset Mode is not in bootloader mode.", FlashErrorKind::Other } },
        { Road::target(0x0483, 0xDF11, "1-2"), { "Keyboard in Reset Mode is no longer attached.", FlashErrorKind::Disconnected } },
        { Road::target(0x0483, 0xDF12), { "Keyboard in Reset Mode is no longer attached.", FlashErrorKind::Disconnected } },
    };
    for (auto const& [target, failure] : cases) {
        auto flashed = road.flash(target, image);
        ASSERT_FALSE(flashed);
        EXPECT_EQ(flashed.error(), failure);
    }
    vorn_smp::Bundle bundle {};
    // A bundle is refused by its type alone, before any device lookup, and with no progress
    // callback passed.
    auto refused = tf::flash_bootloader(Road::target(0x0483, 0xDF11), bundle, {}, { *road.backend, *road.clock });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), (FlashFailure { "A Wireless Corvane bundle is not written through the bootloader flash.", FlashErrorKind::WrongFirmware }));
    // None of the four refused flashes sent a single request to the plugged device.
    EXPECT_TRUE(road.bus->dfu(device)->requests().empty());
}

TEST(FlashBootloader, OpensTheBootloaderAtTheTargetsPort)
{
    for (bool halfkay : { false, true }) {
        SCOPED_TRACE(halfkay ? "HalfKay" : "DfuSe");
        Road road;
        std::uint16_t vid = halfkay ? 0x16C0 : 0x0483;
        std::uint16_t pid = halfkay ? 0x0478 : 0xDF11;
        // Two identical bootloaders sit at ports 3 and 4, so only the "1-4" port in the target can
        // pick the wanted one.
        auto other = road.plug(vid, pid, 3);
        auto wanted = road.plug(vid, pid, 4);
        auto image = halfkay ? Firmware { IntelHex { pattern(500) } } : Firmware { DfuBinary { pattern(500), vid, pid } };
        auto kind = halfkay ? BootloaderKind::Halfkay : BootloaderKind::Stm32Dfu;
        ASSERT_TRUE(road.flash(Road::target(vid, pid, "1-4", kind), image));
        if (halfkay) {
            EXPECT_TRUE(road.bus->halfkay(wanted)->rebooted());
            EXPECT_TRUE(road.bus->halfkay(other)->addresses().empty());
        } else {
            EXPECT_TRUE(road.bus->dfu(other)->requests().empty());
            // A DfuSe device that has left the bootloader drops off the bus, which leaves only the
            // other one.
            EXPECT_EQ(road.bus->devices().size(), 1U); // the written one restarted
        }
        // Without a port the first listed one is taken.
        ASSERT_TRUE(road.flash(Road::target(vid, pid, std::nullopt, kind), image));
        // The untouched device is now the only one listed, so the portless flash must have written
        // it.
        if (halfkay)
            EXPECT_TRUE(road.bus->halfkay(other)->rebooted());
        else
            EXPECT_TRUE(road.bus->devices().empty());
    }
}

// Both kinds of bootloader are opened before anything else, and a refusal of access is waited
// out for 3 s: refused four times it opens at 1 s, refused for good it fails after 13 opens.
TEST(FlashBootloader, WaitsOutAShortRefusalOfAccess)
{
    struct Case {
        bool halfkay;
        int refusals;
        bool ok;
        std::size_t opens;
    };
    for (auto [halfkay, refusals, ok, opens] :
        { Case { false, 4, true, 5 }, Case { false, 100, false, 13 }, Case { true, 4, true, 5 }, Case { true, 100, false, 13 } }) {
        SCOPED_TRACE(fmt::format("{} refused {} times", halfkay ? "HalfKay" : "DfuSe", refusals));
        Road road;
        std::uint16_t vid = halfkay ? 0x16C0 : 0x0483;
        std::uint16_t pid = halfkay ? 0x0478 : 0xDF11;
        // DfuSe refusals are set through the plug options, while HalfKay refusals are set on the
        // device afterwards.
        auto device = road.plug(vid, pid, 1, { .refused_opens = halfkay ? 0 : refusals });
        auto halfkay_device = road.bus->halfkay(device);
        auto dfu_device = road.bus->dfu(device);
        if (halfkay)
            halfkay_device->refuse_opens(refusals);
        auto image = halfkay ? Firmware { IntelHex { pattern(10) } } : Firmware { DfuBinary { pattern(10), vid, pid } };
        auto flashed = road.flash(Road::target(vid, pid, "1-1", halfkay ? BootloaderKind::Halfkay : BootloaderKind::Stm32Dfu), image);
        EXPECT_EQ(flashed.has_value(), ok);
        if (ok) {
            EXPECT_TRUE(halfkay ? halfkay_device->rebooted() : dfu_device->left());
            // Each refusal costs one 250 ms sleep: 4 refusals mean 5 opens and at least 4 × 250
            // ms. The check is GE because later steps may sleep too.
            EXPECT_GE(road.clock->slept(), (opens - 1) * tlx_core::Duration(250ms));
            continue;
        }
        auto const text = halfkay ? fmt::format("Failed to open a device with path '/dev/hidraw{}': Permission denied", device)
                                  : std::string("Access denied (insufficient permissions)");
        EXPECT_EQ(flashed.error(), (FlashFailure { fmt::format("No permission to open the Brivane bootloader ({}).", text), FlashErrorKind::AccessDenied }));
        // A lasting refusal gives 13 opens, so 12 sleeps × 250 ms = 3 s, and nothing else sleeps
        // before the failure.
        EXPECT_EQ(road.clock->slept(), (opens - 1) * tlx_core::Duration(250ms));
        // The refused device received no write.
        EXPECT_TRUE(halfkay ? halfkay_device->addresses().empty() : dfu_device->requests().empty());
    }
}

// Any other failure to open ends at once, with the kind the USB layer gave.
TEST(FlashBootloader, AnOpenThatFailsOtherwiseEndsAtOnce)
{
    // Listed, but gone before it could be opened.
    struct Stale final : vorn_core::flash::FlashBackend {
        std::shared_ptr<vorn_core::flash::FlashBackend> inner;
        // Always lists device 77, which the simulated bus has never plugged, so the open passed on
        // to the real backend fails.
        std::expected<std::vector<vorn_core::device::UsbDeviceDescription>, std::string> list() override
        {
            return std::vector { vorn_core::device::UsbDeviceDescription { .device = 77, .vid = 0x16C0, .pid = 0x0478, .serial = std::nullopt, .bus = 1, .ports = { 1 } } };
        }
        std::expected<std::unique_ptr<vorn_core::flash::UsbControl>, vorn_core::CoreError> open_usb(
            vorn_core::device::UsbDeviceDescription const& device) override
        {
            return inner->open_usb(device);
        }
        std::expected<std::unique_ptr<vorn_core::hid::HidDevice>, vorn_core::CoreError> open_halfkay(
            vorn_core::device::UsbDeviceDescription const& device) override
        {
            return inner->open_halfkay(device);
        }
    };
    Road road;
    Stale stale;
    stale.inner = road.backend;
    auto target = Road::target(0x16C0, 0x0478, "1-1", BootloaderKind::Halfkay);
    target.friendly_name = "Dunmere QV (HALFKAY)";
    auto flashed = tf::flash_bootloader(target, Firmware { IntelHex { pattern(10) } }, {}, { stale, *road.clock });
    ASSERT_FALSE(flashed);
    EXPECT_EQ(flashed.error(), (FlashFailure { "Could not open Dunmere QV (HALFKAY): unable to open device", FlashErrorKind::Other }));
    // A failure that is not a refusal of access is not retried, so no time passes.
    EXPECT_EQ(road.clock->slept(), tlx_core::Duration(0));
}

TEST(FlashBootloader, ADriverTheTransfersCannotUseIsNoDriver)
{
    Road road;
    // no_driver makes the simulated device's transfers unusable, and that must map to NoDriver
    // rather than Other.
    road.plug(0x0483, 0xDF11, 1, { .no_driver = true });
    auto flashed = road.flash(Road::target(0x0483, 0xDF11), Firmware { DfuBinary { pattern(10), 0x0483, 0xDF11 } });
    ASSERT_FALSE(flashed);
    EXPECT_EQ(flashed.error(), (FlashFailure { "USB error: incompatible driver is installed for this device", FlashErrorKind::NoDriver }));
}

// Pulling the bootloader out at every request of each road: before the end the flash fails with
// the kind of that step, never reporting Complete; once the image is in, the device going is
// the end of the flash. A flash retried on the bootloader plugged back in then succeeds.
TEST(FlashBootloader, UnpluggedAtEachStepEndsAsThatStepSaysAndARetrySucceeds)
{
    auto const hex = pattern(300); // the HalfKay road: 252 blocks and the reboot report
    // Reports 0 to 251 are the blocks and report 252 is the reboot. Unplugging only at the reboot
    // leaves the image fully written, so that run must succeed.
    for (std::size_t at = 0; at <= 252; ++at) {
        SCOPED_TRACE(fmt::format("HalfKay report {}", at));
        Road road;
        auto device = road.plug(0x16C0, 0x0478);
        // The device number is captured by value; the callback unplugs the device as report `at`
        // is sent.
        road.bus->halfkay(device)->on_report([&, device](std::size_t number) {
            if (number == at)
                road.bus->unplug(device);
        });
        auto target = Road::target(0x16C0, 0x0478, "1-1", BootloaderKind::Halfkay);
        auto flashed = road.flash(target, Firmware { IntelHex { hex } });
        if (at == 252) {
            EXPECT_TRUE(flashed);
            EXPECT_EQ(road.seen.back().phase, FlashPhase::Complete);
        } else {
            ASSERT_FALSE(flashed);
            EXPECT_EQ(flashed.error(), (FlashFailure { "DFU error: failed to send HID packet after 5 retries", FlashErrorKind::Other }));
            // A failed run may have reported no progress or stopped in Writing, but never
            // Complete.
            EXPECT_TRUE(road.seen.empty() || road.seen.back().phase == FlashPhase::Writing);
        }
        // Only every 50th position (0, 50, …, 250) is retried, to keep the loop short.
        if (at % 50 != 0)
            continue;
        auto again = road.plug(0x16C0, 0x0478);
        road.seen.clear();
        ASSERT_TRUE(road.flash(target, Firmware { IntelHex { hex } }));
        auto flash = road.bus->halfkay(again)->flash();
        // The simulated flash may be longer than the image, so only its start is compared.
        EXPECT_TRUE(std::equal(hex.begin(), hex.end(), flash.begin()));
    }

    auto const image = pattern(3000); // the DfuSe road: 3 erases, 2 blocks, the address, the leave
    // A clean run first counts the DfuSe requests, so the loop below unplugs at every one of them.
    std::size_t requests = 0;
    {
        Road road;
        auto dfu = road.bus->dfu(road.plug(0x0483, 0xDF11));
        ASSERT_TRUE(road.flash(Road::target(0x0483, 0xDF11), Firmware { DfuBinary { image, 0x0483, 0xDF11 } }));
        requests = dfu->requests().size();
    }
    for (std::size_t at = 0; at < requests; ++at) {
        SCOPED_TRACE(fmt::format("DfuSe request {}", at));
        Road road;
        auto device = road.plug(0x0483, 0xDF11);
        auto dfu = road.bus->dfu(device);
        bool leaving = false;
        // leaving becomes true once a Leave request is in the log when the callback runs. From
        // then on the image is in, so losing the device counts as the end of the flash.
        dfu->on_request([&, device](std::size_t number) {
            leaving = leaving || (!dfu->requests().empty() && dfu->requests().back().kind == sim::DfuRequest::Kind::Leave);
            if (number == at)
                road.bus->unplug(device);
        });
        auto flashed = road.flash(Road::target(0x0483, 0xDF11), Firmware { DfuBinary { image, 0x0483, 0xDF11 } });
        if (leaving) {
            EXPECT_TRUE(flashed);
            auto flash = dfu->flash();
            EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin()));
        } else {
            ASSERT_FALSE(flashed);
            EXPECT_EQ(flashed.error(), (FlashFailure { "USB transfer error: device disconnected", FlashErrorKind::Disconnected }));
            // An empty progress log is read as Starting, so the not-Complete check also holds when
            // nothing was reported.
            EXPECT_NE(road.seen.empty() ? FlashPhase::Starting : road.seen.back().phase, FlashPhase::Complete);
        }
        // Unlike the HalfKay loop, every DfuSe position is followed by a retry on a freshly
        // plugged device.
        auto again = road.plug(0x0483, 0xDF11);
        auto fresh = road.bus->dfu(again);
        ASSERT_TRUE(road.flash(Road::target(0x0483, 0xDF11), Firmware { DfuBinary { image, 0x0483, 0xDF11 } }));
        auto flash = fresh->flash();
        EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin()));
    }
}

} // namespace
