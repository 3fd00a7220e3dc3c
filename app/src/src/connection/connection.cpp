/*
 * Keeps the single keyboard connection in a locked ConnectionRecord and drives it. open_connection
 * opens a USB or Bluetooth LE session with retries and commits it. A SessionTask drains that
 * session's event stream into the snapshot, the interface, the log and the tray. close_connection,
 * pinning and device events decide when to connect, close, or move a connection between cable and
 * air. attempt_generation makes an older connect or move stale once a newer one begins or the
 * record resets, and session_generation makes events of a replaced session be dropped. Retired
 * session threads are asked to stop and are joined later by collect_retired or join_sessions.
 */
#include <tarnell_lib/connection.hpp>

#include <array>

#include <fmt/format.h>

#include <tlx_core/log.hpp>
#include <tlx_core/thread.hpp>

#include <tarnell_lib/device.hpp>
#include <tarnell_lib/device_watch.hpp>
#include <tarnell_lib/dispatcher.hpp>
#include <tarnell_lib/flash.hpp>
#include <tarnell_lib/freeze.hpp>
#include <tarnell_lib/logs.hpp>
#include <tarnell_lib/pellum.hpp>
#include <tarnell_lib/pellum_account.hpp>
#include <tarnell_lib/pellum_check.hpp>
#include <tarnell_lib/session.hpp>
#include <tarnell_lib/settings.hpp>
#include <tarnell_lib/smart_layers.hpp>
#include <tarnell_lib/tray_state.hpp>
#include <tarnell_platform/runtime.hpp>
#include <vorn_hid_proto/commands.hpp>

