// The thin adapter between the BlueZ backend and D-Bus: calls with bounded waits that also end on a
// stop, values as plain types.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <variant>
#include <vector>

#include <tlx_core/clock.hpp>

namespace vorn_ble::backend::bluez {

using Bytes = std::vector<std::uint8_t>;
/// Integers of every width arrive as std::int64_t, object paths as text, a{sv} of byte arrays as a map.
using BusValue = std::variant<std::monostate, bool, std::int64_t, std::string, Bytes, std::vector<std::string>,
    std::map<std::string, Bytes>>;
using Properties = std::map<std::string, BusValue>;
using Interfaces = std::map<std::string, Properties>;
using ManagedObjects = std::map<std::string, Interfaces>;

struct BusError {
    std::string name;
    std::string message;
    /// The call got no answer within its limit.
    bool timed_out = false;
    /// The caller's stop ended the wait before an answer came.
    bool stopped = false;
};

/// Signal handlers; they run on the bus thread and must not call back into the bus.
struct BusEvents {
    std::function<void(std::string const& path, Interfaces const& added)> interfaces_added;
    std::function<void(std::string const& path, std::vector<std::string> const& removed)> interfaces_removed;
    std::function<void(std::string const& path, std::string const& interface, Properties const& changed)> properties_changed;
};

enum class WriteType : std::uint8_t {
    Request, // with response
    Command, // without response
};

/// Every call waits for its answer on the bus thread's turn of the loop, never by holding the
/// connection, so a slow call holds up neither the signals nor the other callers; each wait ends
/// at the answer, its time-out or the caller's `stop`, whichever comes first.
class Bus {
public:
    /// Connects to the system bus; signals flow to `events` once connected.
    static std::expected<std::unique_ptr<Bus>, std::string> connect_system(BusEvents events);
    virtual ~Bus() = default;

    virtual std::expected<ManagedObjects, BusError> managed_objects(tlx_core::Duration timeout, std::stop_token const& stop) = 0;
    virtual std::expected<Properties, BusError> properties(std::string const& path, std::string const& interface,
        tlx_core::Duration timeout, std::stop_token const& stop)
        = 0;
    /// A method without arguments or results (Connect, StartNotify, StartDiscovery …).
    virtual std::expected<void, BusError> call(std::string const& path, std::string const& interface,
        std::string const& method, tlx_core::Duration timeout, std::stop_token const& stop)
        = 0;
    /// ReadValue of a characteristic or descriptor, with no options.
    virtual std::expected<Bytes, BusError> read_value(std::string const& path, std::string const& interface,
        tlx_core::Duration timeout, std::stop_token const& stop)
        = 0;
    virtual std::expected<void, BusError> write_value(std::string const& path, Bytes const& bytes, WriteType type,
        tlx_core::Duration timeout, std::stop_token const& stop)
        = 0;
    /// Low-energy discovery that reports repeated service and manufacturer data.
    virtual std::expected<void, BusError> set_le_discovery_filter(std::string const& adapter, tlx_core::Duration timeout,
        std::stop_token const& stop)
        = 0;
};

} // namespace vorn_ble::backend::bluez
