// The HalfKay and DfuSe writers against the simulated bootloaders, on virtual time.
#include <algorithm>
#include <chrono>
#include <numeric>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <tlx_core/clock.hpp>
#include <tlx_sim/bus.hpp>
#include <vorn_core/flash/dfu.hpp>
#include <vorn_core/flash/halfkay.hpp>

namespace {

using namespace std::chrono_literals;
using vorn_core::firmware::Bytes;
using vorn_core::firmware::DfuBinary;
using vorn_core::firmware::Firmware;
using vorn_core::firmware::IntelHex;
using vorn_core::flash::FlashPhase;
using vorn_core::flash::FlashProgress;
using Kind = sim::DfuRequest::Kind;

// Describes one simulated device with a single port (1 unless given) and optional DFU behaviour;
// both rigs pass the result straight to bus->plug.
sim::PlugOptions plug_options(std::uint16_t vid, std::uint16_t pid, std::uint8_t port = 1, sim::DfuOptions dfu = {})
{
    sim::PlugOptions options;
    options.vid = vid;
    options.pid = pid;
    options.ports = { port };
    options.dfu = dfu;
    return options;
}

// Deterministic bytes computed as (i*31 + seed + i/251) & 0xFF. The i/251 term shifts the
// sequence, so byte 256 is 8 where byte 0 is 7, and the seed lets two images differ. With seed 7,
// byte 1 is 38 and byte 251 is 109.
Bytes pattern(std::size_t size, unsigned seed = 7)
{
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<std::uint8_t>((i * 31 + seed + i / 251) & 0xFF);
    return bytes;
}

// Keeps every progress event in arrival order. The sink captures this, so the Recorder must
// outlive any write that uses it, which holds while it is a rig member.
struct Recorder {
    std::vector<FlashProgress> seen;
    vorn_core::flash::ProgressSink sink() { return [this](FlashProgress const& p) { seen.push_back(p); }; }
};

// ---------------------------------------------------------------- HalfKay

struct HalfkayRig {
    // Members initialise in declaration order: the bus exists before the HalfKay device
    // 0x16C0:0x0478 is plugged, and the device exists before its bootloader handle is fetched. The
    // FakeClock only adds up the pauses the writer asks for, and opens counts how often the writer
    // opened the device.
    std::shared_ptr<sim::Bus> bus = std::make_shared<sim::Bus>();
    std::uint32_t device = bus->plug(plug_options(0x16C0, 0x0478));
    std::shared_ptr<sim::HalfkayBootloader> bootloader = bus->halfkay(device);
    tlx_core::FakeClock clock;
    Recorder progress;
    int opens = 0;

    // The writer gets an opener instead of an open device, so a test can check through opens that
    // a refused image never reached the device. The first listed device is the only one plugged.
    std::expected<void, vorn_core::CoreError> write(Firmware const& firmware)
    {
        auto backend = bus->flash_backend();
        auto description = bus->devices().front();
        auto open = [&] {
            ++opens;
            return backend->open_halfkay(description);
        };
        return vorn_core::flash::halfkay::write(firmware, open, progress.sink(), clock);
    }
};

// The image is only 100 bytes, yet all 252 blocks of 128 bytes, covering 0x7E00 (32256) bytes, are
// sent, and the rest of flash stays 0xFF. Each block yields one Writing event, counting up to
// 32256. The sleep total is 2 s plus 251 gaps of 10 ms plus 1 s, which is 5.51 s.
TEST(HalfkayWriter, WritesEveryBlockThenRebootsWithItsPausesAndProgress)
{
    HalfkayRig rig;
    auto image = pattern(100);
    ASSERT_TRUE(rig.write(Firmware { IntelHex { image } }));

    std::vector<std::uint16_t> expected;
    for (std::uint16_t address = 0; address < 0x7E00; address += 128)
        expected.push_back(address);
    expected.push_back(0xFFFF);
    EXPECT_EQ(rig.bootloader->addresses(), expected); // 252 blocks, then the reboot report
    EXPECT_TRUE(rig.bootloader->rebooted());
    auto flash = rig.bootloader->flash();
    EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin()));
    EXPECT_TRUE(std::all_of(flash.begin() + 100, flash.end(), [](auto b) { return b == 0xFF; }));
    EXPECT_EQ(rig.clock.slept(), 2s + 251 * 10ms + 1s);

    ASSERT_EQ(rig.progress.seen.size(), 254U);
    for (std::size_t i = 0; i < 252; ++i)
        EXPECT_EQ(rig.progress.seen[i], (FlashProgress { FlashPhase::Writing, (i + 1) * 128, 32256 }));
    EXPECT_EQ(rig.progress.seen[252], (FlashProgress { FlashPhase::Resetting, 0, 0 }));
    EXPECT_EQ(rig.progress.seen[253], (FlashProgress { FlashPhase::Complete, 0, 0 }));
}

