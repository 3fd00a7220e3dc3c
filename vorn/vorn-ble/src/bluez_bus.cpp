// The only file that speaks sdbus-c++.
#include "bluez_bus.hpp"

#include <atomic>
#include <chrono>
#include <thread>
#include <type_traits>
#include <utility>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <sdbus-c++/sdbus-c++.h>
#include <tlx_core/thread.hpp>

namespace vorn_ble::backend::bluez {

namespace {

constexpr char const* kService = "org.bluez";
using SdProperties = std::map<std::string, sdbus::Variant>;
using SdInterfaces = std::map<std::string, SdProperties>;

BusValue to_value(sdbus::Variant const& variant)
{
    if (variant.containsValueOfType<bool>())
        return variant.get<bool>();
    if (variant.containsValueOfType<std::uint8_t>())
        return static_cast<std::int64_t>(variant.get<std::uint8_t>());
    if (variant.containsValueOfType<std::int16_t>())
        return static_cast<std::int64_t>(variant.get<std::int16_t>());
    if (variant.containsValueOfType<std::uint16_t>())
        return static_cast<std::int64_t>(variant.get<std::uint16_t>());
    if (variant.containsValueOfType<std::int32_t>())
        return static_cast<std::int64_t>(variant.get<std::int32_t>());
    if (variant.containsValueOfType<std::uint32_t>())
        return static_cast<std::int64_t>(variant.get<std::uint32_t>());
    if (variant.containsValueOfType<std::int64_t>())
        return variant.get<std::int64_t>();
    if (variant.containsValueOfType<std::uint64_t>())
        return static_cast<std::int64_t>(variant.get<std::uint64_t>());
    if (variant.containsValueOfType<std::string>())
        return variant.get<std::string>();
    if (variant.containsValueOfType<sdbus::ObjectPath>())
        return std::string(variant.get<sdbus::ObjectPath>());
    if (variant.containsValueOfType<std::vector<std::uint8_t>>())
        return variant.get<std::vector<std::uint8_t>>();
    if (variant.containsValueOfType<std::vector<std::string>>())
        return variant.get<std::vector<std::string>>();
    if (variant.containsValueOfType<std::map<std::string, sdbus::Variant>>()) {
        std::map<std::string, Bytes> out;
        for (auto const& [key, inner] : variant.get<std::map<std::string, sdbus::Variant>>()) {
            if (inner.containsValueOfType<std::vector<std::uint8_t>>())
                out.emplace(key, inner.get<std::vector<std::uint8_t>>());
        }
        return out;
    }
    return std::monostate {};
}

Properties to_properties(SdProperties const& in)
{
    Properties out;
    for (auto const& [key, variant] : in)
        out.emplace(key, to_value(variant));
    return out;
}

Interfaces to_interfaces(SdInterfaces const& in)
{
    Interfaces out;
    for (auto const& [name, properties] : in)
        out.emplace(name, to_properties(properties));
    return out;
}

BusError to_error(sdbus::Error const& error)
{
    auto const& name = error.getName();
    // NOTE: sd-bus reports its own time-out as an errno error; the daemon answers NoReply.
    bool timed_out = name == "org.freedesktop.DBus.Error.NoReply" || name == "org.freedesktop.DBus.Error.Timeout"
        || name == "org.freedesktop.DBus.Error.TimedOut" || error.getMessage().find("timed out") != std::string::npos;
    return BusError { name, error.getMessage(), timed_out };
}

std::uint64_t microseconds(tlx_core::Duration timeout)
{
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(timeout).count();
    return us <= 0 ? 1 : static_cast<std::uint64_t>(us);
}

class SdBus final : public Bus {
public:
    SdBus(std::unique_ptr<sdbus::IConnection> connection, BusEvents events)
        : m_connection(std::move(connection))
        , m_events(std::move(events))
    {
    }

    ~SdBus() override
    {
        m_running = false;
        std::uint64_t one = 1;
        (void)::write(m_wake, &one, sizeof one);
        if (m_loop.joinable())
            m_loop.join();
        ::close(m_wake);
        m_slots.clear();
    }

    void start()
    {
        std::string sender = std::string("sender='") + kService + "',";
        m_slots.push_back(m_connection->addMatch(
            "type='signal'," + sender + "interface='org.freedesktop.DBus.Properties',member='PropertiesChanged'",
            [this](sdbus::Message& message) {
                std::string interface;
                SdProperties changed;
                message >> interface >> changed;
                if (m_events.properties_changed)
                    m_events.properties_changed(message.getPath(), interface, to_properties(changed));
            }));
        m_slots.push_back(m_connection->addMatch(
            "type='signal'," + sender + "interface='org.freedesktop.DBus.ObjectManager',member='InterfacesAdded'",
            [this](sdbus::Message& message) {
                sdbus::ObjectPath path;
                SdInterfaces added;
                message >> path >> added;
                if (m_events.interfaces_added)
                    m_events.interfaces_added(path, to_interfaces(added));
            }));
        m_slots.push_back(m_connection->addMatch(
            "type='signal'," + sender + "interface='org.freedesktop.DBus.ObjectManager',member='InterfacesRemoved'",
            [this](sdbus::Message& message) {
                sdbus::ObjectPath path;
                std::vector<std::string> removed;
                message >> path >> removed;
                if (m_events.interfaces_removed)
                    m_events.interfaces_removed(path, removed);
            }));
        m_wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        m_running = true;
        m_loop = tlx_core::spawn_named("tlx-ble-bus", [this] { run_loop(); });
    }

