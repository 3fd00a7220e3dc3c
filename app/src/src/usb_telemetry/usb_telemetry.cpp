/*
 * Polls wireless Corvane keyboards on USB for their battery state from a background thread and
 * hands each reading to the device map. start_usb_telemetry starts the thread and registers a
 * TelemetryThread that owns it; run_usb_telemetry calls tick after each kTick sleep, with a
 * schedule map that only this thread touches. For each due device that no connection or flash run
 * holds, tick calls probe_usb_status, which keeps the session's HID open lock while it opens the
 * interface on the protocol's usage page and read_status waits for a status report. record_outcome
 * then sets the next read, backing off after failures.
 */
#include <tarnell_lib/usb_telemetry.hpp>

#include <algorithm>
#include <array>
#include <map>
#include <mutex>
#include <stop_token>
#include <thread>

#include <fmt/format.h>

#include <tlx_core/event_fd.hpp>
#include <tlx_core/log.hpp>
#include <vorn_hid_proto/commands.hpp>
#include <vorn_hid_proto/report.hpp>

#include <tarnell_lib/backends.hpp>
#include <tarnell_lib/connection.hpp>
#include <tarnell_lib/device.hpp>
#include <tarnell_lib/flash.hpp>
#include <tarnell_lib/key_tables.hpp>
#include <tarnell_lib/session.hpp>

namespace tarnell_lib::usb_telemetry {

namespace {

constexpr tlx_core::log::Target kLog { "tarnell_lib::usb_telemetry" };
// Length of both the status request written and the buffer each read fills.
constexpr std::size_t kReportSize = 33;

using tlx_core::device::KeyboardModel;
using tlx_core::device::Transport;

// Builds an error value; in this code only the Open kind is given text, taken from the failing
// call's error.
UsbTelemetryError error_of(UsbTelemetryErrorKind kind, std::string text = {})
{
    return { kind, std::move(text) };
}

// Only USB keyboards of the WirelessCorvane model are polled; tick uses this to build the
// schedule, and probe_usb_status refuses anything else as Unsupported.
bool is_candidate(DeviceInfo const& device)
{
    return device.transport == Transport::Usb && device.kind.is_keyboard() && device.model == KeyboardModel::WirelessCorvane;
}

// Unsupported, NotFound and NoAnswer raise the failure count that back_off doubles on; Busy and
// Open still reschedule, but at the current count. A value outside the listed kinds counts as
// false.
bool counts_towards_back_off(UsbTelemetryErrorKind kind)
{
    switch (kind) {
    case UsbTelemetryErrorKind::Unsupported:
    case UsbTelemetryErrorKind::NotFound:
    case UsbTelemetryErrorKind::NoAnswer: return true;
    case UsbTelemetryErrorKind::Busy:
    case UsbTelemetryErrorKind::Open: return false;
    }
    return false;
}

// Names for log text; a value outside the listed kinds prints as NoAnswer.
std::string_view variant_name(UsbTelemetryErrorKind kind)
{
    switch (kind) {
    case UsbTelemetryErrorKind::Unsupported: return "Unsupported";
    case UsbTelemetryErrorKind::Busy: return "Busy";
    case UsbTelemetryErrorKind::NotFound: return "NotFound";
    case UsbTelemetryErrorKind::Open: return "Open";
    case UsbTelemetryErrorKind::NoAnswer: return "NoAnswer";
    }
    return "NoAnswer";
}

std::string string_literal(std::string_view text)
{
    std::string out = "\"";
    for (char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
                out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(static_cast<unsigned char>(c)));
            else
                out += c;
        }
    }
    return out + "\"";
}

/// Whether the connection code or the flash record has the keyboard now.
bool in_use(tarnell_platform::AppHandle& app, tlx_core::device::DeviceId const& id)
{
    // A flash run holding the keyboard, or any connection attempt under way, blocks every device
    // whatever its id; otherwise only the device the connection snapshot names is blocked, and
    // only while the session is live or its status is not Disconnected.
    if (auto run = app.try_state<flash::FlashRun>(); run && run->holds_keyboard())
        return true;
    // Without connection state only a flash run can hold a keyboard.
    auto state = app.try_state<connection::ConnectionState>();
    if (!state)
        return false;
    return state->with_locked([&](connection::ConnectionRecord const& record) {
        if (record.attempt)
            return true;
        bool connected = record.live || record.snapshot.status != connection::ConnectionStatus::Disconnected;
        return connected && record.snapshot.device && record.snapshot.device->id == id;
    });
}

