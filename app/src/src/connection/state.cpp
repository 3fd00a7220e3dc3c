// The connection's state: the session thread's handle, its event bell, and the record's moves under its lock.
#include <tarnell_lib/connection_state.hpp>

#include <tlx_core/thread.hpp>

namespace tarnell_lib::connection {

// ---- the session thread's handle and its bell

SessionThread SessionThread::spawn(std::string name, std::function<void(std::stop_token)> body)
{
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
    auto threads = m_record.with_locked([](ConnectionRecord& record) {
        record.retire_live();
        return std::exchange(record.retired, {});
    });
    // Each thread was asked to stop when it was retired; dropping them waits for them.
    threads.clear();
}

void ConnectionState::collect_retired()
{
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

Queued ConnectionRecord::queue(OutgoingEvent outgoing)
{
    outbox.push_back(std::move(outgoing));
    return Queued { ++queued };
}

void ConnectionRecord::stamp_queued() noexcept
{
    // The events of this step are the unstamped end of the queue.
    for (auto it = outbox.rbegin(); it != outbox.rend() && !it->left; ++it) {
        try {
            it->left = moment();
        } catch (...) {
            // Out of memory: the event goes out unstamped, and what follows it reads the
            // connection as it stands when the event is sent.
            return;
        }
    }
}

ConnectionMoment ConnectionState::moment() const
{
    return m_record.with_locked([](ConnectionRecord const& record) { return record.moment(); });
}

ConnectionSnapshot ConnectionState::snapshot() const
{
    return m_record.with_locked([](auto const& record) { return record.snapshot; });
}

std::uint64_t ConnectionState::begin_attempt()
{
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
        if (!record.live || (generation && *generation != record.session_generation))
            return std::nullopt;
        return record.snapshot.device;
    });
}

std::optional<DeviceInfo> ConnectionRecord::connected_device() const
{
    if (snapshot.status == ConnectionStatus::Disconnected)
        return std::nullopt;
    return snapshot.device;
}

std::optional<DeviceInfo> ConnectionState::connected_device() const
{
    return m_record.with_locked([](ConnectionRecord const& record) { return record.connected_device(); });
}

void ConnectionState::forget_device(DeviceId const& id)
{
    m_record.with_locked([&](auto& record) {
        record.failed.erase(id);
        record.held_during_flash.erase(id);
    });
}

bool ConnectionState::take_resume(DeviceId const& id)
{
    return m_record.with_locked([&](auto& record) {
        if (record.resume_id != id)
            return false;
        record.resume_id.reset();
        return true;
    });
}

bool ConnectionState::is_live(DeviceId const& id) const
{
    return m_record.with_locked([&](auto const& record) { return record.snapshot.device && record.snapshot.device->id == id; });
}

std::optional<vorn_pellum::LayoutIdentity> ConnectionState::current_device() const
{
    auto copy = snapshot();
    if (!copy.device || !copy.handshake)
        return std::nullopt;
    return vorn_pellum::LayoutIdentity { copy.handshake->layout_id, copy.handshake->revision_id, copy.device->pid,
        copy.device->model };
}

} // namespace tarnell_lib::connection
