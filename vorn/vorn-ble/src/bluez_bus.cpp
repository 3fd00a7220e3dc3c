// The only file that speaks sdbus-c++.
#include "bluez_bus.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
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

// Maps a D-Bus variant onto BusValue by testing for each exact type in turn: every integer width
// is widened to int64 (a uint16 of 512 becomes 512), object paths become plain strings, and a
// dictionary keeps only its entries whose value is a byte array. Any other type yields an empty
// monostate rather than failing.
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
    // Inside a dictionary, entries that hold anything other than a byte array are silently
    // dropped, so a map with one byte-array entry and one string entry comes back with a single
    // entry.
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

// Converts every property of one interface; each unknown type still gets a key, with a monostate
// value.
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

// Keeps the D-Bus error name and message and derives the time-out flag, since callers need to tell
// a slow daemon apart from a refused call.
BusError to_error(sdbus::Error const& error)
{
    auto const& name = error.getName();
    // NOTE: sd-bus reports its own time-out as an errno error; the daemon answers NoReply.
    bool timed_out = name == "org.freedesktop.DBus.Error.NoReply" || name == "org.freedesktop.DBus.Error.Timeout"
        || name == "org.freedesktop.DBus.Error.TimedOut" || error.getMessage().find("timed out") != std::string::npos;
    return BusError { name, error.getMessage(), timed_out };
}

/// How long past its own time-out a caller waits for the loop to deliver a call's end.
constexpr auto kLoopMargin = std::chrono::seconds(2);

// Converts a time-out to the microseconds sd-bus expects, clamping zero or negative values to 1 µs
// so that a zero never reaches sd-bus, where zero selects its default time-out: 0 ms gives 1, and
// 1500 ms gives 1500000.
std::uint64_t microseconds(tlx_core::Duration timeout)
{
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(timeout).count();
    return us <= 0 ? 1 : static_cast<std::uint64_t>(us);
}

// Bus over one sd-bus connection, driven by a private loop thread that both delivers bluetoothd's
// signals to BusEvents and completes asynchronous calls. Callers block only on their own call's
// condition.
class SdBus final : public Bus {
public:
    SdBus(std::unique_ptr<sdbus::IConnection> connection, BusEvents events)
        : m_connection(std::move(connection))
        , m_events(std::move(events))
    {
    }

    // Shutdown order matters: clear the flag, wake the poll so the loop sees it, join, and only
    // then close the eventfd and drop the proxies. This way no callback can run against a
    // destroyed proxy or a closed descriptor.
    ~SdBus() override
    {
        m_running = false;
        std::uint64_t one = 1;
        (void)::write(m_wake, &one, sizeof one);
        if (m_loop.joinable())
            m_loop.join();
        ::close(m_wake);
        // With the loop gone no answer is delivered any more; the proxies cancel what is still pending.
        m_proxies.clear();
        // Dropping the slots unregisters the signal matches before the connection itself is
        // destroyed.
        m_slots.clear();
    }

    // Must be called once, before any call. The matches are registered first, then the eventfd is
    // created, and only then is the thread spawned, because the loop polls m_wake from its first
    // turn.
    void start()
    {
        // Every match is restricted to the org.bluez sender, so signals from other services never
        // reach the handlers.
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
        // Non-blocking, so that drain_wake never stalls the loop when nothing was written.
        m_wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        // Set before spawning, or the loop's while condition would end the thread at once.
        m_running = true;
        m_loop = tlx_core::spawn_named("tlx-ble-bus", [this] { run_loop(); });
    }

    // Reads the whole object tree from the root path in one call and converts every interface's
    // properties.
    std::expected<ManagedObjects, BusError> managed_objects(tlx_core::Duration timeout, std::stop_token const& stop) override
    {
        return exchange<ManagedObjects>(
            "/", "org.freedesktop.DBus.ObjectManager", "GetManagedObjects", [](sdbus::MethodCall&) {},
            [](sdbus::MethodReply& reply) {
                std::map<sdbus::ObjectPath, SdInterfaces> objects;
                reply >> objects;
                ManagedObjects out;
                for (auto const& [path, interfaces] : objects)
                    out.emplace(path, to_interfaces(interfaces));
                return out;
            },
            timeout, stop);
    }

