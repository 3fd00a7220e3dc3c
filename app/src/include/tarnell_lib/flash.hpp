// The one flash record the flash page follows, the bootloader flash run, and the cable-update guard.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include <tlx_core/clock.hpp>
#include <tlx_core/device.hpp>
#include <tlx_core/guarded.hpp>
#include <tlx_core/json.hpp>
#include <tlx_core/json_reader.hpp>
#include <tlx_core/update.hpp>
#include <tlx_pellum/client.hpp>
#include <tlx_transport/native/flash.hpp>
#include <tlx_transport/native/flash_bootloader.hpp>
#include <vorn_core/firmware/firmware.hpp>
#include <vorn_pellum/identity.hpp>
#include <vorn_smp/bundle.hpp>
#include <vorn_update/progress.hpp>

#include <tarnell_platform/app.hpp>

namespace vorn_core::device {
class UsbBackend;
}
namespace vorn_core::flash {
class FlashBackend;
}

namespace tarnell_lib::flash {

using tlx_core::device::DeviceInfo;
using tlx_core::update::FlashPhase;
using tlx_core::update::FlashProgress;
using tlx_core::update::UpdateFailure;
using tlx_core::update::UpdateRun;
using tlx_transport::native::flash::FirmwareDescriptor;
using tlx_transport::native::flash::FlashErrorKind;
using tlx_transport::native::flash::FlashFailure;

/// What a preparation made: the descriptor the page shows and the image itself. Never changed
/// once made; a run keeps its own reference.
struct PreparedFirmware {
    FirmwareDescriptor descriptor;
    std::variant<vorn_core::firmware::Firmware, vorn_smp::Bundle> firmware;
};

namespace flash_state {
struct SelectingFirmware {
    friend bool operator==(SelectingFirmware const&, SelectingFirmware const&) = default;
};
struct WaitingForBootloader {
    DeviceInfo target;
    friend bool operator==(WaitingForBootloader const&, WaitingForBootloader const&) = default;
};
struct Flashing {
    DeviceInfo device;
    FlashProgress progress;
    friend bool operator==(Flashing const&, Flashing const&) = default;
};
struct Complete {
    friend bool operator==(Complete const&, Complete const&) = default;
};
struct Failed {
    std::string error;
    FlashErrorKind kind { FlashErrorKind::Other };
    friend bool operator==(Failed const&, Failed const&) = default;
};
struct Updating {
    DeviceInfo device;
    UpdateRun run;
    friend bool operator==(Updating const&, Updating const&) = default;
};
struct Updated {
    UpdateRun run;
    friend bool operator==(Updated const&, Updated const&) = default;
};
struct UpdateFailed {
    UpdateRun run;
    UpdateFailure failure;
    friend bool operator==(UpdateFailed const&, UpdateFailed const&) = default;
};
} // namespace flash_state

using FlashState = std::variant<flash_state::SelectingFirmware, flash_state::WaitingForBootloader, flash_state::Flashing,
    flash_state::Complete, flash_state::Failed, flash_state::Updating, flash_state::Updated, flash_state::UpdateFailed>;

/// The live keyboard's layout when the flash page took it.
using HeldLayout = vorn_pellum::LayoutIdentity;

/// The keyboard the flash page holds, with what was known of it when it was held.
struct HeldKeyboard {
    tlx_core::device::DeviceId device_id;
    std::optional<DeviceInfo> device;
    std::optional<HeldLayout> layout;
    bool holding { true };
};

struct FlashSnapshot {
    FlashState state;
    std::optional<FirmwareDescriptor> firmware;
    std::uint64_t revision { 0 };
};

tlx_core::Json to_json(FlashState const& state);
/// {"state": …, "firmware": descriptor or null, "revision": n}
tlx_core::Json to_json(FlashSnapshot const& snapshot);

struct FlashRecord {
    std::optional<FirmwareDescriptor> descriptor;
    FlashState state { flash_state::SelectingFirmware {} };
    std::optional<HeldKeyboard> hold;
    std::shared_ptr<PreparedFirmware const> image;
    std::uint64_t revision { 0 };
};

/// The one flash record that the flash page follows. Its lock is held only to read or change the
/// record: never while an event is emitted, a log entry added or a device opened.
class FlashRun {
public:
    /// A copy for the page; every snapshot carries a revision one higher than the one before.
    FlashSnapshot snapshot();
    FlashState state() const;
    /// Waiting for a bootloader, flashing or updating.
    bool is_busy() const;
    /// Whether a flash run or the flash page keeps the keyboards to itself.
    bool holds_keyboard() const;
    /// A new reference to the prepared firmware, or null.
    std::shared_ptr<PreparedFirmware const> firmware() const;
    std::optional<HeldKeyboard> hold() const;

