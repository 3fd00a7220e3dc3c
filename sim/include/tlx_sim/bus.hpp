// A simulated USB bus of keyboards and bootloaders behind the HID and USB backend interfaces,
// and a simulated Bluetooth LE characteristic pair of a keyboard.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <tlx_sim/bootloaders.hpp>
#include <tlx_sim/keyboard.hpp>
#include <vorn_core/ble/link.hpp>
#include <vorn_core/device/identity.hpp>
#include <vorn_core/device/usb_source.hpp>
#include <vorn_core/hid/hid_device.hpp>

namespace sim {

/// Text of the failure every read and write of an unplugged device gives.
inline constexpr char kUnpluggedText[] = "No such device";

struct PlugOptions {
    std::uint16_t vid { vorn_core::device::kBrivaneVendorId };
    std::uint16_t pid { 0x1978 };
    std::optional<std::string> serial;
    std::uint8_t bus { 1 };
    std::vector<std::uint8_t> ports { 1 };
    KeyboardConfig keyboard {};
    /// A DfuSe bootloader's behaviour (STM32 ROM and Tindral ids).
    DfuOptions dfu {};
};

/**
 * Devices plugged in and out by a test. A device whose vid and pid name a keyboard running its
 * firmware carries a simulated Keyboard and shows a vendor HID interface (usage page 0xFF60).
 *
 *   auto bus = std::make_shared<sim::Bus>();
 *   auto device = bus->plug({ .pid = 0x1978, .serial = "A1" });
 *   backends.hid = bus->hid_backend();
 *   backends.usb = bus->usb_backend();
 */
class Bus : public std::enable_shared_from_this<Bus> {
public:
    /// Plugs a device in and answers its device number.
    std::uint32_t plug(PlugOptions options);
    /// Pulls a device out; false when no such device is plugged in.
    bool unplug(std::uint32_t device);
    std::shared_ptr<Keyboard> keyboard(std::uint32_t device) const;
    std::vector<vorn_core::device::UsbDeviceDescription> devices() const;

    std::shared_ptr<vorn_core::hid::HidBackend> hid_backend();
    std::shared_ptr<vorn_core::device::UsbBackend> usb_backend();

    /// The bootloader behind a plugged HalfKay or DfuSe device, or null.
    std::shared_ptr<HalfkayBootloader> halfkay(std::uint32_t device) const;
    std::shared_ptr<DfuBootloader> dfu(std::uint32_t device) const;
    /// The bootloaders as the flash writers reach them.
    std::shared_ptr<vorn_core::flash::FlashBackend> flash_backend();
    /// The clock DfuSe bootloaders plugged from now on time their operations by.
    void set_clock(std::shared_ptr<tlx_core::Clock> clock);

    class Watcher;
    void watch(std::shared_ptr<Watcher> const& watcher);

private:
    struct Plugged {
        vorn_core::device::UsbDeviceDescription description;
        std::shared_ptr<Keyboard> keyboard;
        std::shared_ptr<HalfkayBootloader> halfkay {};
        std::shared_ptr<DfuBootloader> dfu {};
    };

    void notify(vorn_core::device::UsbChange change);
    void add_bootloader(Plugged& plugged, vorn_core::device::BootloaderKind kind, DfuOptions options);

    mutable std::mutex m_mutex;
    std::vector<Plugged> m_plugged;
    std::vector<std::weak_ptr<Watcher>> m_watchers;
    std::uint8_t m_next_address { 2 };
    std::shared_ptr<tlx_core::Clock> m_clock;
};

/// A keyboard's live-service characteristic pair: the host writes to `write`, the keyboard's
/// reports arrive as notifications on `notify`.
struct BleLinks {
    std::unique_ptr<vorn_core::ble::GattLink> write;
    std::unique_ptr<vorn_core::ble::GattLink> notify;
};

/// The pair, subscribed from now on; fails only when the system refuses a descriptor.
std::expected<BleLinks, std::string> make_ble_links(std::shared_ptr<Keyboard> keyboard);

} // namespace sim
