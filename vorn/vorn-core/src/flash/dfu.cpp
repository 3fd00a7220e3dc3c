/*
 * Writes a firmware image through a DfuSe bootloader using USB control requests. write picks the
 * image, checks that it fits below kFlashEnd, claims interface 0 and clears any error state. It
 * then erases pages, writes each block at an address set by dfuse_command, points back at the base
 * and leaves DFU with dfu_leave. After each request the GETSTATUS answer is polled by wait_while,
 * which stops on an error status, on a timeout, or once the device is no longer in the state being
 * waited on. Progress goes to the sink as a share of erase and write bytes.
 */
#include <vorn_core/flash/dfu.hpp>

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include <tlx_core/log.hpp>

namespace vorn_core::flash::dfu {

namespace {

constexpr tlx_core::log::Target kLog { "vorn_core::flash::dfu" };
constexpr std::uint16_t kInterface = 0;
// Block 0 of a DNLOAD carries a DfuSe command rather than data.
constexpr std::uint16_t kCommandBlock = 0;
// Block 2 carries data that the device writes at the address pointer last set.
constexpr std::uint16_t kDataBlock = 2;

// True only for a transfer that failed because the device went away.
bool disconnected(CoreError const& error)
{
    return error.kind == CoreErrorKind::Transfer && error.transfer == TransferErrorKind::Disconnected;
}

std::string_view status_name(std::uint8_t status)
{
    // Names of the DFU status codes, in the order of their values 0 to 15.
    static constexpr std::array<std::string_view, 16> names { "OK", "errTARGET", "errFILE", "errWRITE", "errERASE",
        "errCHECK_ERASED", "errPROG", "errVERIFY", "errADDRESS", "errNOTDONE", "errFIRMWARE", "errVENDOR", "errUSBR",
        "errPOR", "errUNKNOWN", "errSTALLEDPKT" };
    return status < names.size() ? names[status] : "unknown";
}

tlx_core::Duration poll_pause(DfuStatus const& status)
{
    // Uses the poll time the device asks for, but never less than kMinPoll, so a reported 0 still
    // pauses.
    return std::max<tlx_core::Duration>(std::chrono::milliseconds(status.poll_timeout_ms), kMinPoll);
}

// A device that reports an error must not be taken for one that finished: the data it was given
// is not in flash.
std::expected<void, CoreError> check(DfuStatus const& status, std::string_view step)
{
    // Both conditions must hold: a state other than Error and a status of 0, which is OK.
    if (status.state != State::Error && status.status == 0)
        return {};
    return std::unexpected(CoreError::dfu(fmt::format("{} failed: device status {} ({:#04x}) in state {:#04x}", step,
        status_name(status.status), status.status, status.state)));
}

/// Asks for the status again while `waiting` holds, pausing by the device's poll time between
/// requests, and gives up once the wait has run longer than that poll time and kWaitSlack.
template <typename Waiting>
std::expected<DfuStatus, CoreError> wait_while(UsbControl& device, DfuStatus status, Waiting waiting, std::string_view step,
    tlx_core::Clock& clock, bool gone_is_done = false)
{
    // The deadline is measured from the first call and spans all polls.
    auto const started = clock.now();
    while (true) {
        // Checked before the waiting test, so an error ends the loop even while the device is
        // still busy.
        if (auto checked = check(status, step); !checked)
            return std::unexpected(checked.error());
        if (!waiting(status))
            return status;
        auto pause = poll_pause(status);
        auto waited = clock.now() - started;
        // The limit uses the latest poll time, so it moves whenever the device reports a new one.
        if (waited > pause + kWaitSlack)
            return std::unexpected(CoreError::dfu(fmt::format("{} did not finish: device still in state {:#04x} after {} ms",
                step, status.state, std::chrono::duration_cast<std::chrono::milliseconds>(waited).count())));
        kLog.debug("DFU: polling — state={:#04x}, status={:#04x}, timeout={}ms", status.state, status.status,
            std::chrono::duration_cast<std::chrono::milliseconds>(pause).count());
        clock.sleep_for(pause);
        auto next = dfu_get_status(device);
        if (!next) {
            // With gone_is_done, any failed status request after the first counts as finished and
            // returns the last status seen.
            if (gone_is_done)
                return status;
            return std::unexpected(next.error());
        }
        status = *next;
    }
}

} // namespace

std::expected<DfuStatus, CoreError> dfu_get_status(UsbControl& device)
{
    auto answer = device.control_in(kGetStatus, 0, kInterface, 6, kRequestTimeout);
    if (!answer)
        return std::unexpected(answer.error());
    // The six bytes are status, a three-byte little-endian poll time, state and a string index
    // that is not kept; bytes 00 64 00 00 give status 0 and a poll time of 100 ms.
    if (answer->size() < 6)
        return std::unexpected(CoreError::dfu("GETSTATUS returned fewer than 6 bytes"));
    auto const& bytes = *answer;
    return DfuStatus {
        .status = bytes[0],
        .poll_timeout_ms = std::uint32_t { bytes[1] } | (std::uint32_t { bytes[2] } << 8) | (std::uint32_t { bytes[3] } << 16),
        .state = bytes[4],
    };
}

std::expected<void, CoreError> dfuse_command(UsbControl& device, std::uint8_t command, std::uint32_t address,
    tlx_core::Clock& clock)
{
    // The command byte comes first, then the address least significant byte first, so 0x08000000
    // goes out as the command followed by 00 00 00 08.
    std::array<std::uint8_t, 5> data { command, static_cast<std::uint8_t>(address), static_cast<std::uint8_t>(address >> 8),
        static_cast<std::uint8_t>(address >> 16), static_cast<std::uint8_t>(address >> 24) };
    if (auto sent = device.control_out(kDnload, kCommandBlock, kInterface, data, kRequestTimeout); !sent)
        return sent;
    auto status = dfu_get_status(device);
    if (!status)
        return std::unexpected(status.error());
    auto step = fmt::format("{} at {:#010x}", command == kErasePage ? "erase" : "set address", address);
    // Waits only while the device reports DnBusy; the status read right after the request is the
    // first one checked.
    auto done = wait_while(device, *status, [](DfuStatus const& s) { return s.state == State::DnBusy; }, step, clock);
    if (!done)
        return std::unexpected(done.error());
    return {};
}

std::expected<void, CoreError> dfu_leave(UsbControl& device, tlx_core::Clock& clock)
{
    // A bootloader may reset before it has answered the request, or as soon as it has it: the
    // image is written and the device has gone to start it. Any other failure leaves it in DFU
    // mode, with nothing started.
    if (auto sent = device.control_out(kDnload, kDataBlock, kInterface, {}, kRequestTimeout); !sent) {
        // A device that is already gone counts as started.
        if (disconnected(sent.error()))
            return {};
        return sent;
    }
    auto status = dfu_get_status(device);
    if (!status) {
        // A disconnect on the first status request also counts as success, for the same reason.
        if (disconnected(status.error()))
            return {};
        return std::unexpected(status.error());
    }
    // Polls until the state is Manifest; any failure of a later status request is taken as the
    // reset that starts the image.
    auto done = wait_while(device, *status, [](DfuStatus const& s) { return s.state != State::Manifest; }, "leave", clock, true);
    if (!done)
        return std::unexpected(done.error());
    return {};
}

std::expected<std::span<std::uint8_t const>, CoreError> image_for(firmware::Firmware const& firmware, std::uint16_t pid)
{
    if (auto const* binary = std::get_if<firmware::DfuBinary>(&firmware.value))
        return std::span<std::uint8_t const>(binary->image);
    if (auto const* dual = std::get_if<firmware::TindralDual>(&firmware.value)) {
        // A dual file holds two images: the first goes to a device whose pid matches its own, and
        // every other pid gets the second.
        if (pid == dual->first.pid)
            return std::span<std::uint8_t const>(dual->first.image);
        return std::span<std::uint8_t const>(dual->second.image);
    }
    return std::unexpected(CoreError::invalid_firmware("Intel HEX cannot be flashed via DFU"));
}

std::expected<void, CoreError> write(UsbControl& device, firmware::Firmware const& firmware, std::uint32_t base,
    std::uint16_t pid, ProgressSink const& sink, tlx_core::Clock& clock)
{
    auto chosen = image_for(firmware, pid);
    if (!chosen)
        return std::unexpected(chosen.error());
    auto const image = *chosen;
    std::uint64_t const length = image.size();
    // The erase covers one page past the image, so that page must fit too: base plus length plus
    // kPageSize may not go past kFlashEnd.
    if (std::uint64_t { base } + length + kPageSize > kFlashEnd)
        return std::unexpected(CoreError::invalid_firmware(fmt::format("firmware too large: {} bytes exceeds flash capacity", length)));

    if (auto claimed = device.claim_interface(0); !claimed)
        return claimed;

    auto status = dfu_get_status(device);
    if (!status)
        return std::unexpected(status.error());
    // A device left in the error state is cleared once; if it is still in error afterwards,
    // flashing stops.
    if (status->state == State::Error) {
        kLog.debug("DFU: clearing error status");
        if (auto cleared = device.control_out(kClrStatus, 0, kInterface, {}, kRequestTimeout); !cleared)
            return cleared;
        status = dfu_get_status(device);
        if (!status)
            return std::unexpected(status.error());
        if (status->state == State::Error)
            return std::unexpected(CoreError::dfu("failed to clear error status"));
    }

    // Progress counts erase bytes, then write bytes: with 1024-byte pages and a 3000-byte image,
    // span is 4024 and total is 7024.
    std::uint64_t const span = length + kPageSize;
    std::uint64_t const total = length + span;
    kLog.info("DFU: erasing flash");
    std::uint64_t pages = 0;
    // Erases from base in page steps until the span is covered; in the example, pages at offsets
    // 0, 1024, 2048 and 3072 are erased.
    for (std::uint64_t address = base; address < base + span; address += kPageSize) {
        kLog.debug("DFU: erasing sector at {:#010x}", address);
        if (auto erased = dfuse_command(device, kErasePage, static_cast<std::uint32_t>(address), clock); !erased)
            return erased;
        ++pages;
        // Erase progress is capped at span, so the last page reports 4024 rather than 4096.
        sink({ FlashPhase::Erasing, std::min(pages * kPageSize, span), total });
    }

    kLog.info("DFU: writing {} bytes of firmware", length);
    for (std::uint64_t offset = 0; offset < length; offset += kPageSize) {
        // The last chunk holds whatever is left of the image.
        auto chunk = std::min<std::uint64_t>(kPageSize, length - offset);
        auto address = static_cast<std::uint32_t>(base + offset);
        kLog.debug("DFU: writing block at {:#010x}", address);
        // Each block sets the address pointer first, so every data DNLOAD can use block 2.
        if (auto pointed = dfuse_command(device, kSetAddress, address, clock); !pointed)
            return pointed;
        if (auto sent = device.control_out(kDnload, kDataBlock, kInterface, image.subspan(offset, chunk), kRequestTimeout); !sent)
            return sent;
        auto block = dfu_get_status(device);
        if (!block)
            return std::unexpected(block.error());
        // Waits until the device returns to DnloadIdle after the block.
        auto idle = wait_while(device, *block, [](DfuStatus const& s) { return s.state != State::DnloadIdle; },
            fmt::format("write at {:#010x}", address), clock);
        if (!idle)
            return std::unexpected(idle.error());
        // Write progress is counted after the erase span and ends at total.
        sink({ FlashPhase::Writing, span + offset + chunk, total });
    }

    sink({ FlashPhase::Resetting, 0, 0 });
    clock.sleep_for(kLeavePause);
    // The address pointer is set back to base before leaving, which DfuSe uses as the address to
    // start from.
    if (auto pointed = dfuse_command(device, kSetAddress, base, clock); !pointed)
        return pointed;
    kLog.info("DFU: rebooting device");
    if (auto left = dfu_leave(device, clock); !left)
        return left;
    sink({ FlashPhase::Complete, 0, 0 });
    return {};
}

} // namespace vorn_core::flash::dfu
