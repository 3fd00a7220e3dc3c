// The one live keyboard connection: its state, the records the interface sees, connecting,
// the session's events, disconnecting and closing.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <tlx_core/channel.hpp>
#include <tlx_core/clock.hpp>
#include <tlx_core/device.hpp>
#include <tlx_core/guarded.hpp>
#include <tlx_core/json.hpp>
#include <tlx_transport/native/session.hpp>
#include <vorn_core/hid/link.hpp>
#include <vorn_pellum/identity.hpp>

#include <tarnell_platform/app.hpp>

namespace tarnell_lib {
class CommandContext;
}

namespace tarnell_lib::connection {

using tlx_core::device::Battery;
using tlx_core::device::DeviceId;
using tlx_core::device::DeviceInfo;

enum class ConnectionStatus {
    Disconnected,
    Connecting,
    Ready,
};

struct Handshake {
    std::string layout_id;
    std::string revision_id;
    std::optional<std::uint8_t> protocol_version;

    bool operator==(Handshake const&) const = default;
};

enum class ConnectionErrorKind : std::uint8_t {
    DeviceNotFound = 0,
    Unsupported = 1,
    Wireless = 2,
    WirelessFirmware = 3,
    KelvraUnavailable = 4,
    PairingFailed = 5,
    AccessDenied = 6, // carries `text`
    Transport = 7,    // carries `text`
};

struct ConnectionError {
    ConnectionErrorKind kind { ConnectionErrorKind::DeviceNotFound };
    std::string text;

    bool operator==(ConnectionError const&) const = default;
};

/// The user's sentence for the error.
std::string message(ConnectionError const& error);

struct CloseReason {
    enum class Kind : std::uint8_t { Requested, DeviceLost, Failed };
    Kind kind { Kind::Requested };
    std::optional<ConnectionError> error; // with Failed

    static CloseReason requested() { return { Kind::Requested, std::nullopt }; }
    static CloseReason device_lost() { return { Kind::DeviceLost, std::nullopt }; }
    static CloseReason failed(ConnectionError error) { return { Kind::Failed, std::move(error) }; }
    bool operator==(CloseReason const&) const = default;
};

struct ConnectionSnapshot {
    ConnectionStatus status { ConnectionStatus::Disconnected };
    std::optional<DeviceInfo> device;
    std::optional<Handshake> handshake;
    std::optional<std::uint8_t> layer;
    std::optional<ConnectionError> error;
    std::optional<bool> trrs;

    bool operator==(ConnectionSnapshot const&) const = default;
};

struct LeftRadio {
    std::string version;
    std::array<std::uint8_t, 8> hash {};
    bool confirmed { false };
    bool operator==(LeftRadio const&) const = default;
};

struct RightRadio {
    std::array<std::uint8_t, 8> tag {};
    bool confirmed { false };
    bool operator==(RightRadio const&) const = default;
};

struct RadioInfo {
    std::optional<LeftRadio> left;
    std::optional<RightRadio> right;
    bool operator==(RadioInfo const&) const = default;
};

namespace events {
struct Opened {
    DeviceInfo device;
    bool operator==(Opened const&) const = default;
};
struct Moved {
    DeviceInfo device;
    bool operator==(Moved const&) const = default;
};
struct ProtocolVersion {
    std::uint8_t version { 0 };
    bool operator==(ProtocolVersion const&) const = default;
};
struct LayerChanged {
    std::uint8_t layer { 0 };
    bool operator==(LayerChanged const&) const = default;
};
struct Key {
    std::uint16_t index { 0 };
    bool pressed { false };
    bool operator==(Key const&) const = default;
};
struct SmartLayerToggle {
    bool operator==(SmartLayerToggle const&) const = default;
};
struct SmartLayerTrigger {
    bool operator==(SmartLayerTrigger const&) const = default;
};
struct PairingFailed {
    bool operator==(PairingFailed const&) const = default;
};
struct Telemetry {
    Battery battery;
    std::optional<bool> trrs;
    bool operator==(Telemetry const&) const = default;
};
struct FreezeRecord {
    bool unread { false };
    std::uint8_t freezes { 0 };
    bool operator==(FreezeRecord const&) const = default;
};
struct Closed {
    CloseReason reason;
    bool operator==(Closed const&) const = default;
};
} // namespace events

using ConnectionEvent = std::variant<events::Opened, events::Moved, Handshake, events::ProtocolVersion, events::LayerChanged,
    events::Key, events::SmartLayerToggle, events::SmartLayerTrigger, events::PairingFailed, events::Telemetry, RadioInfo,
    events::FreezeRecord, events::Closed>;

tlx_core::Json to_json(Handshake const& handshake);
tlx_core::Json to_json(ConnectionError const& error);
tlx_core::Json to_json(CloseReason const& reason);
tlx_core::Json to_json(ConnectionSnapshot const& snapshot);
tlx_core::Json to_json(RadioInfo const& radio);
tlx_core::Json to_json(ConnectionEvent const& event);

/// What a job running on the session thread is given.
using JobContext = tlx_transport::native::session::JobContext;
/// A keyboard command to write, or a job to run on the session thread.
using SessionCommand = tlx_transport::native::session::SessionCommand;

/// The session thread and whether it has finished, which std::jthread cannot tell. Dropping it
/// asks the thread to stop and waits for it; the session's one wait ends at the stop.
class SessionThread {
public:
    SessionThread() = default;
    SessionThread(SessionThread&&) noexcept = default;
    SessionThread& operator=(SessionThread&&) noexcept = default;
    /// Starts a named thread that marks itself finished when `body` returns.
    static SessionThread spawn(std::string name, std::function<void(std::stop_token)> body);