namespace tarnell_lib::connection {

namespace {

constexpr tlx_core::log::Target kLog { "tarnell_lib::connection" };
// Target string that push_keyboard_log stamps on every keyboard log entry.
constexpr std::string_view kKeyboardTarget = "tarnell::keyboard";

// The open is retried only on AccessDenied. These delays come before tries two to five, so at most
// five opens take place, with 1500 ms of sleep in all.
constexpr auto kRetryDelays = std::to_array<std::chrono::milliseconds>({
    std::chrono::milliseconds(100),
    std::chrono::milliseconds(200),
    std::chrono::milliseconds(400),
    std::chrono::milliseconds(800),
});

using tlx_core::Json;
using tlx_core::tagged;
using tlx_core::device::PinKey;
using tlx_core::device::Transport;

// The trailing return covers values outside the enumerators, which the switch does not catch.
std::string_view status_text(ConnectionStatus status)
{
    switch (status) {
    case ConnectionStatus::Disconnected: return "Disconnected";
    case ConnectionStatus::Connecting: return "Connecting";
    case ConnectionStatus::Ready: return "Ready";
    }
    return "Disconnected";
}

// These strings are the variant tags that to_json writes for errors.
std::string_view error_variant(ConnectionErrorKind kind)
{
    switch (kind) {
    case ConnectionErrorKind::DeviceNotFound: return "DeviceNotFound";
    case ConnectionErrorKind::Unsupported: return "Unsupported";
    case ConnectionErrorKind::Wireless: return "Wireless";
    case ConnectionErrorKind::WirelessFirmware: return "WirelessFirmware";
    case ConnectionErrorKind::KelvraUnavailable: return "KelvraUnavailable";
    case ConnectionErrorKind::PairingFailed: return "PairingFailed";
    case ConnectionErrorKind::AccessDenied: return "AccessDenied";
    case ConnectionErrorKind::Transport: return "Transport";
    }
    return "DeviceNotFound";
}

Json bytes_json(std::array<std::uint8_t, 8> const& bytes)
{
    // Copied into a vector so the JSON holds an array of numbers.
    return Json(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

std::string transport_phrase(DeviceInfo const& device)
{
    // Every transport other than Ble is described as USB.
    return device.transport == Transport::Ble ? "over Bluetooth" : "on USB";
}

// Entries go through logs::push_log_entry, tagged with the keyboard target and, when given, the
// device id and a detail line.
void push_keyboard_log(logs::LogLevel level, std::string message, std::optional<DeviceId> device, std::optional<std::string> detail = {})
{
    auto entry = logs::LogEntry::make(level, std::string(kKeyboardTarget), std::move(message));
    entry.device = std::move(device);
    entry.detail = std::move(detail);
    logs::push_log_entry(std::move(entry));
}

std::shared_ptr<ConnectionState> state_of(tarnell_platform::AppHandle& app)
{
    auto state = app.try_state<ConnectionState>();
    // Aborting here rather than returning null lets every caller dereference the result without
    // checking.
    if (!state)
        std::abort(); // setup creates it before anything can connect
    return state;
}

std::shared_ptr<Backends> backends_of(tarnell_platform::AppHandle& app)
{
    auto backends = app.try_state<Backends>();
    if (!backends)
        std::abort(); // setup manages them first of all
    return backends;
}

// Chooses between the Opened and Moved events, and whether run_session_events logs "Connection
// moved".
enum class StartKind { Opened, Moved };

// With a 5 ms poll, the wait for a lost keyboard to leave the list runs for at most about 100
// polls.
constexpr auto kLostSettleLimit = std::chrono::milliseconds(500);
constexpr auto kLostSettlePoll = std::chrono::milliseconds(5);

// Shared by the bell's callback, the drain running on the runtime, and any blocking worker that
// settles a lost keyboard. The three flags below are read and written only under mutex.
struct SessionTask {
    std::weak_ptr<tarnell_platform::AppHandle> app;
    std::string name;
    DeviceId id;
    std::string phrase;
    // Cleared of its bell handler by finish(), which breaks the task-closure-bell cycle.
    std::shared_ptr<EventStream> stream;
    // The session_generation the task was committed with; apply_event rejects its events once the
    // record has moved past it.
    std::uint64_t generation { 0 };
    StartKind start { StartKind::Opened };
    // Lost Bluetooth LE sessions skip the wait for the device watch in session_event.
    bool over_ble { false };
    std::mutex mutex;
    // True while a drain is scheduled or running, so a second ring does not start a second drain.
    bool draining { false };
    // Set by a ring that arrives while draining, so the running drain loops once more instead of
    // stopping.
    bool again { false };
    // Once set, rings and drain loops return at once.
    bool done { false };
};

/// Applies one event to the snapshot; false when the session generation moved on.
bool apply_event(ConnectionState& state, std::uint64_t generation, ConnectionEvent const& event)
{
    // The check and the changes happen under one lock, so an event cannot land on a record that a
    // newer session has taken over.
    return state.with_locked([&](ConnectionRecord& record) {
        if (record.session_generation != generation)
            return false;
        auto& snapshot = record.snapshot;
        std::visit(
            [&](auto const& value) {
                using T = std::decay_t<decltype(value)>;
                if constexpr (std::is_same_v<T, events::Opened>) {
                    snapshot = ConnectionSnapshot { ConnectionStatus::Connecting, value.device, std::nullopt, std::nullopt, std::nullopt, std::nullopt };
                } else if constexpr (std::is_same_v<T, events::Moved>) {
                    snapshot.device = value.device;
                } else if constexpr (std::is_same_v<T, Handshake>) {
                    snapshot.status = ConnectionStatus::Ready;
                    snapshot.handshake = value;
                    snapshot.error.reset();
                } else if constexpr (std::is_same_v<T, events::ProtocolVersion>) {
                    // A version that arrives before any handshake is dropped.
                    if (snapshot.handshake)
                        snapshot.handshake->protocol_version = value.version;
                } else if constexpr (std::is_same_v<T, events::LayerChanged>) {
                    snapshot.layer = value.layer;
                } else if constexpr (std::is_same_v<T, events::PairingFailed>) {
                    snapshot.error = ConnectionError { ConnectionErrorKind::PairingFailed, {} };
                } else if constexpr (std::is_same_v<T, events::Telemetry>) {
                    // Battery is stored only when a device is recorded; trrs is stored either way.
                    if (snapshot.device)
                        snapshot.device->battery = value.battery;
                    snapshot.trrs = value.trrs;
                } else if constexpr (std::is_same_v<T, events::Closed>) {
                    snapshot.status = ConnectionStatus::Disconnected;
                    snapshot.handshake.reset();
                    snapshot.layer.reset();
                    snapshot.trrs.reset();
                    // A Requested close clears the error. A lost device shows DeviceNotFound, and
                    // a failure keeps its own error.
                    switch (value.reason.kind) {
                    case CloseReason::Kind::Requested: snapshot.error.reset(); break;
                    case CloseReason::Kind::DeviceLost: snapshot.error = ConnectionError { ConnectionErrorKind::DeviceNotFound, {} }; break;
                    case CloseReason::Kind::Failed: snapshot.error = value.reason.error; break;
                    }
                    // The session's thread is asked to stop and parked in retired, but not joined
                    // while the lock is held.
                    record.retire_live();
                    // Marks the device failed only when a device is recorded, so pick_auto_connect
                    // will not pick it again until it is forgotten.
                    if (value.reason.kind == CloseReason::Kind::Failed && snapshot.device)
                        record.failed.insert(snapshot.device->id);
                }
            },
            event);
        return true;
    });
}

/// Handles one event of the task; false once the task is over.
/// Waits, within a bound, for the device watch to take a lost USB keyboard off the list.
void settle_lost_keyboard(tarnell_platform::AppHandle& app, DeviceId const& id)
{
    auto map = app.try_state<device::DeviceMap>();
    // Without a device map there is nothing to wait for.
    if (!map)
        return;
    // Counts only an entry under this id that is still listed as a USB keyboard.
    auto still_listed = [&] {
        auto listed = map->get(id);
        return listed && listed->transport == Transport::Usb && listed->kind.is_keyboard();
    };
    // The kernel wakes the report reader before it announces the removal, so an unplugged
    // keyboard's session ends while the keyboard is still listed; a keyboard that stays listed
    // past the bound really lost only its session (the page then offers to flash it).
    auto& clock = *backends_of(app)->clock;
    // Polls every 5 ms until the entry leaves the list or 500 ms have passed since the start.
    auto const started = clock.now();
    while (still_listed() && clock.now() - started < kLostSettleLimit)
        clock.sleep_for(kLostSettlePoll);
    // The removal is told and acted on first: the interface would otherwise take the still
    // listed keyboard for one that came back, and the watch's own move or close comes first.
    map->wait_handled();
}

// A lost device first tries to move onto its Bluetooth LE counterpart. When that succeeds the
// Closed event is dropped and the snapshot keeps its status. Otherwise the event is applied, and a
// stale generation ends the task with nothing sent. Subscribers and the interface hear only
// applied events. The task ends after a Closed.
bool deliver_session_event(tarnell_platform::AppHandle& app, SessionTask const& task, ConnectionEvent const& event)
{
    if (auto const* closed = std::get_if<events::Closed>(&event); closed && closed->reason.kind == CloseReason::Kind::DeviceLost) {
        if (try_move_connection(app, task.id, task.generation))
            return false;
    }
    if (!apply_event(*state_of(app), task.generation, event))
        return false;
    if (auto subscribers = app.try_state<SessionSubscribers>())
        subscribers->notify(app, SessionSource { task.name, task.id, task.phrase, task.over_ble }, event);
    emit_connection_event(app, event);
    return !std::holds_alternative<events::Closed>(event);
}

bool session_event(tarnell_platform::AppHandle& app, std::shared_ptr<SessionTask> const& task, ConnectionEvent const& event)
{
    auto const* closed = std::get_if<events::Closed>(&event);
    // A USB keyboard's loss is handed to a blocking worker, and the task ends at once. The worker
    // applies the Closed event later, after the device watch has had its chance to remove the
    // keyboard.
    if (closed && closed->reason.kind == CloseReason::Kind::DeviceLost && !task->over_ble) {
        // The wait for the device watch sleeps, and the watch's own work runs on the task pool:
        // it waits on a blocking worker. The session is over either way.
        app.runtime().spawn_blocking([app = app.shared_from_this(), task, event] {
            settle_lost_keyboard(*app, task->id);
            deliver_session_event(*app, *task, event);
        });
        return false;
    }
    return deliver_session_event(app, *task, event);
}

void finish(std::shared_ptr<SessionTask> const& task)
{
    {
        // done is set under the task's mutex so a ring arriving now sees it and returns.
        std::lock_guard lock(task->mutex);
        task->done = true;
    }
    // Dropping the bell's handler releases the copy of the task that the handler holds. This is
    // done after the task's mutex is released.
    task->stream->bell->set(nullptr);
}

// Runs on the runtime, one drain at a time for each task. The inner loop takes every event already
// queued. An empty queue breaks out, while a disconnected stream or an ending event finishes the
// task. The outer loop repeats while a ring arrived meanwhile, and ends as soon as the app is
// gone.
void drain(std::shared_ptr<SessionTask> const& task)
{
    for (;;) {
        auto app = task->app.lock();
        if (!app) {
            finish(task);
            return;
        }
        for (;;) {
            {
                std::lock_guard lock(task->mutex);
                if (task->done)
                    return;
            }
            // try_recv does not block: it yields either an event or a status.
            auto next = task->stream->events.try_recv();
            if (auto* event = std::get_if<ConnectionEvent>(&next)) {
                if (!session_event(*app, task, *event)) {
                    finish(task);
                    return;
                }
                continue;
            }
            if (std::get<tlx_core::RecvStatus>(next) == tlx_core::RecvStatus::Disconnected) {
                finish(task);
                return;
            }
            break;
        }
        // again is checked and draining cleared under the same lock the ring's handler uses, so a
        // ring after the last try_recv either sets again or starts a new drain; it is never lost.
        std::lock_guard lock(task->mutex);
        if (!task->again) {
            task->draining = false;
            return;
        }
        task->again = false;
    }
}

void run_session_events(std::shared_ptr<SessionTask> task)
{
    // Only a moved connection is logged here. A new one is logged as Connected by
    // log_session_event on its handshake.
    if (task->start == StartKind::Moved)
        push_keyboard_log(logs::LogLevel::Info, fmt::format("Connection moved to {} {}", task->name, task->phrase), task->id);
    // The bell keeps the task alive until its session's events are over; finish() lets go.
    task->stream->bell->set([task] {
        {
            std::lock_guard lock(task->mutex);
            if (task->done)
                return;
            if (task->draining) {
                task->again = true;
                return;
            }
            task->draining = true;
        }
        // A task whose app is gone is finished instead of drained.
        auto app = task->app.lock();
        if (!app) {
            finish(task);
            return;
        }
        // A runtime that stops drops the drain unrun; the task must still let go of its bell, or
        // task, stream and bell keep one another alive for good.
        auto ran = std::make_shared<std::atomic<bool>>(false);
        // The deleter runs when the last copy of the spawned closure is destroyed. If the closure
        // never ran, it finishes the task itself.
        std::shared_ptr<void> unrun(nullptr, [task, ran](void*) {
            if (!*ran)
                finish(task);
        });
        app->runtime().spawn([task, ran, unrun] {
            *ran = true;
            drain(task);
        });
    });
}

// If a move's old session is still live, the failure keeps that session and snapshot and only logs
// a warning. Otherwise, when the attempt is current, the record takes a Disconnected snapshot with
// the error and the device is marked failed. The error is then logged and Closed(Failed) emitted
// after the lock is released. A stale attempt returns the current snapshot and emits nothing.
ConnectionSnapshot connect_failed(tarnell_platform::AppHandle& app, std::uint64_t generation, DeviceInfo const& device,
    ConnectionError const& error, bool moving)
{
    auto state = state_of(app);
    auto name = device::device_display_name(device);
    if (moving) {
        auto kept = state->with_locked([&](ConnectionRecord& record) -> std::optional<ConnectionSnapshot> {
            if (record.attempt_generation != generation || !record.live)
                return std::nullopt;
            record.attempt = false;
            return record.snapshot;
        });
        if (kept) {
            push_keyboard_log(logs::LogLevel::Warn, fmt::format("Couldn't move the connection to {}", name), device.id, message(error));
            return *kept;
        }
    }
    auto recorded = state->with_locked([&](ConnectionRecord& record) -> std::pair<ConnectionSnapshot, bool> {
        if (record.attempt_generation != generation)
            return { record.snapshot, false };
        ++record.session_generation;
        record.attempt = false;
        record.moved_from_id.reset();
        record.failed.insert(device.id);
        record.retire_live();
        record.snapshot = ConnectionSnapshot { ConnectionStatus::Disconnected, device, std::nullopt, std::nullopt, error, std::nullopt };
        return { record.snapshot, true };
    });
    if (!recorded.second)
        return recorded.first;
    push_keyboard_log(logs::LogLevel::Error, fmt::format("Couldn't connect to {}", name), device.id, message(error));
    emit_connection_event(app, events::Closed { CloseReason::failed(error) });
    return recorded.first;
}

} // namespace

// ---- records

std::string message(ConnectionError const& error)
{
    // AccessDenied and Transport carry their own text from the opener; every other kind has a
    // fixed sentence.
    switch (error.kind) {
    case ConnectionErrorKind::DeviceNotFound: return "The keyboard is no longer connected.";
    case ConnectionErrorKind::Unsupported: return "This device does not support Kelvra. Flash keyboards in reset mode first.";
    case ConnectionErrorKind::Wireless: return "This keyboard has no live connection.";
    case ConnectionErrorKind::WirelessFirmware: return "The keyboard's firmware has no live connection.";
    case ConnectionErrorKind::KelvraUnavailable: return "The keyboard did not answer. Enable Kelvra in Pellum, then flash the layout again.";
    case ConnectionErrorKind::PairingFailed: return "The keyboard rejected the pairing handshake.";
    case ConnectionErrorKind::AccessDenied:
    case ConnectionErrorKind::Transport: return error.text;
    }
    return error.text;
}

Json to_json(Handshake const& handshake)
{
    Json json = Json::object();
    json["layout_id"] = handshake.layout_id;
    json["revision_id"] = handshake.revision_id;
    json["protocol_version"] = tlx_core::optional_json(handshake.protocol_version);
    return json;
}

Json to_json(ConnectionError const& error)
{
    // Only AccessDenied and Transport put their text into the tagged JSON; the rest are bare tags.
    if (error.kind == ConnectionErrorKind::AccessDenied || error.kind == ConnectionErrorKind::Transport)
        return tagged(error_variant(error.kind), error.text);
    return tagged(error_variant(error.kind));
}

Json to_json(CloseReason const& reason)
{
    switch (reason.kind) {
    case CloseReason::Kind::Requested: return tagged("Requested");
    case CloseReason::Kind::DeviceLost: return tagged("DeviceLost");
    // A Failed reason without an error is written with a default-constructed ConnectionError.
    case CloseReason::Kind::Failed: return tagged("Failed", to_json(reason.error.value_or(ConnectionError {})));
    }
    return tagged("Requested");
}

// Every key is always present; absent optionals become JSON null.
Json to_json(ConnectionSnapshot const& snapshot)
{
    Json json = Json::object();
    json["status"] = std::string(status_text(snapshot.status));
    json["device"] = snapshot.device ? to_json(*snapshot.device) : Json(nullptr);
    json["handshake"] = snapshot.handshake ? to_json(*snapshot.handshake) : Json(nullptr);
    json["layer"] = tlx_core::optional_json(snapshot.layer);
    json["error"] = snapshot.error ? to_json(*snapshot.error) : Json(nullptr);
    json["trrs"] = tlx_core::optional_json(snapshot.trrs);
    return json;
}

Json to_json(RadioInfo const& radio)
{
    Json json = Json::object();
    if (radio.left) {
        // Each side is either an object with its fields and byte arrays or null.
        json["left"] = { { "version", radio.left->version }, { "hash", bytes_json(radio.left->hash) }, { "confirmed", radio.left->confirmed } };
    } else {
        json["left"] = nullptr;
    }
    if (radio.right) {
        json["right"] = { { "tag", bytes_json(radio.right->tag) }, { "confirmed", radio.right->confirmed } };
    } else {
        json["right"] = nullptr;
    }
    return json;
}

// Each alternative becomes a tag with its payload. The final branch serves Closed, since only an
// alternative with a reason member compiles there.
Json to_json(ConnectionEvent const& event)
{
    return std::visit(
        [](auto const& value) -> Json {
            using T = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<T, events::Opened>)
                return tagged("Opened", to_json(value.device));
            else if constexpr (std::is_same_v<T, events::Moved>)
                return tagged("Moved", to_json(value.device));
            else if constexpr (std::is_same_v<T, Handshake>)
                return tagged("Handshake", to_json(value));
            else if constexpr (std::is_same_v<T, events::ProtocolVersion>)
                return tagged("ProtocolVersion", value.version);
            else if constexpr (std::is_same_v<T, events::LayerChanged>)
                return tagged("LayerChanged", value.layer);
            else if constexpr (std::is_same_v<T, events::Key>)
                return tagged("Key", Json { { "index", value.index }, { "pressed", value.pressed } });
            else if constexpr (std::is_same_v<T, events::SmartLayerToggle>)
                return tagged("SmartLayerToggle");
            else if constexpr (std::is_same_v<T, events::SmartLayerTrigger>)
                return tagged("SmartLayerTrigger");
            else if constexpr (std::is_same_v<T, events::PairingFailed>)
                return tagged("PairingFailed");
            else if constexpr (std::is_same_v<T, events::Telemetry>)
                return tagged("Telemetry", Json { { "battery", to_json(value.battery) }, { "trrs", tlx_core::optional_json(value.trrs) } });
            else if constexpr (std::is_same_v<T, RadioInfo>)
                return tagged("RadioInfo", to_json(value));
            else if constexpr (std::is_same_v<T, events::FreezeRecord>)
                return tagged("FreezeRecord", Json { { "unread", value.unread }, { "freezes", value.freezes } });
            else
                return tagged("Closed", Json { { "reason", to_json(value.reason) } });
        },
        event);
}

// ---- the session thread's handle and its bell

SessionThread SessionThread::spawn(std::string name, std::function<void(std::stop_token)> body)
{
    // m_finished is shared with the thread's closure and set only after body returns. finished()
    // can then tell collect_retired which threads can be joined without blocking.
    SessionThread session;
    session.m_finished = std::make_shared<std::atomic<bool>>(false);
    session.m_thread = tlx_core::spawn_named_jthread(std::move(name), [finished = session.m_finished, body = std::move(body)](std::stop_token stop) {
        body(std::move(stop));
        finished->store(true);
    });
    return session;
}

void SessionThread::join()
{
    if (m_thread.joinable())
        m_thread.join();
}


// With no handler, the ring is remembered as pending. Otherwise the handler is copied under the
// lock and called outside it, so the handler may call set or ring itself.
void EventBell::ring()
{
    std::function<void()> on_ring;
    {
        std::lock_guard lock(m_mutex);
        if (!m_on_ring) {
            m_pending = true;
            return;
        }
        on_ring = m_on_ring;
    }
    on_ring();
}

// Installing a handler replays a pending ring once. Clearing the handler with null leaves
// m_pending as it is.
void EventBell::set(std::function<void()> on_ring)
{
    bool pending = false;
    {
        std::lock_guard lock(m_mutex);
        m_on_ring = on_ring;
        pending = on_ring && std::exchange(m_pending, false);
    }
    if (pending)
        on_ring();
}

// ---- the state

void ConnectionRecord::retire_live()
{
    // The commands sender is dropped and the thread asked to stop. The thread is moved into
    // retired rather than joined, because callers hold the record's lock here.
    if (!live)
        return;
    live->commands.reset();
    live->thread.request_stop();
    retired.push_back(std::move(live->thread));
    live.reset();
}

ConnectionState::~ConnectionState() { join_sessions(); }

void ConnectionState::join_sessions()
{
    // Everything, the live session included, is taken out under the lock. The threads are then
    // dropped outside it, so waiting for them never blocks other users of the record.
    auto threads = m_record.with_locked([](ConnectionRecord& record) {
        record.retire_live();
        return std::exchange(record.retired, {});
    });
    // Each thread was asked to stop when it was retired; dropping them waits for them.
    threads.clear();
}

void ConnectionState::collect_retired()
{
    // Only threads that report finished are taken out, and they are joined outside the lock. The
    // rest stay in retired for a later call.
    auto done = m_record.with_locked([](ConnectionRecord& record) {
        std::vector<SessionThread> finished;
        for (auto it = record.retired.begin(); it != record.retired.end();) {
            if (it->finished()) {
                finished.push_back(std::move(*it));
                it = record.retired.erase(it);
            } else {
                ++it;
            }
        }
        return finished;
    });
    for (auto& thread : done)
        thread.join();
}

// Bumps both generations, so the running session's task and any attempt in progress become stale.
// It also clears the resume and moved-from marks. The result is true when a session existed or the
// snapshot was not Disconnected.
bool ConnectionRecord::reset()
{
    resume_id.reset();
    moved_from_id.reset();
    ++session_generation;
    ++attempt_generation;
    attempt = false;
    bool had_session = live.has_value();
    retire_live();
    // A move keeps Connecting or Ready while its session handle is gone; that counts as connected
    // too, or a close during the move would leave the interface showing the old state.
    bool was_connected = snapshot.status != ConnectionStatus::Disconnected;
    snapshot = ConnectionSnapshot {};
    return had_session || was_connected;
}

ConnectionSnapshot ConnectionState::snapshot() const
{
    return m_record.with_locked([](auto const& record) { return record.snapshot; });
}

bool ConnectionState::reset()
{
    return m_record.with_locked([](auto& record) { return record.reset(); });
}

std::uint64_t ConnectionState::begin_attempt()
{
    // Clears the resume and moved-from marks. The new attempt_generation is returned, and the
    // caller must pass it to open_connection.
    return m_record.with_locked([](auto& record) {
        record.resume_id.reset();
        record.moved_from_id.reset();
        record.attempt = true;
        return ++record.attempt_generation;
    });
}

void ConnectionState::end_attempt()
{
    m_record.with_locked([](auto& record) { record.attempt = false; });
}

bool ConnectionState::try_begin_auto()
{
    // Refuses while a session is live or another attempt is running, so at most one automatic
    // connect is in flight.
    return m_record.with_locked([](auto& record) {
        if (record.live || record.attempt)
            return false;
        record.attempt = true;
        return true;
    });
}

std::optional<DeviceInfo> ConnectionState::live_device(std::optional<std::uint64_t> generation) const
{
    return m_record.with_locked([&](auto const& record) -> std::optional<DeviceInfo> {
        // Passing a generation also rejects a live session that has been replaced since that
        // generation.
        if (!record.live || (generation && *generation != record.session_generation))
            return std::nullopt;
        return record.snapshot.device;
    });
}

std::optional<DeviceInfo> ConnectionState::connected_device() const
{
    return m_record.with_locked([](auto const& record) -> std::optional<DeviceInfo> {
        // Goes by the snapshot's status rather than the live handle, so a move in progress, which
        // has no handle, still reports its device.
        if (record.snapshot.status == ConnectionStatus::Disconnected)
            return std::nullopt;
        return record.snapshot.device;
    });
}

void ConnectionState::forget_device(DeviceId const& id)
{
    // A forgotten device loses both its failed mark and any hold left over from a flash.
    m_record.with_locked([&](auto& record) {
        record.failed.erase(id);
        record.held_during_flash.erase(id);
    });
}

bool ConnectionState::take_resume(DeviceId const& id)
{
    // One-shot: a match clears resume_id, so only the first caller gets true.
    return m_record.with_locked([&](auto& record) {
        if (record.resume_id != id)
            return false;
        record.resume_id.reset();
        return true;
    });
}

bool ConnectionState::is_live(DeviceId const& id) const
{
    // Compares the snapshot's device whatever the status, so a Disconnected snapshot that names
    // the device also counts.
    return m_record.with_locked([&](auto const& record) { return record.snapshot.device && record.snapshot.device->id == id; });
}

std::optional<vorn_pellum::LayoutIdentity> ConnectionState::current_device() const
{
    // Reads a copy taken under the lock, so device and handshake come from the same moment.
    auto copy = snapshot();
    if (!copy.device || !copy.handshake)
        return std::nullopt;
    return vorn_pellum::LayoutIdentity { copy.handshake->layout_id, copy.handshake->revision_id, copy.device->pid,
        copy.device->model };
}

// ---- connecting

ConnectionSnapshot connect(tarnell_platform::AppHandle& app, DeviceId const& id)
{
    // begin_attempt makes any earlier attempt stale before this one opens.
    auto generation = state_of(app)->begin_attempt();
    return open_connection(app, generation, id, false);
}

ConnectionSnapshot open_connection(tarnell_platform::AppHandle& app, std::uint64_t generation, DeviceId const& id, bool moving)
{
    auto state = state_of(app);
    // Finished threads of earlier sessions are joined first.
    state->collect_retired();
    auto map = app.try_state<device::DeviceMap>();
    auto found = map ? map->get(id) : std::nullopt;
    if (!found) {
        if (moving) {
            // A move onto Bluetooth LE has already let the cable's session go; with nothing left to
            // move onto, the connection is lost rather than left showing its old state.
            auto lost = state->with_locked([&](ConnectionRecord& record) -> std::optional<std::optional<DeviceInfo>> {
                if (record.attempt_generation != generation || record.live)
                    return std::nullopt;
                auto device = record.snapshot.device;
                if (!record.reset())
                    return std::nullopt;
                return device;
            });
            if (lost) {
                if (*lost)
                    log_connection_lost(device::device_display_name(**lost), (*lost)->id, CloseReason::device_lost());
                emit_connection_event(app, events::Closed { CloseReason::device_lost() });
                return state->snapshot();
            }
        }
        state->end_attempt();
        ConnectionSnapshot missing;
        // A default Disconnected snapshot with DeviceNotFound is returned; the record itself is
        // not touched.
        missing.error = ConnectionError { ConnectionErrorKind::DeviceNotFound, {} };
        return missing;
    }
    auto device = *found;
    if (!moving && device.transport == Transport::Ble) {
        // A wireless Corvane on its cable and running is opened over USB.
        if (auto cabled = map->counterpart(device))
            device = *cabled;
    }
    auto name = device::device_display_name(device);
    push_keyboard_log(logs::LogLevel::Info, fmt::format("Connecting to {} {}", name, transport_phrase(device)), device.id);

    auto backends = backends_of(app);
    auto clock = backends->clock;
    std::function<std::expected<LiveSession, ConnectionError>()> opener;
    // Bluetooth LE is opened only for a WirelessCorvane whose key is in the BleRegistry; anything
    // else fails through connect_failed.
    if (device.transport == Transport::Ble) {
        if (device.model != tlx_core::device::KeyboardModel::WirelessCorvane)
            return connect_failed(app, generation, device, { ConnectionErrorKind::Wireless, {} }, moving);
        auto boards = app.try_state<device::BleRegistry>();
        auto key = boards ? boards->get(device.id) : std::nullopt;
        if (!key)
            return connect_failed(app, generation, device, { ConnectionErrorKind::DeviceNotFound, {} }, moving);
        opener = [device, key = *key, backends] { return session::open_ble_session(device, key, *backends); };
    } else {
        opener = [device, backends] { return session::open_usb_session(device, *backends); };
    }

    std::optional<LiveSession> live;
    // Only AccessDenied is retried, up to five opens in all. The first denial logs a warning, and
    // a vanished device ends the loop.
    for (std::size_t attempt = 0;; ++attempt) {
        if (attempt > 0)
            clock->sleep_for(kRetryDelays[attempt - 1]);
        auto opened = opener();
        if (opened) {
            live = std::move(*opened);
            break;
        }
        if (opened.error().kind != ConnectionErrorKind::AccessDenied || attempt >= kRetryDelays.size())
            return connect_failed(app, generation, device, opened.error(), moving);
        if (!map->get(device.id)) {
            // A move whose new side went away keeps the session still running on the old side.
            if (moving && state->with_locked([&](ConnectionRecord const& record) { return record.live.has_value(); }))
                return connect_failed(app, generation, device, ConnectionError { ConnectionErrorKind::DeviceNotFound, {} }, moving);
            // The record is reset only when the attempt is still current; Closed is emitted only
            // if reset found something to clear.
            bool had = state->with_locked([&](ConnectionRecord& record) { return record.attempt_generation == generation && record.reset(); });
            if (had)
                emit_connection_event(app, events::Closed { CloseReason::device_lost() });
            return state->snapshot();
        }
        if (attempt == 0)
            push_keyboard_log(logs::LogLevel::Warn, fmt::format("The system refused access to {}. Trying again.", name), device.id,
                message(opened.error()));
        // replaced is captured under the lock, and the Closed and Opened events are emitted after
        // it is released.
        if (!moving) {
            bool replaced = false;
            auto current = state->with_locked([&](ConnectionRecord& record) -> std::optional<ConnectionSnapshot> {
                if (record.attempt_generation != generation)
                    return record.snapshot;
                ++record.session_generation;
                replaced = record.live.has_value();
                record.retire_live();
                record.snapshot = ConnectionSnapshot { ConnectionStatus::Connecting, device, std::nullopt, std::nullopt, std::nullopt, std::nullopt };
                return std::nullopt;
            });
            if (current)
                return *current;
            // As at the commit: the keyboard whose session the retry ends is closed first.
            if (replaced)
                emit_connection_event(app, events::Closed { CloseReason::requested() });
            if (attempt == 0)
                emit_connection_event(app, events::Opened { device });
        } else if (state->with_locked([&](ConnectionRecord& record) { return record.attempt_generation != generation; })) {
            return state->snapshot();
        }
    }

    // The stream leaves the session before the session moves into the record, so the task owns the
    // event stream.
    auto stream = std::exchange(live->events, nullptr);
    struct Committed {
        ConnectionSnapshot snapshot;
        StartKind start;
        std::uint64_t generation;
        std::optional<DeviceInfo> replaced;
    };
    // Commits only for the current attempt. A move onto a snapshot still Connecting or Ready keeps
    // its status and changes only the device. Otherwise the snapshot restarts as Connecting, and
    // any session it replaces is remembered so its close can be announced.
    auto committed = state->with_locked([&](ConnectionRecord& record) -> std::optional<Committed> {
        if (record.attempt_generation != generation)
            return std::nullopt;
        ++record.session_generation;
        record.attempt = false;
        record.moved_from_id.reset();
        record.failed.erase(device.id);
        auto start = StartKind::Opened;
        std::optional<DeviceInfo> replaced;
        if (!moving || record.snapshot.status == ConnectionStatus::Disconnected) {
            if (record.live)
                replaced = record.live->device;
            record.snapshot = ConnectionSnapshot { ConnectionStatus::Connecting, device, std::nullopt, std::nullopt, std::nullopt, std::nullopt };
        } else {
            record.snapshot.device = device;
            start = StartKind::Moved;
        }
        record.retire_live();
        record.live = std::move(*live);
        return Committed { record.snapshot, start, record.session_generation, replaced };
    });
    if (!committed) {
        // Not stored: this connect task waits for the thread it started.
        live.reset();
        return state->snapshot();
    }
    // The replaced keyboard's session ends here: say so, so that what followed it (a recording,
    // a smart layer) does not carry over to the new one.
    if (committed->replaced)
        emit_connection_event(app, events::Closed { CloseReason::requested() });
    // Opened resets the interface's view of the connection; Moved only changes the device.
    if (committed->start == StartKind::Opened)
        emit_connection_event(app, events::Opened { device });
    else
        emit_connection_event(app, events::Moved { device });
    // The task takes the committed session_generation, which is the one apply_event checks each of
    // its events against.
    auto task = std::make_shared<SessionTask>();
    task->app = app.shared_from_this();
    task->name = name;
    task->id = device.id;
    task->phrase = transport_phrase(device);
    task->stream = std::move(stream);
    task->generation = committed->generation;
    task->start = committed->start;
    task->over_ble = device.transport == Transport::Ble;
    run_session_events(std::move(task));
    return committed->snapshot;
}

// ---- events, closing, commands

void emit_connection_event(tarnell_platform::AppHandle& app, ConnectionEvent const& event)
{
    // Every event reaches the interface as "connection-event". A Closed event also tells
    // subscribers, and every event except Key resyncs the tray, with its kind.
    app.emit("connection-event", to_json(event));
    if (std::holds_alternative<events::Closed>(event)) {
        if (auto subscribers = app.try_state<SessionSubscribers>())
            subscribers->closed(app);
    }
    if (std::holds_alternative<events::Key>(event))
        return;
    auto kind = tray::ConnectionEventKind::Other;
    if (std::holds_alternative<events::LayerChanged>(event))
        kind = tray::ConnectionEventKind::LayerChanged;
    else if (std::holds_alternative<events::Closed>(event))
        kind = tray::ConnectionEventKind::Closed;
    tray::sync_tray_with_connection(app, kind);
}

void log_session_event(tarnell_platform::AppHandle&, SessionSource const& source, ConnectionEvent const& event)
{
    // A handshake is what logs "Connected"; other events except Closed are not logged.
    if (std::holds_alternative<Handshake>(event)) {
        push_keyboard_log(logs::LogLevel::Info, fmt::format("Connected to {} {}", source.name, source.phrase), source.id);
    } else if (auto const* closed = std::get_if<events::Closed>(&event)) {
        log_connection_lost(source.name, source.id, closed->reason);
    }
}

void log_connection_lost(std::string const& name, DeviceId const& id, CloseReason const& reason)
{
    // Requested and DeviceLost are logged as info. A failure is logged as an error, with its
    // message as detail.
    switch (reason.kind) {
    case CloseReason::Kind::Requested:
        push_keyboard_log(logs::LogLevel::Info, fmt::format("Disconnected from {}", name), id);
        break;
    case CloseReason::Kind::DeviceLost:
        push_keyboard_log(logs::LogLevel::Info, fmt::format("Lost the connection to {}", name), id);
        break;
    case CloseReason::Kind::Failed:
        push_keyboard_log(logs::LogLevel::Error, fmt::format("The connection to {} failed", name), id,
            message(reason.error.value_or(ConnectionError {})));
        break;
    }
}

void close_connection(tarnell_platform::AppHandle& app, CloseReason const& reason)
{
    // The smart layer is released before the record is reset.
    smart_layers::release_smart_layer(app);
    auto state = state_of(app);
    // The device is read before reset, which clears the snapshot and with it the device.
    auto device = state->connected_device();
    bool was_connected = state->reset();
    state->collect_retired();
    // Nothing is logged or emitted when there was neither a session nor a non-Disconnected
    // snapshot.
    if (!was_connected)
        return;
    if (device)
        log_connection_lost(device::device_display_name(*device), device->id, reason);
    emit_connection_event(app, events::Closed { reason });
}

void send_session_command(tlx_core::Sender<SessionCommand> const& commands, std::array<std::uint8_t, 2> layer_switch)
{
    // The two layer_switch bytes become the payload of the kSmartLayer keyboard command.
    commands.send(SessionCommand { SessionCommand::Keyboard { vorn_hid_proto::command::kSmartLayer, { layer_switch[0], layer_switch[1] } } });
}

// ---- pinning, automatic connection and transport moves

namespace {

bool flash_holds_keyboard(tarnell_platform::AppHandle& app)
{
    auto run = app.try_state<flash::FlashRun>();
    // False when there is no flash run.
    return run && run->holds_keyboard();
}

std::optional<PinKey> pinned_key(tarnell_platform::AppHandle& app)
{
    auto settings = app.try_state<settings::SettingsStore>();
    return settings ? settings->pinned() : std::nullopt;
}

std::vector<DeviceInfo> connectable(tarnell_platform::AppHandle& app)
{
    auto map = app.try_state<device::DeviceMap>();
    return map ? map->list() : std::vector<DeviceInfo> {};
}

std::optional<DeviceInfo> counterpart_of(tarnell_platform::AppHandle& app, DeviceInfo const& device)
{
    auto map = app.try_state<device::DeviceMap>();
    return map ? map->counterpart(device) : std::nullopt;
}

} // namespace

// A pin is widened only when exactly one WirelessCorvane is heard over Bluetooth LE and exactly
// one USB keyboard qualifies (a WirelessCorvane, or one with the TindralV2 bootloader). One of the
// two must already match the pin. The stored pin then takes both sides' keys.
void refresh_pinned(tarnell_platform::AppHandle& app)
{
    auto settings = app.try_state<settings::SettingsStore>();
    auto map = app.try_state<device::DeviceMap>();
    if (!settings || !map)
        return;
    auto pinned = settings->pinned();
    if (!pinned)
        return;
    std::vector<DeviceInfo> ble;
    std::vector<DeviceInfo> usb;
    for (auto& entry : map->snapshot()) {
        if (entry.transport == Transport::Ble && entry.model == tlx_core::device::KeyboardModel::WirelessCorvane)
            ble.push_back(entry);
        else if (entry.transport == Transport::Usb
            && (entry.model == tlx_core::device::KeyboardModel::WirelessCorvane
                || entry.kind.bootloader == tlx_core::device::BootloaderKind::TindralV2))
            usb.push_back(entry);
    }
    // Only one keyboard on each side can be told to be the same keyboard.
    if (ble.size() != 1 || usb.size() != 1 || !usb.front().kind.is_keyboard())
        return;
    // Either side matching the pin is enough to take the other side in.
    if (!PinKey::matches(usb.front(), *pinned) && !PinKey::matches(ble.front(), *pinned))
        return;
    auto usb_key = PinKey::from_device(usb.front());
    auto ble_key = PinKey::from_device(ble.front());
    if (!usb_key || !ble_key)
        return;
    auto merged = PinKey::merge(PinKey::merge(*pinned, *usb_key), *ble_key);
    // An unchanged pin is neither stored nor announced.
    if (merged == *pinned)
        return;
    auto stored = settings->set_pinned(merged);
    app.emit("pinned", settings::pinned_json(stored.pinned));
}

// While a flash holds the keyboard, the ids are held and nothing is picked. Otherwise only the
// first listed device among ids that matches the pin is picked, and a device marked failed is
// dropped. When nothing is picked, the attempt flag set by try_begin_auto is cleared again.
std::optional<DeviceId> pick_auto_connect(tarnell_platform::AppHandle& app, std::vector<DeviceId> const& ids)
{
    auto state = state_of(app);
    if (flash_holds_keyboard(app)) {
        state->with_locked([&](ConnectionRecord& record) { record.held_during_flash.insert(ids.begin(), ids.end()); });
        // The flash may have let go between the look and the insertion; then nobody else will.
        if (!flash_holds_keyboard(app))
            resume_after_flash(app);
        return std::nullopt;
    }
    if (!state->try_begin_auto())
        return std::nullopt;
    auto pinned = pinned_key(app);
    std::optional<DeviceId> picked;
    // Walks the device list in its own order, so that order decides between two pinned matches.
    for (auto const& entry : connectable(app)) {
        if (std::ranges::find(ids, entry.id) == ids.end())
            continue;
        if (pinned && PinKey::matches(entry, *pinned)) {
            picked = entry.id;
            break;
        }
    }
    // A keyboard whose last connection failed waits until it goes away; later matches wait too.
    if (picked && state->with_locked([&](ConnectionRecord const& record) { return record.failed.contains(*picked); }))
        picked.reset();
    if (!picked)
        state->end_attempt();
    return picked;
}

void spawn_connect_task(tarnell_platform::AppHandle& app, std::optional<DeviceId> const& id)
{
    // An empty id, as pick_auto_connect returns when it picks nothing, starts no task.
    if (!id)
        return;
    std::weak_ptr<tarnell_platform::AppHandle> weak = app.shared_from_this();
    // Runs on a blocking worker because connect sleeps between retries. The app is held weakly, so
    // an app already gone skips the connect.
    app.runtime().spawn_blocking([weak, id = *id] {
        if (auto owner = weak.lock())
            connect(*owner, id);
    });
}

void spawn_reconnect_task(tarnell_platform::AppHandle& app, std::uint64_t generation, DeviceId const& id)
{
    std::weak_ptr<tarnell_platform::AppHandle> weak = app.shared_from_this();
    // Passes the generation from begin_attempt or try_move_connection, and opens with moving set.
    app.runtime().spawn_blocking([weak, generation, id] {
        if (auto owner = weak.lock())
            open_connection(*owner, generation, id, true);
    });
}

void connect_at_startup(tarnell_platform::AppHandle& app)
{
    refresh_pinned(app);
    std::vector<DeviceId> ids;
    // Every listed device is offered, but pick_auto_connect picks only a pinned one.
    for (auto const& entry : connectable(app))
        ids.push_back(entry.id);
    spawn_connect_task(app, pick_auto_connect(app, ids));
}

void resume_after_flash(tarnell_platform::AppHandle& app)
{
    // The held ids are taken in one step, so a second call finds none.
    auto held = state_of(app)->with_locked([](ConnectionRecord& record) { return std::exchange(record.held_during_flash, {}); });
    if (held.empty())
        return;
    spawn_connect_task(app, pick_auto_connect(app, std::vector<DeviceId>(held.begin(), held.end())));
}

// A removal may move a live USB connection to the air or close it. A USB arrival may move a
// Bluetooth LE connection onto the cable or start an automatic connect. A device that turns Paired
// closes its connection. A device heard over the air is connected if a move lost it, or else
// offered to auto-connect when newly heard.
void on_device_event(tarnell_platform::AppHandle& app, tlx_core::device::DeviceEvent const& event, std::optional<DeviceInfo> const& previous)
{
    refresh_pinned(app);
    auto state = state_of(app);
    auto const* info = event.info();
    if (!info) {
        auto const& id = event.id();
        state->forget_device(id);
        // Only clears a pending resume for the removed id; the result is ignored.
        state->take_resume(id);
        if (!state->is_live(id))
            return;
        // The cable side that a move has already left.
        if (state->with_locked([&](ConnectionRecord const& record) { return record.moved_from_id == id; }))
            return;
        if (!try_move_connection(app, id, std::nullopt))
            close_connection(app, CloseReason::device_lost());
        return;
    }

    if (info->transport == Transport::Usb) {
        if (info->kind.is_keyboard() && !flash_holds_keyboard(app)) {
            auto live = state->connected_device();
            if (live && live->transport != Transport::Usb) {
                // The cable came to the keyboard that is live over Bluetooth LE: move onto it.
                if (auto cabled = counterpart_of(app, *live); cabled && cabled->id == info->id) {
                    auto generation = state->begin_attempt();
                    spawn_reconnect_task(app, generation, info->id);
                    return;
                }
            }
        }
        spawn_connect_task(app, pick_auto_connect(app, { info->id }));
        return;
    }

    // A Paired device is not being heard. Its marks are forgotten, and a live session on it is
    // closed as lost.
    if (info->presence == tlx_core::device::Presence::Paired) {
        state->forget_device(info->id);
        if (auto live = state->live_device(); live && live->id == info->id)
            close_connection(app, CloseReason::device_lost());
        return;
    }
    // A keyboard that a move lost to the air is connected again as soon as it is heard, pinned or not.
    if (!flash_holds_keyboard(app) && state->take_resume(info->id) && state->try_begin_auto()) {
        spawn_connect_task(app, info->id);
        return;
    }
    // A device that was already heard before this event is not offered again.
    if (previous && previous->presence != tlx_core::device::Presence::Paired)
        return;
    spawn_connect_task(app, pick_auto_connect(app, { info->id }));
}

bool try_move_connection(tarnell_platform::AppHandle& app, DeviceId const& lost, std::optional<std::uint64_t> generation)
{
    // No move happens while a flash holds the keyboard.
    if (flash_holds_keyboard(app))
        return false;
    auto state = state_of(app);
    auto live = state->live_device(generation);
    if (!live || live->id != lost || live->transport != Transport::Usb)
        return false;
    auto air = counterpart_of(app, *live);
    if (!air)
        return false;
    // A counterpart that is only Paired cannot take the session now. The connection closes as
    // lost, and resume_id asks on_device_event to connect it as soon as it is heard.
    if (air->presence == tlx_core::device::Presence::Paired) {
        close_connection(app, CloseReason::device_lost());
        state->with_locked([&](ConnectionRecord& record) { record.resume_id = air->id; });
        return true;
    }
    auto attempt = state->with_locked([&](ConnectionRecord& record) -> std::optional<std::uint64_t> {
        // The record is checked again under the lock, because a newer session may have been
        // committed after live_device was read.
        if (!record.snapshot.device || record.snapshot.device->id != lost || !record.live)
            return std::nullopt;
        if (generation && *generation != record.session_generation)
            return std::nullopt;
        // The old session's task ends at its next event, and its thread once the handle is gone.
        ++record.session_generation;
        record.retire_live();
        record.resume_id.reset();
        // moved_from_id tells on_device_event to ignore the cable side's removal when it follows.
        record.moved_from_id = lost;
        record.attempt = true;
        return ++record.attempt_generation;
    });
    if (!attempt)
        return false;
    // The move opens on a blocking worker; true tells callers the lost session is being carried
    // over, so they do not close it.
    spawn_reconnect_task(app, *attempt, air->id);
    return true;
}

std::expected<tlx_core::Json, std::string> connect_device(CommandContext& context)
{
    // A missing or invalid "id" returns its error unchanged; otherwise the snapshot connect leaves
    // is returned.
    auto id = context.text("id");
    if (!id)
        return std::unexpected(id.error());
    return to_json(connect(context.app(), *id));
}

std::expected<tlx_core::Json, std::string> disconnect_device(CommandContext& context)
{
    // The reset leaves a Disconnected snapshot whether or not anything was connected.
    close_connection(context.app(), CloseReason::requested());
    return to_json(state_of(context.app())->snapshot());
}

std::expected<tlx_core::Json, std::string> get_connection(CommandContext& context)
{
    return to_json(state_of(context.app())->snapshot());
}

std::expected<tlx_core::Json, std::string> flash_check_pellum(CommandContext& context)
{
    // "cache", "account" and "backends" are required. Settings and the flash run are optional.
    auto cache = context.state<pellum::Cache>("cache");
    if (!cache)
        return std::unexpected(cache.error());
    auto account = context.state<pellum_account::AccountStore>("account");
    if (!account)
        return std::unexpected(account.error());
    auto backends = context.state<Backends>("backends");
    if (!backends)
        return std::unexpected(backends.error());
    auto settings = context.app().try_state<settings::SettingsStore>();
    pellum::FlashCheckInput input;
    if (auto run = context.app().try_state<flash::FlashRun>())
        input.held = flash::last_flashed_layout(*run);
    input.live = state_of(context.app())->current_device();
    return pellum::flash_check_pellum(**cache, (*backends)->configurator, **account, settings.get(), input);
}

} // namespace tarnell_lib::connection
