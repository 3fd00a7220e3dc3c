// The BlueZ backend's GATT characteristic link and its shared per-board state.
#include <algorithm>
#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "bluez_context.hpp"

namespace vorn_ble::backend {

using namespace std::chrono_literals;
using bluez::ManagedObjects;
using tlx_core::Duration;

namespace {

// How long open_characteristic keeps re-reading the characteristic's MTU in the hope that it grows
// past the default before it settles for what it has.
constexpr auto kPayloadPoll = 2s;
/// bluetoothd answers a GATT call within this, or never.
constexpr Duration kCallLimit = 25s;
/// A call made after the link was cancelled.
constexpr Duration kAfterCancelLimit = 200ms;
// The slice for queue waits in recv_timeout and the sleep between polls while waiting for services
// and for the MTU.
constexpr auto kPollStep = 100ms;
/// The ATT MTU every connection starts with, and what an older bluetoothd without `MTU` is taken to have.
constexpr std::int64_t kDefaultMtu = 23;

BleError closed_error()
{
    return BleError::platform("the board closed the link");
}

// One characteristic on one board. Every link to the same board shares one LinkState, and a link
// counts as open only while that state is connected and its epoch still equals the one read at
// construction. A bump of the epoch, as open_characteristic makes when it finds the state
// disconnected, therefore leaves older links closed for good.
class BluezLink final : public GattLink {
public:
    BluezLink(std::shared_ptr<LinkState> state, std::string characteristic, std::size_t max_write, LinkOptions options)
        : m_state(std::move(state))
        , m_characteristic(std::move(characteristic))
        , m_max_write(max_write)
        , m_epoch(m_state->epoch.load())
        , m_options(options)
    {
    }

    // Drops the queue and its routing entry, and sends StopNotify if the board is still connected,
    // so that a failed subscribe is cleaned up too.
    ~BluezLink() override { unsubscribe(); }

    std::expected<void, BleError> subscribe();

    std::size_t max_write() const override { return m_max_write; }

    std::expected<Bytes, BleError> read() override
    {
        if (!open())
            return std::unexpected(closed_error());
        auto value = context().bus->read_value(m_characteristic, kCharacteristicInterface, limit(), stop());
        if (!value)
            return std::unexpected(bus_error("reading", value.error(), limit()));
        return std::move(*value);
    }

    std::expected<void, BleError> write(std::span<std::uint8_t const> bytes) override
    {
        // The size check comes before the open check, so an oversized write reports its size even
        // on a closed link.
        if (bytes.size() > m_max_write)
            return std::unexpected(BleError::platform(
                fmt::format("a {}-byte write will not fit the {}-byte ATT payload", bytes.size(), m_max_write)));
        if (!open())
            return std::unexpected(closed_error());
        kLog.trace("writing {:02x}", fmt::join(bytes, " "));
        // With `acked` the write waits for the board's response; otherwise it goes out as a
        // command.
        auto type = m_options.acked ? bluez::WriteType::Request : bluez::WriteType::Command;
        auto written = context().bus->write_value(m_characteristic, Bytes(bytes.begin(), bytes.end()), type, limit(), stop());
        if (!written)
            return std::unexpected(bus_error("writing", written.error(), limit()));
        return {};
    }

