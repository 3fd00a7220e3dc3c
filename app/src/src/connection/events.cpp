// The session's events applied, passed to the areas and the page, and logged; and closing the connection.
#include <tarnell_lib/connection.hpp>

#include <array>
#include <utility>

#include <fmt/format.h>

#include <tarnell_lib/device.hpp>
#include <tarnell_lib/smart_layers.hpp>
#include <tarnell_lib/tray_state.hpp>
#include <tarnell_platform/runtime.hpp>
#include <vorn_hid_proto/commands.hpp>

#include "connection/internal.hpp"

namespace tarnell_lib::connection {

using detail::backends_of;
using detail::guarded;
using detail::log_handling_failed;
using detail::kLog;
using detail::push_keyboard_log;
using detail::SessionTask;
using detail::StartKind;
using detail::state_of;

namespace {

using tlx_core::device::Transport;

constexpr auto kLostSettleLimit = std::chrono::milliseconds(500);
constexpr auto kLostSettlePoll = std::chrono::milliseconds(5);

/// Applies one event of the live session to the record.
void apply_event(ConnectionRecord& record, ConnectionEvent const& event)
{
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
                if (snapshot.handshake)
                    snapshot.handshake->protocol_version = value.version;
            } else if constexpr (std::is_same_v<T, events::LayerChanged>) {
                snapshot.layer = value.layer;
            } else if constexpr (std::is_same_v<T, events::PairingFailed>) {
                snapshot.error = ConnectionError { ConnectionErrorKind::PairingFailed, {} };
            } else if constexpr (std::is_same_v<T, events::Telemetry>) {
                if (snapshot.device)
                    snapshot.device->battery = value.battery;
                snapshot.trrs = value.trrs;
            } else if constexpr (std::is_same_v<T, events::Closed>) {
                snapshot.status = ConnectionStatus::Disconnected;
                snapshot.handshake.reset();
                snapshot.layer.reset();
                snapshot.trrs.reset();
                switch (value.reason.kind) {
                case CloseReason::Kind::Requested: snapshot.error.reset(); break;
                case CloseReason::Kind::DeviceLost: snapshot.error = ConnectionError { ConnectionErrorKind::DeviceNotFound, {} }; break;
                case CloseReason::Kind::Failed: snapshot.error = value.reason.error; break;
                }
                record.retire_live();
                if (value.reason.kind == CloseReason::Kind::Failed && snapshot.device)
                    record.failed.insert(snapshot.device->id);
            }
        },
        event);
}

/// Waits, within a bound, for the device watch to take a lost USB keyboard off the list.
void settle_lost_keyboard(tarnell_platform::AppHandle& app, DeviceId const& id)
{
    auto map = app.try_state<device::DeviceMap>();
    if (!map)
        return;
    auto still_listed = [&] {
        auto listed = map->get(id);
        return listed && listed->transport == Transport::Usb && listed->kind.is_keyboard();
    };
    // The kernel wakes the report reader before it announces the removal, so an unplugged
    // keyboard's session ends while the keyboard is still listed; a keyboard that stays listed
    // past the bound really lost only its session (the page then offers to flash it).
    auto& clock = *backends_of(app)->clock;
    auto const started = clock.now();
    while (still_listed() && clock.now() - started < kLostSettleLimit)
        clock.sleep_for(kLostSettlePoll);
    // The removal is told and acted on first: the interface would otherwise take the still
    // listed keyboard for one that came back, and the watch's own move or close comes first.
    map->wait_handled();
}

/// Takes one event of the task; false once the task is over.
bool deliver_session_event(tarnell_platform::AppHandle& app, SessionTask const& task, ConnectionEvent const& event)
{
    if (auto const* closed = std::get_if<events::Closed>(&event); closed && closed->reason.kind == CloseReason::Kind::DeviceLost) {
        if (try_move_connection(app, task.source.id, task.generation))
            return false;
    }
    auto state = state_of(app);
    auto queued = state->with_locked([&](ConnectionRecord& record) -> std::optional<Queued> {
        // Dropped unseen once the generation moved on: the close (close_connection), connect or
        // move that moved it ended this session and queued what the page hears of that end. The
        // close of an unplugged keyboard (close_lost_keyboard) has told this session's
        // subscribers its Closed in place of this one.
        if (record.session_generation != task.generation)
            return std::nullopt;
        apply_event(record, event);
        return record.queue(OutgoingEvent { event, detail::tell_subscribers(task.source) });
    });
    if (!queued)
        return false;
    detail::send_queued(app, *state);
    return !std::holds_alternative<events::Closed>(event);
}

