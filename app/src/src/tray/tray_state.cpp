/*
 * Keeps the tray icon and its menu in step with the tray setting, the known keyboards and the
 * connection, and turns menu clicks into actions. TrayState holds, under its lock, the keyboard
 * list and icon state last sent to the platform, plus an optional live-view request. Later calls
 * compare against these to skip unchanged updates. Device and connection data arrive through a
 * TrayFeed: a managed one if present, otherwise the default. manage_tray must run first. After
 * that, connection events go through sync_tray_with_connection and clicks go through
 * on_tray_menu_event.
 */
#include <tarnell_lib/tray_state.hpp>

#include <algorithm>

#include <tlx_core/log.hpp>

#include <tarnell_lib/deep_link.hpp>
#include <tarnell_lib/logs.hpp>
#include <tarnell_lib/settings.hpp>
#include <tarnell_platform/runtime.hpp>

namespace tarnell_lib::tray {

namespace {

constexpr tlx_core::log::Target kLog { "tarnell_lib::tray" };

using connection::ConnectionStatus;
using vorn_core::device::BootloaderKind;
using vorn_core::device::KeyboardModel;

std::string const kId { kTrayId };

// A TrayFeed managed by the app takes precedence; otherwise a default feed is built once and
// reused.
TrayFeed const& feed(tarnell_platform::AppHandle& app)
{
    static TrayFeed const fallback = default_tray_feed();
    auto managed = app.try_state<TrayFeed>();
    return managed ? *managed : fallback;
}

TrayConnection connection_of(tarnell_platform::AppHandle& app)
{
    auto const& source = feed(app);
    return source.connection ? source.connection(app) : TrayConnection {};
}

// The layer is shown only once the connection is Ready and reports a layer. When hidden, the layer
// is 0, which icon_needs_redraw ignores.
IconState wanted_icon(TrayConnection const& connection)
{
    bool shown = connection.status == ConnectionStatus::Ready && connection.layer.has_value();
    return IconState { shown, connection.layer.value_or(0) };
}

tarnell_platform::TrayPicture picture_for(IconState icon)
{
    auto image = tray_icon_image(icon.layer_shown, icon.layer);
    return { std::move(image.pixels), image.width, image.height };
}

// Converts the tray's own menu items to the platform's type; the switch copies each kind one to
// one.
tarnell_platform::TrayMenu platform_menu(std::vector<TrayKeyboard> const& keyboards)
{
    tarnell_platform::TrayMenu menu;
    for (auto const& item : build_tray_menu(keyboards)) {
        auto kind = tarnell_platform::TrayMenuItem::Kind::Plain;
        switch (item.kind) {
        case MenuItem::Kind::Check:
            kind = tarnell_platform::TrayMenuItem::Kind::Check;
            break;
        case MenuItem::Kind::Plain:
            kind = tarnell_platform::TrayMenuItem::Kind::Plain;
            break;
        case MenuItem::Kind::Separator:
            kind = tarnell_platform::TrayMenuItem::Kind::Separator;
            break;
        }
        menu.push_back({ kind, item.id, item.text, item.enabled, item.checked });
    }
    return menu;
}

} // namespace

// Forgets the keyboards and icon last sent. The next menu refresh or icon check then sends them
// again even if they are unchanged. The live-view request is left as it is.
void TrayState::clear()
{
    m_record.with_locked([](TrayRecord& record) {
        record.keyboards.reset();
        record.icon.reset();
    });
}

TrayRecord TrayState::record() const
{
    return m_record.with_locked([](TrayRecord const& record) { return record; });
}

// Groups devices into menu rows. A row is marked live when the connection is Ready and its device
// id is one of the row's ids.
std::vector<TrayKeyboard> tray_keyboards(std::vector<TrayDevice> const& devices, TrayConnection const& connection)
{
    std::optional<std::string> live_id;
    if (connection.status == ConnectionStatus::Ready && connection.device_id)
        live_id = connection.device_id;

    // The two appearances of one wireless Corvane: exactly one over Bluetooth LE and exactly one
    // on USB (running firmware or in its Tindral v2 bootloader), both running firmware.
    TrayDevice const* wireless = nullptr;
    TrayDevice const* cabled = nullptr;
    std::size_t wireless_count = 0, cabled_count = 0;
    for (auto const& device : devices) {
        if (device.transport == Transport::Ble && device.model == KeyboardModel::WirelessCorvane) {
            ++wireless_count;
            wireless = &device;
        }
        if (device.transport == Transport::Usb
            && (device.model == KeyboardModel::WirelessCorvane || device.bootloader == BootloaderKind::TindralV2)) {
            ++cabled_count;
            cabled = &device;
        }
    }
    // Pairing happens only when there is exactly one candidate on each side and neither is in a
    // bootloader. With two BLE candidates, for example, every device gets its own row.
    bool const paired = wireless_count == 1 && cabled_count == 1 && !wireless->bootloader && !cabled->bootloader;

    std::vector<TrayKeyboard> keyboards;
    std::vector<std::string> taken;
    for (auto const& device : devices) {
        // Bootloader devices get no row. An id that is already taken, because it was the partner
        // of a paired device or a duplicate, is skipped.
        if (device.bootloader || std::ranges::find(taken, device.id) != taken.end())
            continue;
        std::vector<TrayDevice const*> group { &device };
        if (paired && (&device == wireless || &device == cabled)) {
            auto const* other = &device == wireless ? cabled : wireless;
            group.push_back(other);
            taken.push_back(other->id);
        }
        taken.push_back(device.id);
        // The stable sort puts the USB member first. The check item's id and the connect target
        // therefore use the USB id when the pair has one. Example: BLE "b" listed before USB "u"
        // gives ids ["u", "b"].
        std::ranges::stable_sort(group, {}, [](TrayDevice const* member) { return member->transport == Transport::Usb ? 0 : 1; });

        TrayKeyboard keyboard;
        for (auto const* member : group)
            keyboard.ids.push_back(member->id);
        keyboard.live = live_id && std::ranges::find(keyboard.ids, *live_id) != keyboard.ids.end();
        // The name comes from the device the loop reached first, which may be the BLE member even
        // though the USB id leads the list.
        keyboard.name = menu_text(device.display_name);
        if (device.model == KeyboardModel::WirelessCorvane) {
            std::optional<std::uint8_t> left, right;
            // Takes each side's first known battery level, trying members in USB-first order.
            for (auto const* member : group) {
                if (!left)
                    left = member->left;
                if (!right)
                    right = member->right;
            }
            keyboard.battery = battery_text(left, right);
        }
        keyboards.push_back(std::move(keyboard));
    }
    return keyboards;
}

std::vector<TrayKeyboard> tray_keyboards(tarnell_platform::AppHandle& app)
{
    auto const& source = feed(app);
    auto connection = connection_of(app);
    auto devices = source.devices ? source.devices(app) : std::vector<TrayDevice> {};
    return tray_keyboards(devices, connection);
}

// Registers the state before applying the setting, because apply_tray_setting does nothing without
// TrayState.
void manage_tray(tarnell_platform::AppHandle& app)
{
    app.manage(std::make_shared<TrayState>());
    // The handler holds only a weak reference to the app, so it does not keep the app alive, and
    // clicks that arrive after the app is gone are dropped.
    app.set_menu_handler([weak = app.weak_from_this()](std::string const& item_id) {
        if (auto strong = weak.lock())
            on_tray_menu_event(*strong, item_id);
    });
    apply_tray_setting(app);
}

// The tray is wanted unless the setting is explicitly false. The function only acts when what
// exists and what is wanted differ: it removes an existing icon that is not wanted, or creates a
// missing icon that is wanted.
void apply_tray_setting(tarnell_platform::AppHandle& app)
{
    auto state = app.try_state<TrayState>();
    auto settings = app.try_state<settings::SettingsStore>();
    if (!state || !settings)
        return;
    bool const wanted = settings->get().tray.value_or(true);
    auto& tray = app.tray();

    // Hiding and removal results are ignored. The record is cleared regardless, so a later create
    // starts from nothing.
    if (tray.exists(kId)) {
        if (wanted)
            return;
        (void)tray.set_visible(kId, false);
        (void)tray.remove(kId);
        state->clear();
        return;
    }
    if (!wanted)
        return;

    // The record is cleared before the create, so a failed create leaves no stale keyboards or
    // icon behind.
    state->clear();
    auto keyboards = tray_keyboards(app);
    auto icon = wanted_icon(connection_of(app));
    tarnell_platform::TrayIconSpec spec { kId, std::string(kTrayTooltip), picture_for(icon), platform_menu(keyboards), true };
    // The failure goes to the application's log entries rather than only to the trace log, and the
    // record stays empty.
    if (auto created = tray.create(std::move(spec)); !created) {
        auto entry = logs::LogEntry::make(logs::LogLevel::Warn, "tarnell::app", "Couldn't show the tray icon");
        entry.detail = created.error();
        logs::push_log_entry(std::move(entry));
        return;
    }
    // Records exactly what the created icon shows, so later refreshes compare against it.
    state->with_locked([&](TrayRecord& record) {
        record.keyboards = std::move(keyboards);
        record.icon = icon;
    });
}

// Does nothing when the tray icon does not exist. A refresh after the setting turned the tray off
// is therefore harmless.
void refresh_tray_menu(tarnell_platform::AppHandle& app)
{
    auto state = app.try_state<TrayState>();
    if (!state || !app.tray().exists(kId))
        return;
    auto keyboards = tray_keyboards(app);
    // Comparing and storing happen in one locked step. Of two refreshes with the same list, only
    // one calls set_menu, and that call is made outside the lock.
    bool const changed = state->with_locked([&](TrayRecord& record) {
        if (record.keyboards && *record.keyboards == keyboards)
            return false;
        record.keyboards = keyboards;
        return true;
    });
    if (!changed)
        return;
    // A failure keeps the stored list: the same list is not tried again.
    if (auto set = app.tray().set_menu(kId, platform_menu(keyboards)); !set)
        kLog.warn("failed to update the tray menu: {}", set.error());
}

// Runs the refresh on the main loop. `after` is copied into the task because the caller's view may
// not outlive it; it only labels the error log.
void refresh_tray_menu_on_loop(tarnell_platform::AppHandle& app, std::string_view after)
{
    app.post_main([weak = app.weak_from_this(), after = std::string(after)] {
        auto strong = weak.lock();
        if (!strong)
            return;
        // Whatever it throws stops here: a throw out of the loop's work ends the program.
        try {
            refresh_tray_menu(*strong);
        } catch (std::exception const& error) {
            kLog.error("rebuilding the tray menu after {} failed: {}", after, error.what());
        } catch (...) {
            kLog.error("rebuilding the tray menu after {} failed with an unknown exception", after);
        }
    });
}

// Handles one connection event. It first settles a pending live-view request. Then it rebuilds the
// menu, except on layer changes, and redraws the icon when icon_needs_redraw says so.
void sync_tray_with_connection(tarnell_platform::AppHandle& app, ConnectionEventKind event, TrayConnection const& left)
{
    auto state = app.try_state<TrayState>();
    if (!state)
        return;
    bool const open_live_view = state->with_locked([&](TrayRecord& record) {
        // An event queued before the pick tells of a connection the pick has already seen: it
        // neither answers the request nor ends it, however late its step runs.
        auto& request = record.live_view_request;
        if (!request || left.queued <= request->after)
            return false;
        bool const requested = left.device_id && std::ranges::find(request->ids, *left.device_id) != request->ids.end();
        if (requested && left.status == ConnectionStatus::Ready) {
            request.reset();
            return true;
        }
        // A live keyboard replaced by the picked one closes in the step that has the picked one
        // connecting; only a close that leaves the picked keyboard unconnected ends the request.
        if (event == ConnectionEventKind::Closed && !(requested && left.status == ConnectionStatus::Connecting))
            request.reset();
        return false;
    });
    // The event is emitted after the lock is released.
    if (open_live_view)
        app.emit("open-live-view", nullptr);

    // The menu shows names, live marks and battery lines but no layer, so a layer change alone
    // cannot alter it.
    if (event != ConnectionEventKind::LayerChanged)
        refresh_tray_menu(app);

    // The wanted icon is read from the feed's current connection rather than from `left`, so a
    // late event still draws the present state.
    auto wanted = wanted_icon(connection_of(app));
    if (!app.tray().exists(kId))
        return;
    // The record takes the new icon before set_picture runs. A failed set_picture therefore leaves
    // the record naming an icon that was not drawn, and the same state is not tried again.
    bool const redraw = state->with_locked([&](TrayRecord& record) {
        if (!icon_needs_redraw(record.icon, wanted))
            return false;
        record.icon = wanted;
        return true;
    });
    if (!redraw)
        return;
    if (auto set = app.tray().set_picture(kId, picture_for(wanted)); !set)
        kLog.warn("failed to update the tray icon: {}", set.error());
}

// The open and quit ids act at once. Any other id without the keyboard prefix is ignored. A
// keyboard click always brings the window to the front, even while a flash holds the keyboard, in
// which case no connection is started.
void on_tray_menu_event(tarnell_platform::AppHandle& app, std::string const& item_id)
{
    if (item_id == "tray:open") {
        deep_link::bring_to_front(app);
        return;
    }
    if (item_id == "tray:quit") {
        app.exit(0);
        return;
    }
    if (!item_id.starts_with(kBoardItemPrefix))
        return;
    // The id after the prefix may be any of the row's ids. The row is found in the stored list so
    // that its full group of ids is used.
    auto const device_id = item_id.substr(kBoardItemPrefix.size());
    deep_link::bring_to_front(app);

    auto state = app.try_state<TrayState>();
    if (!state)
        return;
    auto const& source = feed(app);
    bool const held = source.flash_holds_keyboard && source.flash_holds_keyboard(app);
    if (!held) {
        auto ids = state->with_locked([&](TrayRecord const& record) -> std::optional<std::vector<std::string>> {
            if (!record.keyboards)
                return std::nullopt;
            for (auto const& keyboard : *record.keyboards) {
                if (std::ranges::find(keyboard.ids, device_id) != keyboard.ids.end())
                    return keyboard.ids;
            }
            return std::nullopt;
        });
        if (ids) {
            auto connection = connection_of(app);
            bool under_way = false;
            bool done = false;
            // Example: the row holds "u" and "b", and the connection is Connecting to "b". The
            // request is stored without a second connect, and sync_tray_with_connection opens the
            // live view once "b" is Ready.
            if (connection.status != ConnectionStatus::Disconnected && connection.device_id
                && std::ranges::find(*ids, *connection.device_id) != ids->end()) {
                if (connection.status == ConnectionStatus::Ready) {
                    app.emit("open-live-view", nullptr);
                    done = true;
                } else {
                    under_way = true;
                }
            }
            if (!done) {
                // Stores the connection's queued counter, so events queued before this click are
                // ignored by sync_tray_with_connection.
                state->with_locked([&](TrayRecord& record) { record.live_view_request = LiveViewRequest { *ids, connection.queued }; });
                if (!under_way)
                    tray_connect_task(app, ids->front());
            }
        }
    }
    // Every click on a keyboard rebuilds the menu: a check item the menu toggled is set right.
    state->with_locked([](TrayRecord& record) { record.keyboards.reset(); });
    refresh_tray_menu(app);
}

// Returns quietly when the feed has no connect callback.
void tray_connect_task(tarnell_platform::AppHandle& app, std::string device_id)
{
    auto const& source = feed(app);
    if (!source.connect)
        return;
    // The callback is copied into the task, so it does not depend on the feed living on after this
    // call.
    auto connect = source.connect;
    // The connect operation waits on the device; it runs beside the command tasks.
    app.runtime().spawn_blocking([weak = app.weak_from_this(), connect, device_id = std::move(device_id)] {
        if (auto strong = weak.lock())
            connect(*strong, device_id);
    });
}

} // namespace tarnell_lib::tray