    bool finished() const { return !m_finished || m_finished->load(); }
    void request_stop() { m_thread.request_stop(); }
    void join();

private:
    std::jthread m_thread;
    std::shared_ptr<std::atomic<bool>> m_finished;
};

/// The session's events as they leave the thread: a channel, and a bell rung on every send and
/// when the thread lets go, so an async task can drain it without a thread of its own.
class EventBell {
public:
    void ring();
    void set(std::function<void()> on_ring);

private:
    std::mutex m_mutex;
    std::function<void()> m_on_ring;
    bool m_pending { false };
};

struct EventStream {
    tlx_core::Receiver<ConnectionEvent> events;
    std::shared_ptr<EventBell> bell;
};

struct LiveSession {
    /// Declared first so it goes last: the command channel closes before the thread is waited for.
    SessionThread thread;
    /// Dropping the last sender closes the channel, which ends the session thread's loop.
    std::optional<tlx_core::Sender<SessionCommand>> commands;
    std::optional<DeviceInfo> device;
    /// Taken out once by the connect code, right before the session is stored.
    std::shared_ptr<EventStream> events;
};

struct ConnectionRecord {
    std::optional<LiveSession> live;
    ConnectionSnapshot snapshot;
    std::optional<DeviceId> resume_id;
    std::optional<DeviceId> moved_from_id;
    std::uint64_t session_generation { 0 };
    std::uint64_t attempt_generation { 0 };
    std::set<DeviceId> failed;
    std::set<DeviceId> held_during_flash;
    bool attempt { false };
    /// Threads of sessions let go under the lock, waited for by the state outside it.
    std::vector<SessionThread> retired;

    /// Lets go of the live session, if any: its channel closes now, its thread is retired.
    void retire_live();
    /// Drops a live session still held and starts over disconnected; answers whether a session
    /// was held or an attempt was connecting.
    bool reset();
};

class ConnectionState {
public:
    ConnectionState() = default;
    ConnectionState(ConnectionState const&) = delete;
    ConnectionState& operator=(ConnectionState const&) = delete;
    /// Stops and waits for every session thread still retired.
    ~ConnectionState();
    /// Lets the live session go and waits for every session thread to end. Called by the owner of
    /// the application before it lets go of it: a session thread that held the last reference
    /// would otherwise tear the application down on itself and wait for its own end.
    void join_sessions();
    /// Waits for the retired session threads that have finished; never blocks on a running one.
    void collect_retired();
    ConnectionSnapshot snapshot() const;
    bool reset();
    std::uint64_t begin_attempt();
    void end_attempt();
    bool try_begin_auto();
    std::optional<DeviceInfo> live_device(std::optional<std::uint64_t> generation = std::nullopt) const;
    std::optional<DeviceInfo> connected_device() const;
    void forget_device(DeviceId const& id);
    bool take_resume(DeviceId const& id);
    bool is_live(DeviceId const& id) const;
    /// The live keyboard's running layout, once its handshake came.
    std::optional<vorn_pellum::LayoutIdentity> current_device() const;

