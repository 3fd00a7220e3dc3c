/*
 * Runs a firmware update of the keyboard's MCU over three GATT links: acked command writes,
 * unacked data writes, and a followed answer characteristic whose notifications and reads go
 * through parse_answer. connect finds the board, halts the backend's scan and opens the links.
 * flash_keyboard_mcu then reaches the bootloader, sends START with the image length and zlib
 * CRC-32, waits out the erase, streams the image with periodic progress reads, and polls until the
 * board reports Done. Each command write is preceded by draining stale notifications, so the next
 * notification is taken as that command's answer.
 */
#include <vorn_ble/bluez.hpp>
#include <vorn_ble/dfu/client.hpp>

#include <algorithm>
#include <array>
#include <chrono>

#include <fmt/format.h>
#include <tlx_core/expected.hpp>
#include <tlx_core/log.hpp>
#include <zlib.h>

namespace vorn_ble::dfu::client {

using namespace std::chrono_literals;
using tlx_core::Duration;

namespace {

constexpr tlx_core::log::Target kLog { "vorn_ble::dfu::client" };

// Commands of the DFU command characteristic.
constexpr std::uint8_t kStart = 0x01;  // START, length (u32 LE), CRC-32 (u32 LE)
constexpr std::uint8_t kStatus = 0x03; // answer the bootloader's state
constexpr std::uint8_t kReboot = 0x04; // put the STM32 into its bootloader
// 1 + 4 + 4: the opcode, then the two u32 fields that put_le32 places at offsets 1 and 5.
constexpr std::size_t kStartSize = 9;

constexpr auto kRequestLimit = 10s;
constexpr auto kEraseLimit = 60s;
constexpr auto kCheckLimit = 60s;
constexpr auto kBootloaderLimit = 30s;
constexpr auto kStillWaitingEvery = 5s;
constexpr auto kDrainWait = 5ms;
// Verification waits this long for a notification before reading the answer characteristic
// directly, so a missed notification delays it by at most half a second.
constexpr auto kCheckSlice = 500ms;
/// The answer characteristic is read after every this many data pieces.
constexpr std::size_t kPiecesPerCheck = 8;

constexpr std::string_view kAsking = "asking what the STM32 is doing";
constexpr std::string_view kRebooting = "rebooting the STM32 into its bootloader";
constexpr std::string_view kErasing = "erasing the STM32's flash";
constexpr std::string_view kChecking = "waiting for the STM32 to check the image";

// Idle and Ready both count as the bootloader running; any other state, NotReady and Unknown
// included, sends reach_bootloader on to a reboot or to further polling.
bool in_bootloader(DfuAnswer const& answer)
{
    auto kind = answer.status.kind();
    return kind == DfuStateKind::Idle || kind == DfuStateKind::Ready;
}

// A fault fails the answer even when its state looks healthy.
bool failed(DfuAnswer const& answer)
{
    return answer.status.kind() == DfuStateKind::Error || answer.fault.kind() != DfuFaultKind::None;
}

// Writes value least significant byte first into out[at..at+3]; e.g. 3000 (0x0BB8) at offset 1
// gives B8 0B 00 00 in out[1..4].
void put_le32(std::array<std::uint8_t, kStartSize>& out, std::size_t at, std::uint32_t value)
{
    for (std::size_t i = 0; i < 4; ++i)
        out[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

} // namespace

// Pieces of 1 GiB keep each length within zlib's uInt, and chaining the running value gives the
// same CRC as a single call over the whole image.
std::uint32_t image_crc(std::span<std::uint8_t const> image)
{
    uLong crc = crc32(0L, Z_NULL, 0);
    // zlib takes a uInt length; feed large images in pieces.
    constexpr std::size_t kPiece = 1u << 30;
    for (std::size_t at = 0; at < image.size(); at += kPiece) {
        auto length = std::min(kPiece, image.size() - at);
        crc = crc32(crc, image.data() + at, static_cast<uInt>(length));
    }
    return static_cast<std::uint32_t>(crc);
}

// Stops at the first 5 ms wait that brings nothing; a link error also ends the drain, and it is
// not reported.
void drain_notifications(GattLink& answers)
{
    while (true) {
        auto got = answers.recv_timeout(kDrainWait);
        if (!got || !*got)
            return;
        kLog.debug("dropping a notification left over from an earlier command: {}", fmt::join(**got, ", "));
    }
}

// Reads the characteristic's current value instead of waiting for a notification.
std::expected<DfuAnswer, DfuClientError> read_answer(GattLink& answers)
{
    auto bytes = answers.read();
    if (!bytes)
        return std::unexpected(DfuClientError::ble(bytes.error()));
    return parse_answer(*bytes);
}

// m_chunk is max_write rounded down to an even count (183 gives 182, 1 gives 0). The clock is held
// by pointer, so it must outlive the client.
DfuClient::DfuClient(std::unique_ptr<GattLink> command, std::unique_ptr<GattLink> data, std::unique_ptr<GattLink> answers,
    tlx_core::Clock& clock)
    : m_command(std::move(command))
    , m_data(std::move(data))
    , m_answers(std::move(answers))
    , m_chunk(m_data->max_write() & ~std::size_t { 1 })
    , m_timeout(kRequestLimit)
    , m_clock(&clock)
{
}

// Fails with the backend's error, or find_board's when no single board matches. The scan is
// stopped before any link opens, and a failure opening any link returns at once, destroying the
// links already opened.
std::expected<DfuClient, DfuClientError> DfuClient::connect(BleBackend& backend, std::optional<std::string> const& name,
    tlx_core::Clock& clock)
{
    auto boards = backend.list_boards();
    if (!boards)
        return std::unexpected(DfuClientError::ble(boards.error()));
    auto board = TLX_TRY(find_board(*boards, name, carries_keyboard_service));
    backend.stop_watcher();

    auto open = [&](Uuid characteristic, LinkOptions options) -> std::expected<std::unique_ptr<GattLink>, DfuClientError> {
        auto link = backend.open_link_with(board.id, uuids::kDfuService, characteristic, options);
        if (!link)
            return std::unexpected(DfuClientError::ble(link.error()));
        return std::move(*link);
    };
    // The command link writes with acknowledgement, the data link without, and only the answers
    // link follows notifications.
    auto command = TLX_TRY(open(uuids::kDfuCommand, LinkOptions { .follow = false, .write = true, .acked = true }));
    auto data = TLX_TRY(open(uuids::kDfuData, LinkOptions { .follow = false, .write = true, .acked = false }));
    auto answers = TLX_TRY(open(uuids::kDfuAnswer, LinkOptions { .follow = true, .write = false, .acked = false }));
    return DfuClient(std::move(command), std::move(data), std::move(answers), clock);
}

std::expected<DfuClient, DfuClientError> DfuClient::connect(std::optional<std::string> const& name)
{
    auto backend = backend::make_backend();
    return connect(*backend, name);
}

// Each recv_timeout gets only the time left before the deadline; an empty wake-up loops back to
// recheck it. A notification that arrives is returned through parse_answer, failure included.
std::expected<DfuAnswer, DfuClientError> DfuClient::await_answer(Duration limit, std::string_view doing)
{
    auto deadline = m_clock->now() + limit;
    while (true) {
        auto now = m_clock->now();
        if (now >= deadline)
            return std::unexpected(DfuClientError::timeout(std::string(doing), limit));
        auto got = m_answers->recv_timeout(deadline - now);
        if (!got)
            return std::unexpected(DfuClientError::ble(got.error()));
        // The first notification after the command is its answer.
        if (*got)
            return parse_answer(**got);
    }
}

std::expected<DfuAnswer, DfuClientError> DfuClient::dfu_request(std::span<std::uint8_t const> command, Duration limit,
    std::string_view doing)
{
    // Without the drain, a notification left over from an earlier command would be taken as this
    // command's answer.
    drain_notifications(*m_answers);
    if (auto written = m_command->write(command); !written)
        return std::unexpected(DfuClientError::ble(written.error()));
    return await_answer(limit, doing);
}

// Asks for the status, reboots only if the board is not already in its bootloader, then polls the
// status about once a second until kBootloaderLimit has passed since start. A Locked fault in any
// answer ends it as Refused.
std::expected<void, DfuClientError> DfuClient::reach_bootloader(DfuObserver& observer)
{
    auto start = m_clock->now();
    std::array const status { kStatus };
    std::array const reboot { kReboot };

    auto answer = TLX_TRY(dfu_request(status, m_timeout, kAsking));
    if (answer.fault.kind() == DfuFaultKind::Locked)
        return std::unexpected(DfuClientError::refused(answer.status, answer.fault));
    if (in_bootloader(answer)) {
        observer.step({ BootloaderStep::Kind::AlreadyThere });
        return {};
    }

    observer.step({ BootloaderStep::Kind::Rebooting });
    answer = TLX_TRY(dfu_request(reboot, m_timeout, kRebooting));
    if (answer.fault.kind() == DfuFaultKind::Locked)
        return std::unexpected(DfuClientError::refused(answer.status, answer.fault));
    if (in_bootloader(answer)) {
        observer.step({ BootloaderStep::Kind::Arrived, m_clock->now() - start });
        return {};
    }

    kLog.debug("the board could not put the STM32 in its bootloader ({}); waiting in case it is reset by hand",
        message(answer.fault));
    // The first StillWaiting note comes at least 5 s after the reboot answer, and later ones at
    // least 5 s apart.
    auto last_note = m_clock->now();
    while (true) {
        if (m_clock->now() - start >= kBootloaderLimit)
            return std::unexpected(DfuClientError::not_ready(m_clock->now() - start));
        m_clock->sleep_for(1s);
        answer = TLX_TRY(dfu_request(status, m_timeout, kAsking));
        if (answer.fault.kind() == DfuFaultKind::Locked)
            return std::unexpected(DfuClientError::refused(answer.status, answer.fault));
        auto now = m_clock->now();
        if (in_bootloader(answer)) {
            observer.step({ BootloaderStep::Kind::Arrived, now - start });
            return {};
        }
        if (now - last_note >= kStillWaitingEvery) {
            observer.step({ BootloaderStep::Kind::StillWaiting, now - start });
            last_note = now;
        }
    }
}

std::expected<void, DfuClientError> DfuClient::flash_keyboard_mcu(std::span<std::uint8_t const> image, DfuObserver& observer)
{
    // NOTE: refused before anything is sent: the keyboard would take the START and erase its flash first.
    if (image.size() > kImageLimit)
        return std::unexpected(DfuClientError::image_too_large(image.size()));

    TLX_TRY_VOID(reach_bootloader(observer));
    if (image.empty())
        return std::unexpected(DfuClientError::empty_image());
    // m_chunk is even, so anything under 2 is 0, which would never advance the write loop below.
    if (m_chunk < 2)
        return std::unexpected(DfuClientError::chunk_too_small(m_chunk));

    auto const size = image.size();
    observer.progress(DfuStage::Erasing, 0, size);
    std::array<std::uint8_t, kStartSize> start {};
    start[0] = kStart;
    put_le32(start, 1, static_cast<std::uint32_t>(size));
    put_le32(start, 5, image_crc(image));

    // START bypasses dfu_request so that a failed write only logs a warning; the erase answer then
    // decides the outcome.
    drain_notifications(*m_answers);
    if (auto written = m_command->write(start); !written)
        kLog.warn("the START write did not come back cleanly ({}); waiting anyway", message(written.error()));
    // The erase answer must carry no fault and the state Ready; any other clean state is reported
    // as Malformed.
    auto answer = TLX_TRY(await_answer(kEraseLimit, kErasing));
    if (failed(answer))
        return std::unexpected(DfuClientError::refused(answer.status, answer.fault));
    if (answer.status.kind() != DfuStateKind::Ready)
        return std::unexpected(DfuClientError::malformed(
            fmt::format("the keyboard answered a start with {} rather than being ready", message(answer.status))));
    observer.progress(DfuStage::Erasing, size, size);
    observer.progress(DfuStage::Writing, 0, size);

    // After every kPiecesPerCheck-th piece except the final one, the answer characteristic is read
    // for progress. E.g. 3000 bytes with m_chunk 180 make 17 pieces; reads follow pieces 8 and 16
    // (1440 and 2880 bytes), and none follows piece 17.
    std::size_t pieces = 0;
    for (std::size_t at = 0; at < size; at += m_chunk) {
        auto piece = image.subspan(at, std::min(m_chunk, size - at));
        if (auto written = m_data->write(piece); !written)
            return std::unexpected(DfuClientError::ble(written.error()));
        ++pieces;
        auto done = at + piece.size();
        if (pieces % kPiecesPerCheck != 0 || done == size)
            continue;
        auto taken = TLX_TRY(read_answer(*m_answers));
        if (failed(taken))
            return std::unexpected(DfuClientError::refused(taken.status, taken.fault));
        // The board's byte count is capped at size; an answer without a count reports the bytes
        // sent so far instead.
        observer.progress(DfuStage::Writing, taken.value ? std::min<std::size_t>(*taken.value, size) : done, size);
    }

    observer.progress(DfuStage::Writing, size, size);
    observer.progress(DfuStage::Verifying, size, size);
    // Each pass waits up to kCheckSlice for a notification, otherwise reads the characteristic,
    // and repeats until Done, a failure, or kCheckLimit.
    auto deadline = m_clock->now() + kCheckLimit;
    while (true) {
        auto now = m_clock->now();
        if (now >= deadline)
            return std::unexpected(DfuClientError::timeout(std::string(kChecking), kCheckLimit));
        auto got = m_answers->recv_timeout(std::min<Duration>(deadline - now, kCheckSlice));
        if (!got)
            return std::unexpected(DfuClientError::ble(got.error()));
        // A parse or read failure ends the flash; a clean state other than Done keeps the loop
        // going.
        auto checked = *got ? parse_answer(**got) : read_answer(*m_answers);
        if (!checked)
            return std::unexpected(checked.error());
        if (failed(*checked))
            return std::unexpected(DfuClientError::refused(checked->status, checked->fault));
        if (checked->status.kind() == DfuStateKind::Done) {
            observer.progress(DfuStage::Finished, size, size);
            return {};
        }
    }
}

} // namespace vorn_ble::dfu::client
