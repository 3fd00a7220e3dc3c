// The session's events on their way to the areas that follow the keyboard and to the page; closing.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <tlx_core/channel.hpp>

#include <tarnell_lib/connection_records.hpp>
#include <tarnell_lib/connection_state.hpp>
#include <tarnell_platform/app.hpp>

namespace tarnell_lib::connection {

// ---- the areas that follow the live keyboard

/// The keyboard a session event came from, as the areas following it see it.
struct SessionSource {
    std::string name;   // its display name
    DeviceId id;
    std::string phrase; // "on USB" or "over Bluetooth"
    bool over_ble { false };
};

/// An area's reaction to the live keyboard's events. It runs on the thread sending the
/// connection's events, after the snapshot has taken the event and before the page hears of it,
/// and never after the page has heard of the close that ended the session.
using SessionSubscriber = std::function<void(tarnell_platform::AppHandle&, SessionSource const&, ConnectionEvent const&)>;

/// An area's reaction to every close of the live connection, whatever ended it (the session's own
/// Closed, a disconnect, a failed connect or another keyboard taking its place).
using ClosedSubscriber = std::function<void(tarnell_platform::AppHandle&)>;

/// The subscribers setup registers, called in the order given; fixed once made, so the drain
/// reads them without a lock.
class SessionSubscribers {
public:
    explicit SessionSubscribers(std::vector<SessionSubscriber> subscribers, std::vector<ClosedSubscriber> on_closed = {})
        : m_subscribers(std::move(subscribers))
        , m_on_closed(std::move(on_closed))
    {
    }
    /// Each subscriber hears the event whatever the others do: a throw is logged with its kind.
    void notify(tarnell_platform::AppHandle& app, SessionSource const& source, ConnectionEvent const& event) const;
    /// Called once a Closed connection event has gone to the page; each as notify's.
    void closed(tarnell_platform::AppHandle& app, ConnectionEvent const& event) const;

private:
    std::vector<SessionSubscriber> m_subscribers;
    std::vector<ClosedSubscriber> m_on_closed;
};

/// The connection's own subscriber: the keyboard log's "Connected to" and lost-connection lines.
void log_session_event(tarnell_platform::AppHandle& app, SessionSource const& source, ConnectionEvent const& event);

/// Ends the live connection, if any; emits one Closed when something was connected, and returns
/// once it has been sent.
void close_connection(tarnell_platform::AppHandle& app, CloseReason const& reason);
/// Ends the live connection because the keyboard `id` left the device list, as close_connection
/// does with DeviceLost; when the live session is that keyboard's, its Closed stands for the
/// session's own, which it drops, and the areas following the keyboard hear it as they would that one.
void close_lost_keyboard(tarnell_platform::AppHandle& app, DeviceId const& id);
void log_connection_lost(std::string const& name, DeviceId const& id, CloseReason const& reason);
/// Sends one event to the page and does what follows it, now, whatever else is queued.
void emit_connection_event(tarnell_platform::AppHandle& app, ConnectionEvent const& event);
/// What follows an event the page has been sent: the close's subscribers and the tray, which
/// decides on the connection as the event's step left it (`left`).
void follow_connection_event(tarnell_platform::AppHandle& app, ConnectionEvent const& event, ConnectionMoment const& left);

/// A layer switch [first, second] sent as keyboard command 0x04; dropped once the session ended.
void send_session_command(tlx_core::Sender<SessionCommand> const& commands, std::array<std::uint8_t, 2> layer_switch);

} // namespace tarnell_lib::connection
