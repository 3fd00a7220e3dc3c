/*
 * Keeps the flash page's state machine inside FlashRun behind one lock: firmware selection,
 * waiting for a bootloader, flashing and the end states. It also turns that state into JSON for
 * the page and runs the USB flash on the runtime's blocking pool. When a bootloader arrives,
 * on_device_attached moves WaitingForBootloader to Flashing through begin_flashing. start_flash
 * then spawns run_flash, which passes progress on through emit_flash_progress. At the end it
 * records Complete or Failed, emits the state and resumes the connection. Every snapshot
 * increments a revision number. CableUpdate pairs a cancel flag with a condition variable so a
 * caller can stop an update and wait for it to end.
 */
#include <tarnell_lib/flash.hpp>

#include <exception>

#include <fmt/format.h>

#include <tlx_core/log.hpp>

#include <tarnell_lib/backends.hpp>
#include <tarnell_lib/connection.hpp>
#include <tarnell_lib/device.hpp>
#include <tarnell_lib/logs.hpp>
#include <tarnell_platform/runtime.hpp>

#include "internal.hpp"

namespace tarnell_lib::flash {

namespace {

using detail::add_entry;
using detail::busy;
using detail::running;

constexpr tlx_core::log::Target kLog { "tarnell_lib::flash" };

// Builds a one-member object, {"key": value}, which is the shape every tagged state below uses.
tlx_core::Json one_key(std::string_view key, tlx_core::Json value)
{
    tlx_core::Json object = tlx_core::Json::object();
    object[std::string(key)] = std::move(value);
    return object;
}

} // namespace

// SelectingFirmware and Complete become bare strings. The other states become a single-key object
// such as {"Flashing": {"device": ..., "progress": ...}}. The final else covers every alternative
// not tested above, which must then have run and failure members.
tlx_core::Json to_json(FlashState const& state)
{
    using tlx_core::Json;
    return std::visit(
        [](auto const& value) -> Json {
            using T = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<T, flash_state::SelectingFirmware>) {
                return "SelectingFirmware";
            } else if constexpr (std::is_same_v<T, flash_state::WaitingForBootloader>) {
                return one_key("WaitingForBootloader", one_key("target", tlx_core::device::to_json(value.target)));
            } else if constexpr (std::is_same_v<T, flash_state::Flashing>) {
                Json fields = Json::object();
                fields["device"] = tlx_core::device::to_json(value.device);
                fields["progress"] = tlx_core::update::to_json(value.progress);
                return one_key("Flashing", std::move(fields));
            } else if constexpr (std::is_same_v<T, flash_state::Complete>) {
                return "Complete";
            } else if constexpr (std::is_same_v<T, flash_state::Failed>) {
                Json fields = Json::object();
                fields["error"] = value.error;
                fields["kind"] = std::string(tlx_transport::native::flash::error_kind_variant(value.kind));
                return one_key("Failed", std::move(fields));
            } else if constexpr (std::is_same_v<T, flash_state::Updating>) {
                Json fields = Json::object();
                fields["device"] = tlx_core::device::to_json(value.device);
                fields["run"] = tlx_core::update::to_json(value.run);
                return one_key("Updating", std::move(fields));
            } else if constexpr (std::is_same_v<T, flash_state::Updated>) {
                return one_key("Updated", one_key("run", tlx_core::update::to_json(value.run)));
            } else {
                Json fields = Json::object();
                fields["run"] = tlx_core::update::to_json(value.run);
                fields["failure"] = tlx_core::update::to_json(value.failure);
                return one_key("UpdateFailed", std::move(fields));
            }
        },
        state);
}

// "firmware" is null when no descriptor has been chosen.
tlx_core::Json to_json(FlashSnapshot const& snapshot)
{
    tlx_core::Json json = tlx_core::Json::object();
    json["state"] = to_json(snapshot.state);
    json["firmware"] = snapshot.firmware ? tlx_transport::native::flash::to_json(*snapshot.firmware) : tlx_core::Json(nullptr);
    json["revision"] = snapshot.revision;
    return json;
}

// Each call increments the revision, reads included. A record at revision 4 yields a snapshot
// carrying 5, so two snapshots of the same state can still be told apart.
FlashSnapshot FlashRun::snapshot()
{
    return m_record.with_locked([](FlashRecord& record) {
        ++record.revision;
        return FlashSnapshot { record.state, record.descriptor, record.revision };
    });
}

FlashState FlashRun::state() const
{
    return m_record.with_locked([](FlashRecord const& record) { return record.state; });
}

bool FlashRun::is_busy() const
{
    return m_record.with_locked([](FlashRecord const& record) { return busy(record.state); });
}

// True while a flash or update is busy, or while a hold exists with its holding flag set.
bool FlashRun::holds_keyboard() const
{
    return m_record.with_locked([](FlashRecord const& record) {
        if (busy(record.state))
            return true;
        return record.hold && record.hold->holding;
    });
}