    /// Stores a prepared firmware and returns to SelectingFirmware; refused while a flash or an
    /// update runs.
    bool select_firmware(PreparedFirmware prepared);
    /// Replaces the state unless a flash or an update runs; answers whether it did.
    bool set_state_unless_running(FlashState state);
    /// The awaited bootloader: moves WaitingForBootloader to Flashing once, answering the device.
    std::optional<DeviceInfo> begin_flashing(DeviceInfo const& device);
    /// A device came or went; a wait for the bootloader ends when the awaited one arrives.
    void on_device_attached(tarnell_platform::AppHandle& app, tlx_core::device::DeviceEvent const& event);
    /// Keeps the progress of a running flash; other states are left alone.
    void store_progress(FlashProgress const& progress);
    /// A run ends: the state is set and the flash page's hold lets go of the keyboard.
    void finish(FlashState end);
    /// Changes the record under its lock; nothing else may be done inside.
    template <typename Fn>
    decltype(auto) with_locked(Fn&& fn) { return m_record.with_locked(std::forward<Fn>(fn)); }

    /// Takes the keyboard for the flash page; what the earlier hold of the same id knew stays
    /// when nothing newer is given.
    void hold(tlx_core::device::DeviceId id, std::optional<DeviceInfo> device, std::optional<HeldLayout> layout);
    /// Answers whether a keyboard was held.
    bool release();

private:
    tlx_core::Guarded<FlashRecord> m_record;
};

/// Sends the record to the page as flash-state; a failure is only logged.
void emit_flash_state(tarnell_platform::AppHandle& app);
/// The progress sink of a bootloader flash: kept in the record and sent as flash-progress.
void emit_flash_progress(tarnell_platform::AppHandle& app, FlashProgress const& progress);
/// Starts writing the prepared firmware through `bootloader`, which the record just entered
/// Flashing with, on a blocking worker of the runtime.
void start_flash(tarnell_platform::AppHandle& app, DeviceInfo const& bootloader);
/// The blocking work of a run: the pause, then the writer.
std::expected<void, FlashFailure> flash_blocking(tarnell_platform::AppHandle& app, DeviceInfo const& bootloader,
    PreparedFirmware const& image);

inline constexpr auto kBootloaderSettle = std::chrono::milliseconds(500);

/// The flash page takes the keyboard: a live session on it closes, and automatic connection, moves
/// and background reads keep off the keyboards until release_hold.
void flash_hold(tarnell_platform::AppHandle& app, tlx_core::device::DeviceId const& id);
/// The flash page lets go of the keyboard; devices that appeared meanwhile are tried again.
void release_hold(tarnell_platform::AppHandle& app);
/// Leaves a waiting or finished flash for SelectingFirmware, keeping the prepared firmware.
FlashSnapshot flash_cancel(tarnell_platform::AppHandle& app);
/// As flash_cancel, and the prepared firmware is forgotten too.
FlashSnapshot flash_reset(tarnell_platform::AppHandle& app);

// ---- preparation

/// Reads and parses a firmware file: a bundle by its first four bytes, else a firmware image. The
/// error is the page's text. Touches no shared state.
std::expected<PreparedFirmware, std::string> read_firmware_file_blocking(std::filesystem::path const& path);
/// The name a file's firmware is shown under: the path's last component, or the whole path.
std::string source_name(std::filesystem::path const& path);
/// Reads the file and makes it the prepared firmware: its descriptor, or the page's text.
std::expected<FirmwareDescriptor, std::string> prepare_file(tarnell_platform::AppHandle& app, std::filesystem::path const& path);

/// The command argument naming a configurator layout: "latestForConnected" (bare or with null),
/// {"url": link} or {"link": {"link": tarnell link, "pid": product id}}.
std::expected<tlx_transport::native::flash::PellumSource, tlx_core::json_read::ReadError> read_pellum_source(
    tlx_core::json_read::Value const& value);
/// The layout identity of the keyboard the flash page holds, when it was known at the hold.
std::optional<HeldLayout> last_flashed_layout(FlashRun const& run);
/// Fetches the configurator build the source names, for the held keyboard or else the live one,
/// and makes it the prepared firmware: what the page shows of it, or the page's text.
std::expected<tlx_transport::native::flash::PellumFirmware, std::string> prepare_pellum(tarnell_platform::AppHandle& app,
    tlx_pellum::client::Addresses const& addresses, tlx_transport::native::flash::PellumSource const& source);

/// Shared between a running cable update and the exit path.
class CableUpdate {
public:
    using CancelFlag = std::shared_ptr<std::atomic<bool>>;
    /// Waits on the condition with the lock held on entry and exit; the real one is a timed
    /// condition wait, tests pass one that runs on virtual time.
    using Wait = std::function<void(std::unique_lock<std::mutex>& lock, tlx_core::Duration limit)>;

