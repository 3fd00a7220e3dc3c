// The connection's state: the live session with its thread and event bell, the record under its lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <tlx_core/channel.hpp>
#include <tlx_core/clock.hpp>
#include <tlx_core/event_fd.hpp>
#include <tlx_core/guarded.hpp>
#include <tlx_transport/native/session.hpp>
#include <vorn_core/hid/link.hpp>
#include <vorn_pellum/identity.hpp>

#include <tarnell_lib/connection_records.hpp>

namespace tarnell_platform {
class AppHandle;
}

namespace tarnell_lib::connection {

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

/// The connection as one locked step left it, with how many events had been queued by the end of
/// that step: a later step's reading counts more.
struct ConnectionMoment {
    ConnectionSnapshot snapshot;
    std::uint64_t queued { 0 };
};

/// A connection event on its way out, with what must come before it: the session's subscribers,
/// or the closer's own log line. Both run outside every lock.
struct OutgoingEvent {
    ConnectionEvent event;
    std::function<void(tarnell_platform::AppHandle&, ConnectionEvent const&)> before;
    /// The connection as the step that queued the event left it, taken at the end of that step:
    /// what follows the event decides from it, however late it runs.
    std::optional<ConnectionMoment> left {};
};

/// Where a queued event stands in the queue.
struct Queued {
    std::uint64_t number { 0 };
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
    /// Connection events in the order the record took them. Queued in the locked section that
    /// made the change they tell of, and sent one at a time by one thread, they reach the page,
    /// the subscribers and the tray in that order: a session's events before the Closed of the
    /// close or connect that ended it, and that Closed before the next session's Opened.
    std::deque<OutgoingEvent> outbox;
    /// A thread is sending the queue. Taken right before the sending starts and handed back
    /// however it ends, so that whoever queues next sends what is left.
    bool sending { false };
    std::uint64_t queued { 0 };
    std::uint64_t sent { 0 };
    /// Rung each time an event has been sent, for closers waiting for their own.
    std::vector<std::shared_ptr<tlx_core::EventFd>> sent_bells;

    /// The snapshot's device while the status is other than Disconnected.
    std::optional<DeviceInfo> connected_device() const;
    /// Lets go of the live session, if any: its channel closes now, its thread is retired.
    void retire_live();
    /// Drops a live session still held and starts over disconnected; answers whether a session
    /// was held or an attempt was connecting.
    bool reset();
    /// Queues an event; the caller then sends the queue unless another thread is sending it.
    Queued queue(OutgoingEvent outgoing);
    /// The record as it stands, with how many events it has queued.
    ConnectionMoment moment() const { return { snapshot, queued }; }
    /// Gives the events queued in the step now ending the state that step leaves.
    void stamp_queued() noexcept;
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

    /// The connection as it stands, with how many events it has queued, read in one step.
    ConnectionMoment moment() const;

    /// One locked step. The events it queues carry the state it leaves, not the state of the
    /// moment each was queued: a connect that closes the live keyboard and opens the next in one
    /// step tells both events that the next one is connecting.
    template <typename Fn>
    decltype(auto) with_locked(Fn&& fn)
    {
        return m_record.with_locked([&](ConnectionRecord& record) -> decltype(auto) {
            struct StampAtEnd {
                ConnectionRecord& record;
                ~StampAtEnd() { record.stamp_queued(); }
            } stamp { record };
            return std::forward<Fn>(fn)(record);
        });
    }
    template <typename Fn>
    decltype(auto) with_locked(Fn&& fn) const { return m_record.with_locked(std::forward<Fn>(fn)); }

private:
    tlx_core::Guarded<ConnectionRecord> m_record;
};

} // namespace tarnell_lib::connection