// Each failed attempt costs 500 ms, so one failure adds 500 ms and four add 2000 ms. A fifth
// failure ends the write with only the 2500 ms of retry pauses slept and none of the regular
// pauses. No block is recorded and no progress event is sent.
TEST(HalfkayWriter, RetriesAFailedWriteAndGivesUpAfterFive)
{
    struct Case {
        int failures;
        bool ok;
        tlx_core::Duration extra;
    };
    for (auto [failures, ok, extra] : { Case { 1, true, 500ms }, Case { 4, true, 2000ms }, Case { 5, false, 2500ms } }) {
        SCOPED_TRACE(failures);
        HalfkayRig rig;
        rig.bootloader->fail_writes(failures);
        auto written = rig.write(Firmware { IntelHex { pattern(300) } });
        EXPECT_EQ(written.has_value(), ok);
        if (ok) {
            EXPECT_EQ(rig.clock.slept(), 2s + 251 * 10ms + 1s + extra);
            continue;
        }
        EXPECT_EQ(vorn_core::message(written.error()), "DFU error: failed to send HID packet after 5 retries");
        EXPECT_EQ(rig.clock.slept(), extra);
        EXPECT_TRUE(rig.bootloader->addresses().empty());
        EXPECT_FALSE(rig.bootloader->rebooted());
        EXPECT_TRUE(rig.progress.seen.empty());
    }
}

// 0x7E00 bytes exactly fills the 32256-byte capacity and is written byte for byte. One byte more,
// or a DfuBinary, is refused while opens is still 0, so both checks run before the device is
// opened.
TEST(HalfkayWriter, RefusesWhatItCannotWriteBeforeOpening)
{
    struct Case {
        Firmware firmware;
        char const* text; // nullptr: written
    };
    std::vector<Case> cases {
        { Firmware { IntelHex { pattern(0x7E00) } }, nullptr },
        { Firmware { IntelHex { pattern(0x7E01) } },
            "Invalid firmware: firmware too large: 32257 bytes exceeds HALFKAY flash capacity of 32256 bytes" },
        { Firmware { DfuBinary { pattern(64), 0x16C0, 0x0478 } }, "Invalid firmware: HALFKAY requires Intel HEX firmware (.hex file)" },
    };
    for (auto const& [firmware, text] : cases) {
        HalfkayRig rig;
        auto written = rig.write(firmware);
        if (!text) {
            EXPECT_TRUE(written);
            EXPECT_EQ(rig.bootloader->flash(), std::get<IntelHex>(firmware.value).image);
            continue;
        }
        ASSERT_FALSE(written);
        EXPECT_EQ(vorn_core::message(written.error()), text);
        EXPECT_EQ(rig.opens, 0);
        EXPECT_TRUE(rig.bootloader->addresses().empty());
    }
}

