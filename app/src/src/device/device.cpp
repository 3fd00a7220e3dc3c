/*
 * Tracks keyboards seen over USB and Bluetooth and turns their arrival, change and loss into logs,
 * UI events and connection handling. start_device_watch starts a USB monitor thread feeding a USB
 * watch thread, plus a Bluetooth watch thread that runs its own monitor. Each watch hands
 * DeviceEvents to a DeviceEventTask, which queues them and drains them one at a time on the shared
 * runtime. Each event then goes through handle_device_event, which updates DeviceMap under its
 * handling lock before logging, emitting "device-event", informing a running flash and the
 * connection layer, and asking for a tray refresh. DeviceWatch stops and joins the threads.
 */
#include <tarnell_lib/device.hpp>

#include <deque>
#include <mutex>
#include <stop_token>
#include <thread>

#include <fmt/format.h>

#include <tlx_core/log.hpp>
#include <vorn_core/device/monitor.hpp>

#include <tarnell_lib/backends.hpp>
#include <tarnell_lib/connection.hpp>
#include <tarnell_lib/device_watch.hpp>
#include <tarnell_lib/dispatcher.hpp>
#include <tarnell_lib/flash.hpp>
#include <tarnell_lib/logs.hpp>
#include <tarnell_lib/tray_state.hpp>
#include <tarnell_platform/runtime.hpp>

namespace tarnell_lib::device {

namespace {

// kBleLog and kMonitorLog use other components' targets, so start-up failures are filed under the
// component that failed.
constexpr tlx_core::log::Target kLog { "tarnell_lib::device" };
constexpr tlx_core::log::Target kConnectionLog { "tarnell_lib::connection" };
constexpr tlx_core::log::Target kBleLog { "tlx_transport::native::ble" };
constexpr tlx_core::log::Target kMonitorLog { "vorn_ble::monitor" };

// User-facing log targets, chosen by the device's transport.
constexpr std::string_view kKeyboardTarget = "tarnell::keyboard";
constexpr std::string_view kBluetoothTarget = "tarnell::bluetooth";

// Candidates for the two halves of one WirelessCorvane board, as pointers into the map; they are
// valid only while its lock is held.
struct Sides {
    std::vector<DeviceInfo const*> ble;
    std::vector<DeviceInfo const*> usb;
};

// A Ble entry counts only as the WirelessCorvane model; a Usb entry counts as that model or as any
// TindralV2 bootloader. Entries of other transports or models are added nowhere.
void collect(Sides& sides, DeviceInfo const& entry)
{
    if (entry.transport == Transport::Ble && entry.model == KeyboardModel::WirelessCorvane)
        sides.ble.push_back(&entry);
    if (entry.transport == Transport::Usb
        && (entry.model == KeyboardModel::WirelessCorvane || entry.kind.bootloader == BootloaderKind::TindralV2))
        sides.usb.push_back(&entry);
}

// Pairs only when there is exactly one candidate on each side and the USB one is a keyboard rather
// than a bootloader. The given device is collected from the argument instead of the map, so its
// own stored copy is skipped. Example: map holds BLE b and USB u, device b gives u; a second BLE
// board makes the ble count 2 and gives nullopt. The result is copied so it outlives the lock.
std::optional<DeviceInfo> counterpart_in(std::map<DeviceId, DeviceInfo> const& devices, DeviceInfo const& device)
{
    Sides sides;
    for (auto const& [id, entry] : devices) {
        if (id != device.id)
            collect(sides, entry);
    }
    collect(sides, device);
    if (sides.ble.size() != 1 || sides.usb.size() != 1 || !sides.usb.front()->kind.is_keyboard())
        return std::nullopt;
    if (device.id == sides.usb.front()->id)
        return *sides.ble.front();
    if (device.id == sides.ble.front()->id)
        return *sides.usb.front();
    return std::nullopt;
}

// Tags the entry with the device id, so the log can be filtered by device.
void push_device_log(logs::LogLevel level, std::string_view target, std::string message, DeviceId const& id)
{
    auto entry = logs::LogEntry::make(level, std::string(target), std::move(message));
    entry.device = id;
    logs::push_log_entry(std::move(entry));
}

/// Runs a device-event task's events one at a time on the shared runtime, in arrival order,
/// without tying up a runtime thread between events.
class DeviceEventTask : public std::enable_shared_from_this<DeviceEventTask> {
public:
    // The app is held weakly so the task does not keep it alive; keep_alive is type-erased so the
    // USB and Bluetooth tables both fit.
    explicit DeviceEventTask(std::weak_ptr<tarnell_platform::AppHandle> app, std::shared_ptr<void> keep_alive)
        : m_app(std::move(app))
        , m_keep_alive(std::move(keep_alive))
    {
    }

