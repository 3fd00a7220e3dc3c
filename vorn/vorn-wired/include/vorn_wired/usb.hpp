// What the bridge driver needs of the USB stack: the device list, opening a device with its
// interface claimed, control transfers, bulk OUT transfers and bulk IN transfers in slices that
// keep whatever arrived before a slice was cancelled. libusb behind it; tests hand in a simulation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <tlx_core/clock.hpp>

namespace vorn_wired {

using Bytes = std::vector<std::uint8_t>;

/// How a USB operation failed; the kinds the driver tells apart.
enum class UsbFailureKind : std::uint8_t {
    Stall = 0,           // the endpoint stalled
    Fault = 1,           // hardware fault or protocol violation
    Cancelled = 2,       // cancelled, which is also what a transfer past its time-out becomes
    Gone = 3,            // the device is gone
    InvalidArgument = 4, // the system refused the argument
    AccessDenied = 5,    // permission denied
    Other = 6,           // any other system error, with its code
};

struct UsbFailure {
    UsbFailureKind kind = UsbFailureKind::Other;
    std::string text {};        // the stack's own message
    std::optional<int> code {}; // the system's error number, when it gave one

    friend bool operator==(UsbFailure const&, UsbFailure const&) = default;
};

/// "endpoint stalled", "hardware fault or protocol violation", "transfer was cancelled",
/// "device disconnected", "invalid or unsupported argument", "unknown (error {})"; permission
/// denied gives the stack's own text.
std::string transfer_failure_text(UsbFailure const& failure);

/// One attached device as the list gives it.
struct UsbEntry {
    std::size_t index = 0; // position in the list; what `open` takes
    std::uint16_t vid = 0;
    std::uint16_t pid = 0;
    std::uint16_t bcd_device = 0;
    bool readable = true; // false when its descriptor could not be read
};

struct EndpointInfo {
    std::uint8_t address = 0;
    std::uint8_t attributes = 0;
    std::uint16_t max_packet = 0;
};

/// A bulk IN slice: the bytes that came, and whether the transfer ended before its slice did.
struct BulkSlice {
    Bytes bytes;
    bool completed = false;
};

/// An opened device with one interface claimed. Used by one thread at a time (the bridge's lock).
class UsbDevice {
public:
    virtual ~UsbDevice() = default;
    virtual std::expected<Bytes, UsbFailure> control_in(std::uint8_t request_type, std::uint8_t request,
        std::uint16_t value, std::uint16_t index, std::uint16_t length, tlx_core::Duration timeout)
        = 0;
    virtual std::expected<void, UsbFailure> control_out(std::uint8_t request_type, std::uint8_t request,
        std::uint16_t value, std::uint16_t index, std::span<std::uint8_t const> data, tlx_core::Duration timeout)
        = 0;
    /// Fails with Cancelled when the transfer was cancelled at its time-out before completing.
    virtual std::expected<void, UsbFailure> bulk_out(std::uint8_t endpoint, std::span<std::uint8_t const> data,
        tlx_core::Duration timeout)
        = 0;
    /// Submits one transfer of `length` bytes and waits up to `slice`; when the slice ends first the
    /// transfer is cancelled and waited for, and what it had is kept (a cancel is no failure).
    virtual std::expected<BulkSlice, UsbFailure> bulk_in(std::uint8_t endpoint, std::size_t length,
        tlx_core::Duration slice)
        = 0;
};

/// An opened device and the endpoints of the claimed interface's active setting, none when that
/// setting has no descriptor.
struct OpenedDevice {
    std::unique_ptr<UsbDevice> device;
    std::optional<std::vector<EndpointInfo>> endpoints;
};

class UsbStack {
public:
    virtual ~UsbStack() = default;
    virtual std::expected<std::vector<UsbEntry>, UsbFailure> list() = 0;
    /// Opens the listed device and claims the interface.
    virtual std::expected<OpenedDevice, UsbFailure> open(std::size_t index, std::uint8_t interface) = 0;
};

/// The libusb implementation.
std::shared_ptr<UsbStack> libusb_stack();

} // namespace vorn_wired