    template <typename Fn>
    decltype(auto) with_locked(Fn&& fn) { return m_record.with_locked(std::forward<Fn>(fn)); }
    template <typename Fn>
    decltype(auto) with_locked(Fn&& fn) const { return m_record.with_locked(std::forward<Fn>(fn)); }

private:
    tlx_core::Guarded<ConnectionRecord> m_record;
};

// ---- the areas that follow the live keyboard

/// The keyboard a session event came from, as the areas following it see it.
struct SessionSource {
    std::string name;   // its display name
    DeviceId id;
    std::string phrase; // "on USB" or "over Bluetooth"
    bool over_ble { false };
};

/// An area's reaction to the live keyboard's events. It runs on the task draining the session,
/// after the snapshot has taken the event and before the page hears of it.
using SessionSubscriber = std::function<void(tarnell_platform::AppHandle&, SessionSource const&, ConnectionEvent const&)>;

/// An area's reaction to every close of the live connection, whatever ended it (the session's own
/// Closed, a disconnect, a failed connect or another keyboard taking its place).
using ClosedSubscriber = std::function<void(tarnell_platform::AppHandle&)>;

/// The subscribers setup registers, called in the order given; fixed once made, so the drain
/// reads them without a lock.
class SessionSubscribers {
public:
    explicit SessionSubscribers(std::vector<SessionSubscriber> subscribers, std::vector<ClosedSubscriber> on_closed = {})
        : m_subscribers(std::move(subscribers))
        , m_on_closed(std::move(on_closed))
    {
    }
    void notify(tarnell_platform::AppHandle& app, SessionSource const& source, ConnectionEvent const& event) const
    {
        for (auto const& subscriber : m_subscribers)
            subscriber(app, source, event);
    }
    /// Called once a Closed connection event has gone to the page.
    void closed(tarnell_platform::AppHandle& app) const
    {
        for (auto const& subscriber : m_on_closed)
            subscriber(app);
    }

private:
    std::vector<SessionSubscriber> m_subscribers;
    std::vector<ClosedSubscriber> m_on_closed;
};

/// The connection's own subscriber: the keyboard log's "Connected to" and lost-connection lines.
void log_session_event(tarnell_platform::AppHandle& app, SessionSource const& source, ConnectionEvent const& event);

// ---- pinning, automatic connection and transport moves

/// Teaches the pin both identities of the wireless Corvane once it is seen on both transports.
void refresh_pinned(tarnell_platform::AppHandle& app);
/// The pinned keyboard among `ids` to connect to by itself; the attempt flag stays set for the
/// connect task when an id is answered.
std::optional<DeviceId> pick_auto_connect(tarnell_platform::AppHandle& app, std::vector<DeviceId> const& ids);
/// Starts the connect task for the id, when one is given.
void spawn_connect_task(tarnell_platform::AppHandle& app, std::optional<DeviceId> const& id);
/// Starts a move of the live connection onto the device, for an attempt already begun.
void spawn_reconnect_task(tarnell_platform::AppHandle& app, std::uint64_t generation, DeviceId const& id);
/// The registry's first pass at start-up: connects the pinned keyboard if it is there.
void connect_at_startup(tarnell_platform::AppHandle& app);
/// The live connection's reaction to a device coming or going; `previous` is the registry entry
/// the event replaced or removed.
void on_device_event(tarnell_platform::AppHandle& app, tlx_core::device::DeviceEvent const& event,
    std::optional<tlx_core::device::DeviceInfo> const& previous);
/// Moves the live connection off a lost USB device onto its Bluetooth LE side; true when the loss
/// was taken care of (moved, or closed with a resume remembered).
bool try_move_connection(tarnell_platform::AppHandle& app, DeviceId const& lost, std::optional<std::uint64_t> generation);
/// Tries the devices that appeared while a flash held the keyboard.
void resume_after_flash(tarnell_platform::AppHandle& app);

/// Makes the device the live connection; a failure is in the snapshot's error. Blocking.
ConnectionSnapshot connect(tarnell_platform::AppHandle& app, DeviceId const& id);
ConnectionSnapshot open_connection(tarnell_platform::AppHandle& app, std::uint64_t generation, DeviceId const& id, bool moving);
/// Ends the live connection, if any; emits one Closed when something was connected.
void close_connection(tarnell_platform::AppHandle& app, CloseReason const& reason);
void log_connection_lost(std::string const& name, DeviceId const& id, CloseReason const& reason);
void emit_connection_event(tarnell_platform::AppHandle& app, ConnectionEvent const& event);

/// A layer switch [first, second] sent as keyboard command 0x04; dropped once the session ended.
void send_session_command(tlx_core::Sender<SessionCommand> const& commands, std::array<std::uint8_t, 2> layer_switch);

// Command bodies.
std::expected<tlx_core::Json, std::string> connect_device(CommandContext& context);
std::expected<tlx_core::Json, std::string> disconnect_device(CommandContext& context);
std::expected<tlx_core::Json, std::string> get_connection(CommandContext& context);
std::expected<tlx_core::Json, std::string> flash_check_pellum(CommandContext& context);

} // namespace tarnell_lib::connection
