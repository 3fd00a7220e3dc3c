// The wireless update handed to the update engine: the job that runs it by its plan, its progress
// folded into the flash record and shown, and the task that stores its end.
#include <tarnell_lib/flash.hpp>

#include <exception>
#include <mutex>

#include <fmt/format.h>

#include <tlx_core/log.hpp>

#include <tarnell_lib/backends.hpp>
#include <tarnell_lib/connection.hpp>
#include <tarnell_lib/radio.hpp>
#include <tarnell_lib/session.hpp>
#include <tarnell_platform/runtime.hpp>

#include "flash/internal.hpp"

namespace tarnell_lib::flash {

namespace {

namespace update = tlx_core::update;
namespace event = tlx_core::update::update_event;
using update::Chip;
using update::UpdatePhase;
using update::UpdateWait;
using vorn_update::ChipCode;

// Log target for warnings, such as a progress emit that threw.
constexpr tlx_core::log::Target kLog { "tarnell_lib::flash" };

// Turns a wait kind into the text carried in its WaitNote and logged by log_line. A Connecting
// wait names the right half only when its half is Right; any other half gets the general Bluetooth
// text. A kind outside the listed cases falls through to an empty string.
std::string wait_message(UpdateWait const& wait)
{
    switch (wait.kind) {
    case UpdateWait::Kind::Connecting:
        return wait.half == tlx_core::Half::Right ? "Connecting to the right half over Bluetooth..." : "Connecting over Bluetooth...";
    case UpdateWait::Kind::RightRestart:
        return "Waiting for the right half to restart...";
    case UpdateWait::Kind::HalvesRestart:
        return "Waiting for the halves to restart...";
    case UpdateWait::Kind::Confirming:
        return "Confirming both halves...";
    case UpdateWait::Kind::Bootloader:
        return "Waiting for keyboard in bootloader mode...";
    case UpdateWait::Kind::RightHalf:
        return "Waiting for the right half...";
    case UpdateWait::Kind::RightHalfCable:
        return "Waiting for the right half. Check the cable between the halves...";
    case UpdateWait::Kind::KeyboardRestart:
        return "Waiting for the keyboard to restart...";
    }
    return {};
}

// Only the left radio code gives a chip with nrf set to Left. The keyboard MCU code gives a chip
// with no nrf, which chip_label shows as "Keyboard firmware". Every other code is taken as the
// right half's radio.
Chip chip_of(ChipCode code)
{
    if (code == vorn_update::kLeftRadio)
        return Chip { tlx_core::Half::Left };
    if (code == vorn_update::kKeyboardMcu)
        return Chip {};
    return Chip { tlx_core::Half::Right };
}

// Erasing and Writing keep the stage's done/total counts. Checking is shown as the Resetting phase
// and Done as Complete, both with 0/0 counts, so no fraction can be drawn from them.
update::FlashProgress progress_of(vorn_update::TransferStage const& stage)
{
    using Kind = vorn_update::TransferStage::Kind;
    switch (stage.kind) {
    case Kind::Erasing:
        return { update::FlashPhase::Erasing, stage.done, stage.total };
    case Kind::Writing:
        return { update::FlashPhase::Writing, stage.done, stage.total };
    case Kind::Checking:
        return { update::FlashPhase::Resetting, 0, 0 };
    case Kind::Done:
        return { update::FlashPhase::Complete, 0, 0 };
    }
    return {};
}

// A missing half reads as the left one. This is the same default that from_progress gives to
// Writing and Restarting phases.
std::string half_word(std::optional<tlx_core::Half> half)
{
    return std::string(tlx_core::half_text(half.value_or(tlx_core::Half::Left)));
}

// Builds the step text logged for each phase event. Only Connecting and Writing depend on the
// plan. For example, a Writing phase with half Right under a bundle plan reads "Write the
// <half_text of Right> half", while under BluetoothKeyboard it names the whole keyboard firmware.
std::string step_label(UpdatePlan plan, UpdatePhase const& phase)
{
    using K = UpdatePhase::Kind;
    switch (phase.kind) {
    case K::Connecting:
        return plan == UpdatePlan::CableBundle ? "Find the keyboard in reset mode" : "Connect over Bluetooth";
    case K::Reading:
        return "Read what each half is running";
    case K::OpeningSession:
        return "Open the update on both halves";
    case K::Declaring:
        return "Announce the update to the keyboard";
    case K::Writing:
        return plan == UpdatePlan::BluetoothKeyboard ? "Write the keyboard firmware" : fmt::format("Write the {} half", half_word(phase.half));
    case K::Restarting:
        return fmt::format("Restart the {} half", half_word(phase.half));
    case K::WaitingForRight:
        return "Wait for the right half to come back";
    case K::Verifying:
        return "Check both halves came back on the update";
    case K::Confirming:
        return "Keep the new firmware on both halves";
    case K::Confirmed:
        return "New firmware kept";
    case K::Reverting:
        return "Put the previous firmware back";
    case K::WaitingForKeyboard:
        return "Wait for the keyboard to restart";
    }
    return {};
}

// A chip with no nrf half is the keyboard MCU, as chip_of builds it.
std::string chip_label(Chip const& chip)
{
    if (!chip.nrf)
        return "Keyboard firmware";
    return *chip.nrf == tlx_core::Half::Left ? "Left half wireless" : "Right half wireless";
}

// The side name comes from half_variant, not half_text. Only the Failed step carries the engine's
// reason, shown in parentheses.
std::string revert_label(tlx_core::Half half, update::RevertStep const& step)
{
    auto const side = tlx_core::half_variant(half);
    switch (step.kind) {
    case update::RevertStep::Kind::Unreachable:
        return fmt::format("{} half could not be reached", side);
    case update::RevertStep::Kind::Restarting:
        return fmt::format("{} half restarting on its previous firmware", side);
    case update::RevertStep::Kind::Failed:
        return fmt::format("{} half could not be restarted ({})", side, step.reason);
    }
    return {};
}

/// The user's log line for the event, when it has one.
std::optional<std::pair<logs::LogLevel, std::string>> log_line(UpdatePlan plan, update::UpdateEvent const& change)
{
    using Line = std::pair<logs::LogLevel, std::string>;
    // Phases and waits become Info lines, and transfer failures and revert steps become Warn
    // lines. WaitOver, TransferStarted and the repeated Transfer progress events give nullopt, so
    // per-chunk progress never reaches the user's log.
    return std::visit(
        [plan](auto const& value) -> std::optional<Line> {
            using T = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<T, event::Phase>)
                return Line { logs::LogLevel::Info, step_label(plan, value.phase) };
            else if constexpr (std::is_same_v<T, event::Wait>)
                return Line { logs::LogLevel::Info, value.note.message };
            else if constexpr (std::is_same_v<T, event::TransferFailed>)
                return Line { logs::LogLevel::Warn, fmt::format("{}: the write failed", chip_label(value.chip)) };
            else if constexpr (std::is_same_v<T, event::Reverting>)
                return Line { logs::LogLevel::Warn, revert_label(value.half, value.step) };
            else
                return std::nullopt;
        },
        change.value);
}

update::UpdateErrorKind failure_kind(vorn_update::text::EngineErrorVariant variant)
{
    // The page has no cancelled update: only quitting cancels, and then nobody is looking.
    return variant == update::UpdateErrorKind::Cancelled ? update::UpdateErrorKind::Other : variant;
}

// Keeps which halves and which single half the engine's error names, and passes its kind through
// failure_kind so the page never sees Cancelled.
UpdateFailure failure_of(vorn_update::text::ErrorChain error)
{
    auto converted = vorn_update::text::to_update_error(std::move(error));
    return UpdateFailure { failure_kind(converted.kind.variant), converted.kind.halves, converted.half, std::move(converted.message) };
}

// Used for failures found before or around the engine: kind Other, with no halves and no half
// named.
UpdateFailure plain_failure(std::string message)
{
    return UpdateFailure { update::UpdateErrorKind::Other, {}, std::nullopt, std::move(message) };
}

constexpr char kWrongImage[] = "This firmware cannot be written that way.";
constexpr char kNoEngine[] = "This update cannot run here: the program has no way to reach the keyboard for it.";

// A successful run's outcome passes through unchanged; an error chain is converted as in
// failure_of.
UpdateResult outcome_of(vorn_update::RunResult result)
{
    if (result)
        return *result;
    return std::unexpected(failure_of(std::move(result).error()));
}

// Picks the engine entry point by plan. It first checks that the job's firmware is the variant
// that plan needs (a Firmware holding a DfuBinary for the keyboard, a Bundle otherwise). It then
// checks that the engine has that entry. Either check failing returns a plain failure before
// anything reaches the keyboard.
UpdateResult run_plan(tarnell_platform::AppHandle& app, UpdateJob const& job, vorn_update::UpdateEngine const& engine)
{
    // Every sink the job builds hands the page's events to the fold, dropping what has none.
    auto adapter = [&app, plan = job.plan, device = job.device](vorn_update::UpdateProgress const& progress) {
        if (auto change = from_progress(progress))
            on_update_event(app, plan, device, *change);
    };
    // Computed once for both bundle plans. It is null when the job has no firmware or the firmware
    // is not a Bundle.
    auto const* bundle = job.firmware ? std::get_if<vorn_smp::Bundle>(&job.firmware->firmware) : nullptr;
    switch (job.plan) {
    case UpdatePlan::BluetoothKeyboard: {
        auto const* image = job.firmware ? std::get_if<vorn_core::firmware::Firmware>(&job.firmware->firmware) : nullptr;
        if (!image || !std::holds_alternative<vorn_core::firmware::DfuBinary>(image->value))
            return std::unexpected(plain_failure(kWrongImage));
        if (!engine.update_keyboard_mcu)
            return std::unexpected(plain_failure(kNoEngine));
        vorn_update::ProgressSink sink { adapter, false };
        auto done = engine.update_keyboard_mcu(*image, job.board, sink);
        if (!done)
            return std::unexpected(failure_of(std::move(done).error()));
        // A successful keyboard write is reported as RunOutcome built from false, so this plan's
        // result never takes the "already carry this firmware" path in run_update.
        return vorn_update::RunOutcome { false };
    }
    case UpdatePlan::BluetoothBundle: {
        if (!bundle)
            return std::unexpected(plain_failure(kWrongImage));
        if (!engine.run_bluetooth_update || !engine.close_update_session)
            return std::unexpected(plain_failure(kNoEngine));
        vorn_update::UpdateOptions options;
        options.board = job.board;
        options.force = job.force;
        vorn_update::BleUpdateContext context { job.board, std::move(options), vorn_update::ProgressSink { adapter, false } };
        vorn_update::DeclaredSession session;
        // The session is passed by reference into the run, and only a failed run closes it here,
        // with the same context.
        auto result = engine.run_bluetooth_update(context, *bundle, session);
        if (!result)
            engine.close_update_session(context, session);
        return outcome_of(std::move(result));
    }
    case UpdatePlan::CableBundle: {
        if (!bundle)
            return std::unexpected(plain_failure(kWrongImage));
        if (!engine.run_cable_update)
            return std::unexpected(plain_failure(kNoEngine));
        // Starts only after an opening of a keyboard's HID interface or a battery read in progress
        // has let go of the USB side.
        { std::lock_guard wait_for_openers(session::hid_open_lock()); }
        vorn_update::UpdateOptions options;
        // A job without its own cancel keeps the options' default cancel.
        options.cancel = job.cancel ? job.cancel : options.cancel;
        options.force = job.force;
        // The cable engine takes the adapter itself rather than a ProgressSink.
        return outcome_of(engine.run_cable_update(*bundle, options, adapter));
    }
    }
    // Reached only for a plan value outside the three cases.
    return std::unexpected(plain_failure(kWrongImage));
}

/// The run as it ended: the wait note gone, and its steps and chips closed by the outcome.
// NOTE: kept out of line: inlined into the task, g++ 12 takes the moved run's wait note for
// uninitialised (a false positive of -Wmaybe-uninitialized with optionals).
[[gnu::noinline]] FlashState finished_state(update::UpdateRun& finished, UpdateResult const& result)
{
    // Clears the wait so the final state shows no pending wait note.
    finished.wait = std::nullopt;
    // On success the Current step counts as Done, and steps still Pending were never needed, so
    // they become Skipped.
    if (result) {
        for (auto& step : finished.steps) {
            if (step.status == update::StepStatus::Current)
                step.status = update::StepStatus::Done;
            else if (step.status == update::StepStatus::Pending)
                step.status = update::StepStatus::Skipped;
        }
        // The outcome is UpToDate when the engine found nothing to write, and Flashed otherwise.
        finished.outcome = result->up_to_date ? update::UpdateOutcome::UpToDate : update::UpdateOutcome::Flashed;
        return flash_state::Updated { std::move(finished) };
    }
    // On failure only the Current step is marked Failed, and Pending steps stay Pending. Every
    // Running chip transfer is marked Failed too.
    for (auto& step : finished.steps) {
        if (step.status == update::StepStatus::Current)
            step.status = update::StepStatus::Failed;
    }
    for (auto& chip : finished.chips) {
        if (chip.status == update::TransferStatus::Running)
            chip.status = update::TransferStatus::Failed;
    }
    // The failure is stored next to the closed run so the page can show both.
    return flash_state::UpdateFailed { std::move(finished), result.error() };
}

} // namespace

