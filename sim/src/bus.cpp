/*
 * Simulates a USB bus of plugged devices and exposes it through HID, USB and BLE backends. Bus
 * holds the plugged entries and weak watcher references under one mutex. plug creates a Keyboard
 * for application ids or attaches a bootloader for boot ids, and plug and unplug each push one
 * change to every live watcher after the lock is released. SimHidBackend lists two HID interfaces
 * per keyboard and opens the vendor one as a SimHidDevice fed by the keyboard's report pipe.
 * make_ble_links pairs a write link and a notify link over one keyboard.
 */
#include <tlx_sim/bus.hpp>

#include <algorithm>
#include <condition_variable>
#include <deque>

#include <fmt/format.h>

namespace sim {

namespace {

using vorn_core::device::UsbChange;
using vorn_core::device::UsbDeviceDescription;

constexpr std::uint16_t kVendorUsagePage = 0xFF60;
constexpr std::uint16_t kKeyboardUsagePage = 0x0001;

// Paths take the form "sim:<device>:<interface>", and open matches a path by rebuilding it the
// same way.
std::string hid_path(std::uint32_t device, unsigned interface)
{
    return fmt::format("sim:{}:{}", device, interface);
}

// The keyboard's vendor interface as one open hidraw file: its reports come through a buffer of
// its own, read and waited on as a hidraw node is.
class SimHidDevice final : public vorn_core::hid::HidDevice {
public:
    SimHidDevice(std::shared_ptr<Keyboard> keyboard, std::shared_ptr<ReportPipe> reports)
        : m_keyboard(std::move(keyboard))
        , m_reports(std::move(reports))
    {
    }

    std::expected<void, std::string> set_nonblocking() override { return {}; }

    std::expected<void, std::string> write(std::span<std::uint8_t const> report) override
    {
        // Once the keyboard is disconnected, writes and reads fail with the unplugged text.
        if (!m_keyboard->connected())
            return std::unexpected(std::string(kUnpluggedText));
        // The recorded write keeps the report id. A report of only that one byte is recorded but
        // never reaches the firmware.
        m_keyboard->record_host_write(report);
        // Byte 0 is the report id; the firmware sees the rest.
        if (report.size() > 1)
            m_keyboard->receive(report.subspan(1));
        return {};
    }

    std::expected<std::size_t, std::string> read(std::span<std::uint8_t> buffer) override
    {
        if (!m_keyboard->connected())
            return std::unexpected(std::string(kUnpluggedText));
        auto read = m_reports->read(buffer);
        // Any failed read of the pipe is reported as unplugged, whatever its cause.
        if (!read)
            return std::unexpected(std::string(kUnpluggedText));
        return *read;
    }

    // The pipe's descriptor is what a caller waits on for reports, as with a hidraw node.
    int descriptor() const override { return m_reports->descriptor(); }

private:
    std::shared_ptr<Keyboard> m_keyboard;
    std::shared_ptr<ReportPipe> m_reports;
};

class SimHidBackend final : public vorn_core::hid::HidBackend {
public:
    explicit SimHidBackend(std::shared_ptr<Bus> bus)
        : m_bus(std::move(bus))
    {
    }

    std::expected<std::vector<vorn_core::hid::HidDeviceInfo>, std::string> enumerate(std::uint16_t vid, std::uint16_t pid) override
    {
        std::vector<vorn_core::hid::HidDeviceInfo> found;
        for (auto const& device : m_bus->devices()) {
            // Only entries with a keyboard are listed, so bootloaders and unidentified devices
            // never appear here. A missing serial is listed as an empty string.
            if (device.vid != vid || device.pid != pid || !m_bus->keyboard(device.device))
                continue;
            // The boot keyboard interface comes first, as on the real board, so the usage page matters.
            for (auto [interface, page] : { std::pair { 0U, kKeyboardUsagePage }, std::pair { 1U, kVendorUsagePage } })
                found.push_back({ hid_path(device.device, interface), vid, pid, device.serial.value_or(""), page });
        }
        return found;
    }