    /// The watch thread's sink: false once the application is gone.
    bool deliver(DeviceEvent event)
    {
        // A gone app refuses the event before it is queued.
        auto app = m_app.lock();
        if (!app)
            return false;
        // Only the call that flips m_draining from false to true spawns a drain. At most one drain
        // per task runs at a time, events are handled in arrival order, and later calls only
        // enqueue.
        bool start = false;
        {
            std::lock_guard lock(m_mutex);
            m_queue.push_back(std::move(event));
            start = !std::exchange(m_draining, true);
        }
        if (start)
            app->runtime().spawn([self = shared_from_this()] { self->drain(); });
        return true;
    }

private:
    // Each event is popped under the mutex and handled outside it, so deliver is never blocked by
    // a slow handler.
    void drain()
    {
        for (;;) {
            std::optional<DeviceEvent> next;
            {
                std::lock_guard lock(m_mutex);
                // m_draining is cleared under the same lock as the empty check, so a deliver
                // racing with this return either is seen here or spawns a new drain; no event is
                // stranded.
                if (m_queue.empty()) {
                    m_draining = false;
                    return;
                }
                next = std::move(m_queue.front());
                m_queue.pop_front();
            }
            // Stops without clearing m_draining; deliver already refuses events once the app is
            // gone.
            auto app = m_app.lock();
            if (!app)
                return;
            // An event that fails must not end the task: it would stay "draining" and this
            // transport's later events would never be handled.
            try {
                handle_device_event(*app, m_memory, *next);
            } catch (std::exception const& error) {
                // The failed event is named by the variant name of its JSON form.
                kLog.error("handling the device event {} failed: {}", tlx_core::variant_name(to_json(*next)), error.what());
            } catch (...) {
                kLog.error("handling the device event {} failed with an unknown exception", tlx_core::variant_name(to_json(*next)));
            }
        }
    }

