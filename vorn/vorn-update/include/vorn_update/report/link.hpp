// The keyboard link as the report's reads see it: send a command, wait for the next event until
// a deadline, sleep; on a real link and session clock, or scripted in tests.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>

#include <tlx_core/clock.hpp>
#include <tlx_core/event_fd.hpp>
#include <vorn_core/hid/link.hpp>
#include <vorn_hid_proto/report.hpp>

namespace vorn_update::report {

using vorn_hid_proto::HidEvent;

/// Why a wait ended without an event.
enum class Silence : std::uint8_t {
    TimedOut,
    Closed, // the event channel failed: nothing more will come
};

class KeyboardLink {
public:
    virtual ~KeyboardLink() = default;
    virtual void send(std::uint8_t id, std::span<std::uint8_t const> data) = 0;
    /// The next event, or why none came by `deadline`.
    virtual std::expected<HidEvent, Silence> receive_until(tlx_core::Instant deadline) = 0;
    virtual tlx_core::Instant now() = 0;
    virtual void sleep_for(tlx_core::Duration duration) = 0;
};

/**
 * A session's link on the session's clock. With an overall limit every wait and pause is cut at
 * that point, so a keyboard that answers just slowly enough at each step still cannot hold the
 * session for long; once past it, each wait ends at once.
 *
 *   HidKeyboardLink link(context.link, context.clock, stop, context.clock.now() + kReportLimit);
 */
class HidKeyboardLink final : public KeyboardLink {
public:
    HidKeyboardLink(vorn_core::hid::HidLinkHandle& link, tlx_core::Clock& clock, std::stop_token stop = {},
        std::optional<tlx_core::Instant> limit = std::nullopt);

    void send(std::uint8_t id, std::span<std::uint8_t const> data) override;
    std::expected<HidEvent, Silence> receive_until(tlx_core::Instant deadline) override;
    tlx_core::Instant now() override { return m_clock.now(); }
    void sleep_for(tlx_core::Duration duration) override;

    /// Whether the link itself ended: a `Closed` event or a failed channel (not a stop asked for).
    bool saw_close() const { return m_saw_close; }

private:
    vorn_core::hid::HidLinkHandle& m_link;
    tlx_core::Clock& m_clock;
    std::stop_token m_stop;
    std::optional<tlx_core::Instant> m_limit;
    bool m_saw_close { false };
    std::unique_ptr<tlx_core::EventFd> m_stop_wake; // rung by the stop, so that a wait ends at once
    std::optional<std::stop_callback<std::function<void()>>> m_on_stop;
};

} // namespace vorn_update::report
