#include <tarnell_lib/connection.hpp>

#include <tlx_core/thread.hpp>

namespace tarnell_lib::connection {

SessionThread SessionThread::spawn(std::string name, std::function<void()> body)
{
    SessionThread session;
    session.m_finished = std::make_shared<std::atomic<bool>>(false);
    session.m_thread = tlx_core::spawn_named(std::move(name), [finished = session.m_finished, body = std::move(body)] {
        body();
        finished->store(true);
    });
    return session;
}

void SessionThread::join()
{
    if (m_thread.joinable())
        m_thread.join();
}

void SessionThread::detach()
{
    if (m_thread.joinable())
        m_thread.detach();
}

bool ConnectionRecord::reset()
{
    bool was_busy = live.has_value() || snapshot.status == ConnectionStatus::Connecting;
    if (live) {
        // Left to end on its own: the caller has already taken any session it wants to wait for.
        live->thread.detach();
        live.reset();
    }
    ++session_generation;
    ++attempt_generation;
    attempt = false;
    snapshot = ConnectionSnapshot {};
    return was_busy;
}

void on_device_event(tarnell_platform::AppHandle&, tlx_core::device::DeviceEvent const&, std::optional<tlx_core::device::DeviceInfo> const&)
{
    // Device events leave the connection alone until pinning and transport moves follow them.
}

ConnectionSnapshot ConnectionState::snapshot() const
{
    return m_record.with_locked([](auto const& record) { return record.snapshot; });
}

} // namespace tarnell_lib::connection
