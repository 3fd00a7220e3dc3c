// Connecting: opening a keyboard's session with retries and making it the live connection, or the failure.
#include <tarnell_lib/connection.hpp>

#include <array>
#include <exception>

#include <fmt/format.h>

#include <tarnell_lib/device.hpp>
#include <tarnell_lib/device_watch.hpp>
#include <tarnell_lib/session.hpp>

#include "connection/internal.hpp"

namespace tarnell_lib::connection {

using detail::backends_of;
using detail::lost_line;
using detail::push_keyboard_log;
using detail::send_queued;
using detail::SessionTask;
using detail::StartKind;
using detail::run_session_events;
using detail::state_of;
using detail::transport_phrase;

namespace {

using tlx_core::device::Transport;

// Delays before the second to fifth tries. Four delays allow at most five opens; if access is
// denied every time, the sleeps add up to 100+200+400+800 = 1500 ms.
constexpr auto kRetryDelays = std::to_array<std::chrono::milliseconds>({
    std::chrono::milliseconds(100),
    std::chrono::milliseconds(200),
    std::chrono::milliseconds(400),
    std::chrono::milliseconds(800),
});

using Opener = std::function<std::expected<LiveSession, ConnectionError>()>;

/// One try of the opener. Whatever it throws fails the try like any error it answers, so the
/// attempt still ends through connect_failed, which hands the attempt back.
std::expected<LiveSession, ConnectionError> try_opener(Opener const& opener)
{
    try {
        return opener();
    } catch (std::exception const& error) {
        // The exception's own text becomes the Transport error's text.
        return std::unexpected(ConnectionError { ConnectionErrorKind::Transport, error.what() });
    } catch (...) {
        return std::unexpected(ConnectionError { ConnectionErrorKind::Transport, "The keyboard's link could not be opened." });
    }
}

// During a move whose old session is still live, a failure only clears the attempt flag, logs a
// warning and keeps the running session and its snapshot. Otherwise a still-current attempt bumps
// session_generation, so the old session's task drops its later events. It then marks the device
// failed so auto-connect skips it, retires any live session and records a Disconnected snapshot
// that carries the error. A stale attempt changes nothing and gets the current snapshot.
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
    auto recorded = state->with_locked([&](ConnectionRecord& record) -> std::pair<ConnectionSnapshot, std::optional<Queued>> {
        if (record.attempt_generation != generation)
            return { record.snapshot, std::nullopt };
        ++record.session_generation;
        record.attempt = false;
        record.moved_from_id.reset();
        record.failed.insert(device.id);
        record.retire_live();
        record.snapshot = ConnectionSnapshot { ConnectionStatus::Disconnected, device, std::nullopt, std::nullopt, error, std::nullopt };
        // Runs only when the queued Closed event is sent, so the error line is logged in order
        // with the event.
        auto line = [name, id = device.id, error](tarnell_platform::AppHandle&, ConnectionEvent const&) {
            push_keyboard_log(logs::LogLevel::Error, fmt::format("Couldn't connect to {}", name), id, message(error));
        };
        return { record.snapshot, record.queue(OutgoingEvent { events::Closed { CloseReason::failed(error) }, line }) };
    });
    // Queued events go out after the lock is released; nothing is sent when the attempt was stale.
    if (recorded.second)
        send_queued(app, *state);
    return recorded.first;
}

} // namespace

ConnectionSnapshot connect(tarnell_platform::AppHandle& app, DeviceId const& id)
{
    // begin_attempt bumps attempt_generation, which makes any older connect or move in progress
    // stale at its next check.
    auto generation = state_of(app)->begin_attempt();
    return open_connection(app, generation, id, false);
}

