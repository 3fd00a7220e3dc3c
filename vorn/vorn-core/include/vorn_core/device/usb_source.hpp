// The platform's USB listing and hot-plug notifications behind one thin interface.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <tlx_core/clock.hpp>
#include <vorn_core/device/identity.hpp>

namespace vorn_core::device {

struct UsbChange {
    enum class Kind { Arrived, Left };
    Kind kind { Kind::Arrived };
    std::uint32_t device { 0 };
    std::optional<UsbDeviceDescription> description;  // arrivals whose description could be read

    friend bool operator==(UsbChange const&, UsbChange const&) = default;
};

/// A registered hot-plug notification: the monitor thread lists once, then waits on it.
class UsbNotificationSource {
public:
    virtual ~UsbNotificationSource() = default;
    virtual std::expected<std::vector<UsbDeviceDescription>, std::string> list() = 0;
    /// Blocks until the platform reports a change, then returns every queued change in order;
    /// returns nothing as soon as `stop` is requested.
    virtual std::vector<UsbChange> wait_changes(std::stop_token const& stop) = 0;
};

using UsbLister = std::function<std::expected<std::vector<UsbDeviceDescription>, std::string>()>;

/// For a platform without hot-plug: lists again every `period` and reports what came and went,
/// removals first.
class RescanSource final : public UsbNotificationSource {
public:
    RescanSource(UsbLister lister, tlx_core::Clock& clock, tlx_core::Duration period);
    std::expected<std::vector<UsbDeviceDescription>, std::string> list() override;
    std::vector<UsbChange> wait_changes(std::stop_token const& stop) override;

private:
    UsbLister m_lister;
    tlx_core::Clock& m_clock;
    tlx_core::Duration m_period;
    std::vector<UsbDeviceDescription> m_last;
};

class UsbBackend {
public:
    virtual ~UsbBackend() = default;
    virtual std::expected<std::vector<UsbDeviceDescription>, std::string> list() = 0;
    /// Registers for hot-plug notifications; an error when the system refuses.
    virtual std::expected<std::unique_ptr<UsbNotificationSource>, std::string> open_notifications() = 0;
};

/// The libusb implementation.
std::shared_ptr<UsbBackend> libusb_backend();

} // namespace vorn_core::device
