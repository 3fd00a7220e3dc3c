// The only file that talks to libusb.
#include <vorn_core/device/usb_source.hpp>

#include <array>
#include <deque>
#include <fstream>
#include <mutex>

#include <fmt/format.h>
#include <libusb.h>

#include <tlx_core/log.hpp>

namespace vorn_core::device {

namespace {

constexpr tlx_core::log::Target kLog { "vorn_core::device" };

// Without hot-plug support the monitor falls back to listing again at this pace.
constexpr auto kRescanPeriod = std::chrono::seconds(2);

// libusb_strerror gives a fixed text for a libusb error code.
std::string libusb_text(int code)
{
    return libusb_strerror(code);
}

// Owns one libusb context for exactly as long as this object lives: create() is the only way to
// build one, the destructor calls libusb_exit, and copying is deleted so a context is never exited
// twice.
class Context {
public:
    static std::expected<std::unique_ptr<Context>, std::string> create()
    {
        libusb_context* context = nullptr;
        // On failure no Context is built, so nothing is exited.
        if (int result = libusb_init(&context); result != 0)
            return std::unexpected(fmt::format("cannot start libusb: {}", libusb_text(result)));
        return std::unique_ptr<Context>(new Context(context));
    }
    ~Context() { libusb_exit(m_context); }
    Context(Context const&) = delete;
    Context& operator=(Context const&) = delete;
    libusb_context* get() const { return m_context; }

private:
    explicit Context(libusb_context* context)
        : m_context(context)
    {
    }
    libusb_context* m_context;
};

// The key that pairs an arrival with its later removal, made from bus number and device address;
// the monitor compares boards only by it.
std::uint32_t device_number(libusb_device* device)
{
    return usb_device_number(libusb_get_bus_number(device), libusb_get_device_address(device));
}

// NOTE: sysfs shows the serial to every user, while reading the string descriptor needs the
// device opened, which the udev rules may not allow; so sysfs first.
std::optional<std::string> read_serial(libusb_device* device, std::uint8_t bus, std::span<std::uint8_t const> ports,
    std::uint8_t serial_index)
{
    // An index of 0 means the device descriptor names no serial string, so neither sysfs nor the
    // device is asked.
    if (serial_index == 0)
        return std::nullopt;
    // The sysfs directory is named by bus and port path, e.g. /sys/bus/usb/devices/1-2.3/serial,
    // and only its first line is taken.
    std::ifstream file(fmt::format("/sys/bus/usb/devices/{}/serial", port_text(std::to_string(bus), ports)));
    std::string serial;
    if (file && std::getline(file, serial))
        return serial;
    // When sysfs gives nothing, the device is opened to read the string descriptor; an open the
    // system refuses yields no serial rather than an error.
    libusb_device_handle* handle = nullptr;
    if (libusb_open(device, &handle) != 0)
        return std::nullopt;
    std::array<unsigned char, 256> text {};
    // The result is the byte count written or a negative libusb error; the handle is closed before
    // it is checked, on either path.
    int length = libusb_get_string_descriptor_ascii(handle, serial_index, text.data(), static_cast<int>(text.size()));
    libusb_close(handle);
    if (length <= 0)
        return std::nullopt;
    return std::string(reinterpret_cast<char const*>(text.data()), static_cast<std::size_t>(length));
}

std::optional<UsbDeviceDescription> describe(libusb_device* device)
{
    // A device whose descriptor cannot be read is left out of the listing rather than failing it.
    libusb_device_descriptor descriptor {};
    if (libusb_get_device_descriptor(device, &descriptor) != 0)
        return std::nullopt;
    UsbDeviceDescription description;
    description.device = device_number(device);
    description.vid = descriptor.idVendor;
    description.pid = descriptor.idProduct;
    description.bus = libusb_get_bus_number(device);
    std::array<std::uint8_t, 7> ports {};
    // Returns the number of ports written, or a negative error when seven are not enough; anything
    // below 1 leaves the port list empty.
    int depth = libusb_get_port_numbers(device, ports.data(), static_cast<int>(ports.size()));
    if (depth > 0)
        description.ports.assign(ports.begin(), ports.begin() + depth);
    // Only a keyboard running its firmware reports a serial worth reading.
    if (auto row = identify(description.vid, description.pid); row && !row->boot)
        description.serial = read_serial(device, description.bus, description.ports, descriptor.iSerialNumber);
    return description;
}

std::expected<std::vector<UsbDeviceDescription>, std::string> list_with(libusb_context* context)
{
    libusb_device** devices = nullptr;
    // The returned list holds a reference to each device; freeing it with unref set to 1 releases
    // them only after every device has been described.
    auto count = libusb_get_device_list(context, &devices);
    if (count < 0)
        return std::unexpected(fmt::format("cannot list USB devices: {}", libusb_text(static_cast<int>(count))));
    std::vector<UsbDeviceDescription> listing;
    for (ssize_t i = 0; i < count; ++i) {
        if (auto description = describe(devices[i]))
            listing.push_back(std::move(*description));
    }
    libusb_free_device_list(devices, 1);
    return listing;
}

// libusb calls on_hotplug from inside libusb_handle_events_timeout_completed, so callbacks and
// wait_changes run on the same thread and m_pending is shared with no lock. The callback only
// queues a Pending entry, and wait_changes turns the queue into UsbChange values.
class HotplugSource final : public UsbNotificationSource {
public:
    static std::expected<std::unique_ptr<UsbNotificationSource>, std::string> create()
    {
        auto context = Context::create();
        if (!context)
            return std::unexpected(context.error());
        // The source is built on the heap before registering because the callback keeps
        // source.get() as its user data, so the object must stay put.
        auto source = std::unique_ptr<HotplugSource>(new HotplugSource(std::move(*context)));
        int result = libusb_hotplug_register_callback(source->m_context->get(),
            static_cast<libusb_hotplug_event>(LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED | LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT),
            static_cast<libusb_hotplug_flag>(0), LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY,
            LIBUSB_HOTPLUG_MATCH_ANY, &HotplugSource::on_hotplug, source.get(), &source->m_handle);
        // On failure the source is destroyed with m_registered still false, so no deregistration
        // is attempted.
        if (result != LIBUSB_SUCCESS)
            return std::unexpected(fmt::format("cannot register USB notifications: {}", libusb_text(result)));
        source->m_registered = true;
        return source;
    }

