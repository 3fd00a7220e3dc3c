/*
 * Holds the two simulated MCUboot halves of a BLE keyboard behind one mutex and routes each write
 * to one of them. Before each of its exchanges, the left half is told what it would hear of the
 * right one over the radio. The right half can be reached only while the radio link is up.
 */
#include <tlx_sim/ble_halves.hpp>

namespace sim {

namespace {

// The right half never offers a session; the left half is built with its options unchanged.
McubootHalfOptions right_options(McubootHalfOptions options)
{
    options.session.offered = false;
    return options;
}

} // namespace

BleHalves::BleHalves(tlx_core::Clock& clock, McubootHalfOptions left, McubootHalfOptions right)
    : m_left(std::make_shared<McubootHalf>(clock, std::move(left)))
    , m_right(std::make_shared<McubootHalf>(clock, right_options(std::move(right))))
{
    std::lock_guard lock(m_mutex);
    sync_right_locked();
}

McubootHalf& BleHalves::half(tlx_core::Half which)
{
    return which == tlx_core::Half::Left ? *m_left : *m_right;
}

void BleHalves::set_radio_link(bool up)
{
    std::lock_guard lock(m_mutex);
    m_radio_up = up;
}

void BleHalves::fail_opens(std::size_t count, std::size_t after)
{
    std::lock_guard lock(m_mutex);
    m_failed_opens += count;
    m_opens_before_failing = after;
}

// After `after` successful opens the next `count` fail. For example, fail_opens(2, 1) lets one
// open through, fails the next two, then lets the rest through.
bool BleHalves::take_failed_open()
{
    std::lock_guard lock(m_mutex);
    if (m_failed_opens == 0)
        return false;
    if (m_opens_before_failing > 0) {
        --m_opens_before_failing;
        return false;
    }
    --m_failed_opens;
    return true;
}

void BleHalves::sync_right_locked()
{
    // The left half knows the right one's running image only while it hears it over the radio.
    auto const heard = m_radio_up && !m_right->booting();
    m_left->set_right_seen(heard);
    m_left->set_right_running(heard && m_right->primary() ? m_right->primary()->hash : Bytes {});
    m_left->set_right_confirmed(m_right->primary_confirmed());
}

std::vector<Bytes> BleHalves::exchange(tlx_core::Half which, std::span<std::uint8_t const> bytes)
{
    std::lock_guard lock(m_mutex);
    if (which == tlx_core::Half::Right) {
        // With the radio down the right half receives nothing and no replies come back.
        if (!m_radio_up)
            return {};
        m_right->receive(bytes);
        return m_right->take_replies();
    }
    sync_right_locked();
    m_left->receive(bytes);
    return m_left->take_replies();
}

} // namespace sim