// Writes one status command, then reads without blocking until a Status report converts to a
// Telemetry event, whose battery is returned. Other reports, and Status reports that convert to
// nothing or to another event, are skipped. A failed read, a stop or the deadline all give
// NoAnswer; only a failed write gives Open.
std::expected<Battery, UsbTelemetryError> read_status(vorn_core::hid::HidDevice& device, tlx_core::Clock& clock, std::stop_token const& stop)
{
    // Zero-filled, with only byte 1 set to the status command.
    std::array<std::uint8_t, kReportSize> request {};
    request[1] = vorn_hid_proto::command::kStatus;
    if (auto written = device.write(request); !written)
        return std::unexpected(error_of(UsbTelemetryErrorKind::Open, written.error()));
    // The deadline counts from just after the write and stays fixed however many unrelated reports
    // arrive.
    auto const deadline = clock.now() + kStatusAnswerLimit;
    auto const table = keys::key_table(KeyboardModel::Corvane);
    // Without a descriptor left for it, a stop is still seen once the answer or the deadline comes.
    auto const bell = tlx_core::EventFd::create();
    // Declared after bell, so the callback is unregistered before bell is destroyed; if a stop was
    // already requested, the constructor runs the callback at once.
    std::stop_callback on_stop(stop, [&bell] {
        if (bell)
            bell->ring();
    });
    // Both descriptors are waited on together, so a ring from on_stop wakes the wait as a report
    // would.
    int const watched[] = { device.descriptor(), bell ? bell->descriptor() : -1 };
    std::array<std::uint8_t, kReportSize> buffer {};
    for (;;) {
        // A stop ends the read as a keyboard that never answers would.
        if (stop.stop_requested() || clock.now() >= deadline)
            return std::unexpected(error_of(UsbTelemetryErrorKind::NoAnswer));
        auto read = device.read(buffer);
        if (!read)
            return std::unexpected(error_of(UsbTelemetryErrorKind::NoAnswer));
        // A zero-length read means no report was waiting on the nonblocking handle.
        if (*read == 0) {
            // One wait for the next report, the stop or the deadline, on the clock a test may run.
            clock.wait_readable(watched, deadline);
            continue;
        }
        // Automatic replies are the session's business; this read writes nothing else.
        auto parsed = vorn_hid_proto::parse_report(std::span(buffer).first(*read));
        // Only Status reports are converted; every other report is dropped without an answer.
        if (!parsed.event || !std::holds_alternative<vorn_hid_proto::Status>(*parsed.event))
            continue;
        if (auto converted = session::session_event_from_hid(*parsed.event, table)) {
            if (auto const* telemetry = std::get_if<connection::events::Telemetry>(&*converted))
                return telemetry->battery;
        }
    }
}

