#include <tarnell_lib/flash.hpp>

#include <tarnell_lib/connection.hpp>
#include <tarnell_lib/logs.hpp>

namespace tarnell_lib::flash {

FlashPhase FlashRun::phase() const
{
    return m_record.with_locked([](auto const& record) { return record.phase; });
}

std::optional<HeldKeyboard> FlashRun::held() const
{
    return m_record.with_locked([](auto const& record) { return record.held; });
}

bool FlashRun::holds_keyboard() const
{
    return m_record.with_locked([](auto const& record) { return record.phase != FlashPhase::Idle || record.held.has_value(); });
}

void FlashRun::on_device_attached(tarnell_platform::AppHandle&, tlx_core::device::DeviceEvent const&)
{
    // Nothing waits for a bootloader while the record stays idle.
}

void FlashRun::hold(tlx_core::device::DeviceId id, std::optional<vorn_pellum::LayoutIdentity> layout)
{
    m_record.with_locked([&](auto& record) {
        if (!layout && record.held && record.held->id == id)
            layout = record.held->layout;
        record.held = HeldKeyboard { std::move(id), std::move(layout) };
    });
}

bool FlashRun::release()
{
    return m_record.with_locked([](auto& record) { return std::exchange(record.held, std::nullopt).has_value(); });
}

void flash_hold(tarnell_platform::AppHandle& app, tlx_core::device::DeviceId const& id)
{
    auto run = app.try_state<FlashRun>();
    auto connection = app.try_state<connection::ConnectionState>();
    if (!run || !connection)
        return;
    std::optional<vorn_pellum::LayoutIdentity> layout;
    if (connection->is_live(id))
        layout = connection->current_device();
    connection::close_connection(app, connection::CloseReason::requested());
    run->hold(id, std::move(layout));
    auto entry = logs::LogEntry::make(logs::LogLevel::Info, "tarnell::update", "Flash page holds the keyboard");
    logs::push_log_entry(std::move(entry));
}

void release_hold(tarnell_platform::AppHandle& app)
{
    auto run = app.try_state<FlashRun>();
    if (!run)
        return;
    run->release();
    connection::resume_after_flash(app);
}

CableUpdate::CancelFlag CableUpdate::arm()
{
    std::lock_guard lock(m_mutex);
    m_cancel = std::make_shared<std::atomic<bool>>(false);
    return m_cancel;
}

void CableUpdate::finish()
{
    {
        std::lock_guard lock(m_mutex);
        m_cancel.reset();
    }
    m_changed.notify_all();
}

bool CableUpdate::running() const
{
    std::lock_guard lock(m_mutex);
    return m_cancel != nullptr;
}

CableUpdate::Stop CableUpdate::stop_and_wait(tlx_core::Clock& clock, tlx_core::Duration limit, Wait const& wait)
{
    std::unique_lock lock(m_mutex);
    if (!m_cancel)
        return Stop::NotRunning;
    m_cancel->store(true);
    auto const asked = clock.now();
    // A wake-up only means "look again": the flag is what tells the run has ended.
    while (m_cancel) {
        auto const waited = clock.now() - asked;
        if (waited >= limit)
            return Stop::TimedOut;
        if (wait)
            wait(lock, limit - waited);
        else
            m_changed.wait_for(lock, limit - waited);
    }
    return Stop::Stopped;
}

} // namespace tarnell_lib::flash