    enum class Stop {
        NotRunning,
        Stopped,
        TimedOut,
    };

    /// A cable update starts: a fresh cancel flag replaces any older one.
    CancelFlag arm();
    /// The run ends: its flag is removed and every waiter woken.
    void finish();
    bool running() const;

    /// Asks a running update to stop and waits until its flag is gone, at most `limit` from now.
    Stop stop_and_wait(tlx_core::Clock& clock, tlx_core::Duration limit, Wait const& wait = {});

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    CancelFlag m_cancel;
};

// ---- start

using tlx_core::update::UpdatePlan;

/// What a wireless update runs with, from flash start to the end of the job.
struct UpdateJob {
    tlx_core::device::DeviceId device;
    std::optional<std::string> board;
    std::shared_ptr<PreparedFirmware const> firmware;
    CableUpdate::CancelFlag cancel;
    std::shared_ptr<CableUpdate> cable_guard; // the cable plan only
    bool force { false };
    UpdatePlan plan { UpdatePlan::CableBundle };
};

/// Writes the prepared firmware to the device: through its bootloader, or as a wireless update.
std::expected<FlashSnapshot, std::string> flash_start(tarnell_platform::AppHandle& app, tlx_core::device::DeviceId const& id,
    bool force);
/// True when the wireless Corvane cannot be reached over USB: no bridge bootloader opens and no
/// wireless Corvane runs its firmware on USB. Either backend may be missing.
bool probe_bootloader_blocking(vorn_core::flash::FlashBackend* flash, vorn_core::device::UsbBackend* usb);
/// Starts the update task; nobody keeps its handle.
void spawn_update_run(tarnell_platform::AppHandle& app, UpdateJob job);

// ---- the wireless update

/// The page's event for one progress event of a run; none for the two stop events.
std::optional<tlx_core::update::UpdateEvent> from_progress(vorn_update::UpdateProgress const& progress);
/// One change of a running update: logged, folded into the record while it is Updating, and sent
/// to the page (a chip transfer as flash-update-progress, anything else as flash-state).
void on_update_event(tarnell_platform::AppHandle& app, UpdatePlan plan, tlx_core::device::DeviceId const& device,
    tlx_core::update::UpdateEvent const& event);
/// The run's end: the runs' outcome, or the failure the record keeps.
using UpdateResult = std::expected<vorn_update::RunOutcome, UpdateFailure>;
/// Runs the job's update through the engine in the application's backends; blocking.
UpdateResult run_update_blocking(tarnell_platform::AppHandle& app, UpdateJob const& job);
/// The update task: the job, then its end stored, logged and told, and the keyboards given back.
void run_update(tarnell_platform::AppHandle& app, UpdateJob const& job);

} // namespace tarnell_lib::flash
