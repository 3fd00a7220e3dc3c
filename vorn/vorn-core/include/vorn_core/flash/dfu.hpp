// Writes a DFU image through a DFU 1.1 / DfuSe bootloader (STM32 ROM, Tindral) with class control
// requests on interface 0: page erases, address commands and 2048-byte blocks, then the leave request.
#pragma once

#include <cstdint>
#include <expected>

#include <vorn_core/firmware/firmware.hpp>
#include <vorn_core/flash/progress.hpp>

namespace vorn_core::flash::dfu {

inline constexpr std::uint8_t kDnload = 1;
inline constexpr std::uint8_t kGetStatus = 3;
inline constexpr std::uint8_t kClrStatus = 4;
inline constexpr std::uint8_t kSetAddress = 0x21;
inline constexpr std::uint8_t kErasePage = 0x41;
inline constexpr std::uint32_t kPageSize = 0x800;
inline constexpr std::uint32_t kFlashEnd = 0x08040000;
inline constexpr auto kRequestTimeout = std::chrono::seconds(5);
inline constexpr auto kMinPoll = std::chrono::milliseconds(100);
inline constexpr auto kLeavePause = std::chrono::seconds(1);
/// How long past the device's declared poll time a status wait goes on before it gives up.
inline constexpr auto kWaitSlack = std::chrono::seconds(5);

enum State : std::uint8_t {
    AppIdle = 0,
    AppDetach = 1,
    DfuIdle = 2,
    DnloadSync = 3,
    DnBusy = 4,
    DnloadIdle = 5,
    ManifestSync = 6,
    Manifest = 7,
    ManifestWaitReset = 8,
    UploadIdle = 9,
    Error = 10,
};

struct DfuStatus {
    std::uint8_t status { 0 };
    std::uint32_t poll_timeout_ms { 0 };
    std::uint8_t state { 0 };
};

std::expected<DfuStatus, CoreError> dfu_get_status(UsbControl& device);
/// Sends the command, then waits while the device is busy; fails on dfuERROR or a non-zero status.
std::expected<void, CoreError> dfuse_command(UsbControl& device, std::uint8_t command, std::uint32_t address,
    tlx_core::Clock& clock);
/// The leave request; a device that stops answering has left, which counts as success.
std::expected<void, CoreError> dfu_leave(UsbControl& device, tlx_core::Clock& clock);

/// The image of `firmware` that a bootloader with this product id takes, or InvalidFirmware.
std::expected<std::span<std::uint8_t const>, CoreError> image_for(firmware::Firmware const& firmware, std::uint16_t pid);

/// Checks the image and its size before any request, then erases, writes and leaves.
std::expected<void, CoreError> write(UsbControl& device, firmware::Firmware const& firmware, std::uint32_t base,
    std::uint16_t pid, ProgressSink const& sink, tlx_core::Clock& clock);

} // namespace vorn_core::flash::dfu