bool session_event(tarnell_platform::AppHandle& app, std::shared_ptr<SessionTask> const& task, ConnectionEvent const& event)
{
    auto const* closed = std::get_if<events::Closed>(&event);
    if (closed && closed->reason.kind == CloseReason::Kind::DeviceLost && !task->source.over_ble) {
        // The wait for the device watch sleeps, and the watch's own work runs on the task pool:
        // it waits on a blocking worker. The session is over either way.
        app.runtime().spawn_blocking([app = app.shared_from_this(), task, event] {
            settle_lost_keyboard(*app, task->source.id);
            deliver_session_event(*app, *task, event);
        });
        return false;
    }
    return deliver_session_event(app, *task, event);
}

void finish(std::shared_ptr<SessionTask> const& task)
{
    {
        std::lock_guard lock(task->mutex);
        task->done = true;
    }
    task->stream->bell->set(nullptr);
}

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
            auto next = task->stream->events.try_recv();
            if (auto* event = std::get_if<ConnectionEvent>(&next)) {
                // An event that fails must not end the drain: the task would stay "draining"
                // and this session's later events would never be handled.
                bool go_on = true;
                try {
                    go_on = session_event(*app, task, *event);
                } catch (...) {
                    log_handling_failed(*event);
                    go_on = !std::holds_alternative<events::Closed>(*event);
                }
                if (!go_on) {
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
        std::lock_guard lock(task->mutex);
        if (!task->again) {
            task->draining = false;
            return;
        }
        task->again = false;
    }
}

} // namespace

