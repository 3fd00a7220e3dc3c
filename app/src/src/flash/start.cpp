// Starting a flash: finding the keyboard (also after its restart into a bootloader), choosing the
// bootloader road or a wireless update by the prepared image and a probe of the USB bridge, and
// committing the flash record.
#include <tarnell_lib/flash.hpp>

#include <algorithm>
#include <exception>

#include <fmt/format.h>

#include <tlx_core/log.hpp>
#include <vorn_core/device/usb_source.hpp>
#include <vorn_core/flash/progress.hpp>

#include <tarnell_lib/backends.hpp>
#include <tarnell_lib/connection.hpp>
#include <tarnell_lib/device.hpp>
#include <tarnell_lib/device_watch.hpp>
#include <tarnell_platform/runtime.hpp>

#include "flash/internal.hpp"

namespace tarnell_lib::flash {

namespace {

using tlx_core::device::KeyboardModel;
using tlx_core::device::Transport;

constexpr tlx_core::log::Target kProbeLog { "vorn_update::probe" };

constexpr std::uint16_t kBridgeVendorId = 0x3297;
constexpr std::uint16_t kBridgeProductId = 0x0792;   // the wireless Corvane's USB bridge bootloader
constexpr std::uint16_t kWirelessProductId = 0x1978; // the wireless Corvane running its firmware

constexpr char kNoFirmware[] = "Choose a firmware file before flashing.";
constexpr char kAlreadyRunning[] = "A flash is already running.";
constexpr char kFirmwareChanged[] = "Another firmware was chosen while the flash was starting. Start the flash again.";

enum class ImageClass {
    None,
    Bundle,
    WirelessKeyboard, // a DFU image for the wireless Corvane's keyboard MCU
    Other,
};

ImageClass classify(PreparedFirmware const* prepared)
{
    if (!prepared)
        return ImageClass::None;
    if (std::holds_alternative<vorn_smp::Bundle>(prepared->firmware))
        return ImageClass::Bundle;
    auto const& firmware = std::get<vorn_core::firmware::Firmware>(prepared->firmware);
    auto const* dfu = std::get_if<vorn_core::firmware::DfuBinary>(&firmware.value);
    if (dfu && (dfu->pid == kWirelessProductId || dfu->pid == kBridgeProductId))
        return ImageClass::WirelessKeyboard;
    return ImageClass::Other;
}

/// How the commit under the record's lock went.
enum class Commit {
    Busy,       // a wait, flash or update was already there: nothing changed
    NoFirmware, // Failed with kNoFirmware
    Changed,    // another firmware was prepared since the road was chosen: nothing changed
    Committed,
};

/// The record's prepared firmware must still be the one the road was chosen for: a firmware
/// prepared meanwhile could be a bundle going down the bootloader road, or the page would show one
/// firmware while another is written.
Commit commit(FlashRun& run, std::shared_ptr<PreparedFirmware const> const& chosen, FlashState next)
{
    return run.with_locked([&](FlashRecord& record) {
        if (detail::busy(record.state))
            return Commit::Busy;
        if (!record.descriptor) {
            record.state = flash_state::Failed { kNoFirmware, FlashErrorKind::Other };
            return Commit::NoFirmware;
        }
        if (record.image != chosen)
            return Commit::Changed;
        record.state = std::move(next);
        return Commit::Committed;
    });
}

std::expected<FlashSnapshot, std::string> answer_unless_failed(FlashRun& run, std::string_view otherwise = {})
{
    auto snapshot = run.snapshot();
    if (auto const* failed = std::get_if<flash_state::Failed>(&snapshot.state))
        return std::unexpected(failed->error);
    if (!otherwise.empty())
        return std::unexpected(std::string(otherwise));
    return snapshot;
}

/// Finds the target: the device by id, or the held keyboard's bootloader after its restart.
std::expected<DeviceInfo, std::string> find_target(tarnell_platform::AppHandle& app, FlashRun& run,
    tlx_core::device::DeviceId const& id)
{
    auto map = app.try_state<device::DeviceMap>();
    if (!map)
        return std::unexpected(std::string("That keyboard is no longer attached."));
    if (auto known = map->get(id))
        return *known;
    auto before = run.with_locked([&](FlashRecord const& record) -> std::optional<DeviceInfo> {
        if (record.hold && record.hold->device_id == id)
            return record.hold->device;
        return std::nullopt;
    });
    if (before) {
        if (auto found = map->find_in_reset_mode(*before)) {
            detail::add_entry(logs::LogLevel::Info, "Keyboard already in reset mode", std::nullopt, found->id);
            return *found;
        }
    }
    return std::unexpected(std::string("That keyboard is no longer attached."));
}

std::expected<FlashSnapshot, std::string> start_wireless(tarnell_platform::AppHandle& app, FlashRun& run, DeviceInfo const& target,
    std::shared_ptr<PreparedFirmware const> firmware, UpdatePlan plan, bool force)
{
    std::optional<std::string> board;
    if (plan == UpdatePlan::BluetoothKeyboard && target.transport == Transport::Ble) {
        if (auto boards = app.try_state<device::BleRegistry>())
            board = boards->get(target.id);
    }
    if (auto connection = app.try_state<connection::ConnectionState>()) {
        auto live = connection->snapshot();
        // The cable update needs the keyboard's USB side to itself, whichever id the live session has.
        bool const wireless_live = live.device && live.device->model == KeyboardModel::WirelessCorvane;
        if (connection->is_live(target.id) || (plan == UpdatePlan::CableBundle && wireless_live))
            connection::close_connection(app, connection::CloseReason::requested());
    }
    auto const name = device::device_display_name(target);
    switch (commit(run, firmware, flash_state::Updating { target, tlx_core::update::UpdateRun::start(plan, force) })) {
    case Commit::Committed:
        break;
    case Commit::NoFirmware:
        // The page shows the failure it is answered with.
        emit_flash_state(app);
        return std::unexpected(std::string(kNoFirmware));
    case Commit::Changed:
        return std::unexpected(std::string(kFirmwareChanged));
    case Commit::Busy:
        return answer_unless_failed(run, kAlreadyRunning);
    }
    emit_flash_state(app);
    detail::add_entry(logs::LogLevel::Info,
        fmt::format("Updating {} {}", name, plan == UpdatePlan::CableBundle ? "over USB" : "over Bluetooth"), std::nullopt,
        target.id);
    UpdateJob job { target.id, std::move(board), std::move(firmware), nullptr, nullptr, force, plan };
    if (plan == UpdatePlan::CableBundle) {
        job.cable_guard = app.try_state<CableUpdate>();
        if (job.cable_guard)
            job.cancel = job.cable_guard->arm();
    }
    if (!job.cancel)
        job.cancel = std::make_shared<std::atomic<bool>>(false);
    spawn_update_run(app, std::move(job));
    return run.snapshot();
}

std::expected<FlashSnapshot, std::string> start_bootloader(tarnell_platform::AppHandle& app, FlashRun& run, DeviceInfo const& target,
    std::shared_ptr<PreparedFirmware const> const& firmware)
{
    if (target.transport == Transport::Ble)
        return std::unexpected(fmt::format("Connect {} with a USB cable to flash it.", target.friendly_name));
    if (auto connection = app.try_state<connection::ConnectionState>(); connection && connection->is_live(target.id))
        connection::close_connection(app, connection::CloseReason::requested());
    auto const name = device::device_display_name(target);
    bool const flashing = !target.kind.is_keyboard();
    FlashState next = flashing ? FlashState { flash_state::Flashing { target, FlashProgress {} } }
                               : FlashState { flash_state::WaitingForBootloader { target } };
    auto const committed = commit(run, firmware, std::move(next));
    if (committed == Commit::Changed)
        return std::unexpected(std::string(kFirmwareChanged));
    // A wait, flash or update already under way stays as it is: the record's device hook ends a
    // wait, so a second start has nothing to add, and the page must not be told of a change.
    if (committed == Commit::Busy)
        return std::unexpected(std::string(kAlreadyRunning));
    if (committed == Commit::Committed && flashing) {
        emit_flash_state(app);
        start_flash(app, target);
        return run.snapshot();
    }
    // The keyboard may already have restarted into its bootloader before the wait began.
    auto map = app.try_state<device::DeviceMap>();
    auto found = map ? map->find_in_reset_mode(target) : std::nullopt;
    if (found) {
        auto started = run.begin_flashing(*found);
        emit_flash_state(app);
        if (started) {
            start_flash(app, *started);
            return run.snapshot();
        }
    } else {
        emit_flash_state(app);
    }
    if (run.is_busy())
        detail::add_entry(logs::LogLevel::Info, fmt::format("Waiting for {} to restart in reset mode", name), std::nullopt, target.id);
    return answer_unless_failed(run);
}

} // namespace

bool probe_bootloader_blocking(vorn_core::flash::FlashBackend* flash, vorn_core::device::UsbBackend* usb)
{
    // The bridge bootloader, opened once and closed again at once.
    bool look_at_boards = true;
    if (flash) {
        auto listed = flash->list();
        if (!listed) {
            kProbeLog.warn("a bootloader is present but could not be opened: {}", listed.error());
        } else {
            auto bridge = std::ranges::find_if(*listed, [](auto const& device) {
                return device.vid == kBridgeVendorId && device.pid == kBridgeProductId;
            });
            if (bridge != listed->end()) {
                auto opened = flash->open_usb(*bridge);
                using vorn_core::CoreErrorKind;
                using vorn_core::UsbErrorKind;
                if (opened) {
                    look_at_boards = false;
                } else if (opened.error().kind == CoreErrorKind::AccessDenied
                    || (opened.error().kind == CoreErrorKind::Usb && opened.error().usb == UsbErrorKind::PermissionDenied)) {
                    // Present: the cable update reports the permission itself.
                    kProbeLog.debug("a bootloader is present but refused to open: {}", opened.error().detail);
                    look_at_boards = false;
                } else if (!(opened.error().kind == CoreErrorKind::Usb && opened.error().usb == UsbErrorKind::NotFound)) {
                    kProbeLog.warn("a bootloader is present but could not be opened: {}", vorn_core::message(opened.error()));
                }
            }
        }
    }
    if (!look_at_boards)
        return false;
    if (!usb) {
        kProbeLog.debug("could not look at what is plugged in: {}", "no USB access");
        return true;
    }
    auto boards = vorn_core::device::list_usb_boards(*usb);
    if (!boards) {
        kProbeLog.debug("could not look at what is plugged in: {}", boards.error());
        return true;
    }
    auto const wireless = static_cast<std::uint8_t>(KeyboardModel::WirelessCorvane);
    bool const cabled = std::ranges::any_of(*boards, [&](vorn_core::device::UsbBoard const& board) {
        return board.model == wireless && board.boot == vorn_core::device::kNoBootloader;
    });
    return !cabled;
}

std::expected<FlashSnapshot, std::string> flash_start(tarnell_platform::AppHandle& app, tlx_core::device::DeviceId const& id, bool force)
{
    auto run = app.try_state<FlashRun>();
    auto target = find_target(app, *run, id);
    if (!target)
        return std::unexpected(target.error());
    auto firmware = run->firmware();
    auto const image = classify(firmware.get());
    bool const wireless = target->model == KeyboardModel::WirelessCorvane;
    if (image == ImageClass::Bundle && !wireless)
        return std::unexpected(std::string("A .brvb bundle only updates a Wireless Corvane."));
    if (image == ImageClass::None || image == ImageClass::Other || !wireless)
        return start_bootloader(app, *run, *target, firmware);

    bool unreachable = false;
    try {
        auto backends = app.try_state<Backends>();
        unreachable = probe_bootloader_blocking(backends ? backends->flash.get() : nullptr, backends ? backends->usb.get() : nullptr);
    } catch (std::exception const& error) {
        return std::unexpected(fmt::format("Could not look for the keyboard's bootloader: {}", error.what()));
    }
    if (image == ImageClass::Bundle) {
        if (unreachable)
            return std::unexpected(std::string("Connect the keyboard with the USB cable and connect both halves with their cable."));
        return start_wireless(app, *run, *target, std::move(firmware), UpdatePlan::CableBundle, force);
    }
    if (unreachable)
        return start_wireless(app, *run, *target, std::move(firmware), UpdatePlan::BluetoothKeyboard, force);
    if (target->transport == Transport::Ble) {
        auto map = app.try_state<device::DeviceMap>();
        auto cabled = map ? map->wireless_device() : std::nullopt;
        if (!cabled)
            return std::unexpected(std::string("The Wireless Corvane is no longer connected."));
        return start_bootloader(app, *run, *cabled, firmware);
    }
    return start_bootloader(app, *run, *target, firmware);
}

} // namespace tarnell_lib::flash