    std::expected<ManagedObjects, BusError> managed_objects(tlx_core::Duration timeout) override
    {
        return guarded([&] {
            auto proxy = sdbus::createProxy(*m_connection, kService, "/");
            auto call = proxy->createMethodCall("org.freedesktop.DBus.ObjectManager", "GetManagedObjects");
            auto reply = proxy->callMethod(call, microseconds(timeout));
            std::map<sdbus::ObjectPath, SdInterfaces> objects;
            reply >> objects;
            ManagedObjects out;
            for (auto const& [path, interfaces] : objects)
                out.emplace(path, to_interfaces(interfaces));
            return out;
        });
    }

    std::expected<Properties, BusError> properties(std::string const& path, std::string const& interface,
        tlx_core::Duration timeout) override
    {
        return guarded([&] {
            auto proxy = sdbus::createProxy(*m_connection, kService, path);
            auto call = proxy->createMethodCall("org.freedesktop.DBus.Properties", "GetAll");
            call << interface;
            auto reply = proxy->callMethod(call, microseconds(timeout));
            SdProperties properties;
            reply >> properties;
            return to_properties(properties);
        });
    }

    std::expected<void, BusError> call(std::string const& path, std::string const& interface, std::string const& method,
        tlx_core::Duration timeout) override
    {
        return guarded([&] {
            auto proxy = sdbus::createProxy(*m_connection, kService, path);
            auto call = proxy->createMethodCall(interface, method);
            proxy->callMethod(call, microseconds(timeout));
        });
    }

    std::expected<Bytes, BusError> read_value(std::string const& path, std::string const& interface,
        tlx_core::Duration timeout) override
    {
        return guarded([&] {
            auto proxy = sdbus::createProxy(*m_connection, kService, path);
            auto call = proxy->createMethodCall(interface, "ReadValue");
            call << SdProperties {};
            auto reply = proxy->callMethod(call, microseconds(timeout));
            Bytes value;
            reply >> value;
            return value;
        });
    }

    std::expected<void, BusError> write_value(std::string const& path, Bytes const& bytes, WriteType type,
        tlx_core::Duration timeout) override
    {
        return guarded([&] {
            auto proxy = sdbus::createProxy(*m_connection, kService, path);
            auto call = proxy->createMethodCall("org.bluez.GattCharacteristic1", "WriteValue");
            SdProperties options;
            options.emplace("type", sdbus::Variant(std::string(type == WriteType::Request ? "request" : "command")));
            call << bytes << options;
            proxy->callMethod(call, microseconds(timeout));
        });
    }

    std::expected<void, BusError> set_le_discovery_filter(std::string const& adapter, tlx_core::Duration timeout) override
    {
        return guarded([&] {
            auto proxy = sdbus::createProxy(*m_connection, kService, adapter);
            auto call = proxy->createMethodCall("org.bluez.Adapter1", "SetDiscoveryFilter");
            SdProperties filter;
            filter.emplace("Transport", sdbus::Variant(std::string("le")));
            filter.emplace("DuplicateData", sdbus::Variant(true));
            call << filter;
            proxy->callMethod(call, microseconds(timeout));
        });
    }

private:
    void run_loop()
    {
        while (m_running) {
            try {
                while (m_running && m_connection->processPendingRequest()) { }
                auto data = m_connection->getEventLoopPollData();
                pollfd fds[2] = { { data.fd, data.events, 0 }, { m_wake, POLLIN, 0 } };
                ::poll(fds, 2, data.getPollTimeout());
                drain_wake();
            } catch (sdbus::Error const&) {
                // A broken connection: the calls report it; the loop only slows down.
                pollfd wake { m_wake, POLLIN, 0 };
                ::poll(&wake, 1, 50);
                drain_wake();
            }
        }
    }

    void drain_wake()
    {
        std::uint64_t count = 0;
        (void)::read(m_wake, &count, sizeof count);
    }

    // NOTE: a synchronous call from another thread may read signals into sd-bus's queue without
    // waking the loop's poll on the socket; the loop is woken after every call to take them.
    void wake_loop()
    {
        std::uint64_t one = 1;
        (void)::write(m_wake, &one, sizeof one);
    }

    template <typename Fn>
    auto guarded(Fn&& fn) -> std::expected<decltype(fn()), BusError>
    {
        struct Woken {
            SdBus& bus;
            ~Woken() { bus.wake_loop(); }
        } woken { *this };
        try {
            if constexpr (std::is_void_v<decltype(fn())>) {
                fn();
                return {};
            } else {
                return fn();
            }
        } catch (sdbus::Error const& error) {
            return std::unexpected(to_error(error));
        } catch (std::exception const& error) {
            return std::unexpected(BusError { "", error.what(), false });
        }
    }

    std::unique_ptr<sdbus::IConnection> m_connection;
    BusEvents m_events;
    std::vector<sdbus::Slot> m_slots;
    std::atomic<bool> m_running { false };
    int m_wake = -1;
    std::thread m_loop;
};

} // namespace

std::expected<std::unique_ptr<Bus>, std::string> Bus::connect_system(BusEvents events)
{
    try {
        auto bus = std::make_unique<SdBus>(sdbus::createSystemBusConnection(), std::move(events));
        bus->start();
        return bus;
    } catch (sdbus::Error const& error) {
        return std::unexpected(error.getMessage());
    }
}

} // namespace vorn_ble::backend::bluez
