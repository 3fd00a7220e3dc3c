// Updates over Bluetooth LE: both halves of the wireless Corvane through SMP (the left half
// directly, the right one through the left half's relay), with a declared session, test marks,
// verification, confirmation and revert; and the keyboard MCU through its DFU service.
//
// Every operation reaches the keyboard through a fresh backend from the factory it is given and
// waits on the clock it is given, so a test runs a three-minute wait in microseconds.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <tlx_core/clock.hpp>
#include <tlx_core/half.hpp>
#include <vorn_ble/backend.hpp>
#include <vorn_core/device/identity.hpp>
#include <vorn_smp/bundle.hpp>
#include <vorn_smp/client.hpp>
#include <vorn_smp/img.hpp>
#include <vorn_smp/mcuboot.hpp>
#include <vorn_update/engine.hpp>
#include <vorn_update/problems.hpp>
#include <vorn_update/progress.hpp>
#include <vorn_update/text.hpp>

namespace vorn_update::ble {

using tlx_core::Half;
using text::ErrorChain;

/// A Bluetooth LE handle of its own for each use, as the program's backends give them.
using BleFactory = std::function<std::unique_ptr<vorn_ble::BleBackend>()>;
/// The attached USB boards; tells whether the keyboard sits on its charging cable.
using UsbBoardLister = std::function<std::expected<std::vector<vorn_core::device::UsbBoard>, std::string>()>;

/// What the operations reach the keyboard and time through.
struct BleAccess {
    BleFactory backend;
    /// None: the keyboard counts as off the charger.
    UsbBoardLister usb_boards {};
    tlx_core::Clock* clock { &tlx_core::system_clock() };
};

/// Whether a half already carries the bundle's image for it.
enum class InstallState : std::uint8_t {
    Installed = 0,   // active, with the image's hash, confirmed
    Unconfirmed = 1, // active, with the image's hash, not confirmed yet
    Needed = 2,      // anything else, or the image names no hash
};

InstallState install_state(std::span<vorn_smp::ImageSlot const> slots, std::span<std::uint8_t const> image);

/// A step of putting the keyboard MCU into its bootloader, with the whole seconds since the first ask.
struct Stm32Step {
    enum class Kind : std::uint8_t { AlreadyInBootloader = 0, Rebooting = 1, NotThereYet = 2, InBootloader = 3 };
    Kind kind { Kind::AlreadyInBootloader };
    std::uint64_t seconds { 0 };
};
void log_stm32_step(Stm32Step step);

/// Passes one transfer stage of a chip to the sink.
void emit_half_progress(ProgressSink& sink, ChipCode chip, TransferStage stage);
/// The upload's progress callback for one half.
vorn_smp::UploadSink emit_half_progress_upload(ProgressSink& sink, Half half);

/// Opens the SMP link to the half (the right one through the relay) and sizes its requests from
/// the options and the board's buffers.
std::expected<vorn_smp::SmpClient, ErrorChain> connect_smp(BleAccess const& access, std::optional<std::string> const& board,
    UpdateOptions const& options, Half half);

/// The half's image slots, over a connection of its own; unless quiet, with the connecting note open meanwhile.
std::expected<std::vector<vorn_smp::ImageSlot>, ErrorChain> read_half_image_state(BleAccess const& access,
    BleUpdateContext& context, Half half, bool quiet);

/// Waits for a restarted half to answer and says what it runs; never fails.
vorn_smp::HalfReturn wait_half_back(BleAccess const& access, BleUpdateContext& context, Half half,
    std::span<std::uint8_t const> expected);

/// Closes the session a run declared, unless the left half's restart took it already; never fails.
void close_update_session(BleAccess const& access, BleUpdateContext& context, DeclaredSession const& session);

/// Writes the bundle to both halves, right first, and confirms or reverts them. `session` tells the
/// caller what to close after a failure.
RunResult run_bluetooth_update(BleAccess const& access, BleUpdateContext& context, vorn_smp::Bundle const& bundle,
    DeclaredSession& session);

/// The keyboard MCU's image over its DFU service.
std::expected<void, ErrorChain> update_keyboard_mcu(BleAccess const& access, std::span<std::uint8_t const> image,
    std::optional<std::string> const& board, ProgressSink& sink);

/// The engine's three Bluetooth runs bound to these backends; the cable run is left empty.
UpdateEngine ble_runs(BleAccess access);

} // namespace vorn_update::ble
