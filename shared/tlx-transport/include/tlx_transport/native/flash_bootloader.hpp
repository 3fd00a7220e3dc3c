// The one entry of the bootloader road: find the bootloader the flash waited for, open it, check
// the firmware was built for it and hand it to the HalfKay or the DfuSe writer.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <tlx_core/clock.hpp>
#include <tlx_core/device.hpp>
#include <vorn_core/firmware/firmware.hpp>
#include <vorn_core/flash/progress.hpp>
#include <vorn_smp/bundle.hpp>

namespace tlx_transport::native::flash {

enum class FlashErrorKind : std::uint8_t {
    Disconnected = 0,
    WrongFirmware = 1,
    AccessDenied = 2,
    NoDriver = 3,
    Other = 4,
};

/// "Disconnected", "WrongFirmware", …
std::string_view error_kind_variant(FlashErrorKind kind);

/// A whole sentence for the flash page and the kind it shows it as.
struct FlashFailure {
    std::string error;
    FlashErrorKind kind { FlashErrorKind::Other };
    friend bool operator==(FlashFailure const&, FlashFailure const&) = default;
};

inline constexpr auto kAccessRetryPause = std::chrono::milliseconds(250);
inline constexpr auto kAccessRetryLimit = std::chrono::seconds(3);

/// Where the DfuSe writer puts the image for this bootloader, and the HalfKay check's base.
std::uint32_t flash_base(tlx_core::device::BootloaderKind kind);
/// The base a DFU image with this suffix was built for; none when it is not checked.
std::optional<std::uint32_t> expected_flash_base(std::uint16_t vid, std::uint16_t pid);
/// "Keyboard in Reset Mode (STM32 DFU)", …, "Unknown".
std::string device_description(std::uint16_t vid, std::uint16_t pid);
/// IncompatibleFirmware when `firmware` was not built for a bootloader of this kind and ids.
std::expected<void, vorn_core::CoreError> check_compatible(vorn_core::firmware::Firmware const& firmware,
    tlx_core::device::BootloaderKind kind, std::uint16_t vid, std::uint16_t pid);
/// The failure the flash page shows for an error of the flashing core.
FlashFailure failure_from(vorn_core::CoreError const& error);

struct FlashAccess {
    vorn_core::flash::FlashBackend& backend;
    tlx_core::Clock& clock;
};

/// Writes `firmware` through the bootloader `target` names, on the caller's thread; the sink is
/// called on that thread too.
std::expected<void, FlashFailure> flash_bootloader(tlx_core::device::DeviceInfo const& target,
    vorn_core::firmware::Firmware const& firmware, vorn_core::flash::ProgressSink const& sink, FlashAccess access);
/// An update bundle never goes through a bootloader.
std::expected<void, FlashFailure> flash_bootloader(tlx_core::device::DeviceInfo const& target, vorn_smp::Bundle const& bundle,
    vorn_core::flash::ProgressSink const& sink, FlashAccess access);

} // namespace tlx_transport::native::flash