// Report 252, counted from 0, is the reboot report that follows the 252 blocks. Unplugging the
// device there makes that report fail, and the write must still succeed and end on Complete.
TEST(HalfkayWriter, AFailedRebootReportIsIgnored)
{
    HalfkayRig rig;
    rig.bootloader->on_report([&](std::size_t number) {
        if (number == 252)
            rig.bus->unplug(rig.device);
    });
    ASSERT_TRUE(rig.write(Firmware { IntelHex { pattern(10) } }));
    EXPECT_EQ(rig.progress.seen.back().phase, FlashPhase::Complete);
}

// ---------------------------------------------------------------- DfuSe

struct DfuRig {
    // clock is declared before bus, so it already exists when the bus initialiser hands it over.
    // Sharing the clock lets the simulated device measure time by the writer's own sleeps, which
    // the 5200 ms hang case depends on.
    std::shared_ptr<tlx_core::FakeClock> clock = std::make_shared<tlx_core::FakeClock>();
    std::shared_ptr<sim::Bus> bus = [this] {
        auto made = std::make_shared<sim::Bus>();
        made->set_clock(clock);
        return made;
    }();
    std::uint32_t device;
    std::shared_ptr<sim::DfuBootloader> bootloader;
    Recorder progress;

    explicit DfuRig(std::uint16_t vid = 0x0483, std::uint16_t pid = 0xDF11, sim::DfuOptions options = {})
    {
        device = bus->plug(plug_options(vid, pid, 1, options));
        bootloader = bus->dfu(device);
        // Filling with 0xA5 lets the checks tell untouched pages apart from erased ones, which
        // read 0xFF.
        bootloader->fill(0xA5); // an older firmware
    }

    // The pid is passed apart from the image so the writer can pick, from a dual image, the part
    // whose product id matches the bootloader's.
    std::expected<void, vorn_core::CoreError> write(Firmware const& firmware, std::uint32_t base, std::uint16_t pid = 0xDF11)
    {
        auto opened = bus->flash_backend()->open_usb(bus->devices().front());
        EXPECT_TRUE(opened);
        return vorn_core::flash::dfu::write(**opened, firmware, base, pid, progress.sink(), *clock);
    }

    // Returns every recorded request except GetStatus polls, in the order they were sent.
    std::vector<sim::DfuRequest> commands() const
    {
        std::vector<sim::DfuRequest> found;
        for (auto const& request : bootloader->requests()) {
            if (request.kind != Kind::GetStatus)
                found.push_back(request);
        }
        return found;
    }
};

