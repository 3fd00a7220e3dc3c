// What the connection's files share: the keyboard log line, the state and backends, the draining task.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <tlx_core/log.hpp>

#include <tarnell_lib/backends.hpp>
#include <tarnell_lib/connection.hpp>
#include <tarnell_lib/logs.hpp>

namespace tarnell_lib::connection::detail {

constexpr tlx_core::log::Target kLog { "tarnell_lib::connection" };
constexpr std::string_view kKeyboardTarget = "tarnell::keyboard";

inline void push_keyboard_log(logs::LogLevel level, std::string message, std::optional<DeviceId> device, std::optional<std::string> detail = {})
{
    auto entry = logs::LogEntry::make(level, std::string(kKeyboardTarget), std::move(message));
    entry.device = std::move(device);
    entry.detail = std::move(detail);
    logs::push_log_entry(std::move(entry));
}

inline std::shared_ptr<ConnectionState> state_of(tarnell_platform::AppHandle& app)
{
    auto state = app.try_state<ConnectionState>();
    if (!state)
        std::abort(); // setup creates it before anything can connect
    return state;
}

inline std::shared_ptr<Backends> backends_of(tarnell_platform::AppHandle& app)
{
    auto backends = app.try_state<Backends>();
    if (!backends)
        std::abort(); // setup manages them first of all
    return backends;
}

inline std::string transport_phrase(DeviceInfo const& device)
{
    return device.transport == tlx_core::device::Transport::Ble ? "over Bluetooth" : "on USB";
}

/// The keyboard a session was opened for, as the areas following it see it.
SessionSource session_source(DeviceInfo const& device);

/// What comes before an event of the session of `source`: the areas following its keyboard hear it.
std::function<void(tarnell_platform::AppHandle&, ConnectionEvent const&)> tell_subscribers(SessionSource source);

enum class StartKind { Opened, Moved };

struct SessionTask {
    std::weak_ptr<tarnell_platform::AppHandle> app;
    SessionSource source;
    std::shared_ptr<EventStream> stream;
    std::uint64_t generation { 0 };
    StartKind start { StartKind::Opened };
    std::mutex mutex;
    bool draining { false };
    bool again { false };
    bool done { false };
};

/// Drains the session's events on the task pool as its bell rings, until they are over.
void run_session_events(std::shared_ptr<SessionTask> task);

/// Logs the exception being handled, with the kind of the event whose handling threw it. Called
/// from a handler; it throws nothing itself, or a failed log line would take the queue down too.
void log_handling_failed(ConnectionEvent const& event) noexcept;

/// Runs one step of an event's handling: a step that throws is logged, and the steps after it
/// still run.
template <typename Step>
void guarded(ConnectionEvent const& event, Step&& step) noexcept
{
    try {
        step();
    } catch (...) {
        log_handling_failed(event);
    }
}

/// Sends the connection's queued events, unless another thread is sending them.
void send_queued(tarnell_platform::AppHandle& app, ConnectionState& state);
/// As send_queued; when another thread is sending, waits (within a bound) until it has sent this one.
void send_queued_and_wait(tarnell_platform::AppHandle& app, ConnectionState& state, Queued const& queued);
/// What comes before the Closed of a connection that ended: its log line, when its device is known.
std::function<void(tarnell_platform::AppHandle&, ConnectionEvent const&)> lost_line(std::optional<DeviceInfo> device, CloseReason reason);

} // namespace tarnell_lib::connection::detail
