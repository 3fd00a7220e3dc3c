// Writes an Intel HEX image through a HalfKay bootloader's HID interface, then starts it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>

#include <vorn_core/firmware/firmware.hpp>
#include <vorn_core/flash/progress.hpp>

namespace vorn_core::flash::halfkay {

inline constexpr std::size_t kReportSize = 131;
inline constexpr std::size_t kBlockSize = 128;
inline constexpr std::uint32_t kFlashSize = 0x7E00; // 252 blocks
inline constexpr int kAttempts = 5;
inline constexpr auto kRetryPause = std::chrono::milliseconds(500);
inline constexpr auto kFirstBlockPause = std::chrono::seconds(2);
inline constexpr auto kBlockPause = std::chrono::milliseconds(10);
inline constexpr auto kRebootPause = std::chrono::seconds(1);

using Report = std::array<std::uint8_t, kReportSize>;

/// Report id 0, the address little-endian, 128 image bytes padded with 0xFF.
Report block_report(std::span<std::uint8_t const> image, std::uint32_t address);
/// 0x00, 0xFF, 0xFF, then zeros.
Report reboot_report();

/// Up to five writes, 500 ms after each failure; a quiet send never fails.
std::expected<void, CoreError> halfkay_send(hid::HidDevice& device, std::span<std::uint8_t const> report, bool quiet,
    tlx_core::Clock& clock);

using Opener = std::function<std::expected<std::unique_ptr<hid::HidDevice>, CoreError>()>;

/**
 * Checks the image, opens the device through `open`, writes every block below 0x7E00, sends the
 * reboot report and reports progress on the caller's thread. An image that is not Intel HEX or
 * that does not fit is refused before the device is opened.
 */
std::expected<void, CoreError> write(firmware::Firmware const& firmware, Opener const& open, ProgressSink const& sink,
    tlx_core::Clock& clock);

} // namespace vorn_core::flash::halfkay