// Each capacity is 0x40000 minus the base offset minus one 0x800 page: 260096, 251904 and 243712
// bytes. The sizes cover an empty image, an exact page, odd lengths and full-size images.
TEST(DfuWriter, WritesImagesAtEachFlashBaseTouchingOnlyTheirPages)
{
    struct Case {
        std::uint16_t vid, pid;
        std::uint32_t base;
        std::size_t size;
    };
    std::vector<Case> cases {
        { 0x0483, 0xDF11, 0x08000000, 0 },
        { 0x0483, 0xDF11, 0x08000000, 0x800 },
        { 0x0483, 0xDF11, 0x08000000, 5000 },
        { 0x0483, 0xDF11, 0x08000000, 260096 },
        { 0x3297, 0x0791, 0x08002000, 4097 },
        { 0x3297, 0x1791, 0x08002000, 251904 },
        { 0x3297, 0x0792, 0x08004000, 3000 },
        { 0x3297, 0x0792, 0x08004000, 243712 },
    };
    for (auto const& [vid, pid, base, size] : cases) {
        SCOPED_TRACE(fmt::format("{:04x}:{:04x} {} bytes", vid, pid, size));
        DfuRig rig(vid, pid);
        // Seeding with the pid gives each case different bytes.
        auto image = pattern(size, pid);
        ASSERT_TRUE(rig.write(Firmware { DfuBinary { image, vid, pid } }, base, pid));

        // Erasing covers one page more than the image. For 5000 bytes the span is 7048, so four
        // pages are erased at base, +0x800, +0x1000 and +0x1800, where three would hold the image.
        // An empty image still erases one page.
        std::uint64_t const span = size + 0x800;
        std::vector<std::uint32_t> pages;
        for (std::uint64_t a = base; a < base + span; a += 0x800)
            pages.push_back(static_cast<std::uint32_t>(a));
        EXPECT_EQ(rig.bootloader->erased(), pages);

        auto flash = rig.bootloader->flash();
        // Index 0 of the simulated flash is 0x08000000, so offset turns the base into an index.
        // Everything outside the erased pages must still hold the 0xA5 fill.
        auto const offset = base - 0x08000000;
        EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin() + offset));
        auto erased_end = offset + pages.size() * 0x800;
        EXPECT_TRUE(std::all_of(flash.begin() + offset + size, flash.begin() + erased_end, [](auto b) { return b == 0xFF; }));
        EXPECT_TRUE(std::all_of(flash.begin(), flash.begin() + offset, [](auto b) { return b == 0xA5; }));
        EXPECT_TRUE(std::all_of(flash.begin() + erased_end, flash.end(), [](auto b) { return b == 0xA5; }));

        // The leave sequence: the address set back to the base, then the empty block, answered once.
        auto requests = rig.bootloader->requests();
        ASSERT_GE(requests.size(), 5U);
        auto tail = std::vector(requests.end() - 5, requests.end());
        EXPECT_EQ(tail[0], (sim::DfuRequest { Kind::Command, 0x21, base }));
        EXPECT_EQ(tail[1].kind, Kind::GetStatus);
        EXPECT_EQ(tail[2].kind, Kind::GetStatus);
        EXPECT_EQ(tail[3].kind, Kind::Leave);
        EXPECT_EQ(tail[4].kind, Kind::GetStatus);
        EXPECT_TRUE(rig.bootloader->left());
        EXPECT_EQ(rig.bootloader->early_polls(), 0U);
        for (auto const& request : requests)
            EXPECT_FALSE(request.kind == Kind::Command && request.command == 0x41 && request.address == 0);

        // One scale: erase up to n + 2048, then writing up to 2n + 2048.
        std::uint64_t const total = size + span;
        // For 5000 bytes the total is 12048. Erasing reports 2048, 4096, 6144 and 7048, the last
        // capped at span. Writing then reports 9096, 11144 and 12048, one event per 0x800 block
        // with the last block short.
        std::vector<FlashProgress> expected;
        for (std::size_t page = 1; page <= pages.size(); ++page)
            expected.push_back({ FlashPhase::Erasing, std::min<std::uint64_t>(page * 0x800, span), total });
        for (std::uint64_t o = 0; o < size; o += 0x800)
            expected.push_back({ FlashPhase::Writing, span + std::min<std::uint64_t>(o + 0x800, size), total });
        expected.push_back({ FlashPhase::Resetting, 0, 0 });
        expected.push_back({ FlashPhase::Complete, 0, 0 });
        EXPECT_EQ(rig.progress.seen, expected);
    }
}

// Each size is one byte over the capacity for its base, and Intel HEX is refused outright. The
// empty request log shows that the checks run before the device is contacted.
TEST(DfuWriter, RefusesWhatItCannotWriteBeforeAnyRequest)
{
    struct Case {
        Firmware firmware;
        std::uint32_t base;
        char const* text;
    };
    std::vector<Case> cases {
        { Firmware { DfuBinary { pattern(260097), 0x0483, 0xDF11 } }, 0x08000000,
            "Invalid firmware: firmware too large: 260097 bytes exceeds flash capacity" },
        { Firmware { DfuBinary { pattern(251905), 0x3297, 0x0791 } }, 0x08002000,
            "Invalid firmware: firmware too large: 251905 bytes exceeds flash capacity" },
        { Firmware { DfuBinary { pattern(243713), 0x3297, 0x0792 } }, 0x08004000,
            "Invalid firmware: firmware too large: 243713 bytes exceeds flash capacity" },
        { Firmware { IntelHex { pattern(10) } }, 0x08000000, "Invalid firmware: Intel HEX cannot be flashed via DFU" },
    };
    for (auto const& [firmware, base, text] : cases) {
        DfuRig rig;
        auto written = rig.write(firmware, base);
        ASSERT_FALSE(written);
        EXPECT_EQ(vorn_core::message(written.error()), text);
        EXPECT_TRUE(rig.bootloader->requests().empty());
    }
}