/// One tick: refreshes the schedule from the registry and reads every due device.
void tick(tarnell_platform::AppHandle& app, std::map<tlx_core::device::DeviceId, ScheduleEntry>& schedule, vorn_core::hid::HidBackend& hid,
    tlx_core::Clock& clock, std::stop_token const& stop)
{
    auto map = app.try_state<device::DeviceMap>();
    if (!map)
        std::abort(); // setup registers the map before it starts this thread
    std::vector<tlx_core::device::DeviceId> candidates;
    for (auto const& entry : map->snapshot()) {
        if (is_candidate(entry))
            candidates.push_back(entry.id);
    }
    auto const now = clock.now();
    // Devices gone from the map, or no longer candidates, lose their entry, so one that returns
    // starts over at kFirstRead with no failures and no last error.
    std::erase_if(schedule, [&](auto const& entry) { return std::ranges::find(candidates, entry.first) == candidates.end(); });
    // try_emplace leaves existing entries alone, keeping their failures, last error and next read.
    for (auto const& id : candidates)
        schedule.try_emplace(id, ScheduleEntry { std::nullopt, now + kFirstRead, 0 });

    // Due devices are chosen against the single now taken before any probe, so a slow probe cannot
    // make more devices due within this tick.
    std::vector<tlx_core::device::DeviceId> due;
    for (auto const& [id, entry] : schedule) {
        if (entry.next_read <= now)
            due.push_back(id);
    }
    for (auto const& id : due) {
        // A device in use is skipped with its entry untouched, so it stays due and is tried again
        // next tick.
        if (in_use(app, id))
            continue;
        auto device = map->get(id);
        // Gone from the map since the snapshot: skipped, and the next tick drops its entry.
        if (!device)
            continue;
        auto outcome = probe_usb_status(*device, hid, clock, stop);
        // Returning before the outcome is used keeps a NoAnswer caused by the stop out of the
        // failure count.
        if (stop.stop_requested())
            return;
        if (outcome)
            device::apply_battery_update(app, id, *outcome);
        // The entry exists because due was drawn from the schedule; the outcome is timed from the
        // end of the probe, not from now.
        auto& entry = schedule[id];
        // Logged only when the error differs from the last one and is not Busy; a success clears
        // last_error, so the same error after a success is logged again.
        if (record_outcome(entry, outcome, clock.now()))
            kLog.debug("no telemetry from {} on USB: {}", tlx_core::device::debug_text(id), debug_text(*entry.last_error));
    }
}

} // namespace

TelemetryThread::TelemetryThread(std::jthread thread)
    : m_thread(std::move(thread))
{
}

// Destruction stops and joins the thread, the same as stop.
TelemetryThread::~TelemetryThread()
{
    stop();
}

// The mutex keeps a stop from stop_usb_telemetry and one from the destructor from joining at the
// same time; after the first join the thread is no longer joinable, so a later call only requests
// a stop again.
void TelemetryThread::stop()
{
    std::lock_guard lock(m_mutex);
    m_thread.request_stop();
    if (m_thread.joinable())
        m_thread.join();
}

// Open carries its text as a quoted literal, such as Open("no access"); every other kind prints
// its bare name.
std::string debug_text(UsbTelemetryError const& error)
{
    if (error.kind == UsbTelemetryErrorKind::Open)
        return fmt::format("Open({})", string_literal(error.text));
    return std::string(variant_name(error.kind));
}

// Doubles kReadPeriod per failure up to kLongestBackOff: 0 failures give kReadPeriod and 3 give 8
// × kReadPeriod. The arithmetic is done in whole seconds on 64 bits and clamped before it is
// turned back into a duration.
tlx_core::Duration back_off(std::uint32_t failures)
{
    // Counted in whole seconds: 15 s × 2^31 does not fit in nanoseconds.
    if (failures >= 32)
        return kLongestBackOff;
    // At most 31 here, because 32 failures or more return the cap without shifting.
    auto const seconds = static_cast<std::uint64_t>(std::chrono::seconds(kReadPeriod).count()) << failures;
    return std::chrono::seconds(std::min<std::uint64_t>(seconds, static_cast<std::uint64_t>(std::chrono::seconds(kLongestBackOff).count())));
}

// On success the entry resets to no error, no failures and a next read one kReadPeriod after end,
// and the result is false. On failure the count may rise, the next read is end plus back_off, and
// the result says whether to log. Two NotFound results in a row give failures 1 then 2, next reads
// 2 and 4 kReadPeriods after each end, and true then false.
bool record_outcome(ScheduleEntry& entry, std::expected<Battery, UsbTelemetryError> const& outcome, tlx_core::Instant end)
{
    if (outcome) {
        entry = ScheduleEntry { std::nullopt, end + kReadPeriod, 0 };
        return false;
    }
    auto const& error = outcome.error();
    // Saturates, so the count never wraps back to zero.
    if (counts_towards_back_off(error.kind) && entry.failures != UINT32_MAX)
        ++entry.failures;
    entry.next_read = end + back_off(entry.failures);
    // Compared before the overwrite; a Busy error is stored too, so the next non-Busy error counts
    // as a change.
    bool const changed = entry.last_error != error;
    entry.last_error = error;
    return changed && error.kind != UsbTelemetryErrorKind::Busy;
}

