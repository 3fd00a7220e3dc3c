// The bootloaders as the system shows them: libusb for DfuSe control requests, hidapi for HalfKay.
#include <vorn_core/flash/progress.hpp>

#include <filesystem>
#include <fstream>
#include <algorithm>
#include <array>

#include <vorn_core/device/usb_source.hpp>

#include <fmt/format.h>
#include <libusb.h>

namespace vorn_core::flash {

namespace {

// Maps libusb open and claim errors to UsbErrorKind; codes not listed become Other.
UsbErrorKind usb_kind(int code)
{
    switch (code) {
    case LIBUSB_ERROR_NO_DEVICE:
        return UsbErrorKind::Disconnected;
    case LIBUSB_ERROR_BUSY:
        return UsbErrorKind::Busy;
    case LIBUSB_ERROR_ACCESS:
        return UsbErrorKind::PermissionDenied;
    case LIBUSB_ERROR_NOT_FOUND:
        return UsbErrorKind::NotFound;
    case LIBUSB_ERROR_NOT_SUPPORTED:
        return UsbErrorKind::Unsupported;
    default:
        return UsbErrorKind::Other;
    }
}

// Maps a failed control transfer to a TransferErrorKind; a timeout is reported as Cancelled, and
// only an unlisted code keeps its raw number.
CoreError transfer_error(int code)
{
    switch (code) {
    case LIBUSB_ERROR_TIMEOUT:
    case LIBUSB_ERROR_INTERRUPTED:
        return CoreError::transfer_error(TransferErrorKind::Cancelled, "transfer was cancelled");
    case LIBUSB_ERROR_PIPE:
        return CoreError::transfer_error(TransferErrorKind::Stalled, "endpoint stalled");
    case LIBUSB_ERROR_NO_DEVICE:
        return CoreError::transfer_error(TransferErrorKind::Disconnected, "device disconnected");
    case LIBUSB_ERROR_IO:
    case LIBUSB_ERROR_OVERFLOW:
        return CoreError::transfer_error(TransferErrorKind::HardwareFault, "hardware fault or protocol violation");
    case LIBUSB_ERROR_INVALID_PARAM:
    case LIBUSB_ERROR_NOT_SUPPORTED:
        return CoreError::transfer_error(TransferErrorKind::InvalidArgument, "invalid or unsupported argument");
    default:
        return CoreError::transfer_error(TransferErrorKind::Other, fmt::format("unknown ({})", code), code);
    }
}

// Class requests to an interface: host to device, and device to host.
constexpr std::uint8_t kClassInterfaceOut = 0x21;
constexpr std::uint8_t kClassInterfaceIn = 0xA1;

// Truncates to whole milliseconds for libusb, so 1.9 ms becomes 1.
unsigned timeout_ms(tlx_core::Duration timeout)
{
    return static_cast<unsigned>(std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count());
}

// Owns one libusb context and one open handle, both handed over by open_usb, and frees them when
// destroyed.
class LibusbControl final : public UsbControl {
public:
    LibusbControl(libusb_context* context, libusb_device_handle* handle)
        : m_context(context)
        , m_handle(handle)
    {
    }
    // The interface is released while the handle is still open, and the context is ended last,
    // after the handle that belongs to it.
    ~LibusbControl() override
    {
        if (m_claimed)
            libusb_release_interface(m_handle, m_interface);
        libusb_close(m_handle);
        libusb_exit(m_context);
    }
    // A copy would close the handle and end the context a second time.
    LibusbControl(LibusbControl const&) = delete;
    LibusbControl& operator=(LibusbControl const&) = delete;

    std::expected<void, CoreError> claim_interface(std::uint8_t interface) override
    {
        // Lets libusb detach a kernel driver bound to the interface, so the claim does not fail
        // because a driver holds it.
        libusb_set_auto_detach_kernel_driver(m_handle, 1);
        if (int result = libusb_claim_interface(m_handle, interface); result != 0)
            return std::unexpected(CoreError::usb_error(usb_kind(result), libusb_strerror(result)));
        // Recorded so that the destructor releases the same interface.
        m_claimed = true;
        m_interface = interface;
        return {};
    }

    std::expected<std::vector<std::uint8_t>, CoreError> control_in(std::uint8_t request, std::uint16_t value,
        std::uint16_t index, std::uint16_t length, tlx_core::Duration timeout) override
    {
        std::vector<std::uint8_t> buffer(length);
        // Reads at most length bytes; the device may send fewer.
        int result = libusb_control_transfer(m_handle, kClassInterfaceIn, request, value, index, buffer.data(), length, timeout_ms(timeout));
        if (result < 0)
            return std::unexpected(transfer_error(result));
        // Shrinks to the bytes actually received, which dfu_get_status checks against the six it
        // needs.
        buffer.resize(static_cast<std::size_t>(result));
        return buffer;
    }