    // An unfollowed link has no queue, so the call just sleeps the whole timeout and reports
    // nothing; a caller that polls it still paces itself.
    std::expected<std::optional<Bytes>, BleError> recv_timeout(Duration timeout) override
    {
        auto& clock = context().clock;
        if (!m_queue) {
            clock.sleep_for(timeout);
            return std::nullopt;
        }
        // A value already queued is handed out even if the link has closed since; the closed check
        // only counts once the queue is empty.
        auto queued = m_queue->try_recv();
        if (std::holds_alternative<Bytes>(queued))
            return std::get<Bytes>(std::move(queued));
        // The queue is disconnected once its sender is dropped, which this treats the same as a
        // link that lost its connection or epoch.
        if (std::get<tlx_core::RecvStatus>(queued) == tlx_core::RecvStatus::Disconnected || !open())
            return std::unexpected(closed_error());
        auto deadline = clock.now() + timeout;
        while (true) {
            auto before = clock.now();
            if (before >= deadline)
                return std::nullopt;
            // Slices keep a link that closed meanwhile from holding its caller for the whole wait.
            auto got = m_queue->recv_timeout(std::min<Duration>(deadline - before, kPollStep));
            if (std::holds_alternative<Bytes>(got))
                return std::get<Bytes>(std::move(got));
            if (std::get<tlx_core::RecvStatus>(got) == tlx_core::RecvStatus::Disconnected || !open())
                return std::unexpected(closed_error());
            // NOTE: a clock that stood still while we waited is virtual: let the rest of the wait pass at once.
            if (clock.now() == before)
                clock.sleep_for(deadline - before);
        }
    }

    // The queue closes when the board disconnects, so its descriptor also tells of the end.
    int notification_descriptor() const override { return m_queue ? m_queue->descriptor() : -1; }

    // Ends the call in flight. Later calls get no stop token and the short kAfterCancelLimit (see
    // stop() and limit()).
    void cancel() override { m_cancel.request_stop(); }

private:
    BluezContext& context() const { return *m_state->context; }
    bool open() const { return m_state->connected.load() && m_state->epoch.load() == m_epoch; }

    // The queue goes first so the descriptor stops signalling. Entries are removed by token, not
    // by characteristic, because other links to the same characteristic keep their own entries
    // under the same key. A failed StopNotify is ignored.
    void unsubscribe()
    {
        if (!m_queue)
            return;
        m_queue.reset();
        context().notify.with_locked([&](auto& queues) {
            std::erase_if(queues, [&](auto const& entry) { return entry.second.token == m_token; });
        });
        if (m_state->connected.load())
            (void)context().bus->call(m_characteristic, kCharacteristicInterface, "StopNotify", limit(), stop());
    }

    std::shared_ptr<LinkState> m_state;
    std::string m_characteristic;
    std::size_t m_max_write;
    std::uint64_t m_epoch;
    LinkOptions m_options;
    std::optional<tlx_core::Receiver<Bytes>> m_queue;
    // Set by subscribe from the context's shared counter, so every entry in the notify table has
    // its own token.
    std::uint64_t m_token = 0;
    // NOTE: a cancel ends the call in flight at once; the calls after it are an owner's last words
    // (a closing session's release of a smart layer) and still go out, each within a short limit.
    std::stop_token stop() const { return m_cancel.stop_requested() ? std::stop_token {} : m_cancel.get_token(); }
    Duration limit() const { return m_cancel.stop_requested() ? kAfterCancelLimit : kCallLimit; }