namespace detail {

void log_handling_failed(ConnectionEvent const& event) noexcept
{
    try {
        auto const kind = tlx_core::variant_name(to_json(event));
        try {
            throw;
        } catch (std::exception const& error) {
            kLog.error("handling the connection event {} failed: {}", kind, error.what());
        } catch (...) {
            kLog.error("handling the connection event {} failed with an unknown exception", kind);
        }
    } catch (...) {
        // Nothing is left to tell it with.
    }
}

SessionSource session_source(DeviceInfo const& device)
{
    return SessionSource { device::device_display_name(device), device.id, transport_phrase(device), device.transport == Transport::Ble };
}

std::function<void(tarnell_platform::AppHandle&, ConnectionEvent const&)> tell_subscribers(SessionSource source)
{
    return [source = std::move(source)](tarnell_platform::AppHandle& sender, ConnectionEvent const& taken) {
        if (auto subscribers = sender.try_state<SessionSubscribers>())
            subscribers->notify(sender, source, taken);
    };
}

std::function<void(tarnell_platform::AppHandle&, ConnectionEvent const&)> lost_line(std::optional<DeviceInfo> device, CloseReason reason)
{
    if (!device)
        return nullptr;
    return [device = std::move(*device), reason = std::move(reason)](tarnell_platform::AppHandle&, ConnectionEvent const&) {
        log_connection_lost(device::device_display_name(device), device.id, reason);
    };
}

void run_session_events(std::shared_ptr<SessionTask> task)
{
    if (task->start == StartKind::Moved)
        push_keyboard_log(logs::LogLevel::Info, fmt::format("Connection moved to {} {}", task->source.name, task->source.phrase), task->source.id);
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
        auto app = task->app.lock();
        if (!app) {
            finish(task);
            return;
        }
        // A runtime that stops drops the drain unrun; the task must still let go of its bell, or
        // task, stream and bell keep one another alive for good.
        auto ran = std::make_shared<std::atomic<bool>>(false);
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

} // namespace detail

void SessionSubscribers::notify(tarnell_platform::AppHandle& app, SessionSource const& source, ConnectionEvent const& event) const
{
    // Each on its own: one that throws keeps none after it from the event (a freeze notice left
    // standing after the close, say).
    for (auto const& subscriber : m_subscribers)
        guarded(event, [&] { subscriber(app, source, event); });
}

void SessionSubscribers::closed(tarnell_platform::AppHandle& app, ConnectionEvent const& event) const
{
    for (auto const& subscriber : m_on_closed)
        guarded(event, [&] { subscriber(app); });
}

void emit_connection_event(tarnell_platform::AppHandle& app, ConnectionEvent const& event)
{
    app.emit("connection-event", to_json(event));
    auto state = app.try_state<ConnectionState>();
    follow_connection_event(app, event, state ? state->moment() : ConnectionMoment {});
}

void follow_connection_event(tarnell_platform::AppHandle& app, ConnectionEvent const& event, ConnectionMoment const& left)
{
    if (std::holds_alternative<events::Closed>(event)) {
        if (auto subscribers = app.try_state<SessionSubscribers>())
            subscribers->closed(app, event);
    }
    if (std::holds_alternative<events::Key>(event))
        return;
    auto kind = tray::ConnectionEventKind::Other;
    if (std::holds_alternative<events::LayerChanged>(event))
        kind = tray::ConnectionEventKind::LayerChanged;
    else if (std::holds_alternative<events::Closed>(event))
        kind = tray::ConnectionEventKind::Closed;
    // The tray's calls wait for the main loop, and a close asked for on that loop may be waiting
    // for this very send: the loop takes the tray's step behind those of the events before, and
    // decides on the connection as the event's step left it. Once the loop has ended it is dropped.
    guarded(event, [&] {
        app.post_main([weak = app.weak_from_this(), event, kind, left = tray::tray_connection(left)] {
            if (auto strong = weak.lock())
                guarded(event, [&] { tray::sync_tray_with_connection(*strong, kind, left); });
        });
    });
}

void log_session_event(tarnell_platform::AppHandle&, SessionSource const& source, ConnectionEvent const& event)
{
    if (std::holds_alternative<Handshake>(event)) {
        push_keyboard_log(logs::LogLevel::Info, fmt::format("Connected to {} {}", source.name, source.phrase), source.id);
    } else if (auto const* closed = std::get_if<events::Closed>(&event)) {
        log_connection_lost(source.name, source.id, closed->reason);
    }
}

void log_connection_lost(std::string const& name, DeviceId const& id, CloseReason const& reason)
{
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

namespace {

/// Ends the live connection with `reason`; `before_closed` makes what comes before its Closed
/// from the record as the step that closes finds it.
template <typename BeforeClosed>
void close_with(tarnell_platform::AppHandle& app, CloseReason const& reason, BeforeClosed before_closed)
{
    smart_layers::release_smart_layer(app);
    auto state = state_of(app);
    auto queued = state->with_locked([&](ConnectionRecord& record) -> std::optional<Queued> {
        // Read in the step that closes: a connect committing before it would be named instead.
        auto before = before_closed(std::as_const(record));
        if (!record.reset())
            return std::nullopt;
        return record.queue(OutgoingEvent { events::Closed { reason }, std::move(before) });
    });
    // The caller is answered once the page has heard the close, whichever thread sent it.
    if (queued)
        detail::send_queued_and_wait(app, *state, *queued);
    state->collect_retired();
}

} // namespace

void close_connection(tarnell_platform::AppHandle& app, CloseReason const& reason)
{
    close_with(app, reason, [&](ConnectionRecord const& record) { return detail::lost_line(record.connected_device(), reason); });
}

void close_lost_keyboard(tarnell_platform::AppHandle& app, DeviceId const& id)
{
    auto const reason = CloseReason::device_lost();
    close_with(app, reason, [&](ConnectionRecord const& record) {
        // The session's own Closed (over USB it waits for the device watch to see the keyboard
        // go) is dropped once this close has moved the generation on: this close is then the one
        // the areas following the keyboard hear.
        if (record.live && record.live->device && record.live->device->id == id)
            return detail::tell_subscribers(detail::session_source(*record.live->device));
        return detail::lost_line(record.connected_device(), reason);
    });
}

void send_session_command(tlx_core::Sender<SessionCommand> const& commands, std::array<std::uint8_t, 2> layer_switch)
{
    commands.send(SessionCommand { SessionCommand::Keyboard { vorn_hid_proto::command::kSmartLayer, { layer_switch[0], layer_switch[1] } } });
}

} // namespace tarnell_lib::connection
