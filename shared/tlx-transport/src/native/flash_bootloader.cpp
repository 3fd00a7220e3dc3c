/*
 * Writes a parsed firmware image to a keyboard that is already sitting in a bootloader.
 * flash_bootloader finds the matching USB device and works out its bootloader kind from vid and
 * pid. It then opens the device, waiting out short permission refusals, and checks that the
 * firmware suits that kind. Finally it hands the image to the HALFKAY writer or to the DFU writer
 * at the kind's flash base. Core errors from any step are folded into a FlashFailure whose coarse
 * kind the caller can act on, and bundles are refused here.
 */
#include <tlx_transport/native/flash_bootloader.hpp>

#include <type_traits>

#include <fmt/format.h>

#include <vorn_core/device/identity.hpp>
#include <vorn_core/flash/dfu.hpp>
#include <vorn_core/flash/halfkay.hpp>

namespace tlx_transport::native::flash {

namespace {

using tlx_core::device::BootloaderKind;
using vorn_core::CoreError;
using vorn_core::CoreErrorKind;
using vorn_core::UsbErrorKind;
namespace device = vorn_core::device;

constexpr std::uint16_t kStVid = 0x0483;
constexpr std::uint16_t kHalfkayVid = 0x16C0;
constexpr std::uint16_t kBrivaneVid = 0x3297;

// Recognizes bootloaders only by exact vid and pid pairs. Any other vid, or an unlisted pid under
// the last vid, gives none, and flash_bootloader then stops with an unsupported-bootloader
// failure.
std::optional<BootloaderKind> kind_of(std::uint16_t vid, std::uint16_t pid)
{
    if (vid == kStVid && pid == 0xDF11)
        return BootloaderKind::Stm32Dfu;
    if (vid == kHalfkayVid && pid == 0x0478)
        return BootloaderKind::Halfkay;
    if (vid != kBrivaneVid)
        return std::nullopt;
    switch (pid) {
    case 0x0791:
    case 0x2000:
    case 0x2001:
    case 0x2002:
    case 0x2003:
        return BootloaderKind::TindralStm32;
    case 0x1791:
        return BootloaderKind::TindralGd32;
    case 0x0792:
        return BootloaderKind::TindralV2;
    default:
        return std::nullopt;
    }
}

bool is_tindral(BootloaderKind kind)
{
    return kind == BootloaderKind::TindralStm32 || kind == BootloaderKind::TindralGd32 || kind == BootloaderKind::TindralV2;
}

// Only three USB failures get their own kind; the rest become Other.
FlashErrorKind from_usb(UsbErrorKind kind)
{
    switch (kind) {
    case UsbErrorKind::Disconnected:
        return FlashErrorKind::Disconnected;
    case UsbErrorKind::PermissionDenied:
        return FlashErrorKind::AccessDenied;
    case UsbErrorKind::Unsupported:
        return FlashErrorKind::NoDriver;
    default:
        return FlashErrorKind::Other;
    }
}

/// Opens the listed bootloader, waiting out a refusal of access: tried again every 250 ms until
/// 3 s have passed since the first refusal. Any other failure ends at once.
template <typename Open>
auto open_listed(Open const& open, tlx_core::device::DeviceInfo const& target, tlx_core::Clock& clock)
    -> std::expected<typename std::invoke_result_t<Open const&>::value_type, FlashFailure>
{
    std::optional<tlx_core::Instant> first_refusal;
    while (true) {
        auto attempt = open();
        if (attempt)
            return std::move(*attempt);
        auto const& error = attempt.error();
        // Only a permission refusal is retried. The window is measured from the first refusal, so
        // the first attempt made at or past kAccessRetryLimit after it gives up with an
        // access-denied failure.
        if (error.kind == CoreErrorKind::Usb && error.usb == UsbErrorKind::PermissionDenied) {
            auto now = clock.now();
            if (!first_refusal)
                first_refusal = now;
            if (now - *first_refusal >= kAccessRetryLimit)
                return std::unexpected(failure_from(CoreError::access_denied(error.detail)));
            clock.sleep_for(kAccessRetryPause);
            continue;
        }
        // Errors that are not USB errors carry no USB kind, so they map to Other.
        auto flash_kind = error.kind == CoreErrorKind::Usb ? from_usb(error.usb) : FlashErrorKind::Other;
        return std::unexpected(FlashFailure { fmt::format("Could not open {}: {}", target.friendly_name, error.detail), flash_kind });
    }
}

} // namespace

// Names the kind for serialization; a value outside the switch reads as Other.
std::string_view error_kind_variant(FlashErrorKind kind)
{
    switch (kind) {
    case FlashErrorKind::Disconnected:
        return "Disconnected";
    case FlashErrorKind::WrongFirmware:
        return "WrongFirmware";
    case FlashErrorKind::AccessDenied:
        return "AccessDenied";
    case FlashErrorKind::NoDriver:
        return "NoDriver";
    case FlashErrorKind::Other:
        return "Other";
    }
    return "Other";
}

// Gives the address the DFU writer is handed for each kind. The STM32 and GD32 kinds share
// 0x08002000, the V2 kind uses 0x08004000, and the rest use 0x08000000.
std::uint32_t flash_base(BootloaderKind kind)
{
    switch (kind) {
    case BootloaderKind::TindralStm32:
    case BootloaderKind::TindralGd32:
        return 0x08002000;
    case BootloaderKind::TindralV2:
        return 0x08004000;
    case BootloaderKind::Stm32Dfu:
    case BootloaderKind::Halfkay:
        return 0x08000000;
    }
    return 0x08000000;
}

// Gives the base that firmware built for this vid and pid expects, using the same pairs as kind_of
// and the bases flash_base gives their kinds. Unknown pairs give none, and check_compatible then
// lets the image through.
std::optional<std::uint32_t> expected_flash_base(std::uint16_t vid, std::uint16_t pid)
{
    if ((vid == kStVid && pid == 0xDF11) || (vid == kHalfkayVid && pid == 0x0478))
        return 0x08000000;
    if (vid != kBrivaneVid)
        return std::nullopt;
    switch (pid) {
    case 0x0791:
    case 0x1791:
    case 0x2000:
    case 0x2001:
    case 0x2002:
    case 0x2003:
        return 0x08002000;
    case 0x0792:
        return 0x08004000;
    default:
        return std::nullopt;
    }
}

// Uses the identity table's bootloader name only for a boot row that has one; anything else is
// described as Unknown.
std::string device_description(std::uint16_t vid, std::uint16_t pid)
{
    auto row = device::identify(vid, pid);
    if (row && row->boot && !row->boot_name.empty())
        return std::string(row->boot_name);
    return "Unknown";
}

// Judges firmware against the bootloader it would land on; the refusal names both the firmware and
// the device.
std::expected<void, CoreError> check_compatible(vorn_core::firmware::Firmware const& firmware, BootloaderKind kind,
    std::uint16_t vid, std::uint16_t pid)
{
    using namespace vorn_core::firmware;
    auto refuse = [&](std::string firmware_desc) {
        return std::unexpected(CoreError::incompatible_firmware(std::move(firmware_desc), device_description(vid, pid)));
    };
    if (auto const* binary = std::get_if<DfuBinary>(&firmware.value)) {
        // Two pids under this vid are judged by kind family instead of base: 0x1972 firmware needs
        // one of the three Tindral kinds, and 0x1969 firmware must not have one.
        if (binary->vid == kBrivaneVid && binary->pid == 0x1972) {
            if (!is_tindral(kind))
                return refuse("Skelmor rev B (Tindral) firmware");
            return {};
        }
        if (binary->vid == kBrivaneVid && binary->pid == 0x1969) {
            if (is_tindral(kind))
                return refuse("Skelmor rev A (STM32 DFU) firmware");
            return {};
        }
        // Other binaries are refused only when their expected base differs. For example, firmware
        // for pid 0x0792 wants 0x08004000, while a TindralStm32 bootloader's base is 0x08002000,
        // so it is refused with 0x08004000 printed zero-padded to ten characters.
        auto expected = expected_flash_base(binary->vid, binary->pid);
        if (expected && *expected != flash_base(kind))
            return refuse(fmt::format("{} firmware (flash base {:#010x})", model_name_for_pid(binary->pid), *expected));
        return {};
    }
    // A dual image fits when the bootloader's pid equals the pid of either image.
    if (auto const* dual = std::get_if<TindralDual>(&firmware.value)) {
        if (pid != dual->first.pid && pid != dual->second.pid)
            return refuse(fmt::format("dual-image firmware ({} + {})", model_name_for_pid(dual->first.pid), model_name_for_pid(dual->second.pid)));
        return {};
    }
    // What is left is Intel HEX, which only the Halfkay kind takes.
    if (kind != BootloaderKind::Halfkay)
        return refuse("Intel HEX firmware (HALFKAY)");
    return {};
}

// Keeps the core error's message and picks a kind. A transfer error counts as Disconnected only
// when the transfer dropped, and both invalid and incompatible firmware become WrongFirmware.
FlashFailure failure_from(CoreError const& error)
{
    FlashErrorKind kind = FlashErrorKind::Other;
    switch (error.kind) {
    case CoreErrorKind::Usb:
        kind = from_usb(error.usb);
        break;
    case CoreErrorKind::Transfer:
        kind = error.transfer == vorn_core::TransferErrorKind::Disconnected ? FlashErrorKind::Disconnected : FlashErrorKind::Other;
        break;
    case CoreErrorKind::InvalidFirmware:
    case CoreErrorKind::IncompatibleFirmware:
        kind = FlashErrorKind::WrongFirmware;
        break;
    case CoreErrorKind::AccessDenied:
        kind = FlashErrorKind::AccessDenied;
        break;
    default:
        break;
    }
    return { vorn_core::message(error), kind };
}

std::expected<void, FlashFailure> flash_bootloader(tlx_core::device::DeviceInfo const&, vorn_smp::Bundle const&,
    vorn_core::flash::ProgressSink const&, FlashAccess)
{
    // A bundle always fails here, whatever the device or access.
    return std::unexpected(FlashFailure { "A Wireless Corvane bundle is not written through the bootloader flash.", FlashErrorKind::WrongFirmware });
}

std::expected<void, FlashFailure> flash_bootloader(tlx_core::device::DeviceInfo const& target,
    vorn_core::firmware::Firmware const& firmware, vorn_core::flash::ProgressSink const& sink, FlashAccess access)
{
    // A device still running as a keyboard has no bootloader to write to.
    if (target.kind.is_keyboard())
        return std::unexpected(FlashFailure { fmt::format("{} is not in bootloader mode.", target.friendly_name), FlashErrorKind::Other });

    auto listed = access.backend.list();
    if (!listed)
        return std::unexpected(FlashFailure { fmt::format("Could not list USB devices: {}", listed.error()), FlashErrorKind::Other });
    std::optional<device::UsbDeviceDescription> found;
    // The first listed device with the same vid and pid is taken. When the target knows its port,
    // the candidate's bus and ports must render to that same port text, which keeps two identical
    // bootloaders apart.
    for (auto const& candidate : *listed) {
        if (candidate.vid != target.vid || candidate.pid != target.pid)
            continue;
        if (target.port && device::port_text(std::to_string(candidate.bus), candidate.ports) != *target.port)
            continue;
        found = candidate;
        break;
    }
    if (!found)
        return std::unexpected(FlashFailure { fmt::format("{} is no longer attached.", target.friendly_name), FlashErrorKind::Disconnected });

    auto kind = kind_of(found->vid, found->pid);
    if (!kind)
        return std::unexpected(FlashFailure { fmt::format("{} is not a supported bootloader.", target.friendly_name), FlashErrorKind::Other });

    // The Halfkay path opens a HID device that the writer takes over; every other kind opens raw
    // USB and writes through DFU.
    if (*kind == BootloaderKind::Halfkay) {
        auto opened = open_listed([&] { return access.backend.open_halfkay(*found); }, target, access.clock);
        if (!opened)
            return std::unexpected(opened.error());
        // Compatibility is checked only after opening, so an absent or locked device is reported
        // before a wrong image.
        if (auto compatible = check_compatible(firmware, *kind, found->vid, found->pid); !compatible)
            return std::unexpected(failure_from(compatible.error()));
        // The writer takes the device opened here; it is released when the writer is done with it.
        auto hand_over = [&opened]() -> std::expected<std::unique_ptr<vorn_core::hid::HidDevice>, CoreError> {
            return std::move(*opened);
        };
        if (auto written = vorn_core::flash::halfkay::write(firmware, hand_over, sink, access.clock); !written)
            return std::unexpected(failure_from(written.error()));
        return {};
    }

    auto opened = open_listed([&] { return access.backend.open_usb(*found); }, target, access.clock);
    if (!opened)
        return std::unexpected(opened.error());
    if (auto compatible = check_compatible(firmware, *kind, found->vid, found->pid); !compatible)
        return std::unexpected(failure_from(compatible.error()));
    // The write address comes from the kind rather than the firmware, which is why
    // check_compatible compares the two first; the pid is passed on to the writer.
    if (auto written = vorn_core::flash::dfu::write(**opened, firmware, flash_base(*kind), found->pid, sink, access.clock); !written)
        return std::unexpected(failure_from(written.error()));
    return {};
}

} // namespace tlx_transport::native::flash