// With start_in_error, the first GetStatus shows an error, one ClrStatus clears it, and the next
// GetStatus proceeds. With sticky_error the clear does not take, so the write fails and no page is
// erased.
TEST(DfuWriter, ClearsAnInitialErrorOnceAndFailsOnOneThatStays)
{
    {
        DfuRig rig(0x0483, 0xDF11, { .start_in_error = true });
        ASSERT_TRUE(rig.write(Firmware { DfuBinary { pattern(100), 0x0483, 0xDF11 } }, 0x08000000));
        auto requests = rig.bootloader->requests();
        EXPECT_EQ(requests[0].kind, Kind::GetStatus);
        EXPECT_EQ(requests[1].kind, Kind::ClrStatus);
        EXPECT_EQ(requests[2].kind, Kind::GetStatus);
        EXPECT_EQ(std::ranges::count(requests, Kind::ClrStatus, &sim::DfuRequest::kind), 1);
    }
    {
        DfuRig rig(0x0483, 0xDF11, { .start_in_error = true, .sticky_error = true });
        auto written = rig.write(Firmware { DfuBinary { pattern(100), 0x0483, 0xDF11 } }, 0x08000000);
        ASSERT_FALSE(written);
        EXPECT_EQ(vorn_core::message(written.error()), "DFU error: failed to clear error status");
        EXPECT_TRUE(rig.bootloader->erased().empty());
    }
}

// Declared poll times of 0 and 50 ms are raised to 100 ms, and 300 ms is used as given. For 300 ms
// the total is 5 * 300 ms + 1 s, which is 2.5 s.
TEST(DfuWriter, PausesByTheDeclaredPollTimeButNeverUnder100Ms)
{
    for (auto [declared, pause] : { std::pair { 0U, 100ms }, std::pair { 50U, 100ms }, std::pair { 300U, 300ms } }) {
        DfuRig rig(0x0483, 0xDF11, { .erase_poll_ms = declared, .write_poll_ms = declared, .command_poll_ms = declared });
        ASSERT_TRUE(rig.write(Firmware { DfuBinary { pattern(0x800), 0x0483, 0xDF11 } }, 0x08000000));
        // Two erases, one address and one block, the closing address: one pause each, then the 1 s.
        EXPECT_EQ(rig.clock->slept(), 5 * tlx_core::Duration(pause) + 1s);
    }
}

TEST(DfuWriter, FailsOnTheDeviceStatusAndOnAWaitThatDoesNotEnd)
{
    // A 0x800-byte image at 0x08000000. Requests: 0 status, 1-3 first erase, 4-6 second erase,
    // 7-9 address, 10 block, 11-12 its status.
    struct Case {
        std::size_t at;
        sim::DfuFault fault;
        char const* text;
    };
    // The fault lands on the request with that index in the device's log. An Error at 3 or 10
    // comes back as a status failure that names the phase and address. A Stall comes back as the
    // USB error. A Hang keeps the second erase busy until the writer gives up after 5200 ms of
    // virtual time.
    std::vector<Case> cases {
        { 3, sim::DfuFault::Error, "DFU error: erase at 0x08000000 failed: device status errUNKNOWN (0x0e) in state 0x0a" },
        { 10, sim::DfuFault::Error, "DFU error: write at 0x08000000 failed: device status errUNKNOWN (0x0e) in state 0x0a" },
        { 4, sim::DfuFault::Stall, "USB transfer error: endpoint stalled" },
        { 4, sim::DfuFault::Hang, "DFU error: erase at 0x08000800 did not finish: device still in state 0x04 after 5200 ms" },
    };
    for (auto const& [at, fault, text] : cases) {
        SCOPED_TRACE(text);
        DfuRig rig;
        rig.bootloader->fault_at(at, fault);
        auto written = rig.write(Firmware { DfuBinary { pattern(0x800), 0x0483, 0xDF11 } }, 0x08000000);
        ASSERT_FALSE(written);
        EXPECT_EQ(vorn_core::message(written.error()), text);
        // An empty progress record counts as not complete.
        EXPECT_NE(rig.progress.seen.empty() ? FlashPhase::Starting : rig.progress.seen.back().phase, FlashPhase::Complete);
    }
}