    std::stop_source m_cancel;
};

// The sender is registered under the characteristic's object before StartNotify, so values that
// arrive right after the start already find a queue. InProgress counts as success. On any other
// failure the queue and the entry stay in place until the destructor removes them.
std::expected<void, BleError> BluezLink::subscribe()
{
    auto readiness = tlx_core::EventFd::create();
    if (!readiness)
        return std::unexpected(BleError::platform(fmt::format("subscribing: {}", readiness.error())));
    auto [sender, receiver] = tlx_core::make_channel<Bytes>(std::move(*readiness));
    m_token = context().next_token++;
    m_queue.emplace(std::move(receiver));
    context().notify.with_locked([&](auto& queues) { queues.emplace(m_characteristic, NotifyEntry { m_token, std::move(sender) }); });
    // BlueZ picks notifications or indications from the characteristic's properties itself.
    auto started = context().bus->call(m_characteristic, kCharacteristicInterface, "StartNotify", limit(), stop());
    if (!started && started.error().name != "org.bluez.Error.InProgress")
        return std::unexpected(bus_error("subscribing", started.error(), limit()));
    return {};
}

// A linear scan over every managed object. It returns the first object, in path order, that has
// `interface`, whose `parent_key` property equals `parent` and whose UUID equals `uuid`.
std::optional<std::string> find_child(ManagedObjects const& objects, char const* interface, char const* parent_key,
    std::string const& parent, Uuid uuid)
{
    for (auto const& [path, interfaces] : objects) {
        auto const* properties = interface_of(interfaces, interface);
        if (properties == nullptr)
            continue;
        auto const* owner = property<std::string>(*properties, parent_key);
        if (owner != nullptr && *owner == parent && uuid_property(*properties, "UUID") == uuid)
            return path;
    }
    return std::nullopt;
}

// Any failure to read the device's properties, a stop included, is reported as not_found. A failed
// Connect that was not stopped is only logged, and the state starts disconnected with epoch 0.
std::expected<std::shared_ptr<LinkState>, BleError> create_link_state(std::shared_ptr<BluezContext> const& context,
    std::string const& id, std::stop_token const& stop)
{
    auto& bus = *context->bus;
    auto device = bus.properties(id, kDeviceInterface, 10s, stop);
    if (!device)
        return std::unexpected(BleError::not_found(fmt::format("{} is not a device BlueZ knows", id)));
    auto const* connected = property<bool>(*device, "Connected");
    bool is_connected = connected != nullptr && *connected;
    if (!is_connected) {
        // BlueZ keeps a connection it was asked for; the GATT lookups that follow find out whether it came.
        auto done = bus.call(id, kDeviceInterface, "Connect", 10s, stop);
        if (done)
            is_connected = true;
        else if (done.error().stopped)
            return std::unexpected(bus_error("opening a session", done.error(), 10s));
        else
            kLog.debug("cannot connect {}: {}", id, message(bus_error("opening a session", done.error(), 10s)));
    }
    return std::make_shared<LinkState>(context, id, is_connected);
}

} // namespace

// Registers the state under its device object so the connection handler can reach it. The
// destructor removes it by pointer, because several states for one board can be listed at once.
LinkState::LinkState(std::shared_ptr<BluezContext> context_, std::string id_, bool connected_)
    : context(std::move(context_))
    , id(std::move(id_))
    , epoch(connected_ ? 1 : 0)
    , connected(connected_)
{
    context->live_states.with_locked([&](auto& states) { states.emplace(id, this); });
}

LinkState::~LinkState()
{
    context->live_states.with_locked([&](auto& states) {
        std::erase_if(states, [&](auto const& entry) { return entry.second == this; });
    });
}

// Finds or makes the board's shared state, finds the service (from the state's cache or by waiting
// for BlueZ to resolve services), then the characteristic, then settles the write size from the
// MTU. It subscribes only if `options.follow`.
std::expected<std::unique_ptr<GattLink>, BleError> open_characteristic(std::shared_ptr<BluezContext> const& context,
    std::string const& device_id, Uuid service, Uuid characteristic, LinkOptions options, std::stop_token const& stop)
{
    TLX_TRY_VOID(check_radio(*context, stop));
    auto& bus = *context->bus;
    auto& clock = context->clock;

    std::shared_ptr<LinkState> state;
    {
        std::lock_guard lock(context->link_cache_mutex);
        if (auto found = context->link_cache.find(device_id); found != context->link_cache.end()) {
            auto cached = found->second.lock();
            // A cached state is reused only while it is alive and either connected or never
            // connected (epoch 0). A state that was connected and then dropped is replaced, which
            // also drops its service cache.
            if (cached && (cached->connected.load() || cached->epoch.load() == 0))
                state = std::move(cached);
        }
        if (!state) {
            // The state is created while link_cache_mutex is held, so two opens for one board
            // cannot make two states. That also means each open waits out this step's bus calls.
            state = TLX_TRY(create_link_state(context, device_id, stop));
            context->link_cache[device_id] = state;
        }
    }

    auto service_path = state->services.with_locked([&](auto& services) -> std::optional<std::string> {
        auto found = services.find(service);
        return found == services.end() ? std::nullopt : std::optional(found->second);
    });
    if (!service_path) {
        // BlueZ shows a board's services once it is connected and they are resolved; wait for that.
        auto deadline = clock.now() + 20s;
        while (true) {
            auto objects = bus.managed_objects(20s, stop);
            if (!objects)
                return std::unexpected(bus_error("connecting", objects.error(), 20s));
            service_path = find_child(*objects, kServiceInterface, "Device", device_id, service);
            if (service_path)
                break;
            auto const* device = objects->contains(device_id) ? interface_of(objects->at(device_id), kDeviceInterface) : nullptr;
            auto const* connected = device == nullptr ? nullptr : property<bool>(*device, "Connected");
            auto const* resolved = device == nullptr ? nullptr : property<bool>(*device, "ServicesResolved");
            // "Out of reach" needs both this state and BlueZ's device to be disconnected. A state
            // marked connected skips this check and keeps waiting.
            if (!state->connected.load() && (connected == nullptr || !*connected))
                return std::unexpected(BleError::platform("connecting: the board is out of reach"));
            // The loop stops when resolution is unknown, done, or overdue. Example: Connected true
            // and ServicesResolved still false at 20 s gives "took longer than 20 s";
            // ServicesResolved true with no such service gives missing.
            if (resolved == nullptr || *resolved || clock.now() >= deadline) {
                if (resolved != nullptr && !*resolved)
                    return std::unexpected(BleError::platform("connecting took longer than 20 s"));
                return std::unexpected(BleError::missing(state->id, characteristic));
            }
            clock.sleep_for_or_stop(kPollStep, stop);
        }
        kLog.debug("service {} on {}: {}", service.hex(), device_id, *service_path);
        state->services.with_locked([&](auto& services) { services[service] = *service_path; });
    }

    // Objects are fetched afresh even when the service path came from the cache, since the
    // characteristic is looked up each time.
    auto objects = bus.managed_objects(25s, stop);
    if (!objects)
        return std::unexpected(bus_error("discovering characteristics", objects.error(), 25s));
    auto characteristic_path = find_child(*objects, kCharacteristicInterface, "Service", *service_path, characteristic);
    if (!characteristic_path)
        return std::unexpected(BleError::missing(state->id, characteristic));

    // Marks the state connected. If it was not, the epoch grows; for example a state made after a
    // failed Connect goes from epoch 0 to 1 before the new link reads it.
    if (!state->connected.exchange(true))
        ++state->epoch;

    // The ATT MTU grows when the exchange after connecting completes; give it a moment.
    std::int64_t mtu = kDefaultMtu;
    std::size_t payload = 0;
    auto deadline = clock.now() + kPayloadPoll;
    while (true) {
        auto properties = bus.properties(*characteristic_path, kCharacteristicInterface, 10s, stop);
        if (properties)
            if (auto const* value = property<std::int64_t>(*properties, "MTU"))
                mtu = *value;
        // Three bytes of each ATT PDU are the write header, so an MTU of 247 gives 244 bytes per
        // write and the default 23 gives 20. A failed read keeps the last MTU. The loop stops once
        // the payload exceeds 20, at the deadline or on a stop.
        payload = mtu < 3 ? 0 : static_cast<std::size_t>(mtu - 3);
        if (payload > 20 || clock.now() >= deadline || stop.stop_requested())
            break;
        clock.sleep_for_or_stop(kPollStep, stop);
    }
    // An MTU below 4 would leave no payload byte; 3 or less maps to payload 0 above rather than a
    // negative size.
    if (mtu < 4)
        return std::unexpected(BleError::platform(fmt::format("BlueZ reported a {}-byte PDU, which cannot carry anything", mtu)));
    kLog.debug("characteristic {} on {}, {} bytes per write", characteristic.hex(), device_id, payload);

    auto link = std::make_unique<BluezLink>(state, *characteristic_path, payload, options);
    // If subscribing fails, the link is destroyed and its destructor undoes the partial
    // subscription.
    if (options.follow)
        TLX_TRY_VOID(link->subscribe());
    return link;
}

} // namespace vorn_ble::backend