// Hands out shared ownership, so a flash already running keeps its image even if the record's
// pointer is reset meanwhile.
std::shared_ptr<PreparedFirmware const> FlashRun::firmware() const
{
    return m_record.with_locked([](FlashRecord const& record) { return record.image; });
}

std::optional<HeldKeyboard> FlashRun::hold() const
{
    return m_record.with_locked([](FlashRecord const& record) { return record.hold; });
}

// Refused while a flash or update runs. Otherwise it replaces the descriptor and image together
// and returns the state to SelectingFirmware.
bool FlashRun::select_firmware(PreparedFirmware prepared)
{
    // Made outside the lock: the image may be large.
    auto image = std::make_shared<PreparedFirmware const>(std::move(prepared));
    return m_record.with_locked([&](FlashRecord& record) {
        if (running(record.state))
            return false;
        record.descriptor = image->descriptor;
        record.state = flash_state::SelectingFirmware {};
        record.image = std::move(image);
        return true;
    });
}

bool FlashRun::set_state_unless_running(FlashState state)
{
    return m_record.with_locked([&](FlashRecord& record) {
        if (running(record.state))
            return false;
        record.state = std::move(state);
        return true;
    });
}

// Starts only from WaitingForBootloader, and only for a USB device that is not a keyboard. When
// the target names a port, the device must be on that port. Checking and switching under one lock
// lets only one arrival begin a flash; the new Flashing state starts with default progress.
std::optional<DeviceInfo> FlashRun::begin_flashing(DeviceInfo const& device)
{
    return m_record.with_locked([&](FlashRecord& record) -> std::optional<DeviceInfo> {
        auto const* waiting = std::get_if<flash_state::WaitingForBootloader>(&record.state);
        if (!waiting || device.kind.is_keyboard() || device.transport != tlx_core::device::Transport::Usb)
            return std::nullopt;
        if (waiting->target.port && device.port != waiting->target.port)
            return std::nullopt;
        record.state = flash_state::Flashing { device, FlashProgress {} };
        return device;
    });
}

// Events without device info are ignored, and so is any device that begin_flashing refuses.
void FlashRun::on_device_attached(tarnell_platform::AppHandle& app, tlx_core::device::DeviceEvent const& event)
{
    auto const* info = event.info();
    if (!info)
        return;
    auto device = begin_flashing(*info);
    if (!device)
        return;
    emit_flash_state(app);
    start_flash(app, *device);
}

// Progress that arrives after the state has left Flashing is dropped.
void FlashRun::store_progress(FlashProgress const& progress)
{
    m_record.with_locked([&](FlashRecord& record) {
        if (auto* flashing = std::get_if<flash_state::Flashing>(&record.state))
            flashing->progress = progress;
    });
}

// Clears only the holding flag, so the hold's device and layout stay recorded after the flash.
void FlashRun::finish(FlashState end)
{
    m_record.with_locked([&](FlashRecord& record) {
        record.state = std::move(end);
        if (record.hold)
            record.hold->holding = false;
    });
}

// Holding the same id again keeps the earlier device and layout wherever the new values are empty.
// Holding a different id replaces the hold entirely. In both cases the new hold is marked as
// holding.
void FlashRun::hold(tlx_core::device::DeviceId id, std::optional<DeviceInfo> device, std::optional<HeldLayout> layout)
{
    m_record.with_locked([&](FlashRecord& record) {
        auto old = std::exchange(record.hold, std::nullopt);
        if (old && old->device_id == id) {
            if (!device)
                device = std::move(old->device);
            if (!layout)
                layout = std::move(old->layout);
        }
        record.hold = HeldKeyboard { std::move(id), std::move(device), std::move(layout), true };
    });
}

// Returns whether a hold existed before this call.
bool FlashRun::release()
{
    return m_record.with_locked([](FlashRecord& record) { return std::exchange(record.hold, std::nullopt).has_value(); });
}

// Does nothing without a FlashRun. An emit failure is only logged, so callers carry on. Each call
// also advances the revision through snapshot.
void emit_flash_state(tarnell_platform::AppHandle& app)
{
    auto run = app.try_state<FlashRun>();
    if (!run)
        return;
    try {
        app.emit("flash-state", to_json(run->snapshot()));
    } catch (std::exception const& error) {
        kLog.warn("failed to emit {}: {}", "flash-state", error.what());
    }
}

// Progress is stored before the event is emitted, so a snapshot taken afterwards already shows it.
void emit_flash_progress(tarnell_platform::AppHandle& app, FlashProgress const& progress)
{
    if (auto run = app.try_state<FlashRun>())
        run->store_progress(progress);
    try {
        app.emit("flash-progress", tlx_core::update::to_json(progress));
    } catch (std::exception const& error) {
        kLog.warn("failed to emit {}: {}", "flash-progress", error.what());
    }
}

