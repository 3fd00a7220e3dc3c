// What a bootloader writer reports as it goes, and how it reaches the bootloader's USB device.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include <tlx_core/clock.hpp>
#include <tlx_core/update.hpp>
#include <vorn_core/device/identity.hpp>
#include <vorn_core/error.hpp>
#include <vorn_core/hid/hid_device.hpp>

namespace vorn_core::flash {

using tlx_core::update::FlashPhase;
using tlx_core::update::FlashProgress;

/// Called on the writer's thread once per step.
using ProgressSink = std::function<void(FlashProgress const&)>;

/// An opened USB device for class control requests. Failures are `Usb` (claim) or `Transfer`
/// errors carrying the USB layer's kind and text.
class UsbControl {
public:
    virtual ~UsbControl() = default;
    virtual std::expected<void, CoreError> claim_interface(std::uint8_t interface) = 0;
    /// A class request to an interface, device to host; answers the bytes received.
    virtual std::expected<std::vector<std::uint8_t>, CoreError> control_in(std::uint8_t request, std::uint16_t value,
        std::uint16_t index, std::uint16_t length, tlx_core::Duration timeout)
        = 0;
    /// A class request to an interface, host to device.
    virtual std::expected<void, CoreError> control_out(std::uint8_t request, std::uint16_t value, std::uint16_t index,
        std::span<std::uint8_t const> data, tlx_core::Duration timeout)
        = 0;
};

/// The attached USB devices and the two ways a bootloader is opened: a DfuSe bootloader as a USB
/// device, a HalfKay bootloader through its HID interface, each the one listed device given.
class FlashBackend {
public:
    virtual ~FlashBackend() = default;
    virtual std::expected<std::vector<device::UsbDeviceDescription>, std::string> list() = 0;
    /// A failure is a `Usb` error with the USB layer's kind.
    virtual std::expected<std::unique_ptr<UsbControl>, CoreError> open_usb(device::UsbDeviceDescription const& device) = 0;
    /// A refusal of access is a `Usb` error of kind permission denied, any other failure a `Hid`
    /// error; both carry the HID library's text.
    virtual std::expected<std::unique_ptr<hid::HidDevice>, CoreError> open_halfkay(device::UsbDeviceDescription const& device) = 0;
};

/// libusb for listing and control transfers, hidapi (hidraw) for HalfKay, matched by USB port.
std::shared_ptr<FlashBackend> system_flash_backend();

} // namespace vorn_core::flash
