// The session thread that owns a live keyboard's link, and the openers that start it over USB or
// Bluetooth LE.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <tlx_core/clock.hpp>
#include <vorn_ble/backend.hpp>
#include <vorn_core/hid/link.hpp>

#include <tarnell_lib/connection.hpp>
#include <tarnell_lib/key_tables.hpp>

namespace tarnell_lib::session {

using connection::ConnectionError;
using connection::ConnectionEvent;
using connection::LiveSession;
using tlx_core::device::Battery;
using tlx_core::device::DeviceInfo;

inline constexpr auto kHandshakeLimit = std::chrono::seconds(5);
inline constexpr auto kKeepAlivePeriod = std::chrono::seconds(5);
inline constexpr auto kReadWindow = std::chrono::milliseconds(50);
inline constexpr auto kFreezePollPeriod = std::chrono::seconds(60);
inline constexpr auto kFreezeRetryPeriod = std::chrono::seconds(10);

/// The keyboard event as a session event; nothing for events the session ignores or keys the
/// table lacks.
std::optional<ConnectionEvent> session_event_from_hid(vorn_core::hid::HidEvent const& event, keys::KeyTable table);

/// Starts "tlx-hid-session" on the link; the session's timers run on `clock`.
std::expected<LiveSession, ConnectionError> start_session(DeviceInfo const& device, keys::KeyTable table,
    vorn_core::hid::HidLinkHandle link, std::shared_ptr<tlx_core::Clock> clock);

/// The one lock around opening a keyboard's vendor HID interface.
std::mutex& hid_open_lock();

/// What the openers reach the keyboards through; tests swap in simulated ones.
struct OpenerBackends {
    std::function<std::expected<vorn_core::hid::HidLinkHandle, vorn_core::CoreError>(
        std::uint16_t vid, std::uint16_t pid, vorn_core::hid::UsbLinkTarget const& target)>
        open_usb;
    std::function<std::unique_ptr<vorn_ble::BleBackend>()> ble;
};

/// How connecting waits and opens keyboards; tests put their own in the state registry.
struct SessionOptions {
    std::shared_ptr<tlx_core::Clock> clock; // the system clock when null
    OpenerBackends backends;
};

/// A HID library failure that means the system refused access.
bool is_access_denied(std::string const& hid_text);
/// The connection error for a failed USB open.
ConnectionError usb_open_error(vorn_core::CoreError const& error);

std::expected<LiveSession, ConnectionError> open_usb_session(DeviceInfo const& device, OpenerBackends const& backends, std::shared_ptr<tlx_core::Clock> clock);
std::expected<LiveSession, ConnectionError> open_ble_session(DeviceInfo const& device, std::string const& board_key,
    OpenerBackends const& backends, std::shared_ptr<tlx_core::Clock> clock);

} // namespace tarnell_lib::session
