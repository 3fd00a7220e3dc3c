/*
 * Reads the freeze record and event log blobs from the keyboard chunk by chunk, decodes the
 * fixed-layout freeze record, and assembles everything into a plain-text report. read_blob runs a
 * request/answer loop over KeyboardLink, passing unrelated events to the caller's callback and
 * starting over when the keyboard's reported total changes mid-read. collect_keyboard_report runs
 * the probe, device lines, diag and both blob reads in that order on one link. format_report then
 * lays out the sections, with raw blobs encoded as base64. mark_freeze_reported is a separate
 * exchange that sends the keyboard the mark-freeze-reported command.
 */
#include <vorn_update/report/freeze.hpp>

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include <tlx_core/base64.hpp>
#include <vorn_hid_proto/commands.hpp>
#include <vorn_update/report/devices.hpp>
#include <vorn_update/report/diag.hpp>
#include <vorn_update/report/format.hpp>

namespace vorn_update::report {

namespace hid = vorn_hid_proto;

namespace {

// Each restart after a total change uses up one pass. When all passes are spent, read_blob reports
// inconsistent.
constexpr int kPasses = 3;
// The number of busy answers allowed for one chunk. The last one ends the read with the busy
// status.
constexpr int kRequestsPerChunk = 3;
// The status returned when the keyboard goes quiet after some bytes already arrived. This lets
// callers tell it apart from a read that never started, which gives no_answer.
constexpr std::uint8_t kSilentAfterData = 0x80;

// Freeze block layout, little-endian.
constexpr std::uint32_t kFreezeMagic = 0x5A524642; // "BFRZ" read as one little-endian word
// Field offsets inside the block. The magic word takes offset 0, and decode_freeze_block requires
// at least kFreezeBlockSize bytes before reading any of them.
constexpr std::size_t kKindAt = 8;
constexpr std::size_t kStalledAt = 9;
constexpr std::size_t kFlagsAt = 10;
constexpr std::size_t kFreezesAt = 11;
constexpr std::size_t kUptimeAt = 12;
constexpr std::size_t kErrorCodeAt = 16;

constexpr std::array<FlagName, 4> kStalledThreads { {
    { 0x01, "system workqueue" },
    { 0x02, "hid_wq" },
    { 0x04, "slow_wq" },
    { 0x08, "main loop" },
} };
constexpr std::array<FlagName, 2> kFreezeFlags { {
    { 0x01, "unread" },
    { 0x04, "restored from flash" },
} };

// The caller must ensure four bytes exist starting at `at`.
std::uint32_t u32_at(std::span<std::uint8_t const> bytes, std::size_t at)
{
    return static_cast<std::uint32_t>(bytes[at]) | (static_cast<std::uint32_t>(bytes[at + 1]) << 8)
        | (static_cast<std::uint32_t>(bytes[at + 2]) << 16) | (static_cast<std::uint32_t>(bytes[at + 3]) << 24);
}

bool is_unknown_command(HidEvent const& event)
{
    // Only a KeyboardError with code 0xFF counts. Any other error reaches the caller as an
    // unrelated event.
    auto const* error = std::get_if<hid::KeyboardError>(&event);
    return error && error->code == 0xFF;
}

// Answer means a matching chunk was stored. Silent means the deadline passed or the link closed.
// NotKnown means the keyboard rejected the command.
enum class ChunkOutcome : std::uint8_t { Answer, Silent, NotKnown };

/// Waits for the chunk at `offset` until `deadline`.
ChunkOutcome wait_chunk(KeyboardLink& link, std::uint8_t blob, std::uint16_t offset, tlx_core::Instant deadline,
    OtherEvent const& on_other_event, hid::BlobChunk& answer)
{
    // Chunks for another blob or offset, and any other event, are handed to on_other_event and the
    // loop keeps the same deadline. Stray traffic therefore never lengthens the wait. A Closed
    // event is forwarded first and then treated as silence.
    for (;;) {
        auto next = link.receive_until(deadline);
        if (!next)
            return ChunkOutcome::Silent;
        if (std::holds_alternative<hid::Closed>(*next)) {
            on_other_event(std::move(*next));
            return ChunkOutcome::Silent;
        }
        if (is_unknown_command(*next))
            return ChunkOutcome::NotKnown;
        if (auto* chunk = std::get_if<hid::BlobChunk>(&*next); chunk && chunk->blob == blob && chunk->offset == offset) {
            answer = std::move(*chunk);
            return ChunkOutcome::Answer;
        }
        on_other_event(std::move(*next));
    }
}

} // namespace

std::expected<std::vector<std::uint8_t>, BlobError> read_blob(KeyboardLink& link, std::uint8_t blob, std::size_t cap,
    OtherEvent const& on_other_event)
{
    for (int pass = 0; pass < kPasses; ++pass) {
        std::vector<std::uint8_t> bytes;
        std::optional<std::uint16_t> total;
        bool restart = false;
        while (!restart) {
            // The next offset is always the bytes already held. The read finishes at min(total,
            // cap), trimming any overshoot. For example, with total 300, cap 256 and 60-byte
            // chunks, the buffer grows to 300 and is cut to 256.
            if (total && bytes.size() >= std::min<std::size_t>(*total, cap)) {
                if (bytes.size() > cap)
                    bytes.resize(cap);
                return bytes;
            }
            auto const offset = static_cast<std::uint16_t>(bytes.size());
            hid::BlobChunk answer;
            for (int request = 1;; ++request) {
                auto command = hid::blob_chunk_command(blob, offset);
                link.send(command.id, command.data);
                // Each request gets its own answer deadline measured from its send.
                auto outcome = wait_chunk(link, blob, offset, link.now() + kBlobAnswerLimit, on_other_event, answer);
                if (outcome == ChunkOutcome::NotKnown)
                    return std::unexpected(BlobError::no_answer());
                if (outcome == ChunkOutcome::Silent) {
                    if (bytes.empty())
                        return std::unexpected(BlobError::no_answer());
                    return std::unexpected(BlobError::with_status(kSilentAfterData));
                }
                if (answer.status != hid::kBlobBusy)
                    break;
                if (request == kRequestsPerChunk)
                    return std::unexpected(BlobError::with_status(hid::kBlobBusy));
                link.sleep_for(kBlobBusyPause);
            }
            // "No such blob" means empty only on the first chunk. After data has arrived it is
            // reported as an ordinary status error.
            if (answer.status == hid::kBlobNoSuchBlob && bytes.empty())
                return std::unexpected(BlobError::empty());
            if (answer.status != hid::kBlobDelivered)
                return std::unexpected(BlobError::with_status(answer.status));
            // A changed total means the blob was rewritten during the read. The collected bytes
            // are discarded and the next pass starts over from offset zero.
            if (total && *total != answer.total) {
                restart = true;
                continue;
            }
            total = answer.total;
            // An empty chunk while still short would request the same offset forever, so it is
            // treated as inconsistent.
            if (answer.data.empty() && bytes.size() < *total)
                return std::unexpected(BlobError::inconsistent());
            bytes.insert(bytes.end(), answer.data.begin(), answer.data.end());
        }
    }
    return std::unexpected(BlobError::inconsistent());
}

std::optional<FreezeBlock> decode_freeze_block(std::span<std::uint8_t const> bytes)
{
    // Bytes 4 to 7 are never read, and any bytes past the fixed fields are ignored.
    if (bytes.size() < kFreezeBlockSize || u32_at(bytes, 0) != kFreezeMagic)
        return std::nullopt;
    FreezeBlock block;
    block.kind = bytes[kKindAt];
    block.stalled = bytes[kStalledAt];
    block.flags = bytes[kFlagsAt];
    block.freezes = bytes[kFreezesAt];
    block.uptime_ms = u32_at(bytes, kUptimeAt);
    block.error_code = u32_at(bytes, kErrorCodeAt);
    return block;
}

// For example, kind 2 with error 5 and uptime 3725000 gives "fatal error 5 at uptime 1 h 2 min 5
// s". Under a minute only seconds appear, such as "42 s".
std::string freeze_summary(FreezeBlock const& block)
{
    std::string kind;
    switch (block.kind) {
    case 1: kind = "freeze"; break;
    case 2: kind = fmt::format("fatal error {}", block.error_code); break;
    default: kind = fmt::format("record kind {}", block.kind); break;
    }
    std::uint64_t const u = block.uptime_ms;
    auto hours = u / 3'600'000;
    auto minutes = (u / 60'000) % 60;
    auto seconds = (u / 1'000) % 60;
    std::string uptime;
    if (u >= 3'600'000)
        uptime = fmt::format("{} h {} min {} s", hours, minutes, seconds);
    else if (minutes > 0)
        uptime = fmt::format("{} min {} s", minutes, seconds);
    else
        uptime = fmt::format("{} s", seconds);
    auto text = fmt::format("{} at uptime {}", kind, uptime);
    if (auto stalled = flag_names(block.stalled, kStalledThreads); !stalled.empty())
        text += fmt::format(" · stalled {}", join(stalled, ", "));
    if (auto flags = flag_names(block.flags, kFreezeFlags); !flags.empty())
        text += fmt::format(" · flags {}", join(flags, ", "));
    // The freeze count is added only when it is 2 or more.
    if (block.freezes >= 2)
        text += fmt::format(" · {} freezes since", block.freezes);
    return text;
}

std::optional<std::uint8_t> mark_freeze_reported(KeyboardLink& link, OtherEvent const& on_other_event)
{
    // Returns the keyboard's status byte. It returns nullopt on timeout, on an unknown-command
    // reply, or after forwarding a Closed event. Any other event is forwarded and waiting
    // continues until the deadline.
    link.send(hid::command::kMarkFreezeReported, {});
    auto const deadline = link.now() + kMarkAnswerLimit;
    for (;;) {
        auto next = link.receive_until(deadline);
        if (!next)
            return std::nullopt;
        if (auto const* answer = std::get_if<hid::FreezeAnswer>(&*next))
            return answer->status;
        if (is_unknown_command(*next))
            return std::nullopt;
        bool const closed = std::holds_alternative<hid::Closed>(*next);
        on_other_event(std::move(*next));
        if (closed)
            return std::nullopt;
    }
}

std::string format_report(KeyboardReport const& report)
{
    // A failed diag read still gets its section, showing the error. A blob that failed to read is
    // left out silently, and the summary appears only when the freeze block decoded.
    std::string text = fmt::format("{} report\n", report.title);
    text += fmt::format("written: {}\n", report.written);
    text += "\n== devices\n";
    for (auto const& line : report.devices)
        text += line + "\n";
    text += "\n== diag\n";
    if (report.diag)
        text += *report.diag;
    else
        text += fmt::format("not read: {}\n", report.diag.error());
    text += "\n== left half blobs\n";
    if (report.summary)
        text += fmt::format("freeze summary: {}\n", *report.summary);
    if (report.freeze)
        text += fmt::format("freeze: {}\n", tlx_core::base64_encode(*report.freeze));
    if (report.events)
        text += fmt::format("events: {}\n", tlx_core::base64_encode(*report.events));
    return text;
}

// All steps share one link in a fixed order. During the blob reads, unrelated events are dropped
// by the discard callback. The freeze summary exists only when the freeze blob both read and
// decoded.
KeyboardReport collect_keyboard_report(KeyboardLink& link, ReportInputs const& inputs)
{
    auto probe = probe::probe_keyboard(link, inputs.protocol_version, { .slots_status = true, .radio = true, .host_slots = true });
    auto devices = devices_lines(inputs.name, inputs.serial, probe);
    auto diag = diag_report(link, { inputs.title, inputs.name, inputs.serial, inputs.handshake, inputs.protocol_version });
    auto discard = [](HidEvent) {};
    auto freeze = read_blob(link, kFreezeBlob, kNoCap, discard);
    auto events = read_blob(link, kEventsBlob, kNoCap, discard);
    std::optional<std::string> summary;
    if (freeze) {
        if (auto block = decode_freeze_block(*freeze))
            summary = freeze_summary(*block);
    }
    // A diag error is turned into its message string so the report holds plain text either way.
    KeyboardReport report {
        .diag = diag ? std::expected<std::string, std::string>(diag->text) : std::unexpected(std::string(message(diag.error()))),
        .title = inputs.title,
        .written = inputs.written,
        .devices = std::move(devices),
        .summary = std::move(summary),
        .freeze = std::move(freeze),
        .events = std::move(events),
    };
    return report;
}

std::string format_keyboard_report(KeyboardLink& link, ReportInputs const& inputs)
{
    return format_report(collect_keyboard_report(link, inputs));
}

} // namespace vorn_update::report