    std::expected<Properties, BusError> properties(std::string const& path, std::string const& interface,
        tlx_core::Duration timeout, std::stop_token const& stop) override
    {
        return exchange<Properties>(
            path, "org.freedesktop.DBus.Properties", "GetAll", [&](sdbus::MethodCall& call) { call << interface; },
            [](sdbus::MethodReply& reply) {
                SdProperties properties;
                reply >> properties;
                return to_properties(properties);
            },
            timeout, stop);
    }

    std::expected<void, BusError> call(std::string const& path, std::string const& interface, std::string const& method,
        tlx_core::Duration timeout, std::stop_token const& stop) override
    {
        return exchange<void>(path, interface, method, [](sdbus::MethodCall&) {}, [](sdbus::MethodReply&) {}, timeout, stop);
    }

    std::expected<Bytes, BusError> read_value(std::string const& path, std::string const& interface,
        tlx_core::Duration timeout, std::stop_token const& stop) override
    {
        return exchange<Bytes>(
            path, interface, "ReadValue", [](sdbus::MethodCall& call) { call << SdProperties {}; },
            [](sdbus::MethodReply& reply) {
                Bytes value;
                reply >> value;
                return value;
            },
            timeout, stop);
    }

    std::expected<void, BusError> write_value(std::string const& path, Bytes const& bytes, WriteType type,
        tlx_core::Duration timeout, std::stop_token const& stop) override
    {
        return exchange<void>(
            path, "org.bluez.GattCharacteristic1", "WriteValue",
            [&](sdbus::MethodCall& call) {
                SdProperties options;
                // Request asks for an acknowledged write; any other WriteType is sent as
                // "command".
                options.emplace("type", sdbus::Variant(std::string(type == WriteType::Request ? "request" : "command")));
                call << bytes << options;
            },
            [](sdbus::MethodReply&) {}, timeout, stop);
    }

    std::expected<void, BusError> set_le_discovery_filter(std::string const& adapter, tlx_core::Duration timeout,
        std::stop_token const& stop) override
    {
        // Limits discovery on the adapter to LE and asks for repeated advertisements to be
        // reported, rather than only the first one seen.
        return exchange<void>(
            adapter, "org.bluez.Adapter1", "SetDiscoveryFilter",
            [](sdbus::MethodCall& call) {
                SdProperties filter;
                filter.emplace("Transport", sdbus::Variant(std::string("le")));
                filter.emplace("DuplicateData", sdbus::Variant(true));
                call << filter;
            },
            [](sdbus::MethodReply&) {}, timeout, stop);
    }

private:
    // Each turn drains all pending sd-bus work (signals and call replies), then polls both the
    // connection's descriptor and the wake eventfd. The poll uses sd-bus's own deadline, so call
    // time-outs fire even when no traffic arrives.
    void run_loop()
    {
        while (m_running) {
            try {
                while (m_running && m_connection->processPendingRequest()) { }
                auto data = m_connection->getEventLoopPollData();
                pollfd fds[2] = { { data.fd, data.events, 0 }, { m_wake, POLLIN, 0 } };
                ::poll(fds, 2, data.getPollTimeout());
                // Reading the eventfd resets its counter; otherwise a single wake would keep poll
                // returning at once forever.
                drain_wake();
            } catch (sdbus::Error const&) {
                // A broken connection: the calls report it; the loop only slows down.
                pollfd wake { m_wake, POLLIN, 0 };
                ::poll(&wake, 1, 50);
                // After a connection error the loop keeps retrying, but at most every 50 ms or on
                // a wake.
                drain_wake();
            }
        }
    }

    void drain_wake()
    {
        std::uint64_t count = 0;
        (void)::read(m_wake, &count, sizeof count);
    }

    // Any thread may call this; the eventfd counter accumulates, so several wakes before one drain
    // cost a single extra turn.
    void wake_loop()
    {
        std::uint64_t one = 1;
        (void)::write(m_wake, &one, sizeof one);
    }

    /// One object's proxy, kept for the life of the bus: a proxy going away while the loop delivers
    /// its answer would be used after its end.
    sdbus::IProxy& proxy_for(std::string const& path)
    {
        // Callers on different threads may ask for proxies at once, and std::map is not safe for
        // concurrent insertion.
        std::lock_guard lock(m_proxies_mutex);
        // A missing path gets a null entry, which is filled in below; entries are never erased
        // before destruction.
        auto& proxy = m_proxies[path];
        if (!proxy)
            proxy = sdbus::createProxy(*m_connection, kService, path);
        return *proxy;
    }