// Translates engine progress into the page's update events. Any progress alternative not listed
// gives nullopt, which the adapter in run_plan drops. Halves are normalised here so the fold in
// UpdateRun::apply can match steps by phase and half.
std::optional<update::UpdateEvent> from_progress(vorn_update::UpdateProgress const& progress)
{
    namespace p = vorn_update::progress;
    return std::visit(
        [](auto const& value) -> std::optional<update::UpdateEvent> {
            using T = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<T, p::Phase>) {
                // Only Writing and Restarting name a half; a half sent with another phase would
                // keep its step from being found.
                auto const kind = value.phase.kind;
                // For example, a Writing phase with no half becomes Writing/Left, and a Reading
                // phase that arrives with a half loses it.
                bool const halved = kind == UpdatePhase::Kind::Writing || kind == UpdatePhase::Kind::Restarting;
                return update::UpdateEvent { event::Phase { UpdatePhase { kind,
                    halved ? std::optional(value.phase.half.value_or(tlx_core::Half::Left)) : std::nullopt } } };
            } else if constexpr (std::is_same_v<T, p::Wait>) {
                auto const kind = value.wait.kind;
                // Only a Connecting wait keeps a half (defaulting to Left), because wait_message
                // uses it to choose its text.
                UpdateWait const wait { kind,
                    kind == UpdateWait::Kind::Connecting ? std::optional(value.wait.half.value_or(tlx_core::Half::Left)) : std::nullopt };
                return update::UpdateEvent { event::Wait { update::WaitNote { wait, wait_message(wait) } } };
            } else if constexpr (std::is_same_v<T, p::WaitOver>) {
                return update::UpdateEvent { event::WaitOver {} };
            } else if constexpr (std::is_same_v<T, p::TransferStarted>) {
                return update::UpdateEvent { event::TransferStarted { chip_of(value.chip) } };
            } else if constexpr (std::is_same_v<T, p::Transfer>) {
                return update::UpdateEvent { event::Transfer { chip_of(value.chip), progress_of(value.stage) } };
            } else if constexpr (std::is_same_v<T, p::TransferFailed>) {
                return update::UpdateEvent { event::TransferFailed { chip_of(value.chip) } };
            } else if constexpr (std::is_same_v<T, p::Reverting>) {
                return update::UpdateEvent { event::Reverting { value.half, value.step } };
            } else {
                return std::nullopt;
            }
        },
        progress);
}

