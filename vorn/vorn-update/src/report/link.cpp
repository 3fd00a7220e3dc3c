#include <vorn_update/report/link.hpp>

#include <algorithm>

namespace vorn_update::report {

HidKeyboardLink::HidKeyboardLink(vorn_core::hid::HidLinkHandle& link, tlx_core::Clock& clock, std::stop_token stop,
    std::optional<tlx_core::Instant> limit)
    : m_link(link)
    , m_clock(clock)
    , m_stop(std::move(stop))
    , m_limit(limit)
{
    if (!m_stop.stop_possible())
        return;
    // Without a descriptor left, a stop is still seen once the wait's deadline or an event comes.
    if (auto wake = tlx_core::EventFd::create()) {
        m_stop_wake = std::make_unique<tlx_core::EventFd>(std::move(*wake));
        m_on_stop.emplace(m_stop, [wake = m_stop_wake.get()] { wake->ring(); });
    }
}

void HidKeyboardLink::send(std::uint8_t id, std::span<std::uint8_t const> data)
{
    vorn_core::hid::send_command(m_link.commands, id, data);
}

std::expected<HidEvent, Silence> HidKeyboardLink::receive_until(tlx_core::Instant deadline)
{
    if (m_limit)
        deadline = std::min(deadline, *m_limit);
    for (;;) {
        // A stop asked of the session or the link is its owner's doing, not the keyboard's going.
        if (m_stop.stop_requested() || m_link.stopping())
            return std::unexpected(Silence::Closed);
        auto const now = m_clock.now();
        if (now >= deadline)
            return std::unexpected(Silence::TimedOut);
        auto next = m_link.events.try_recv();
        if (auto const* status = std::get_if<tlx_core::RecvStatus>(&next)) {
            if (*status == tlx_core::RecvStatus::Disconnected) {
                m_saw_close = true;
                return std::unexpected(Silence::Closed);
            }
            // One wait for the event, the stop or the deadline on the session's clock, which a
            // test may run on virtual time.
            int const watched[] = { m_link.events.descriptor(), m_stop_wake ? m_stop_wake->descriptor() : -1 };
            m_clock.wait_readable(watched, deadline);
            continue;
        }
        auto event = std::get<HidEvent>(std::move(next));
        if (std::holds_alternative<vorn_hid_proto::Closed>(event))
            m_saw_close = true;
        return event;
    }
}

void HidKeyboardLink::sleep_for(tlx_core::Duration duration)
{
    if (m_limit) {
        auto const now = m_clock.now();
        if (now >= *m_limit)
            return;
        duration = std::min<tlx_core::Duration>(duration, *m_limit - now);
    }
    m_clock.sleep_for_or_stop(duration, m_stop);
}

} // namespace vorn_update::report
