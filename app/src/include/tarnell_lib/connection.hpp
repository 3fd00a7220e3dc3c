// The one live keyboard connection (least form: what start-up, exit and the dispatcher need).
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>

#include <tlx_core/channel.hpp>
#include <tlx_core/device.hpp>
#include <tlx_core/guarded.hpp>

#include <tarnell_platform/app.hpp>

namespace tarnell_lib::connection {

enum class ConnectionStatus {
    Disconnected,
    Connecting,
    Ready,
};

struct ConnectionSnapshot {
    ConnectionStatus status { ConnectionStatus::Disconnected };
};

/// What other code sends the "tlx-hid-session" thread.
struct SessionCommand { };

/// The session thread and whether it has finished, which std::thread cannot tell.
class SessionThread {
public:
    SessionThread() = default;
    /// Starts a named thread that marks itself finished when `body` returns.
    static SessionThread spawn(std::string name, std::function<void()> body);

    bool finished() const { return !m_finished || m_finished->load(); }
    void join();
    void detach();

private:
    std::thread m_thread;
    std::shared_ptr<std::atomic<bool>> m_finished;
};

struct LiveSession {
    /// Dropping the last sender closes the channel, which ends the session thread's loop.
    std::optional<tlx_core::Sender<SessionCommand>> commands;
    SessionThread thread;
};

struct ConnectionRecord {
    std::optional<LiveSession> live;
    ConnectionSnapshot snapshot;
    std::uint64_t session_generation { 0 };
    std::uint64_t attempt_generation { 0 };
    bool attempt { false };

    /// Drops a live session still held and starts over disconnected; answers whether a session
    /// was held or an attempt was connecting.
    bool reset();
};

/// The live connection's reaction to a device coming or going.
void on_device_event(tarnell_platform::AppHandle& app, tlx_core::device::DeviceEvent const& event,
    std::optional<tlx_core::device::DeviceInfo> const& previous);

class ConnectionState {
public:
    ConnectionSnapshot snapshot() const;

    template <typename Fn>
    decltype(auto) with_locked(Fn&& fn) { return m_record.with_locked(std::forward<Fn>(fn)); }

private:
    tlx_core::Guarded<ConnectionRecord> m_record;
};

} // namespace tarnell_lib::connection
