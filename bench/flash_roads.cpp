// Each bootloader road against its simulated bootloader on real time: the whole flash against the
// road's own floor (its fixed pauses, and for DfuSe one max(bwPollTimeout, 100 ms) pause per status
// wait; the simulated wire takes no time). Prints the ratio per road; the goal is at most 1.05.
#include <chrono>
#include <cstdio>

#include <tlx_core/clock.hpp>
#include <tlx_sim/bus.hpp>
#include <tlx_transport/native/flash_bootloader.hpp>

namespace {

using namespace std::chrono_literals;
using Seconds = std::chrono::duration<double>;
namespace tf = tlx_transport::native::flash;

// Describes a bootloader device for flash_bootloader to target; only vid, pid and kind vary
// between roads.
tlx_core::device::DeviceInfo bootloader(std::uint16_t vid, std::uint16_t pid, tlx_core::device::BootloaderKind kind)
{
    tlx_core::device::DeviceInfo info;
    info.id = "usb:boot";
    info.kind = { kind };
    info.friendly_name = "bootloader";
    info.vid = vid;
    info.pid = pid;
    info.port = "1-1";
    return info;
}

vorn_core::firmware::Bytes image(std::size_t size)
{
    vorn_core::firmware::Bytes bytes(size);
    // Consecutive bytes differ by 29 modulo 256, giving a varied but reproducible image.
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<std::uint8_t>(i * 29 + 1);
    return bytes;
}

Seconds timed(tlx_core::device::DeviceInfo const& target, vorn_core::firmware::Firmware const& firmware, sim::DfuOptions options)
{
    // Each run gets a fresh bus holding one simulated bootloader with the target's ids, so runs
    // share no state.
    auto bus = std::make_shared<sim::Bus>();
    sim::PlugOptions plug;
    plug.vid = target.vid;
    plug.pid = target.pid;
    plug.dfu = options;
    bus->plug(plug);
    auto backend = bus->flash_backend();
    auto started = std::chrono::steady_clock::now();
    // Flashes on the real system clock, so every pause the road sleeps counts in the measured
    // time. Progress reports are dropped.
    auto flashed = tf::flash_bootloader(target, firmware, [](auto const&) {}, { *backend, tlx_core::system_clock() });
    auto took = Seconds(std::chrono::steady_clock::now() - started);
    // A failed flash still returns its time, with the error printed above the road's line.
    if (!flashed)
        std::printf("  flash failed: %s\n", flashed.error().error.c_str());
    return took;
}

Seconds pause(std::uint32_t declared_ms)
{
    // Each DfuSe status wait counts at least 100 ms, so a declared 40 ms counts as 100 ms and 160
    // ms counts as 160 ms.
    return Seconds(std::chrono::milliseconds(std::max<std::uint32_t>(declared_ms, 100)));
}

} // namespace

int main()
{
    {
        // What this machine adds to each short sleep: the HalfKay road makes 252 of 10 ms.
        auto started = std::chrono::steady_clock::now();
        for (int i = 0; i < 100; ++i)
            tlx_core::system_clock().sleep_for(10ms);
        // A hundred sleeps of 10 ms should take 1 s. The excess in seconds times 10 gives
        // milliseconds per sleep; for example, 0.05 s over gives 0.5 ms.
        auto over = Seconds(std::chrono::steady_clock::now() - started) - Seconds(1s);
        std::printf("oversleep per 10 ms sleep on this machine: %.3f ms\n", over.count() * 10.0);
    }
    {
        auto took = timed(bootloader(0x16C0, 0x0478, tlx_core::device::BootloaderKind::Halfkay),
            vorn_core::firmware::Firmware { vorn_core::firmware::IntelHex { image(20000) } }, {});
        Seconds floor = 2s + 251 * 10ms + 1s;
        std::printf("HalfKay, 252 blocks:       %.3f s over a floor of %.3f s, ratio %.4f\n", took.count(), floor.count(), took / floor);
    }
    struct Config {
        char const* name;
        sim::DfuOptions options;
    };
    for (auto const& [name, options] : { Config { "zero added latency", {} },
             Config { "declared poll times", { .erase_poll_ms = 40, .write_poll_ms = 30, .command_poll_ms = 5 } },
             Config { "poll times over 100 ms", { .erase_poll_ms = 160, .write_poll_ms = 120, .command_poll_ms = 5 } } }) {
        std::size_t const size = 16384;
        auto took = timed(bootloader(0x0483, 0xDF11, tlx_core::device::BootloaderKind::Stm32Dfu),
            vorn_core::firmware::Firmware { vorn_core::firmware::DfuBinary { image(size), 0x0483, 0xDF11 } }, options);
        // For 16384 bytes, pages is (16384 + 2048 + 2047) / 2048 = 9 and blocks is 8, giving 9
        // erase, 9 command and 8 write waits. With 40/30/5 ms each counts 100 ms, for a floor of 1
        // + 2.6 = 3.6 s. With 160/120/5 the floor is 1 + 1.44 + 0.9 + 0.96 = 4.3 s.
        std::size_t const pages = (size + 2048 + 2047) / 2048;
        std::size_t const blocks = (size + 2047) / 2048;
        Seconds floor = Seconds(1s) + static_cast<double>(pages) * pause(options.erase_poll_ms)
            + static_cast<double>(blocks + 1) * pause(options.command_poll_ms) + static_cast<double>(blocks) * pause(options.write_poll_ms);
        std::printf("DfuSe, 16 KiB, %-24s %.3f s over a floor of %.3f s, ratio %.4f\n", name, took.count(), floor.count(), took / floor);
    }
    return 0;
}
