// The keyboard's diagnostic records (its MCU's and its left half's, this boot and the one
// before), read by pages over the link, their text blocks, and the report's diagnostic section.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include <vorn_update/report/link.hpp>

namespace vorn_update::report {

inline constexpr auto kPageAnswerLimit = std::chrono::milliseconds(1500);
inline constexpr auto kFetchPause = std::chrono::milliseconds(400);
inline constexpr auto kSecondFetchPause = std::chrono::seconds(1);
inline constexpr std::size_t kPageData = 24;

/// What the page reads work with and keep up to date from the events they see.
struct DiagContext {
    KeyboardLink& link;
    std::optional<std::pair<std::string, std::string>> handshake; // layout id, revision id
    std::optional<std::uint8_t> protocol_version;
};

/// One page answer and when it arrived.
struct PageAnswer {
    vorn_hid_proto::RecordPage page;
    tlx_core::Instant arrived;
};

/// Asks for one page (command 0x11) and waits up to 1.5 s for its answer; every other event is
/// consumed, the handshake and protocol version into the context.
std::optional<PageAnswer> query_record_page(DiagContext& context, std::uint8_t record, std::uint8_t page, std::uint8_t fetch);

struct Stm32BootRecord {
    std::uint16_t boot_count { 0 };
    std::uint32_t uptime_s { 0 };
    std::uint8_t reset_flags { 0 };
    std::uint8_t status_flags { 0 };
    std::uint8_t transport_state { 0 };
    std::uint8_t idle_step { 0 };
    std::uint8_t right_half { 0 };
    std::uint8_t power_gate { 0 };
    std::uint16_t link_up_frames { 0 };
    std::uint16_t uart_overrun { 0 };
    std::uint16_t uart_framing { 0 };
    std::uint16_t uart_noise { 0 };
    std::uint16_t uart_parity { 0 };
    std::uint16_t uart_queue_full { 0 };
    std::uint16_t frames_dropped { 0 };
    std::uint16_t frames_bad_crc { 0 };
    std::uint16_t frames_cut_short { 0 };
    std::uint32_t frames_received { 0 };
    std::uint32_t frames_sent { 0 };
    std::uint32_t last_frame_ms { 0 };
    std::uint32_t longest_gap_ms { 0 };
    std::optional<std::uint8_t> rescue_probes;
    std::optional<std::uint8_t> rescue_restarts;
    friend bool operator==(Stm32BootRecord const&, Stm32BootRecord const&) = default;
};

struct ThreadStall {
    std::uint32_t stalled_now_ms { 0 };
    std::uint32_t longest_ms { 0 };
    friend bool operator==(ThreadStall const&, ThreadStall const&) = default;
};

inline constexpr std::array<std::string_view, 4> kStallThreads { "main loop", "HID queue", "system workqueue", "UART RX" };

struct NrfBootRecord {
    std::uint16_t boot_count { 0 };
    std::uint32_t uptime_s { 0 };
    std::uint32_t reset_reason { 0 };
    std::uint8_t status_flags { 0 };
    std::uint8_t bluetooth_slot { 0 };
    std::uint8_t radio_link { 0 };
    std::uint8_t stm32_idle_step { 0 };
    std::uint16_t conn_interval { 0 };
    std::uint16_t conn_latency { 0 };
    std::uint16_t conn_timeout { 0 };
    std::uint16_t uart_frames { 0 };
    std::uint16_t uart_bad_frames { 0 };
    std::uint16_t uart_rx_errors { 0 };
    std::uint16_t uart_overruns { 0 };
    std::uint16_t uart_line_errors { 0 };
    std::uint16_t uart_ring_drops { 0 };
    std::uint16_t uart_rx_restarts { 0 };
    std::uint16_t key_reports { 0 };
    std::uint16_t key_reports_dropped { 0 };
    std::uint16_t ble_key_reports_failed { 0 };
    std::uint16_t battery_notify_failed { 0 };
    std::uint16_t right_radio_hops { 0 };
    std::uint16_t right_radio_timeouts { 0 };
    std::uint16_t longest_hid_send_ms { 0 };
    std::uint32_t last_stm32_byte_ms { 0 };
    std::uint32_t last_right_packet_ms { 0 };
    std::array<ThreadStall, 4> stalls {};
    /// Set when the data is an older copy than the fetch before the read.
    std::optional<std::uint16_t> data_age_ms;
    friend bool operator==(NrfBootRecord const&, NrfBootRecord const&) = default;
};

struct RecordAbsent {
    friend bool operator==(RecordAbsent const&, RecordAbsent const&) = default;
};
struct RecordFailed {
    std::string text;
    friend bool operator==(RecordFailed const&, RecordFailed const&) = default;
};
template <typename Record>
using RecordRead = std::variant<Record, RecordAbsent, RecordFailed>;

/// Decoders of a whole record's bytes; the failure text when the format or size is not understood.
std::expected<Stm32BootRecord, std::string> decode_stm32_boot(std::span<std::uint8_t const> bytes);
std::expected<NrfBootRecord, std::string> decode_nrf_boot(std::span<std::uint8_t const> bytes);

/// Reads record 0 or 1.
RecordRead<Stm32BootRecord> read_stm32_record(DiagContext& context, std::uint8_t record);
/// Reads record 2 or 3; `fetched_at` is when the fetch before it was asked for.
RecordRead<NrfBootRecord> read_nrf_record(DiagContext& context, std::uint8_t record, tlx_core::Instant fetched_at);

void describe_stm32_boot(std::string& text, std::string_view title, RecordRead<Stm32BootRecord> const& read);
void describe_nrf_boot(std::string& text, std::string_view title, RecordRead<NrfBootRecord> const& read);

enum class DiagError : std::uint8_t {
    NoAnswer = 0,
    NoDiagnostics = 1,
    UnsupportedFormat = 2,
};

struct DiagFailure {
    DiagError error;
    std::uint8_t format { 0 }; // with UnsupportedFormat
    friend bool operator==(DiagFailure const&, DiagFailure const&) = default;
};

std::string message(DiagFailure const& failure);
std::string_view name(DiagError error);

struct DiagSection {
    std::string text;
    std::optional<std::string> note;
};

struct DiagInputs {
    std::string title;
    std::string name;
    std::optional<std::string> serial;
    std::optional<std::pair<std::string, std::string>> handshake;
    std::optional<std::uint8_t> protocol_version;
};

/// Fetches and reads the four records and writes the section; blocks for the whole exchange.
std::expected<DiagSection, DiagFailure> diag_report(KeyboardLink& link, DiagInputs const& inputs);

} // namespace vorn_update::report