    std::expected<void, CoreError> control_out(std::uint8_t request, std::uint16_t value, std::uint16_t index,
        std::span<std::uint8_t const> data, tlx_core::Duration timeout) override
    {
        // libusb_control_transfer takes a writable buffer even for host-to-device data, so the
        // const span is copied.
        std::vector<std::uint8_t> buffer(data.begin(), data.end());
        int result = libusb_control_transfer(m_handle, kClassInterfaceOut, request, value, index, buffer.data(),
            static_cast<std::uint16_t>(buffer.size()), timeout_ms(timeout));
        if (result < 0)
            return std::unexpected(transfer_error(result));
        return {};
    }

private:
    libusb_context* m_context;
    libusb_device_handle* m_handle;
    bool m_claimed { false };
    int m_interface { 0 };
};

// hidraw nodes sit below the USB interface directory "{bus}-{ports}:{config}.{interface}" in sysfs.
std::optional<std::string> hidraw_port(std::string const& path)
{
    // Failures give nullopt rather than an error, so a node that cannot be placed simply fails to
    // match.
    std::error_code error;
    auto node = std::filesystem::path(path).filename().string();
    // Resolves the node's device link: /dev/hidraw3 leads to /sys/class/hidraw/hidraw3/device.
    auto device = std::filesystem::canonical(std::filesystem::path("/sys/class/hidraw") / node / "device", error);
    if (error)
        return std::nullopt;
    // Walks toward the root; the second condition stops at /, whose parent is itself.
    for (auto dir = device; dir.has_parent_path() && dir != dir.parent_path(); dir = dir.parent_path()) {
        auto name = dir.filename().string();
        auto colon = name.find(':');
        // The first directory name with a '-' before its ':' is the interface, so from 1-2.3:1.0
        // the port 1-2.3 is returned.
        if (colon != std::string::npos && name.find('-') != std::string::npos && name.find('-') < colon)
            return name.substr(0, colon);
    }
    return std::nullopt;
}

// Opens bootloaders from the shared device list: DfuSe devices through libusb and HalfKay ones
// through hidapi, both matched by bus and port path.
class SystemFlashBackend final : public FlashBackend {
public:
    std::expected<std::vector<device::UsbDeviceDescription>, std::string> list() override
    {
        return device::libusb_backend()->list();
    }

    std::expected<std::unique_ptr<UsbControl>, CoreError> open_usb(device::UsbDeviceDescription const& wanted) override
    {
        // Each opened device gets its own context, which passes to LibusbControl on success and is
        // ended here on every failure.
        libusb_context* context = nullptr;
        if (int result = libusb_init(&context); result != 0)
            return std::unexpected(CoreError::usb_error(usb_kind(result), libusb_strerror(result)));
        libusb_device** devices = nullptr;
        auto count = libusb_get_device_list(context, &devices);
        if (count < 0) {
            libusb_exit(context);
            return std::unexpected(CoreError::usb_error(usb_kind(static_cast<int>(count)), libusb_strerror(static_cast<int>(count))));
        }
        libusb_device_handle* handle = nullptr;
        // Stays at NO_DEVICE when no device matches, which usb_kind maps to Disconnected.
        int result = LIBUSB_ERROR_NO_DEVICE;
        for (ssize_t i = 0; i < count; ++i) {
            std::array<std::uint8_t, 7> ports {};
            // Seven is the deepest port chain USB allows; a negative depth makes the device be
            // skipped.
            int depth = libusb_get_port_numbers(devices[i], ports.data(), static_cast<int>(ports.size()));
            // Matches on bus number and the full port chain, not on vendor or product id.
            if (libusb_get_bus_number(devices[i]) != wanted.bus || depth < 0
                || !std::ranges::equal(std::span(ports.data(), static_cast<std::size_t>(depth)), wanted.ports))
                continue;
            result = libusb_open(devices[i], &handle);
            break;
        }
        // Freed with unref, so the opened handle, which holds its own reference to the device,
        // outlives the list.
        libusb_free_device_list(devices, 1);
        if (result != 0) {
            libusb_exit(context);
            return std::unexpected(CoreError::usb_error(usb_kind(result), libusb_strerror(result)));
        }
        return std::make_unique<LibusbControl>(context, handle);
    }

    std::expected<std::unique_ptr<hid::HidDevice>, CoreError> open_halfkay(device::UsbDeviceDescription const& wanted) override
    {
        // HalfKay devices are listed by vid and pid, then narrowed through hidraw_port to the one
        // on the wanted port.
        auto backend = hid::hidapi_backend();
        auto found = backend->enumerate(wanted.vid, wanted.pid);
        if (!found)
            return std::unexpected(CoreError::hid(found.error()));
        auto port = device::port_text(std::to_string(wanted.bus), wanted.ports);
        for (auto const& info : *found) {
            if (hidraw_port(info.path) != port)
                continue;
            auto opened = backend->open(info.path);
            // An access-denied open becomes a permission error, so the caller can tell it apart
            // from other HID failures.
            if (!opened && hid::is_access_denied(opened.error()))
                return std::unexpected(CoreError::usb_error(UsbErrorKind::PermissionDenied, opened.error()));
            if (!opened)
                return std::unexpected(CoreError::hid(opened.error()));
            return std::move(*opened);
        }
        return std::unexpected(CoreError::hid(fmt::format("no HALFKAY device at USB port {}", port)));
    }
};

} // namespace

// Each call makes a new backend, which holds no state of its own.
std::shared_ptr<FlashBackend> system_flash_backend()
{
    return std::make_shared<SystemFlashBackend>();
}

} // namespace vorn_core::flash