    std::weak_ptr<tarnell_platform::AppHandle> m_app;
    std::shared_ptr<void> m_keep_alive; // the watch's tables live as long as the task
    std::mutex m_mutex;
    std::deque<DeviceEvent> m_queue;
    bool m_draining { false };
    DeviceLogMemory m_memory; // touched by the one drain running at a time
};

/// The body of "tlx-ble-watch": it owns the board monitor it starts, and a stop of the watch stops
/// the monitor, whose end closes the channel the watch reads.
void run_ble_watch(std::stop_token const& stop, Backends const& backends, std::shared_ptr<BleDeviceRegistry> devices,
    std::shared_ptr<BleRegistry> boards, DeviceEventSink sink)
{
    // The backend and snapshot are shared with the monitor thread, so they outlive this function's
    // frame.
    std::shared_ptr<vorn_ble::BleBackend> backend = backends.ble();
    auto [sender, receiver] = tlx_core::make_channel<vorn_ble::monitor::BleMonitorMessage>();
    auto snapshot = std::make_shared<vorn_ble::monitor::Snapshot>();
    auto monitor = backends.start_thread("vorn-ble", [backend, snapshot, owner = std::move(sender)](std::stop_token monitor_stop) mutable {
        vorn_ble::monitor::run_ble_monitor(std::move(owner), *backend, snapshot, monitor_stop);
    });
    // Without a monitor, the watch thread ends here and no Bluetooth events are ever delivered.
    if (!monitor) {
        kMonitorLog.warn("could not start the BLE monitor: {}", monitor.error());
        return;
    }
    // Forwards the watch's stop to the monitor; if the stop was already requested,
    // std::stop_callback runs the request at once.
    std::stop_callback forward(stop, [monitor_stop = monitor->get_stop_source()]() mutable { monitor_stop.request_stop(); });
    // Returns once the monitor's channel closes or the loop ends on its own.
    run_ble_watch_loop(std::move(receiver), std::move(devices), std::move(boards), sink);
    // Leaving stops the monitor (the receiver is gone too) and joins it.
}

} // namespace

DeviceWatch::DeviceWatch(std::jthread usb_monitor, std::jthread usb_watch, std::jthread ble_watch)
    : m_usb_monitor(std::move(usb_monitor))
    , m_usb_watch(std::move(usb_watch))
    , m_ble_watch(std::move(ble_watch))
{
}

// Dropping the managed watch stops and joins all three threads.
DeviceWatch::~DeviceWatch()
{
    stop();
}

void DeviceWatch::stop()
{
    // The mutex keeps two concurrent stops from joining the same thread twice; a later call finds
    // nothing joinable. A default-constructed jthread, used when Bluetooth did not start, is not
    // joinable and is skipped.
    std::lock_guard lock(m_mutex);
    // All are asked first, so that they wind down together.
    for (auto* thread : { &m_usb_monitor, &m_usb_watch, &m_ble_watch })
        thread->request_stop();
    for (auto* thread : { &m_usb_monitor, &m_usb_watch, &m_ble_watch }) {
        if (thread->joinable())
            thread->join();
    }
}

std::vector<DeviceInfo> DeviceMap::snapshot() const
{
    // Copies every entry, bootloaders and Bluetooth entries included, in DeviceId order under the
    // read lock.
    return m_devices.read([](auto const& devices) {
        std::vector<DeviceInfo> all;
        for (auto const& [id, info] : devices)
            all.push_back(info);
        return all;
    });
}

std::optional<DeviceInfo> DeviceMap::get(DeviceId const& id) const
{
    return m_devices.read([&](auto const& devices) -> std::optional<DeviceInfo> {
        auto found = devices.find(id);
        // Returns a copy, so the caller holds no lock on the map.
        return found == devices.end() ? std::nullopt : std::optional(found->second);
    });
}

// The devices shown to the user. USB entries appear only as keyboards, never as bootloaders.
// Bluetooth entries appear only as the WirelessCorvane model, only when more than paired, not
// hidden, and with no counterpart, so a board seen on both transports is shown once, by its USB
// side.
std::vector<DeviceInfo> DeviceMap::list() const
{
    return m_devices.read([](auto const& devices) {
        Sides sides;
        for (auto const& [id, entry] : devices)
            collect(sides, entry);
        std::optional<DeviceId> hidden;
        // A wireless Corvane whose cable side sits in its bootloader is being updated through it.
        if (sides.ble.size() == 1 && sides.usb.size() == 1 && sides.usb.front()->kind.bootloader == BootloaderKind::TindralV2
            && sides.ble.front()->presence != Presence::Connected)
            hidden = sides.ble.front()->id;
        std::vector<DeviceInfo> listed;
        for (auto const& [id, entry] : devices) {
            if (entry.transport == Transport::Usb) {
                if (entry.kind.is_keyboard())
                    listed.push_back(entry);
                continue;
            }
            if (entry.model == KeyboardModel::WirelessCorvane && entry.presence != Presence::Paired && id != hidden
                && !counterpart_in(devices, entry))
                listed.push_back(entry);
        }
        return listed;
    });
}

std::optional<DeviceInfo> DeviceMap::apply(DeviceEvent const& event)
{
    // The old entry is erased by event.id() and the new one, if the event carries info, is
    // inserted under info->id. An event without info is a removal. The previous entry is returned
    // so handlers can tell what was lost or changed.
    return m_devices.write([&](auto& devices) -> std::optional<DeviceInfo> {
        auto found = devices.find(event.id());
        std::optional<DeviceInfo> previous;
        if (found != devices.end()) {
            previous = std::move(found->second);
            devices.erase(found);
        }
        if (auto const* info = event.info())
            devices.emplace(info->id, *info);
        return previous;
    });
}

void DeviceMap::apply_handled(DeviceEvent const& event, std::function<void(std::optional<DeviceInfo> const&)> const& handle)
{
    // m_handling wraps the update together with its handling, so two events' handlers never
    // interleave and each handler sees the map as its own event left it.
    std::lock_guard handling(m_handling);
    handle(apply(event));
}

// Locks and releases at once: it returns only after any handling in progress has finished.
void DeviceMap::wait_handled() const
{
    std::lock_guard handling(m_handling);
}

std::optional<DeviceInfo> DeviceMap::counterpart(DeviceInfo const& device) const
{
    return m_devices.read([&](auto const& devices) { return counterpart_in(devices, device); });
}

// Returns the updated copy only when the level changed; an unknown id or an equal battery gives
// nullopt, so callers log and emit only on real changes.
std::optional<DeviceInfo> DeviceMap::set_battery(DeviceId const& id, Battery const& battery)
{
    return m_devices.write([&](auto& devices) -> std::optional<DeviceInfo> {
        auto found = devices.find(id);
        if (found == devices.end() || found->second.battery == battery)
            return std::nullopt;
        found->second.battery = battery;
        return found->second;
    });
}

// Candidates are USB non-keyboards, that is bootloaders. They are filtered by port when before has
// one, and by model when both have one. Example: two bootloaders on before's port give nullopt,
// one gives that one.
std::optional<DeviceInfo> DeviceMap::find_in_reset_mode(DeviceInfo const& before) const
{
    return m_devices.read([&](auto const& devices) -> std::optional<DeviceInfo> {
        std::optional<DeviceInfo> found;
        for (auto const& [id, device] : devices) {
            if (device.kind.is_keyboard() || device.transport != Transport::Usb)
                continue;
            if (before.port && device.port != before.port)
                continue;
            if (before.model && device.model && before.model != device.model)
                continue;
            // Two bootloaders that could both be this keyboard: guessing could flash the wrong one.
            if (found)
                return std::nullopt;
            found = device;
        }
        return found;
    });
}

std::optional<DeviceInfo> DeviceMap::wireless_device() const
{
    // Returns the first match in DeviceId order, whether it is the keyboard itself or its
    // TindralV2 bootloader.
    return m_devices.read([](auto const& devices) -> std::optional<DeviceInfo> {
        for (auto const& [id, device] : devices) {
            if (device.transport == Transport::Usb
                && (device.model == KeyboardModel::WirelessCorvane || device.kind.bootloader == BootloaderKind::TindralV2))
                return device;
        }
        return std::nullopt;
    });
}

std::size_t DeviceMap::size() const
{
    return m_devices.read([](auto const& devices) { return devices.size(); });
}

// A known model's display name comes first, then "Keyboard" for a bootloader of unknown model,
// then the OS-given friendly name.
std::string device_display_name(DeviceInfo const& info)
{
    if (info.model)
        return std::string(tlx_core::device::model_display_name(*info.model));
    if (info.kind.bootloader)
        return "Keyboard";
    return info.friendly_name;
}

// Per-half levels win, and the single keyboard level is used only when neither half reported. An
// unknown charging state reads as not charging. Example: left 80 charging, right 75 gives "Name
// battery: left 80% (charging), right 75%". No level at all gives nullopt.
std::optional<std::string> battery_text(std::string_view name, Battery const& battery)
{
    auto suffix = [](std::optional<bool> charging) { return charging.value_or(false) ? " (charging)" : ""; };
    if (battery.left && battery.right)
        return fmt::format("{} battery: left {}%{}, right {}%{}", name, *battery.left, suffix(battery.left_charging), *battery.right,
            suffix(battery.right_charging));
    if (battery.left)
        return fmt::format("{} battery: left {}%{}", name, *battery.left, suffix(battery.left_charging));
    if (battery.right)
        return fmt::format("{} battery: right {}%{}", name, *battery.right, suffix(battery.right_charging));
    if (battery.keyboard)
        return fmt::format("{} battery: {}%", name, *battery.keyboard);
    return std::nullopt;
}

// Without a device map, or when the level did not change, nothing is logged or emitted.
void apply_battery_update(tarnell_platform::AppHandle& app, DeviceId const& id, Battery const& battery)
{
    auto map = app.try_state<DeviceMap>();
    if (!map)
        return;
    auto changed = map->set_battery(id, battery);
    if (!changed)
        return;
    if (auto text = battery_text(device_display_name(*changed), battery)) {
        auto target = changed->transport == Transport::Usb ? kKeyboardTarget : kBluetoothTarget;
        push_device_log(logs::LogLevel::Info, target, std::move(*text), id);
    }
    // Sent as a "connected" event carrying the updated info, so listeners replace their copy of
    // the device.
    if (auto emitted = emit_device_event(app, DeviceEvent::connected(*changed)); !emitted)
        kConnectionLog.warn("failed to emit {}: {}", "device-event", emitted.error());
    // Called on the thread sending the connection's events, which must not wait for the main loop
    // the tray's calls wait for: the loop rebuilds the menu when it comes to it.
    tray::refresh_tray_menu_on_loop(app, "a battery change");
}

void on_session_event(tarnell_platform::AppHandle& app, connection::SessionSource const& source, connection::ConnectionEvent const& event)
{
    // Only telemetry carries a battery; every other connection event is ignored here.
    if (auto const* telemetry = std::get_if<connection::events::Telemetry>(&event))
        apply_battery_update(app, source.id, telemetry->battery);
}

std::expected<void, std::string> emit_device_event(tarnell_platform::AppHandle& app, DeviceEvent const& event)
{
    // In this code the emit's outcome is not checked and success is always returned.
    app.emit("device-event", to_json(event));
    return {};
}

std::expected<tlx_core::Json, std::string> list_devices(CommandContext& context)
{
    // Uses snapshot rather than list, so bootloaders and every Bluetooth entry are included;
    // without a map the array is empty.
    auto map = context.app().try_state<DeviceMap>();
    auto devices = tlx_core::Json::array();
    if (map) {
        for (auto const& info : map->snapshot())
            devices.push_back(to_json(info));
    }
    return devices;
}

// The memory keeps each Bluetooth device's last logged reach and battery, so repeated events with
// the same state log nothing new.
void log_device_change(DeviceLogMemory& memory, DeviceEvent const& event, std::optional<DeviceInfo> const& previous)
{
    auto const* info = event.info();
    // A removal forgets the device and is logged only if the map held it, naming it by its
    // previous info.
    if (!info) {
        memory.erase(event.id());
        if (!previous)
            return;
        auto name = device_display_name(*previous);
        if (previous->transport == Transport::Ble)
            push_device_log(logs::LogLevel::Info, kBluetoothTarget, fmt::format("{} is gone from Bluetooth", name), event.id());
        else
            push_device_log(logs::LogLevel::Info, kKeyboardTarget, fmt::format("{} unplugged", name), event.id());
        return;
    }
    auto name = device_display_name(*info);
    // Every USB arrival or change is logged as plugged in, with wording for a keyboard or a
    // bootloader, and without using the memory.
    if (info->transport == Transport::Usb) {
        auto text = info->kind.is_keyboard() ? fmt::format("{} plugged in on USB", name)
                                             : fmt::format("{} plugged in, in reset mode and ready to flash", name);
        push_device_log(logs::LogLevel::Info, kKeyboardTarget, std::move(text), info->id);
        return;
    }
    // Paired means known to the system but not in range; any other presence counts as in range.
    bool in_range = info->presence != Presence::Paired;
    auto stored = memory.find(info->id);
    std::optional<LoggedBleState> before;
    if (stored != memory.end())
        before = stored->second;
    // The new state is stored before logging, so the memory always holds the latest event.
    memory.insert_or_assign(info->id, LoggedBleState { in_range, info->battery });
    auto battery_line = [&] {
        if (auto text = battery_text(name, info->battery))
            push_device_log(logs::LogLevel::Info, kBluetoothTarget, std::move(*text), info->id);
    };
    // First sighting: one line for reach, then the battery if one is reported. Example: first
    // event Paired gives "is paired but not in range", and a later Connected gives "is back in
    // range".
    if (!before) {
        auto text = in_range ? fmt::format("{} found over Bluetooth", name) : fmt::format("{} is paired but not in range", name);
        push_device_log(logs::LogLevel::Info, kBluetoothTarget, std::move(text), info->id);
        battery_line();
        return;
    }
    if (!before->in_range && in_range)
        push_device_log(logs::LogLevel::Info, kBluetoothTarget, fmt::format("{} is back in range", name), info->id);
    else if (before->in_range && !in_range)
        push_device_log(logs::LogLevel::Warn, kBluetoothTarget, fmt::format("{} went out of range", name), info->id);
    // The battery is logged again only when it differs from the remembered one.
    if (before->battery != info->battery)
        battery_line();
}

void handle_device_event(tarnell_platform::AppHandle& app, DeviceLogMemory& memory, DeviceEvent const& event)
{
    // Order per event: log, emit to the UI, tell a running flash, tell the connection layer, then
    // request a tray refresh.
    auto handle = [&](std::optional<DeviceInfo> const& previous) {
        log_device_change(memory, event, previous);
        if (auto emitted = emit_device_event(app, event); !emitted)
            kLog.warn("failed to emit {}: {}", "device-event", emitted.error());
        if (auto flash_run = app.try_state<flash::FlashRun>())
            flash_run->on_device_attached(app, event);
        connection::on_device_event(app, event, previous);
        // Run while the device map's handling is held, which a lost keyboard's close waits for:
        // the tray's calls, which wait for the main loop, are the loop's to make.
        tray::refresh_tray_menu_on_loop(app, "a device change");
    };
    // Without a device map there is no previous entry, so removals are not logged and the
    // connection layer gets nullopt.
    if (auto map = app.try_state<DeviceMap>())
        map->apply_handled(event, handle);
    else
        handle(std::nullopt);
}

std::expected<void, std::string> start_device_watch(tarnell_platform::AppHandle& app, Backends const& backends)
{
    // Notifications are opened first, so their failure returns before any thread starts.
    auto notifications = backends.usb->open_notifications();
    if (!notifications)
        return std::unexpected(notifications.error());
    auto [monitor_sender, monitor_receiver] = tlx_core::make_channel<vorn_core::device::UsbMessage>();
    // The monitor owns the registration; std::function copies its body, so the move-only parts
    // travel in one parcel.
    struct MonitorParcel {
        std::unique_ptr<vorn_core::device::UsbNotificationSource> source;
        tlx_core::Sender<vorn_core::device::UsbMessage> owner;
    };
    auto parcel = std::make_shared<MonitorParcel>(std::move(*notifications), std::move(monitor_sender));
    auto usb_monitor = backends.start_thread("tlx-usb-monitor", [parcel](std::stop_token stop) {
        // The monitor thread moves the parcel's contents out once; the shared_ptr only keeps the
        // closure copyable.
        vorn_core::device::run_usb_monitor(std::move(parcel->source), std::move(parcel->owner), stop);
    });
    // Returning here, or on a later failure, drops the started jthreads, whose destructors request
    // stop and join.
    if (!usb_monitor)
        return std::unexpected(usb_monitor.error());

    // The registries exist before the watches start: a watch hands its first events to the
    // runtime at once, and an event handled before they exist would be lost for them.
    auto map = std::make_shared<DeviceMap>();
    app.manage(map);
    auto ble_devices = std::make_shared<BleDeviceRegistry>();
    auto ble_boards = std::make_shared<BleRegistry>();
    app.manage(ble_boards);
    app.manage(ble_devices);

    auto usb_registry = std::make_shared<UsbRegistry>();
    auto weak_app = std::weak_ptr<tarnell_platform::AppHandle>(app.shared_from_this());
    auto usb_task = std::make_shared<DeviceEventTask>(weak_app, usb_registry);
    // The receiver is wrapped in a shared_ptr so the thread's closure stays copyable; the watch
    // moves it out once.
    auto monitor = std::make_shared<tlx_core::Receiver<vorn_core::device::UsbMessage>>(std::move(monitor_receiver));
    auto usb_watch = backends.start_thread("tlx-usb-watch",
        [monitor, usb_registry, usb_task, monitor_stop = usb_monitor->get_stop_source()](std::stop_token stop) {
            // The watch waits on its monitor's channel, which closes once the monitor has ended.
            std::stop_callback forward(stop, [monitor_stop]() mutable { monitor_stop.request_stop(); });
            // deliver returns false once the app is gone, which is the watch's cue that nobody
            // consumes its events.
            run_usb_watch(std::move(*monitor), usb_registry, [usb_task](DeviceEvent event) { return usb_task->deliver(std::move(event)); });
        });
    if (!usb_watch)
        return std::unexpected(usb_watch.error());

    // Applied under the watch table's lock: a keyboard leaving meanwhile is removed from the map
    // after this, as the watch's last word, instead of being listed again once it is gone.
    usb_registry->for_each_locked([&](DeviceInfo const& info) { map->apply(DeviceEvent::connected(info)); });

    // This task keeps both Bluetooth registries alive as long as it runs.
    auto ble_task = std::make_shared<DeviceEventTask>(weak_app, std::make_shared<std::pair<std::shared_ptr<BleDeviceRegistry>, std::shared_ptr<BleRegistry>>>(ble_devices, ble_boards));
    auto ble_watch = backends.start_thread("tlx-ble-watch", [backends, ble_devices, ble_boards, ble_task](std::stop_token stop) {
        run_ble_watch(stop, backends, ble_devices, ble_boards, [ble_task](DeviceEvent event) { return ble_task->deliver(std::move(event)); });
    });
    // A Bluetooth failure is only a warning: the app runs on USB alone, with an empty jthread in
    // DeviceWatch.
    if (!ble_watch)
        kBleLog.warn("could not start the Bluetooth watcher: {}", ble_watch.error());
    // Managed as app state so stop_device_watch can find it and its destruction joins the threads.
    app.manage(std::make_shared<DeviceWatch>(std::move(*usb_monitor), std::move(*usb_watch), ble_watch ? std::move(*ble_watch) : std::jthread {}));

    // Seeds the map with whatever the Bluetooth watch has registered by now; later boards arrive
    // as events.
    ble_devices->for_each_locked([&](DeviceInfo const& info) { map->apply(DeviceEvent::connected(info)); });
    return {};
}

void stop_device_watch(tarnell_platform::AppHandle& app)
{
    // With no watch managed nothing happens, and a second stop joins nothing.
    if (auto watch = app.try_state<DeviceWatch>())
        watch->stop();
}

} // namespace tarnell_lib::device