    std::expected<std::unique_ptr<vorn_core::hid::HidDevice>, std::string> open(std::string const& path) override
    {
        for (auto const& device : m_bus->devices()) {
            // Only interface 1, the vendor page, can be opened; the keyboard-page path falls
            // through to the generic error.
            if (path == hid_path(device.device, 1)) {
                if (auto keyboard = m_bus->keyboard(device.device)) {
                    // A pending refusal is used up before the host side opens, so a refused open
                    // leaves the keyboard's host side unopened.
                    if (keyboard->take_refusal())
                        return std::unexpected(fmt::format("cannot open {}: Permission denied", path));
                    auto reports = keyboard->open_usb_host();
                    if (!reports)
                        return std::unexpected(fmt::format("cannot open {}: {}", path, reports.error()));
                    return std::make_unique<SimHidDevice>(std::move(keyboard), std::move(*reports));
                }
            }
        }
        return std::unexpected(fmt::format("cannot open {}", path));
    }

private:
    std::shared_ptr<Bus> m_bus;
};

class SimUsbBackend final : public vorn_core::device::UsbBackend {
public:
    explicit SimUsbBackend(std::shared_ptr<Bus> bus)
        : m_bus(std::move(bus))
    {
    }

    std::expected<std::vector<UsbDeviceDescription>, std::string> list() override { return m_bus->devices(); }

    std::expected<std::unique_ptr<vorn_core::device::UsbNotificationSource>, std::string> open_notifications() override;

private:
    std::shared_ptr<Bus> m_bus;
};

class SimWriteLink final : public vorn_core::ble::GattLink {
public:
    explicit SimWriteLink(std::shared_ptr<Keyboard> keyboard)
        : m_keyboard(std::move(keyboard))
    {
    }
    std::size_t max_write() const override { return 244; }
    std::expected<std::vector<std::uint8_t>, vorn_core::ble::BleError> read() override { return closed_or(Bytes {}); }
    std::expected<void, vorn_core::ble::BleError> write(std::span<std::uint8_t const> bytes) override
    {
        // Each write reaches the firmware whole, with no report id stripped as the HID path does.
        if (!m_keyboard->connected())
            return std::unexpected(closed());
        m_keyboard->record_host_write(bytes);
        m_keyboard->receive(bytes);
        return {};
    }
    // Never waits: it returns an empty result at once while connected, and the closed error
    // otherwise.
    std::expected<std::optional<std::vector<std::uint8_t>>, vorn_core::ble::BleError> recv_timeout(std::chrono::nanoseconds) override
    {
        return closed_or(std::optional<Bytes> {});
    }
    int notification_descriptor() const override { return -1; }

    static vorn_core::ble::BleError closed() { return vorn_core::ble::BleError::platform(vorn_core::ble::kLinkClosedText); }

private:
    template <typename T>
    std::expected<T, vorn_core::ble::BleError> closed_or(T value)
    {
        if (!m_keyboard->connected())
            return std::unexpected(closed());
        return value;
    }

