/*
 * Writes an Intel HEX image through a HalfKay bootloader as HID reports. write opens the device
 * only after checking the image's kind and size. It then sends a block_report for every block of
 * the whole kFlashSize area, leaving bytes past the image at 0xFF, and pauses after each one.
 * halfkay_send retries a failed write up to kAttempts times, and a final reboot_report is sent
 * quietly.
 */
#include <vorn_core/flash/halfkay.hpp>

#include <algorithm>

#include <fmt/format.h>

#include <tlx_core/log.hpp>

namespace vorn_core::flash::halfkay {

namespace {

constexpr tlx_core::log::Target kLog { "vorn_core::flash::halfkay" };

} // namespace

Report block_report(std::span<std::uint8_t const> image, std::uint32_t address)
{
    Report report;
    report.fill(0xFF);
    // Byte 0 is 0; bytes 1 and 2 hold the address, low byte first, and the data start at byte 3.
    report[0] = 0x00;
    report[1] = static_cast<std::uint8_t>(address & 0xFF);
    report[2] = static_cast<std::uint8_t>((address >> 8) & 0xFF);
    // An address at or past the end of the image sends a report of 0xFF data; the last partial
    // block copies only the bytes that are left.
    if (address < image.size()) {
        auto count = std::min<std::size_t>(kBlockSize, image.size() - address);
        std::copy_n(image.begin() + address, count, report.begin() + 3);
    }
    return report;
}

Report reboot_report()
{
    Report report {};
    // The reboot request has its address field set to 0xFFFF and all data bytes set to 0.
    report[1] = 0xFF;
    report[2] = 0xFF;
    return report;
}

std::expected<void, CoreError> halfkay_send(hid::HidDevice& device, std::span<std::uint8_t const> report, bool quiet,
    tlx_core::Clock& clock)
{
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
        auto written = device.write(report);
        if (written)
            return {};
        // Quiet sends neither log failures nor report them: after the last attempt they still
        // return success.
        if (!quiet)
            kLog.warn("HALFKAY: send failed (attempt {}/{}): {}", attempt, kAttempts, written.error());
        clock.sleep_for(kRetryPause);
    }
    if (quiet)
        return {};
    return std::unexpected(CoreError::dfu(fmt::format("failed to send HID packet after {} retries", kAttempts)));
}

std::expected<void, CoreError> write(firmware::Firmware const& firmware, Opener const& open, ProgressSink const& sink,
    tlx_core::Clock& clock)
{
    auto const* hex = std::get_if<firmware::IntelHex>(&firmware.value);
    if (!hex)
        return std::unexpected(CoreError::invalid_firmware("HALFKAY requires Intel HEX firmware (.hex file)"));
    // Writing only the part that fits would leave the keyboard with a cut firmware that still
    // reports success, so an image past the bootloader's area is refused before anything is sent.
    if (hex->image.size() > kFlashSize)
        return std::unexpected(CoreError::invalid_firmware(fmt::format(
            "firmware too large: {} bytes exceeds HALFKAY flash capacity of {} bytes", hex->image.size(), kFlashSize)));

    auto device = open();
    if (!device)
        return std::unexpected(device.error());

    // Every block of the area is sent, not only the blocks the image covers.
    for (std::uint32_t address = 0; address < kFlashSize; address += kBlockSize) {
        auto report = block_report(hex->image, address);
        kLog.debug("HALFKAY: writing sector at {:#06x}", address);
        if (auto sent = halfkay_send(**device, report, false, clock); !sent)
            return sent;
        // The first block gets the longer kFirstBlockPause wait.
        clock.sleep_for(address == 0 ? tlx_core::Duration(kFirstBlockPause) : tlx_core::Duration(kBlockPause));
        sink({ FlashPhase::Writing, address + kBlockSize, kFlashSize });
    }
    clock.sleep_for(kRebootPause);
    sink({ FlashPhase::Resetting, 0, 0 });
    // The reboot's outcome is not checked; flashing reports Complete whether or not the send went
    // through.
    auto reboot = reboot_report();
    (void)halfkay_send(**device, reboot, true, clock);
    sink({ FlashPhase::Complete, 0, 0 });
    return {};
}

} // namespace vorn_core::flash::halfkay
