// The tray icon and menu at work: what they show of the device registry and the live connection,
// when they are rebuilt, and what a click on the menu does.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tlx_core/guarded.hpp>
#include <vorn_core/device/identity.hpp>

#include <tarnell_lib/connection.hpp>
#include <tarnell_lib/tray.hpp>
#include <tarnell_platform/app.hpp>

namespace tarnell_lib::tray {

inline constexpr std::string_view kTrayId = "tarnell";
inline constexpr std::string_view kTrayTooltip = "Tarnell";

enum class Transport {
    Usb,
    Ble,
};

/// One device of the registry, as far as the tray reads it.
struct TrayDevice {
    std::string id;
    std::optional<vorn_core::device::KeyboardModel> model;
    /// None: a keyboard running its firmware.
    std::optional<vorn_core::device::BootloaderKind> bootloader;
    Transport transport { Transport::Usb };
    std::optional<std::uint8_t> left;
    std::optional<std::uint8_t> right;
    /// The device's display name as the registry gives it.
    std::string display_name;
};

/// The live connection, as far as the tray reads it.
struct TrayConnection {
    connection::ConnectionStatus status { connection::ConnectionStatus::Disconnected };
    std::optional<std::string> device_id;
    std::optional<std::uint8_t> layer;
    /// How many connection events had been queued when it was read: a reading with a higher count
    /// came later, whenever the loop gets to it.
    std::uint64_t queued { 0 };
};

/// The connection as one of its steps left it, as far as the tray reads it.
TrayConnection tray_connection(connection::ConnectionMoment const& moment);

/// The connection events the tray tells apart (it is never called for key events).
enum class ConnectionEventKind {
    LayerChanged,
    Closed,
    Other,
};

/// What the tray reads of the device registry, the connection and the flash record, and how it
/// connects a keyboard. The device registry fills these in; tests give their own.
struct TrayFeed {
    std::function<std::vector<TrayDevice>(tarnell_platform::AppHandle&)> devices;
    std::function<TrayConnection(tarnell_platform::AppHandle&)> connection;
    std::function<bool(tarnell_platform::AppHandle&)> flash_holds_keyboard;
    /// The connect operation for a device id, run to its end; its result is dropped.
    std::function<void(tarnell_platform::AppHandle&, std::string const& device_id)> connect;
};

/// The feed over the managed ConnectionState, DeviceMap and FlashRun.
TrayFeed default_tray_feed();

/// The menu's keyboards from the registry's devices (in its order) and the connection.
std::vector<TrayKeyboard> tray_keyboards(std::vector<TrayDevice> const& devices, TrayConnection const& connection);

/// A menu click's wish to see a keyboard's live view once it is ready.
struct LiveViewRequest {
    /// The keyboard's device ids.
    std::vector<std::string> ids;
    /// How many connection events had been queued when the keyboard was picked: only the events
    /// queued after the pick answer it, or end it.
    std::uint64_t after { 0 };
};

struct TrayRecord {
    /// The list the current menu was built from; none: unknown, the next refresh rebuilds.
    std::optional<std::vector<TrayKeyboard>> keyboards;
    std::optional<LiveViewRequest> live_view_request;
    /// What the picture shows; none: unknown, the next comparison redraws.
    std::optional<IconState> icon;
};

class TrayState {
public:
    /// Forgets the menu's list and the picture's state; a live-view request stays.
    void clear();
    TrayRecord record() const;

    template <typename Fn>
    decltype(auto) with_locked(Fn&& fn) { return m_record.with_locked(std::forward<Fn>(fn)); }

private:
    tlx_core::Guarded<TrayRecord> m_record;
};

/// Hands over TrayState (the feed is a managed TrayFeed, or the default one), installs the menu handler
/// and applies the tray setting.
void manage_tray(tarnell_platform::AppHandle& app);
/// Shows the icon unless the setting `tray` is false, removes it when it is.
void apply_tray_setting(tarnell_platform::AppHandle& app);
std::vector<TrayKeyboard> tray_keyboards(tarnell_platform::AppHandle& app);
/// Rebuilds the menu when the keyboard list changed.
void refresh_tray_menu(tarnell_platform::AppHandle& app);
/// After a connection event, on the main loop: the live-view request, decided on the connection as
/// the event's step left it (`left`), then the menu and the picture, which show it as it stands.
void sync_tray_with_connection(tarnell_platform::AppHandle& app, ConnectionEventKind event, TrayConnection const& left);
/// Hands a rebuild of the menu to the main loop, where every menu and picture change is made;
/// `after` names what changed, for the log line of a rebuild that fails.
void refresh_tray_menu_on_loop(tarnell_platform::AppHandle& app, std::string_view after);
void on_tray_menu_event(tarnell_platform::AppHandle& app, std::string const& item_id);
/// Starts the connect operation for the device on the runtime and does not wait for it.
void tray_connect_task(tarnell_platform::AppHandle& app, std::string device_id);

} // namespace tarnell_lib::tray