    std::shared_ptr<Keyboard> m_keyboard;
};

class SimNotifyLink final : public vorn_core::ble::GattLink {
public:
    SimNotifyLink(std::shared_ptr<Keyboard> keyboard, tlx_core::Receiver<Bytes> reports)
        : m_keyboard(std::move(keyboard))
        , m_reports(std::move(reports))
    {
    }
    std::size_t max_write() const override { return 244; }
    std::expected<std::vector<std::uint8_t>, vorn_core::ble::BleError> read() override
    {
        if (!m_keyboard->connected())
            return std::unexpected(SimWriteLink::closed());
        return Bytes {};
    }
    std::expected<void, vorn_core::ble::BleError> write(std::span<std::uint8_t const>) override
    {
        return std::unexpected(vorn_core::ble::BleError::platform("writing: the board refused"));
    }
    std::expected<std::optional<std::vector<std::uint8_t>>, vorn_core::ble::BleError> recv_timeout(std::chrono::nanoseconds timeout) override
    {
        if (!m_keyboard->connected())
            return std::unexpected(SimWriteLink::closed());
        // Waits on the keyboard subscription the link was built with, up to the timeout.
        auto next = m_reports.recv_timeout(timeout);
        if (auto* report = std::get_if<Bytes>(&next))
            return std::move(*report);
        if (std::get<tlx_core::RecvStatus>(next) == tlx_core::RecvStatus::Disconnected || !m_keyboard->connected())
            return std::unexpected(SimWriteLink::closed());
        return std::optional<Bytes> {};
    }
    int notification_descriptor() const override { return m_reports.descriptor(); }

private:
    std::shared_ptr<Keyboard> m_keyboard;
    tlx_core::Receiver<Bytes> m_reports;
};

} // namespace

/// One registered hot-plug notification on the simulated bus.
class Bus::Watcher final : public vorn_core::device::UsbNotificationSource {
public:
    explicit Watcher(std::shared_ptr<Bus> bus)
        : m_bus(std::move(bus))
    {
    }

    std::expected<std::vector<UsbDeviceDescription>, std::string> list() override { return m_bus->devices(); }

    std::vector<UsbChange> wait_changes(std::stop_token const& stop) override
    {
        std::unique_lock lock(m_mutex);
        // Returns an empty list only when stopped; otherwise it drains every change queued since
        // the last call, in order.
        if (!m_ready.wait(lock, stop, [&] { return !m_changes.empty(); }))
            return {};
        std::vector<UsbChange> changes(m_changes.begin(), m_changes.end());
        m_changes.clear();
        return changes;
    }

