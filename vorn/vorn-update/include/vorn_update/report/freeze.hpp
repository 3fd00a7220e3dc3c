// The keyboard's stored blobs (the freeze block and the event log), marking the freeze record
// reported, and the freeze report's text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <vorn_update/report/link.hpp>

namespace vorn_update::report {

inline constexpr std::uint8_t kFreezeBlob = 0;
inline constexpr std::uint8_t kEventsBlob = 1;
inline constexpr std::size_t kFreezeBlockSize = 36;
inline constexpr std::size_t kNoCap = std::numeric_limits<std::size_t>::max();

inline constexpr auto kBlobAnswerLimit = std::chrono::seconds(1);
inline constexpr auto kBlobBusyPause = std::chrono::milliseconds(200);
inline constexpr auto kMarkAnswerLimit = std::chrono::seconds(1);

/// Why a blob read gave no bytes. None has a user's text: each caller decides what it means.
struct BlobError {
    enum class Kind : std::uint8_t { Empty, NoAnswer, Status, Inconsistent };
    Kind kind { Kind::NoAnswer };
    std::uint8_t status { 0 }; // with Status

    static BlobError empty() { return { Kind::Empty, 0 }; }
    static BlobError no_answer() { return { Kind::NoAnswer, 0 }; }
    static BlobError with_status(std::uint8_t status) { return { Kind::Status, status }; }
    static BlobError inconsistent() { return { Kind::Inconsistent, 0 }; }
    friend bool operator==(BlobError const&, BlobError const&) = default;
};

using OtherEvent = std::function<void(HidEvent)>;

/**
 * Reads a blob by 24-byte chunks (command 0x14), at most `cap` bytes; every event that is not the
 * awaited answer goes to `on_other_event`. Blocks its thread, which must be the link's only reader.
 *
 *   auto block = read_blob(link, kFreezeBlob, kFreezeBlockSize, [&](HidEvent e) { handle(e); });
 */
std::expected<std::vector<std::uint8_t>, BlobError> read_blob(KeyboardLink& link, std::uint8_t blob, std::size_t cap,
    OtherEvent const& on_other_event);

/// The freeze block's fields the host reads; present only for a valid block.
struct FreezeBlock {
    std::uint8_t kind { 0 };
    std::uint8_t stalled { 0 };
    std::uint8_t flags { 0 };
    std::uint8_t freezes { 0 };
    std::uint32_t uptime_ms { 0 };
    std::uint32_t error_code { 0 };

    bool unread() const { return (flags & 0x01) != 0; }
};

/// The block when at least 36 bytes start with "BFRZ"; nothing for a short or foreign one.
std::optional<FreezeBlock> decode_freeze_block(std::span<std::uint8_t const> bytes);
/// The one-line summary of a freeze block.
std::string freeze_summary(FreezeBlock const& block);

/// Tells the keyboard its freeze record was reported (command 0x15): the answer's status, or
/// nothing when no usable answer came within 1 s.
std::optional<std::uint8_t> mark_freeze_reported(KeyboardLink& link, OtherEvent const& on_other_event);

/// What the report gathers over the link, in the order its text shows it.
struct KeyboardReport {
    std::expected<std::string, std::string> diag; // the section's text, or its error's
    std::string title;
    std::string written;
    std::vector<std::string> devices;
    std::optional<std::string> summary;
    std::expected<std::vector<std::uint8_t>, BlobError> freeze;
    std::expected<std::vector<std::uint8_t>, BlobError> events;
};

/// The report's text.
std::string format_report(KeyboardReport const& report);

struct ReportInputs {
    std::string title;
    std::string written;
    std::string name;
    std::optional<std::string> serial;
    std::optional<std::pair<std::string, std::string>> handshake;
    std::optional<std::uint8_t> protocol_version;
};

/// Probe, diagnostic section, both blobs and the summary, over the link; events that arrive
/// meanwhile are consumed.
KeyboardReport collect_keyboard_report(KeyboardLink& link, ReportInputs const& inputs);
/// The report job's work: collect and lay out.
std::string format_keyboard_report(KeyboardLink& link, ReportInputs const& inputs);

} // namespace vorn_update::report