// Fails with kind Other when the flash backend or clock is missing. Otherwise it waits
// kBootloaderSettle, then calls the bootloader flasher for whichever firmware type the image
// holds, and progress goes to the page.
std::expected<void, FlashFailure> flash_blocking(tarnell_platform::AppHandle& app, DeviceInfo const& bootloader,
    PreparedFirmware const& image)
{
    auto backends = app.try_state<Backends>();
    if (!backends || !backends->flash || !backends->clock)
        return std::unexpected(FlashFailure { "USB flashing is not available.", FlashErrorKind::Other });
    // A bootloader that has just appeared is not ready for requests at once.
    backends->clock->sleep_for(kBootloaderSettle);
    auto sink = [&app](FlashProgress const& progress) { emit_flash_progress(app, progress); };
    tlx_transport::native::flash::FlashAccess access { *backends->flash, *backends->clock };
    return std::visit([&](auto const& firmware) { return tlx_transport::native::flash::flash_bootloader(bootloader, firmware, sink, access); },
        image.firmware);
}

namespace {

// Runs on a blocking worker. A std::exception from the flash becomes a Failed state. The final
// state is stored before the event is emitted, so the page reads the outcome. The connection is
// resumed last.
void run_flash(std::shared_ptr<tarnell_platform::AppHandle> app, DeviceInfo bootloader, std::shared_ptr<PreparedFirmware const> image)
{
    std::expected<void, FlashFailure> result;
    try {
        result = flash_blocking(*app, bootloader, *image);
    } catch (std::exception const& error) {
        result = std::unexpected(FlashFailure { fmt::format("The flash stopped unexpectedly: {}", error.what()), FlashErrorKind::Other });
    }
    auto run = app->try_state<FlashRun>();
    if (result) {
        add_entry(logs::LogLevel::Info, "Flash finished", std::nullopt, bootloader.id);
        if (run)
            run->finish(flash_state::Complete {});
    } else {
        add_entry(logs::LogLevel::Error, "The flash failed", result.error().error, bootloader.id);
        if (run)
            run->finish(flash_state::Failed { result.error().error, result.error().kind });
    }
    emit_flash_state(*app);
    connection::resume_after_flash(*app);
}

} // namespace

// Does nothing without a FlashRun. A record with no image fails at once rather than starting.
void start_flash(tarnell_platform::AppHandle& app, DeviceInfo const& bootloader)
{
    auto run = app.try_state<FlashRun>();
    if (!run)
        return;
    auto image = run->firmware();
    if (!image) {
        run->finish(flash_state::Failed { "The firmware was cleared before the flash could start.", FlashErrorKind::Other });
        emit_flash_state(app);
        // The hold has ended with the state: keyboards that arrived meanwhile would otherwise wait
        // for the next flash to be taken up.
        connection::resume_after_flash(app);
        return;
    }
    add_entry(logs::LogLevel::Info, fmt::format("Flashing {}", device::device_display_name(bootloader)), std::nullopt, bootloader.id);
    // The runtime owns and joins the blocking pool's threads; the job keeps the application alive
    // until it has told the page how the flash ended.
    app.runtime().spawn_blocking([app = app.shared_from_this(), bootloader, image = std::move(image)] {
        run_flash(app, bootloader, image);
    });
}

// Each arm creates a new flag, and stop_and_wait sets only the flag armed last.
CableUpdate::CancelFlag CableUpdate::arm()
{
    std::lock_guard lock(m_mutex);
    m_cancel = std::make_shared<std::atomic<bool>>(false);
    return m_cancel;
}

// The pointer is reset under the lock and waiters are woken after it is released; they see the
// null flag and return Stopped.
void CableUpdate::finish()
{
    {
        std::lock_guard lock(m_mutex);
        m_cancel.reset();
    }
    m_changed.notify_all();
}

// Running means armed and not yet finished.
bool CableUpdate::running() const
{
    std::lock_guard lock(m_mutex);
    return m_cancel != nullptr;
}

// Returns NotRunning when nothing is armed. Otherwise it sets the cancel flag and waits until
// finish clears it or the limit passes on the given clock. With a 5 s limit, a wake-up after 2 s
// waits again for up to 3 s. A limit of zero returns TimedOut right after the flag is set. A
// non-empty wait replaces the condition variable's wait_for.
CableUpdate::Stop CableUpdate::stop_and_wait(tlx_core::Clock& clock, tlx_core::Duration limit, Wait const& wait)
{
    std::unique_lock lock(m_mutex);
    if (!m_cancel)
        return Stop::NotRunning;
    m_cancel->store(true);
    auto const asked = clock.now();
    // A wake-up only means "look again": the flag is what tells the run has ended.
    while (m_cancel) {
        auto const waited = clock.now() - asked;
        if (waited >= limit)
            return Stop::TimedOut;
        if (wait)
            wait(lock, limit - waited);
        else
            m_changed.wait_for(lock, limit - waited);
    }
    return Stop::Stopped;
}

} // namespace tarnell_lib::flash