    // Deregistering first stops further callbacks; arrivals still queued hold a device reference
    // that is released here.
    ~HotplugSource() override
    {
        if (m_registered)
            libusb_hotplug_deregister_callback(m_context->get(), m_handle);
        for (auto& pending : m_pending) {
            if (pending.device)
                libusb_unref_device(pending.device);
        }
    }

    // Listings reuse this source's context instead of creating a new one.
    std::expected<std::vector<UsbDeviceDescription>, std::string> list() override { return list_with(m_context->get()); }

    std::vector<UsbChange> wait_changes(std::stop_token const& stop) override
    {
        // NOTE: libusb keeps an interruption until its event handler next runs, so a stop that
        // comes just before the wait below still ends it.
        std::stop_callback wake(stop, [context = m_context->get()] { libusb_interrupt_event_handler(context); });
        while (!stop.stop_requested()) {
            // Callbacks run inside this call, on this thread; they only queue.
            timeval timeout { 3600, 0 };
            int result = libusb_handle_events_timeout_completed(m_context->get(), &timeout, nullptr);
            // Interruption is the expected wake-up on a stop; any other error is logged and the
            // loop waits again.
            if (result != 0 && result != LIBUSB_ERROR_INTERRUPTED)
                kLog.debug("waiting for USB changes: {}", libusb_text(result));
            // With nothing queued, or after a stop, the loop goes round again, so a stop ends it
            // with an empty result and queued entries are left for the destructor.
            if (m_pending.empty() || stop.stop_requested())
                continue;
            std::vector<UsbChange> changes;
            for (auto& pending : m_pending) {
                if (pending.kind == UsbChange::Kind::Arrived) {
                    // The device is described while its reference is still held, then released;
                    // the description is nullopt when its descriptor cannot be read.
                    changes.push_back({ UsbChange::Kind::Arrived, pending.number, describe(pending.device) });
                    libusb_unref_device(pending.device);
                } else {
                    // A device that has left can no longer be described, so only its number goes
                    // out.
                    changes.push_back({ UsbChange::Kind::Left, pending.number, std::nullopt });
                }
            }
            m_pending.clear();
            return changes;
        }
        return {};
    }

private:
    struct Pending {
        UsbChange::Kind kind;
        std::uint32_t number;
        libusb_device* device;  // referenced for arrivals until described
    };

    explicit HotplugSource(std::unique_ptr<Context> context)
        : m_context(std::move(context))
    {
    }

    // Returning 0 keeps the callback registered for later events.
    static int LIBUSB_CALL on_hotplug(libusb_context*, libusb_device* device, libusb_hotplug_event event, void* self)
    {
        auto* source = static_cast<HotplugSource*>(self);
        if (event == LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED)
            source->m_pending.push_back({ UsbChange::Kind::Arrived, device_number(device), libusb_ref_device(device) });
        else
            source->m_pending.push_back({ UsbChange::Kind::Left, device_number(device), nullptr });
        return 0;
    }

    std::unique_ptr<Context> m_context;
    libusb_hotplug_callback_handle m_handle {};
    bool m_registered { false };
    std::deque<Pending> m_pending;
};

// Holds no state: each list() call makes and exits its own context, and a notification source gets
// a context of its own.
class LibusbBackend final : public UsbBackend {
public:
    std::expected<std::vector<UsbDeviceDescription>, std::string> list() override
    {
        auto context = Context::create();
        if (!context)
            return std::unexpected(context.error());
        return list_with((*context)->get());
    }

    std::expected<std::unique_ptr<UsbNotificationSource>, std::string> open_notifications() override
    {
        // A nonzero result means this libusb build and system support hot-plug notifications.
        if (libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG) != 0)
            return HotplugSource::create();
        kLog.debug("no USB hot-plug on this system; listing again every {} s", kRescanPeriod.count());
        auto context = Context::create();
        if (!context)
            return std::unexpected(context.error());
        // The lister lambda shares ownership of the context, so the context lives as long as the
        // lambda.
        auto shared = std::shared_ptr<Context>(std::move(*context));
        return std::make_unique<RescanSource>([shared] { return list_with(shared->get()); }, tlx_core::system_clock(),
            kRescanPeriod);
    }
};

} // namespace

// One backend for the whole process, created on the first call; a function-local static is
// initialised once even when several threads call at once.
std::shared_ptr<UsbBackend> libusb_backend()
{
    static auto backend = std::make_shared<LibusbBackend>();
    return backend;
}

} // namespace vorn_core::device