// Fails fast rather than waiting: Unsupported for a non-candidate, Busy when another thread holds
// the open lock, NotFound when no interface is on the protocol's usage page, Open when enumerate,
// open or the nonblocking switch fails; otherwise it returns the status read's result.
std::expected<Battery, UsbTelemetryError> probe_usb_status(DeviceInfo const& device, vorn_core::hid::HidBackend& hid, tlx_core::Clock& clock,
    std::stop_token const& stop)
{
    if (!is_candidate(device))
        return std::unexpected(error_of(UsbTelemetryErrorKind::Unsupported));
    // Someone is opening a keyboard right now; never make them wait for a background read.
    std::unique_lock lock(session::hid_open_lock(), std::try_to_lock);
    if (!lock.owns_lock())
        return std::unexpected(error_of(UsbTelemetryErrorKind::Busy));
    auto interfaces = hid.enumerate(device.vid, device.pid);
    if (!interfaces)
        return std::unexpected(error_of(UsbTelemetryErrorKind::Open, interfaces.error()));
    // Keeps only interfaces on vorn_hid_proto's usage page.
    std::erase_if(*interfaces, [](auto const& interface) { return interface.usage_page != vorn_hid_proto::kUsagePage; });
    if (interfaces->empty())
        return std::unexpected(error_of(UsbTelemetryErrorKind::NotFound));
    // The first remaining interface is used unless one matches the device's serial; without a
    // serial or a match, the first stays.
    auto chosen = interfaces->begin();
    if (device.serial) {
        auto same = std::ranges::find_if(*interfaces, [&](auto const& interface) { return interface.serial == *device.serial; });
        if (same != interfaces->end())
            chosen = same;
    }
    auto opened = hid.open(chosen->path);
    if (!opened)
        return std::unexpected(error_of(UsbTelemetryErrorKind::Open, opened.error()));
    // handle refers into opened, which lives until the return below has finished the read.
    auto& handle = **opened;
    // Nonblocking, so read_status can poll the handle and wait on its descriptor instead of
    // sitting inside read.
    if (auto nonblocking = handle.set_nonblocking(); !nonblocking)
        return std::unexpected(error_of(UsbTelemetryErrorKind::Open, nonblocking.error()));
    // The interface closes when `opened` goes, before the lock is let go.
    return read_status(handle, clock, stop);
}

// Holds the application only through a weak pointer locked once per tick, so the thread never
// keeps it alive between ticks and returns once it is gone. The loop goes on while
// sleep_for_or_stop returns true.
void run_usb_telemetry(std::weak_ptr<tarnell_platform::AppHandle> app, std::shared_ptr<vorn_core::hid::HidBackend> hid,
    std::shared_ptr<tlx_core::Clock> clock, std::stop_token const& stop)
{
    std::map<tlx_core::device::DeviceId, ScheduleEntry> schedule;
    while (clock->sleep_for_or_stop(kTick, stop)) {
        auto owner = app.lock();
        if (!owner)
            return;
        tick(*owner, schedule, *hid, *clock, stop);
    }
}

// Needs the application to be owned by a shared_ptr for shared_from_this; the thread body captures
// copies of the hid and clock pointers. If the thread cannot start, a warning is logged and no
// TelemetryThread is managed, so a later stop_usb_telemetry does nothing.
void start_usb_telemetry(tarnell_platform::AppHandle& app, Backends const& backends)
{
    std::weak_ptr<tarnell_platform::AppHandle> weak = app.shared_from_this();
    auto started = backends.start_thread("tlx-usb-telemetry", [weak, hid = backends.hid, clock = backends.clock](std::stop_token stop) {
        run_usb_telemetry(weak, hid, clock, stop);
    });
    if (!started) {
        kLog.warn("could not start the USB telemetry reads: {}", started.error());
        return;
    }
    // Managed by the application so stop_usb_telemetry can find it through try_state.
    app.manage(std::make_shared<TelemetryThread>(std::move(*started)));
}

void stop_usb_telemetry(tarnell_platform::AppHandle& app)
{
    // Does nothing when no thread was registered.
    if (auto thread = app.try_state<TelemetryThread>())
        thread->stop();
}

} // namespace tarnell_lib::usb_telemetry
