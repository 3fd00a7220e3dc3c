#include <tarnell_lib/flash.hpp>

namespace tarnell_lib::flash {

FlashPhase FlashRun::phase() const
{
    return m_phase.with_locked([](auto phase) { return phase; });
}

bool FlashRun::holds_keyboard() const
{
    return phase() != FlashPhase::Idle;
}

void FlashRun::on_device_attached(tarnell_platform::AppHandle&, tlx_core::device::DeviceEvent const&)
{
    // Nothing waits for a bootloader while the record stays idle.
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