ConnectionSnapshot open_connection(tarnell_platform::AppHandle& app, std::uint64_t generation, DeviceId const& id, bool moving)
{
    auto state = state_of(app);
    // Threads of earlier sessions that have already finished are joined before another one is
    // started.
    state->collect_retired();
    auto map = app.try_state<device::DeviceMap>();
    auto found = map ? map->get(id) : std::nullopt;
    if (!found) {
        if (moving) {
            // A move onto Bluetooth LE has already let the cable's session go; with nothing left to
            // move onto, the connection is lost rather than left showing its old state.
            auto lost = state->with_locked([&](ConnectionRecord& record) -> std::optional<Queued> {
                // Acts only for the current attempt with no session left. When reset reports
                // nothing to clear, control falls through to the plain not-found answer.
                if (record.attempt_generation != generation || record.live)
                    return std::nullopt;
                auto device = record.snapshot.device;
                if (!record.reset())
                    return std::nullopt;
                return record.queue(OutgoingEvent { events::Closed { CloseReason::device_lost() }, lost_line(std::move(device), CloseReason::device_lost()) });
            });
            if (lost) {
                send_queued(app, *state);
                return state->snapshot();
            }
        }
        state->end_attempt();
        // A default snapshot carrying DeviceNotFound is returned; the record's own snapshot is
        // left as it was.
        ConnectionSnapshot missing;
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
    Opener opener;
    // Only a WirelessCorvane is opened over the air, and only with the key the BleRegistry holds
    // for its id; anything else fails before any open.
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
    // Only AccessDenied is retried. Any other error, or a fifth denial (attempt 4 equals
    // kRetryDelays.size()), ends the attempt through connect_failed.
    for (std::size_t attempt = 0;; ++attempt) {
        if (attempt > 0)
            clock->sleep_for(kRetryDelays[attempt - 1]);
        auto opened = try_opener(opener);
        if (opened) {
            live = std::move(*opened);
            break;
        }
        if (opened.error().kind != ConnectionErrorKind::AccessDenied || attempt >= kRetryDelays.size())
            return connect_failed(app, generation, device, opened.error(), moving);
        // The device left the list between tries.
        if (!map->get(device.id)) {
            // A move whose new side went away keeps the session still running on the old side.
            if (moving && state->with_locked([&](ConnectionRecord const& record) { return record.live.has_value(); }))
                return connect_failed(app, generation, device, ConnectionError { ConnectionErrorKind::DeviceNotFound, {} }, moving);
            // reset bumps both generations, which stops the old session's task and makes any other
            // attempt stale. The Closed event carries no log line.
            auto had = state->with_locked([&](ConnectionRecord& record) -> std::optional<Queued> {
                if (record.attempt_generation != generation || !record.reset())
                    return std::nullopt;
                return record.queue(OutgoingEvent { events::Closed { CloseReason::device_lost() }, nullptr });
            });
            if (had)
                send_queued(app, *state);
            return state->snapshot();
        }
        // The warning is logged once, on the first denial, not on every retry.
        if (attempt == 0)
            push_keyboard_log(logs::LogLevel::Warn, fmt::format("The system refused access to {}. Trying again.", name), device.id,
                message(opened.error()));
        // For a plain connect, the record shows Connecting for the new device while retries run,
        // and the bumped session_generation makes the old session's task drop its events. Opened
        // is queued once, on the first retry. A stale attempt returns the snapshot it finds and
        // stops retrying.
        if (!moving) {
            auto current = state->with_locked([&](ConnectionRecord& record) -> std::optional<ConnectionSnapshot> {
                if (record.attempt_generation != generation)
                    return record.snapshot;
                ++record.session_generation;
                // As at the commit: the keyboard whose session the retry ends is closed first.
                if (record.live)
                    record.queue(OutgoingEvent { events::Closed { CloseReason::requested() }, nullptr });
                record.retire_live();
                record.snapshot = ConnectionSnapshot { ConnectionStatus::Connecting, device, std::nullopt, std::nullopt, std::nullopt, std::nullopt };
                if (attempt == 0)
                    record.queue(OutgoingEvent { events::Opened { device }, nullptr });
                return std::nullopt;
            });
            if (current)
                return *current;
            send_queued(app, *state);
        } else if (state->with_locked([&](ConnectionRecord& record) { return record.attempt_generation != generation; })) {
            return state->snapshot();
        }
    }

    // The event stream is taken out before the session moves into the record, so the task below
    // owns the stream and the record owns the thread and commands.
    auto stream = std::exchange(live->events, nullptr);
    struct Committed {
        ConnectionSnapshot snapshot;
        StartKind start;
        std::uint64_t generation;
    };
    // Commits only if no newer attempt began during the open. The new session_generation is the
    // one the task checks every event against.
    auto committed = state->with_locked([&](ConnectionRecord& record) -> std::optional<Committed> {
        if (record.attempt_generation != generation)
            return std::nullopt;
        ++record.session_generation;
        record.attempt = false;
        record.moved_from_id.reset();
        record.failed.erase(device.id);
        auto start = StartKind::Opened;
        // A move onto a record that still shows Connecting or Ready keeps its status, handshake
        // and layer and swaps only the device. This is announced as Moved, not Opened.
        if (!moving || record.snapshot.status == ConnectionStatus::Disconnected) {
            // The replaced keyboard's session ends here: say so, so that what followed it (a
            // recording, a smart layer) does not carry over to the new one.
            if (record.live)
                record.queue(OutgoingEvent { events::Closed { CloseReason::requested() }, nullptr });
            record.snapshot = ConnectionSnapshot { ConnectionStatus::Connecting, device, std::nullopt, std::nullopt, std::nullopt, std::nullopt };
        } else {
            record.snapshot.device = device;
            start = StartKind::Moved;
        }
        record.retire_live();
        record.live = std::move(*live);
        if (start == StartKind::Opened)
            record.queue(OutgoingEvent { events::Opened { device }, nullptr });
        else
            record.queue(OutgoingEvent { events::Moved { device }, nullptr });
        return Committed { record.snapshot, start, record.session_generation };
    });
    if (!committed) {
        // Not stored: this connect task waits for the thread it started.
        live.reset();
        return state->snapshot();
    }
    send_queued(app, *state);
    // The task carries the committed generation, so once a newer session is committed its events
    // are dropped by apply_event.
    auto task = std::make_shared<SessionTask>();
    task->app = app.shared_from_this();
    task->source = detail::session_source(device);
    task->stream = std::move(stream);
    task->generation = committed->generation;
    task->start = committed->start;
    run_session_events(std::move(task));
    return committed->snapshot;
}

} // namespace tarnell_lib::connection
