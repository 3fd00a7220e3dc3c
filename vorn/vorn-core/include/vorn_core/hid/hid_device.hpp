// The HID library seen through one thin interface, so tests and the simulator can stand in for it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vorn_core::hid {

/// One HID interface as enumeration reports it.
struct HidDeviceInfo {
    std::string path;
    std::uint16_t vid { 0 };
    std::uint16_t pid { 0 };
    std::string serial;              // empty when the device reports none
    std::uint16_t usage_page { 0 };

    friend bool operator==(HidDeviceInfo const&, HidDeviceInfo const&) = default;
};

/// An opened HID interface. Errors carry the library's text.
class HidDevice {
public:
    virtual ~HidDevice() = default;
    virtual std::expected<void, std::string> set_nonblocking() = 0;
    /// Writes one output report; byte 0 is the report id.
    virtual std::expected<void, std::string> write(std::span<std::uint8_t const> report) = 0;
    /// Reads one input report into `buffer`; 0 when none is waiting (non-blocking mode).
    virtual std::expected<std::size_t, std::string> read(std::span<std::uint8_t> buffer) = 0;
    /// Readable (for poll(2)) while an input report waits, and once the device is gone; whoever
    /// waits for reports waits on it rather than reading again after a pause.
    virtual int descriptor() const = 0;
};

class HidBackend {
public:
    virtual ~HidBackend() = default;
    /// Every HID interface with this vendor and product id, in the library's order.
    virtual std::expected<std::vector<HidDeviceInfo>, std::string> enumerate(std::uint16_t vid, std::uint16_t pid) = 0;
    virtual std::expected<std::unique_ptr<HidDevice>, std::string> open(std::string const& path) = 0;
};

/// Whether the library's text for a failed open says the system refused access (the node's
/// permissions), as against a device that is gone or not a HID interface.
bool is_access_denied(std::string_view library_text);

/// The hidapi (hidraw) implementation; the library is initialised on first use.
std::shared_ptr<HidBackend> hidapi_backend();

} // namespace vorn_core::hid
