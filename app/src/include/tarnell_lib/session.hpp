// The live keyboard's session as the application runs it: the transport's session thread, whose
// events become connection events, and the openers that start it over USB or Bluetooth LE.
#pragma once

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <tlx_core/clock.hpp>
#include <tlx_transport/native/session.hpp>
#include <vorn_ble/backend.hpp>
#include <vorn_core/hid/link.hpp>

#include <tarnell_lib/backends.hpp>
#include <tarnell_lib/battery.hpp>
#include <tarnell_lib/connection.hpp>
#include <tarnell_lib/key_tables.hpp>

namespace tarnell_lib::session {

using connection::ConnectionError;
using connection::ConnectionEvent;
using connection::LiveSession;
using tlx_core::device::Battery;
using tlx_core::device::DeviceInfo;

using tlx_transport::native::session::SessionEvent;

/// The keyboard event as a session event; nothing for events the session ignores or keys the
/// table lacks.
std::optional<ConnectionEvent> session_event_from_hid(vorn_core::hid::HidEvent const& event, keys::KeyTable table);
/// The transport session's event as a connection event; nothing for what the page does not hear.
std::optional<ConnectionEvent> connection_event(SessionEvent const& event, keys::KeyTable table);

/// Starts "tlx-hid-session" on the link; the session's timers run on `clock`.
std::expected<LiveSession, ConnectionError> start_session(DeviceInfo const& device, keys::KeyTable table,
    vorn_core::hid::HidLinkHandle link, std::shared_ptr<tlx_core::Clock> clock);

/// The one lock around opening a keyboard's vendor HID interface.
std::mutex& hid_open_lock();

/// How long the battery sample waits for each of its two answers.
inline constexpr auto kSampleAnswerLimit = std::chrono::milliseconds(600);

/// The Sample built from the status record and the charge telemetry, either of which may be missing.
battery::Sample sample_from_records(std::uint64_t t, std::optional<vorn_hid_proto::StatusRecord> const& status,
    std::optional<vorn_hid_proto::HalfStatus> const& charge, std::vector<std::string> errors);
/**
 * The battery sample job, run on the session thread: asks for the status record and the charge
 * telemetry, hands every event it reads on to the session, and replies with one Sample; sends
 * nothing when the link closes meanwhile.
 *
 *   commands.send(SessionCommand { SessionCommand::Job { [request](JobContext& context) {
 *       read_battery_sample(request, context); } } });
 */
void read_battery_sample(battery::SampleRequest request, connection::JobContext& context);
/// The request as a job for the session's command channel.
connection::SessionCommand battery_sample_job(battery::SampleRequest request);

/// The connection error for a failed USB open.
ConnectionError usb_open_error(vorn_core::CoreError const& error);

/// Opens the keyboard through the backends' HID and starts its session on their clock.
std::expected<LiveSession, ConnectionError> open_usb_session(DeviceInfo const& device, Backends const& backends);
/// Opens the board's live characteristics through a Bluetooth LE handle of the backends' and
/// starts its session on their clock.
std::expected<LiveSession, ConnectionError> open_ble_session(DeviceInfo const& device, std::string const& board_key,
    Backends const& backends);

} // namespace tarnell_lib::session