// Runs for every update event, in this order: logs the event's line if it has one, folds it into
// the record, then emits. The fold happens under the FlashRun lock and only while the state is
// still Updating. Transfer events emit only "flash-update-progress" with that chip's progress.
// Every other event re-emits the whole flash state.
void on_update_event(tarnell_platform::AppHandle& app, UpdatePlan plan, tlx_core::device::DeviceId const& device,
    update::UpdateEvent const& change)
{
    if (auto line = log_line(plan, change))
        detail::add_entry(line->first, std::move(line->second), std::nullopt, device);
    // Without a FlashRun state the event is still logged and emitted, but stored nowhere.
    if (auto run = app.try_state<FlashRun>()) {
        run->with_locked([&](FlashRecord& record) {
            if (auto* updating = std::get_if<flash_state::Updating>(&record.state))
                updating->run.apply(change);
        });
    }
    auto const* transfer = std::get_if<event::Transfer>(&change.value);
    if (!transfer) {
        emit_flash_state(app);
        return;
    }
    // An emit failure is only logged, so the update keeps running.
    try {
        app.emit("flash-update-progress", update::transfer_json(transfer->chip, transfer->progress));
    } catch (std::exception const& error) {
        kLog.warn("failed to emit {}: {}", "flash-update-progress", error.what());
    }
}

