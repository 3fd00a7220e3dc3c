// The keyboard MCU's firmware over its DFU service, and the engine's Bluetooth runs bound to a
// backend factory and a clock.
#include <vorn_update/ble.hpp>

#include <fmt/format.h>
#include <vorn_ble/dfu/client.hpp>

#include "ble_internal.hpp"

namespace vorn_update::ble {

namespace {

namespace dfu = vorn_ble::dfu::client;
using PhaseKind = tlx_core::update::UpdatePhase::Kind;
using WaitKind = tlx_core::update::UpdateWait::Kind;

/// The keyboard-MCU update sends WaitOver after each of its waits whether a note is open or not.
void close_note(ProgressSink& sink)
{
    sink.waiting = false;
    sink.send(progress::WaitOver {});
}

/// Follows the client: bootloader steps into log lines, and once the STM32 is there, the transfer.
class McuObserver final : public dfu::DfuObserver {
public:
    // Holds references to the sink and the clock, so both must outlive the observer;
    // update_keyboard_mcu keeps it alive only for the flash call.
    McuObserver(ProgressSink& sink, tlx_core::Clock& clock)
        : m_sink(sink)
        , m_clock(clock)
    {
    }

    void step(dfu::BootloaderStep step) override
    {
        using Kind = dfu::BootloaderStep::Kind;
        // Computed for every step but used only by StillWaiting and Arrived; the other two steps
        // always log 0 seconds.
        auto const seconds = whole_seconds(step.elapsed);
        switch (step.kind) {
        // AlreadyThere and Arrived both call reached(), so the transfer phase starts whether the
        // MCU was already in its bootloader or had to reboot into it; Rebooting and StillWaiting
        // only log.
        case Kind::AlreadyThere:
            log_stm32_step({ Stm32Step::Kind::AlreadyInBootloader, 0 });
            reached();
            break;
        case Kind::Rebooting:
            log_stm32_step({ Stm32Step::Kind::Rebooting, 0 });
            break;
        case Kind::StillWaiting:
            log_stm32_step({ Stm32Step::Kind::NotThereYet, seconds });
            break;
        case Kind::Arrived:
            log_stm32_step({ Stm32Step::Kind::InBootloader, seconds });
            reached();
            break;
        }
    }

    // Each DFU stage becomes one progress event for the keyboard MCU chip; erasing and writing
    // carry done/size counts, verifying and finished carry none.
    void progress(dfu::DfuStage stage, std::size_t done, std::size_t size) override
    {
        switch (stage) {
        case dfu::DfuStage::Erasing:
            emit_half_progress(m_sink, kKeyboardMcu, TransferStage::erasing(done, size));
            break;
        case dfu::DfuStage::Writing:
            emit_half_progress(m_sink, kKeyboardMcu, TransferStage::writing(done, size));
            break;
        case dfu::DfuStage::Verifying:
            emit_half_progress(m_sink, kKeyboardMcu, TransferStage::checking());
            break;
        case dfu::DfuStage::Finished:
            emit_half_progress(m_sink, kKeyboardMcu, TransferStage::finished());
            break;
        }
    }

    // Becomes true only inside reached(); update_keyboard_mcu uses it to tell a failure before the
    // bootloader from one during the transfer.
    bool in_bootloader() const { return m_started.has_value(); }
    // Precondition: in_bootloader() is true, otherwise this dereferences an empty optional.
    tlx_core::Instant started() const { return *m_started; }

private:
    // Closes the bootloader wait note, announces the Writing phase on the left half and the
    // transfer start, then stamps the time later used to log the transfer duration.
    void reached()
    {
        close_note(m_sink);
        m_sink.send(phase(PhaseKind::Writing, Half::Left));
        m_sink.send(progress::TransferStarted { kKeyboardMcu });
        m_started = m_clock.now();
    }

    ProgressSink& m_sink;
    tlx_core::Clock& m_clock;
    std::optional<tlx_core::Instant> m_started;
};

} // namespace

std::expected<void, ErrorChain> update_keyboard_mcu(BleAccess const& access, std::span<std::uint8_t const> image,
    std::optional<std::string> const& board, ProgressSink& sink)
{
    auto& clock = *access.clock;
    // NOTE: refused before anything is sent: the keyboard would erase its flash on the START first.
    if (image.size() > dfu::kImageLimit)
        return std::unexpected(text::format_error("The image is too large ({} bytes, maximum {}).", image.size(), dfu::kImageLimit));
    kLog.debug("image {} bytes, crc-32 {:08x}", image.size(), dfu::image_crc(image));

    sink.send(phase(PhaseKind::Connecting));
    // The note is closed right after connect returns, success or not, so the early return below
    // leaves no wait open.
    sink.wait(connecting_note(Half::Left));
    auto backend = access.backend();
    auto client = dfu::DfuClient::connect(*backend, board, clock);
    close_note(sink);
    if (!client)
        return std::unexpected(text::error_from_message(dfu::message(client.error())).context("Could not reach the keyboard over Bluetooth"));
    kLog.debug("connected, {} bytes of image per write", client->chunk());

    // Closed by the observer's reached() once the bootloader answers, or explicitly below when it
    // never does.
    sink.wait(wait_note(WaitKind::Bootloader));
    McuObserver observer(sink, clock);
    auto flashed = client->flash_keyboard_mcu(image, observer);
    // No bootloader step was seen, so the failure came before any transfer began; only the note is
    // closed and no TransferFailed is sent.
    if (!observer.in_bootloader()) {
        close_note(sink);
        return std::unexpected(text::error_from_message(dfu::message(flashed.error())).context("The STM32 is not in its bootloader"));
    }
    // Past the bootloader the transfer had started, so the failure is reported as TransferFailed
    // for the MCU chip.
    if (!flashed) {
        sink.send(progress::TransferFailed { kKeyboardMcu });
        return std::unexpected(text::error_from_message(dfu::message(flashed.error())).context("The flash failed"));
    }
    // Seconds since reached(); for example 12.34 s logs as "12.3 s".
    auto const seconds = std::chrono::duration<double>(clock.now() - observer.started()).count();
    kLog.debug("wrote {} bytes in {:.1f} s", image.size(), seconds);
    return {};
}

// Every entry point captures its own copy of access, so the returned engine keeps the backend
// factory and clock after the argument is gone.
UpdateEngine ble_runs(BleAccess access)
{
    UpdateEngine engine;
    engine.run_bluetooth_update = [access](BleUpdateContext& context, vorn_smp::Bundle const& bundle, DeclaredSession& session) {
        return run_bluetooth_update(access, context, bundle, session);
    };
    engine.close_update_session = [access](BleUpdateContext& context, DeclaredSession const& session) {
        close_update_session(access, context, session);
    };
    engine.update_keyboard_mcu = [access](vorn_core::firmware::Firmware const& firmware, std::optional<std::string> const& board,
                                     ProgressSink& sink) -> std::expected<void, ErrorChain> {
        // Only the DfuBinary alternative can be flashed; any other firmware kind fails before a
        // connection is attempted.
        auto const* binary = std::get_if<vorn_core::firmware::DfuBinary>(&firmware.value);
        if (binary == nullptr)
            return std::unexpected(text::error_from_message("This firmware cannot be written that way."));
        return update_keyboard_mcu(access, binary->image, board, sink);
    };
    return engine;
}

} // namespace vorn_update::ble