TEST(DfuWriter, LeavingFailsWhenTheFirstStatusAfterItFailsUnlessTheDeviceIsGone)
{
    // A 0x800-byte image at 0x08000000: requests 13-15 set the address back, 16 leaves, 17 is
    // the first status after it.
    struct Case {
        char const* name;
        std::optional<sim::DfuFault> fault;
        char const* text; // nullptr: the flash is complete
    };
    // Only request 17, the first status after the leave, is faulted. A disconnect there counts as
    // a finished leave, while a stall or a three-byte reply fails the write with progress left at
    // Resetting.
    std::vector<Case> cases {
        { "manifesting", std::nullopt, nullptr },
        { "gone at once", sim::DfuFault::Disconnect, nullptr },
        { "stalled", sim::DfuFault::Stall, "USB transfer error: endpoint stalled" },
        { "three bytes", sim::DfuFault::Short, "DFU error: GETSTATUS returned fewer than 6 bytes" },
    };
    for (auto const& [name, fault, text] : cases) {
        SCOPED_TRACE(name);
        DfuRig rig;
        if (fault)
            rig.bootloader->fault_at(17, *fault);
        auto written = rig.write(Firmware { DfuBinary { pattern(0x800), 0x0483, 0xDF11 } }, 0x08000000);
        auto const requests = rig.bootloader->requests();
        // Every case stops at 18 requests, so the writer sends nothing after that first status
        // whatever it returns.
        ASSERT_EQ(requests.size(), 18U);
        EXPECT_EQ(requests[16].kind, Kind::Leave);
        if (!text) {
            EXPECT_TRUE(written);
            EXPECT_EQ(rig.progress.seen.back().phase, FlashPhase::Complete);
            continue;
        }
        ASSERT_FALSE(written);
        EXPECT_EQ(vorn_core::message(written.error()), text);
        EXPECT_EQ(rig.progress.seen.back().phase, FlashPhase::Resetting);
    }
}

// With vanish_on_leave the device drops off the bus when told to leave. The write still ends on
// Complete, and the bus then lists no device.
TEST(DfuWriter, ADeviceThatGoesWhileLeavingHasLeft)
{
    DfuRig rig(0x0483, 0xDF11, { .vanish_on_leave = true });
    ASSERT_TRUE(rig.write(Firmware { DfuBinary { pattern(3000), 0x0483, 0xDF11 } }, 0x08000000));
    EXPECT_EQ(rig.progress.seen.back().phase, FlashPhase::Complete);
    EXPECT_TRUE(rig.bus->devices().empty());
}

// The bootloader is 0x3297:0x1791, so of the two images only the one tagged 0x1791 is expected in
// flash, at offset 0x2000, which is base 0x08002000.
TEST(DfuWriter, WritesTheDualImageWhoseProductIdIsTheBootloaders)
{
    DfuRig rig(0x3297, 0x1791);
    auto first = pattern(900, 1);
    auto second = pattern(1100, 2);
    vorn_core::firmware::TindralDual dual { { first, 0x3297, 0x0791 }, { second, 0x3297, 0x1791 } };
    ASSERT_TRUE(rig.write(Firmware { dual }, 0x08002000, 0x1791));
    auto flash = rig.bootloader->flash();
    EXPECT_TRUE(std::equal(second.begin(), second.end(), flash.begin() + 0x2000));
}

} // namespace