    // NOTE: a synchronous sd-bus call holds the connection's lock until its answer comes, and with
    // it the loop that delivers signals and every other caller (bluetoothd can take 25 s to answer
    // a read). The call is therefore sent asynchronously, its answer read on the loop's thread,
    // and only its caller waits for it, on its own condition that a stop also ends.
    template <typename Result, typename Fill, typename Read>
    std::expected<Result, BusError> exchange(std::string const& path, std::string const& interface,
        std::string const& method, Fill fill, Read read, tlx_core::Duration timeout, std::stop_token const& stop)
    {
        using Outcome = std::expected<Result, BusError>;
        // Shared between the caller and the reply callback, which may still run after the caller
        // has given up. The shared_ptr keeps the state alive for whichever of the two finishes
        // last.
        struct Pending {
            std::mutex mutex;
            std::condition_variable_any answered;
            std::optional<Outcome> outcome;
        };
        // A stop already requested sends nothing at all.
        if (stop.stop_requested())
            return std::unexpected(stopped_error());
        auto pending = std::make_shared<Pending>();
        sdbus::PendingAsyncCall sent;
        // Creating the proxy, building the message and sending can each throw; these failures are
        // returned as BusError before anything waits.
        try {
            auto& proxy = proxy_for(path);
            auto message = proxy.createMethodCall(interface, method);
            fill(message);
            sent = proxy.callMethod(
                message,
                [pending, read](sdbus::MethodReply& reply, sdbus::Error const* error) {
                    // Converted outside the lock, so that parsing the reply does not hold up a
                    // caller that is checking the outcome.
                    auto outcome = answer_of<Result>(reply, error, read);
                    std::lock_guard lock(pending->mutex);
                    pending->outcome.emplace(std::move(outcome));
                    pending->answered.notify_all();
                },
                microseconds(timeout));
        } catch (sdbus::Error const& error) {
            return std::unexpected(to_error(error));
        } catch (std::exception const& error) {
            return std::unexpected(BusError { "", error.what() });
        }
        // The loop recomputes its poll: the new call's time-out may come before anything it waited for.
        wake_loop();
        // Taken after sending; the callback may already have stored the outcome, which the
        // predicate then sees at once.
        std::unique_lock lock(pending->mutex);
        // sd-bus ends the call at its time-out on the loop; the margin only covers a loop that stopped turning.
        if (pending->answered.wait_for(lock, stop, timeout + kLoopMargin, [&] { return pending->outcome.has_value(); }))
            return std::move(*pending->outcome);
        lock.unlock();
        // Cancelled after unlocking, so that a callback running at this moment can still take the
        // mutex and finish.
        sent.cancel();
        if (stop.stop_requested())
            return std::unexpected(stopped_error());
        return std::unexpected(BusError { "org.freedesktop.DBus.Error.NoReply", "the call timed out", true });
    }

    // A non-null error means sd-bus ended the call with an error reply or its own time-out.
    // Otherwise the reader parses the reply, and a signature mismatch it throws is turned into a
    // BusError as well.
    template <typename Result, typename Read>
    static std::expected<Result, BusError> answer_of(sdbus::MethodReply& reply, sdbus::Error const* error, Read const& read)
    {
        if (error != nullptr)
            return std::unexpected(to_error(*error));
        try {
            if constexpr (std::is_void_v<Result>) {
                read(reply);
                return {};
            } else {
                return read(reply);
            }
        } catch (sdbus::Error const& failed) {
            return std::unexpected(to_error(failed));
        } catch (std::exception const& failed) {
            return std::unexpected(BusError { "", failed.what() });
        }
    }

    // Empty error name and time-out flag false, plus a fourth field set true that the time-out
    // error leaves at its default.
    static BusError stopped_error() { return BusError { "", "the call was stopped", false, true }; }

    std::unique_ptr<sdbus::IConnection> m_connection;
    std::mutex m_proxies_mutex;
    // Keyed by object path, with one proxy per path reused for every call to that object.
    std::map<std::string, std::unique_ptr<sdbus::IProxy>> m_proxies;
    BusEvents m_events;
    // Each slot keeps one signal match registered for as long as it is held.
    std::vector<sdbus::Slot> m_slots;
    std::atomic<bool> m_running { false };
    // eventfd used only to interrupt the loop's poll; it stays -1 until start.
    int m_wake = -1;
    std::thread m_loop;
};

} // namespace

// Any sd-bus failure while opening the system bus or registering the matches is returned as its
// message text instead of being thrown.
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
