// Pinning, automatic connection and moves of the live connection between USB and Bluetooth LE.
#include <tarnell_lib/connection.hpp>

#include <algorithm>
#include <utility>

#include <tarnell_lib/device.hpp>
#include <tarnell_lib/flash.hpp>
#include <tarnell_lib/settings.hpp>
#include <tarnell_platform/runtime.hpp>

#include "connection/internal.hpp"

namespace tarnell_lib::connection {

using detail::state_of;
using tlx_core::device::PinKey;
using tlx_core::device::Transport;

namespace {

bool flash_holds_keyboard(tarnell_platform::AppHandle& app)
{
    auto run = app.try_state<flash::FlashRun>();
    return run && run->holds_keyboard();
}

std::optional<PinKey> pinned_key(tarnell_platform::AppHandle& app)
{
    auto settings = app.try_state<settings::SettingsStore>();
    return settings ? settings->pinned() : std::nullopt;
}

std::vector<DeviceInfo> connectable(tarnell_platform::AppHandle& app)
{
    auto map = app.try_state<device::DeviceMap>();
    return map ? map->list() : std::vector<DeviceInfo> {};
}

std::optional<DeviceInfo> counterpart_of(tarnell_platform::AppHandle& app, DeviceInfo const& device)
{
    auto map = app.try_state<device::DeviceMap>();
    return map ? map->counterpart(device) : std::nullopt;
}

} // namespace

// Widens the stored pin so it names the keyboard on both USB and Bluetooth LE. It does this only
// when the map lists exactly one candidate on each side, the USB one is a keyboard, and the pin
// already matches one of the two. The "pinned" event is emitted only when the merge changed the
// pin, so repeated device events with nothing new store nothing.
void refresh_pinned(tarnell_platform::AppHandle& app)
{
    auto settings = app.try_state<settings::SettingsStore>();
    auto map = app.try_state<device::DeviceMap>();
    if (!settings || !map)
        return;
    auto pinned = settings->pinned();
    if (!pinned)
        return;
    std::vector<DeviceInfo> ble;
    std::vector<DeviceInfo> usb;
    for (auto& entry : map->snapshot()) {
        // The Bluetooth side counts only this wireless model. The USB side also takes entries with
        // that bootloader kind, but those are turned away below unless they report as a keyboard.
        if (entry.transport == Transport::Ble && entry.model == tlx_core::device::KeyboardModel::WirelessCorvane)
            ble.push_back(entry);
        else if (entry.transport == Transport::Usb
            && (entry.model == tlx_core::device::KeyboardModel::WirelessCorvane
                || entry.kind.bootloader == tlx_core::device::BootloaderKind::TindralV2))
            usb.push_back(entry);
    }
    // Only one keyboard on each side can be told to be the same keyboard.
    if (ble.size() != 1 || usb.size() != 1 || !usb.front().kind.is_keyboard())
        return;
    // A pin that matches neither candidate is left as it is, so two keyboards unrelated to the pin
    // are never merged into it.
    if (!PinKey::matches(usb.front(), *pinned) && !PinKey::matches(ble.front(), *pinned))
        return;
    auto usb_key = PinKey::from_device(usb.front());
    auto ble_key = PinKey::from_device(ble.front());
    if (!usb_key || !ble_key)
        return;
    // The pin is merged first with the USB key, then with the Bluetooth LE key.
    auto merged = PinKey::merge(PinKey::merge(*pinned, *usb_key), *ble_key);
    if (merged == *pinned)
        return;
    auto stored = settings->set_pinned(merged);
    app.emit("pinned", settings::pinned_json(stored.pinned));
}

// Returns the first listed device that is in `ids` and matches the pin; with no pin nothing is
// ever picked. An attempt begun by try_begin_auto stays open only when an id is returned, and
// end_attempt releases it otherwise. While a flash holds the keyboard, `ids` are parked for
// resume_after_flash instead.
std::optional<DeviceId> pick_auto_connect(tarnell_platform::AppHandle& app, std::vector<DeviceId> const& ids)
{
    auto state = state_of(app);
    if (flash_holds_keyboard(app)) {
        state->with_locked([&](ConnectionRecord& record) { record.held_during_flash.insert(ids.begin(), ids.end()); });
        // The flash may have let go between the look and the insertion; then nobody else will.
        if (!flash_holds_keyboard(app))
            resume_after_flash(app);
        return std::nullopt;
    }
    if (!state->try_begin_auto())
        return std::nullopt;
    auto pinned = pinned_key(app);
    std::optional<DeviceId> picked;
    // The map's list gives the order, so among several matching ids the first listed one wins; ids
    // the map no longer lists are skipped.
    for (auto const& entry : connectable(app)) {
        if (std::ranges::find(ids, entry.id) == ids.end())
            continue;
        if (pinned && PinKey::matches(entry, *pinned)) {
            picked = entry.id;
            break;
        }
    }
    // A keyboard whose last connection failed waits until it goes away; later matches wait too.
    if (picked && state->with_locked([&](ConnectionRecord const& record) { return record.failed.contains(*picked); }))
        picked.reset();
    if (!picked)
        state->end_attempt();
    return picked;
}

// An empty id does nothing. The connect runs on a blocking worker and is skipped if the app has
// gone by then.
void spawn_connect_task(tarnell_platform::AppHandle& app, std::optional<DeviceId> const& id)
{
    if (!id)
        return;
    std::weak_ptr<tarnell_platform::AppHandle> weak = app.shared_from_this();
    app.runtime().spawn_blocking([weak, id = *id] {
        if (auto owner = weak.lock())
            connect(*owner, id);
    });
}

// The attempt generation taken by the caller is handed on to open_connection.
void spawn_reconnect_task(tarnell_platform::AppHandle& app, std::uint64_t generation, DeviceId const& id)
{
    std::weak_ptr<tarnell_platform::AppHandle> weak = app.shared_from_this();
    app.runtime().spawn_blocking([weak, generation, id] {
        if (auto owner = weak.lock())
            open_connection(*owner, generation, id, true);
    });
}

// At startup every listed device is a candidate, after the pin has been widened.
void connect_at_startup(tarnell_platform::AppHandle& app)
{
    refresh_pinned(app);
    std::vector<DeviceId> ids;
    for (auto const& entry : connectable(app))
        ids.push_back(entry.id);
    spawn_connect_task(app, pick_auto_connect(app, ids));
}

void resume_after_flash(tarnell_platform::AppHandle& app)
{
    // The held set is emptied under the lock, so of two racing calls only one gets the ids; the
    // other finds the set empty and returns.
    auto held = state_of(app)->with_locked([](ConnectionRecord& record) { return std::exchange(record.held_during_flash, {}); });
    if (held.empty())
        return;
    spawn_connect_task(app, pick_auto_connect(app, std::vector<DeviceId>(held.begin(), held.end())));
}

void on_device_event(tarnell_platform::AppHandle& app, tlx_core::device::DeviceEvent const& event, std::optional<DeviceInfo> const& previous)
{
    refresh_pinned(app);
    auto state = state_of(app);
    auto const* info = event.info();
    // An event without info is a removal. The device is forgotten, its pending resume is dropped,
    // and a live connection to it is moved if it can be, otherwise closed as lost.
    if (!info) {
        auto const& id = event.id();
        state->forget_device(id);
        state->take_resume(id);
        if (!state->is_live(id))
            return;
        // The cable side that a move has already left.
        if (state->with_locked([&](ConnectionRecord const& record) { return record.moved_from_id == id; }))
            return;
        if (!try_move_connection(app, id, std::nullopt))
            close_lost_keyboard(app, id);
        return;
    }

    if (info->transport == Transport::Usb) {
        // While a flash holds the keyboard, the move onto the cable is skipped and only the
        // auto-connect path below is tried.
        if (info->kind.is_keyboard() && !flash_holds_keyboard(app)) {
            auto live = state->connected_device();
            if (live && live->transport != Transport::Usb) {
                // The cable came to the keyboard that is live over Bluetooth LE: move onto it.
                if (auto cabled = counterpart_of(app, *live); cabled && cabled->id == info->id) {
                    auto generation = state->begin_attempt();
                    spawn_reconnect_task(app, generation, info->id);
                    return;
                }
            }
        }
        spawn_connect_task(app, pick_auto_connect(app, { info->id }));
        return;
    }

    // A device that drops back to only paired is treated as gone for the live connection.
    if (info->presence == tlx_core::device::Presence::Paired) {
        state->forget_device(info->id);
        if (auto live = state->live_device(); live && live->id == info->id)
            close_connection(app, CloseReason::device_lost());
        return;
    }
    // A keyboard that a move lost to the air is connected again as soon as it is heard, pinned or not.
    if (!flash_holds_keyboard(app) && state->take_resume(info->id) && state->try_begin_auto()) {
        spawn_connect_task(app, info->id);
        return;
    }
    // A device that was already heard before this event (previous presence not Paired) starts no
    // new auto-connect. Only a first sighting or a step up from Paired does.
    if (previous && previous->presence != tlx_core::device::Presence::Paired)
        return;
    spawn_connect_task(app, pick_auto_connect(app, { info->id }));
}

// Returns true when the live USB connection was moved to, or handed off toward, its Bluetooth LE
// counterpart. With a generation given, it only acts if that session is still the live one.
bool try_move_connection(tarnell_platform::AppHandle& app, DeviceId const& lost, std::optional<std::uint64_t> generation)
{
    if (flash_holds_keyboard(app))
        return false;
    auto state = state_of(app);
    auto live = state->live_device(generation);
    if (!live || live->id != lost || live->transport != Transport::Usb)
        return false;
    auto air = counterpart_of(app, *live);
    if (!air)
        return false;
    // When the counterpart is only paired, the connection closes now and resume_id makes
    // on_device_event reconnect it when the device is heard.
    if (air->presence == tlx_core::device::Presence::Paired) {
        close_connection(app, CloseReason::device_lost());
        state->with_locked([&](ConnectionRecord& record) { record.resume_id = air->id; });
        return true;
    }
    auto attempt = state->with_locked([&](ConnectionRecord& record) -> std::optional<std::uint64_t> {
        // These checks are repeated under the lock, since the connection may have changed since
        // live_device was read.
        if (!record.snapshot.device || record.snapshot.device->id != lost || !record.live)
            return std::nullopt;
        if (generation && *generation != record.session_generation)
            return std::nullopt;
        // The old session's task ends at its next event, and its thread once the handle is gone.
        ++record.session_generation;
        record.retire_live();
        record.resume_id.reset();
        // This lets the cable side's own removal be ignored at the check in on_device_event.
        record.moved_from_id = lost;
        record.attempt = true;
        return ++record.attempt_generation;
    });
    if (!attempt)
        return false;
    spawn_reconnect_task(app, *attempt, air->id);
    return true;
}

} // namespace tarnell_lib::connection