// Without Backends the result is the kNoEngine failure. The cable guard is finished after either a
// result or a failure, but not when run_plan throws.
UpdateResult run_update_blocking(tarnell_platform::AppHandle& app, UpdateJob const& job)
{
    auto backends = app.try_state<Backends>();
    auto result = backends ? run_plan(app, job, backends->update_engine) : UpdateResult(std::unexpected(plain_failure(kNoEngine)));
    // The exit path may be waiting for the cable run: whatever ended it, it is over now.
    if (job.cable_guard)
        job.cable_guard->finish();
    return result;
}

// Runs the update and stores how it ended. A thrown exception becomes a plain failure. The end is
// logged, the final state is stored and the flash hold is released under the lock, and the state
// is emitted. In every case the connection is resumed last.
void run_update(tarnell_platform::AppHandle& app, UpdateJob const& job)
{
    UpdateResult result;
    try {
        result = run_update_blocking(app, job);
    } catch (std::exception const& error) {
        result = std::unexpected(plain_failure(fmt::format("The update stopped unexpectedly: {}", error.what())));
        // An exception leaves run_update_blocking before it can finish the guard, so the guard is
        // finished here.
        if (job.cable_guard)
            job.cable_guard->finish();
    }
    if (result) {
        detail::add_entry(logs::LogLevel::Info, result->up_to_date ? "Both halves already carry this firmware" : "Update finished",
            std::nullopt, job.device);
    } else {
        detail::add_entry(logs::LogLevel::Error, "The update failed", result.error().message, job.device);
    }
    if (auto run = app.try_state<FlashRun>()) {
        run->with_locked([&](FlashRecord& record) {
            // Only a state that is still Updating is replaced. The hold below is released whatever
            // the state is.
            if (auto* updating = std::get_if<flash_state::Updating>(&record.state))
                record.state = finished_state(updating->run, result);
            if (record.hold)
                record.hold->holding = false;
        });
    }
    // Emitted after the lock is released, with the stored end.
    emit_flash_state(app);
    // Only a successful bundle update clears the pending radio offer and emits an empty one.
    // Keyboard-only updates and failures leave the offer as it was.
    if (result && job.plan != UpdatePlan::BluetoothKeyboard) {
        if (auto radio = app.try_state<radio::RadioState>())
            radio->clear_offer();
        radio::emit_radio_offer(app, std::nullopt);
    }
    connection::resume_after_flash(app);
}

// The job is moved into the blocking task, so this call returns at once and run_update does all
// the storing and emitting.
void spawn_update_run(tarnell_platform::AppHandle& app, UpdateJob job)
{
    // The runtime owns and joins its blocking workers; the task keeps the application alive until
    // it has stored and told the update's end.
    app.runtime().spawn_blocking([app = app.shared_from_this(), job = std::move(job)] { run_update(*app, job); });
}

} // namespace tarnell_lib::flash
