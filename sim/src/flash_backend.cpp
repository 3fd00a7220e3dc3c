// The simulated bus's bootloaders as the flash writers open them.
#include <tlx_sim/bus.hpp>

#include <algorithm>

#include <fmt/format.h>

namespace sim {

namespace {

using vorn_core::CoreError;

// Adapts a DfuBootloader to the UsbControl interface that the flash writers use, passing each call
// straight through. The shared pointer keeps the bootloader alive for as long as this handle
// exists.
class SimUsbControl final : public vorn_core::flash::UsbControl {
public:
    explicit SimUsbControl(std::shared_ptr<DfuBootloader> bootloader)
        : m_bootloader(std::move(bootloader))
    {
    }
    std::expected<void, CoreError> claim_interface(std::uint8_t interface) override
    {
        return m_bootloader->claim_interface(interface);
    }
    // The simulated transfer answers at once, so the timeout parameter is left unnamed and has no
    // effect.
    std::expected<std::vector<std::uint8_t>, CoreError> control_in(std::uint8_t request, std::uint16_t value, std::uint16_t index,
        std::uint16_t length, tlx_core::Duration) override
    {
        return m_bootloader->control_in(request, value, index, length);
    }
    std::expected<void, CoreError> control_out(std::uint8_t request, std::uint16_t value, std::uint16_t index,
        std::span<std::uint8_t const> data, tlx_core::Duration) override
    {
        return m_bootloader->control_out(request, value, index, data);
    }

private:
    std::shared_ptr<DfuBootloader> m_bootloader;
};

// Presents a HalfkayBootloader as a write-only HID device. Every report written goes to the
// bootloader, set_nonblocking succeeds without doing anything, and read never yields data.
class SimHalfkayDevice final : public vorn_core::hid::HidDevice {
public:
    explicit SimHalfkayDevice(std::shared_ptr<HalfkayBootloader> bootloader)
        : m_bootloader(std::move(bootloader))
    {
    }
    std::expected<void, std::string> set_nonblocking() override { return {}; }
    std::expected<void, std::string> write(std::span<std::uint8_t const> report) override { return m_bootloader->write(report); }
    // Reports zero bytes read and leaves the buffer untouched.
    std::expected<std::size_t, std::string> read(std::span<std::uint8_t>) override { return 0; }
    // The HalfKay writer only writes: nothing ever waits for this device's reports.
    int descriptor() const override { return -1; }

private:
    std::shared_ptr<HalfkayBootloader> m_bootloader;
};

// Gives the flash writers a view of the Bus. Listing returns the bus's devices, and each open
// looks the bootloader up by the description's device number.
class SimFlashBackend final : public vorn_core::flash::FlashBackend {
public:
    explicit SimFlashBackend(std::shared_ptr<Bus> bus)
        : m_bus(std::move(bus))
    {
    }
    std::expected<std::vector<vorn_core::device::UsbDeviceDescription>, std::string> list() override { return m_bus->devices(); }

    // Fails with Disconnected when the device has no DFU bootloader, whether it is unplugged or is
    // a HalfKay board. The missing-device check comes first, so a refusal is only used up by a
    // device that exists.
    std::expected<std::unique_ptr<vorn_core::flash::UsbControl>, CoreError> open_usb(vorn_core::device::UsbDeviceDescription const& device) override
    {
        auto bootloader = m_bus->dfu(device.device);
        if (!bootloader)
            return std::unexpected(CoreError::usb_error(vorn_core::UsbErrorKind::Disconnected, "No such device (it may have been disconnected)"));
        // Each call to refuse_open uses up one injected refusal, so a count of 2 makes exactly two
        // opens fail with PermissionDenied.
        if (bootloader->refuse_open())
            return std::unexpected(CoreError::usb_error(vorn_core::UsbErrorKind::PermissionDenied, "Access denied (insufficient permissions)"));
        return std::make_unique<SimUsbControl>(std::move(bootloader));
    }

    // Works like open_usb, except that a missing HalfKay bootloader gives a HID error rather than
    // a USB one.
    std::expected<std::unique_ptr<vorn_core::hid::HidDevice>, CoreError> open_halfkay(vorn_core::device::UsbDeviceDescription const& device) override
    {
        auto bootloader = m_bus->halfkay(device.device);
        if (!bootloader)
            return std::unexpected(CoreError::hid("unable to open device"));
        // The message names a hidraw path built from the device number, so device 3 reads
        // '/dev/hidraw3'.
        if (bootloader->refuse_open())
            return std::unexpected(CoreError::usb_error(vorn_core::UsbErrorKind::PermissionDenied,
                fmt::format("Failed to open a device with path '/dev/hidraw{}': Permission denied", device.device)));
        return std::make_unique<SimHalfkayDevice>(std::move(bootloader));
    }

private:
    std::shared_ptr<Bus> m_bus;
};

// Gives the address that add_bootloader uses as protected_below when the options leave it at zero.
// For example, TindralV2 gives 0x08004000, and kinds not listed give 0x08000000.
std::uint32_t application_base(vorn_core::device::BootloaderKind kind)
{
    using Kind = vorn_core::device::BootloaderKind;
    switch (kind) {
    case Kind::TindralStm32:
    case Kind::TindralGd32:
        return 0x08002000;
    case Kind::TindralV2:
        return 0x08004000;
    default:
        return 0x08000000;
    }
}

} // namespace

// A Halfkay kind gets a HalfkayBootloader and its options are ignored. Every other kind gets a
// DfuBootloader built with the bus's current clock.
void Bus::add_bootloader(Plugged& plugged, vorn_core::device::BootloaderKind kind, DfuOptions options)
{
    if (kind == vorn_core::device::BootloaderKind::Halfkay) {
        plugged.halfkay = std::make_shared<HalfkayBootloader>();
        return;
    }
    // Zero means unset. An explicit nonzero bound is kept as given.
    if (options.protected_below == 0)
        options.protected_below = application_base(kind);
    plugged.dfu = std::make_shared<DfuBootloader>(options, m_clock);
    // A bootloader that resets into its firmware leaves the bus as a real one does.
    plugged.dfu->on_vanish([weak = weak_from_this(), device = plugged.description.device] {
        if (auto bus = weak.lock())
            bus->unplug(device);
    });
}

// Returns the HalfKay bootloader of the first plugged entry with this device number. It returns
// null when no entry matches, or when the entry holds only a DFU bootloader.
std::shared_ptr<HalfkayBootloader> Bus::halfkay(std::uint32_t device) const
{
    std::lock_guard lock(m_mutex);
    auto entry = std::ranges::find_if(m_plugged, [&](Plugged const& plugged) { return plugged.description.device == device; });
    return entry == m_plugged.end() ? nullptr : entry->halfkay;
}

std::shared_ptr<DfuBootloader> Bus::dfu(std::uint32_t device) const
{
    std::lock_guard lock(m_mutex);
    auto entry = std::ranges::find_if(m_plugged, [&](Plugged const& plugged) { return plugged.description.device == device; });
    return entry == m_plugged.end() ? nullptr : entry->dfu;
}

// shared_from_this requires the Bus to be owned by a shared_ptr. The backend shares that
// ownership, so the bus outlives any backend handed out.
std::shared_ptr<vorn_core::flash::FlashBackend> Bus::flash_backend()
{
    return std::make_shared<SimFlashBackend>(shared_from_this());
}

// Later add_bootloader calls pass the new clock to the DFU bootloaders they create.
void Bus::set_clock(std::shared_ptr<tlx_core::Clock> clock)
{
    std::lock_guard lock(m_mutex);
    m_clock = std::move(clock);
}

} // namespace sim