    void push(UsbChange change)
    {
        {
            std::lock_guard lock(m_mutex);
            m_changes.push_back(std::move(change));
        }
        // The waiter is woken after the lock is released, so it can take the lock at once.
        m_ready.notify_all();
    }

private:
    std::shared_ptr<Bus> m_bus;
    std::mutex m_mutex;
    std::condition_variable_any m_ready; // also woken by a stop
    std::deque<UsbChange> m_changes;
};

std::expected<std::unique_ptr<vorn_core::device::UsbNotificationSource>, std::string> SimUsbBackend::open_notifications()
{
    auto watcher = std::make_shared<Bus::Watcher>(m_bus);
    // Only changes pushed after this registration are queued; list gives the devices present now.
    m_bus->watch(watcher);
    // The monitor owns its source; the shared watcher lives as long as that owner does.
    struct Owned final : vorn_core::device::UsbNotificationSource {
        std::shared_ptr<Bus::Watcher> watcher;
        std::expected<std::vector<UsbDeviceDescription>, std::string> list() override { return watcher->list(); }
        std::vector<UsbChange> wait_changes(std::stop_token const& stop) override { return watcher->wait_changes(stop); }
    };
    // The bus keeps only a weak reference, so once this owner is destroyed the watcher expires and
    // the next notify drops it.
    auto owned = std::make_unique<Owned>();
    owned->watcher = std::move(watcher);
    return owned;
}

void Bus::watch(std::shared_ptr<Watcher> const& watcher)
{
    std::lock_guard lock(m_mutex);
    // The vector holds weak references, so registering does not keep the watcher alive.
    m_watchers.push_back(watcher);
}

std::uint32_t Bus::plug(PlugOptions options)
{
    UsbDeviceDescription description;
    std::shared_ptr<Keyboard> keyboard;
    {
        std::lock_guard lock(m_mutex);
        // When the counter wraps to zero it restarts at 2, so 0 and 1 are not handed out after a
        // wrap.
        auto address = m_next_address++;
        if (m_next_address == 0)
            m_next_address = 2;
        description = UsbDeviceDescription {
            .device = vorn_core::device::usb_device_number(options.bus, address),
            .vid = options.vid,
            .pid = options.pid,
            .serial = options.serial,
            .bus = options.bus,
            .ports = options.ports,
        };
        // An application row gets a Keyboard built from options.keyboard, and a boot row gets a
        // bootloader from its boot entry and the dfu options. A pair that identify does not know
        // is only listed.
        auto row = vorn_core::device::identify(options.vid, options.pid);
        if (row && !row->boot)
            keyboard = std::make_shared<Keyboard>(std::move(options.keyboard));
        Plugged plugged { description, keyboard };
        if (row && row->boot)
            add_bootloader(plugged, *row->boot, options.dfu);
        m_plugged.push_back(std::move(plugged));
    }
    // notify takes m_mutex itself, so it must run after the scope above has released it.
    notify({ UsbChange::Kind::Arrived, description.device, description });
    return description.device;
}

bool Bus::unplug(std::uint32_t device)
{
    std::shared_ptr<Keyboard> keyboard;
    std::shared_ptr<HalfkayBootloader> halfkay;
    std::shared_ptr<DfuBootloader> dfu;
    {
        std::lock_guard lock(m_mutex);
        auto entry = std::ranges::find_if(m_plugged, [&](Plugged const& plugged) { return plugged.description.device == device; });
        if (entry == m_plugged.end())
            return false;
        // The pointers are taken out under the lock and disconnected after it is released, so no
        // disconnect runs while the bus mutex is held.
        keyboard = entry->keyboard;
        halfkay = entry->halfkay;
        dfu = entry->dfu;
        m_plugged.erase(entry);
    }
    if (keyboard)
        keyboard->disconnect();
    if (halfkay)
        halfkay->disconnect();
    if (dfu)
        dfu->disconnect();
    // A Left change carries only the device number. An unknown device returns false and sends no
    // change.
    notify({ UsbChange::Kind::Left, device, std::nullopt });
    return true;
}

std::shared_ptr<Keyboard> Bus::keyboard(std::uint32_t device) const
{
    // Returns nullptr for unknown devices and for bootloaders, which have no keyboard.
    std::lock_guard lock(m_mutex);
    for (auto const& plugged : m_plugged) {
        if (plugged.description.device == device)
            return plugged.keyboard;
    }
    return nullptr;
}

std::vector<UsbDeviceDescription> Bus::devices() const
{
    std::lock_guard lock(m_mutex);
    std::vector<UsbDeviceDescription> listing;
    for (auto const& plugged : m_plugged)
        listing.push_back(plugged.description);
    return listing;
}

void Bus::notify(UsbChange change)
{
    std::vector<std::shared_ptr<Watcher>> watchers;
    {
        std::lock_guard lock(m_mutex);
        // Expired watchers are pruned on each change. The live ones become strong references, so
        // push runs after the bus mutex is released and never holds both locks at once.
        std::erase_if(m_watchers, [](auto const& weak) { return weak.expired(); });
        for (auto const& weak : m_watchers) {
            if (auto watcher = weak.lock())
                watchers.push_back(std::move(watcher));
        }
    }
    for (auto const& watcher : watchers)
        watcher->push(change);
}

std::shared_ptr<vorn_core::hid::HidBackend> Bus::hid_backend()
{
    // shared_from_this needs the Bus to be owned by a shared_ptr; the backend then keeps the bus
    // alive.
    return std::make_shared<SimHidBackend>(shared_from_this());
}

std::shared_ptr<vorn_core::device::UsbBackend> Bus::usb_backend()
{
    return std::make_shared<SimUsbBackend>(shared_from_this());
}

std::expected<BleLinks, std::string> make_ble_links(std::shared_ptr<Keyboard> keyboard)
{
    // The one subscription feeds the notify link. If subscribing fails its message is returned and
    // no link is made.
    auto reports = keyboard->subscribe();
    if (!reports)
        return std::unexpected(reports.error());
    return BleLinks { std::make_unique<SimWriteLink>(keyboard), std::make_unique<SimNotifyLink>(keyboard, std::move(*reports)) };
}

} // namespace sim
