/*
 * Reads diagnostic boot records from the keyboard page by page over its report link, decodes the
 * STM32 and left-nRF records, and renders them as a text report with a list of unusual findings.
 * diag_report first sends a page request with fetch set to 1, which doubles as the check for
 * diagnostics support and the page format. It then pauses and reads four records.
 * query_record_page is the single wait for a page; on the way it stores any handshake and protocol
 * version in the shared DiagContext, which the header later prints. If the left-nRF record is
 * missing or stale, one more fetch and read are tried.
 */
#include <vorn_update/report/diag.hpp>

#include <algorithm>
#include <array>
#include <concepts>
#include <vector>

#include <tlx_core/log.hpp>
#include <vorn_hid_proto/commands.hpp>
#include <vorn_update/report/format.hpp>

namespace vorn_update::report {

namespace hid = vorn_hid_proto;

namespace {

constexpr tlx_core::log::Target kLog { "vorn_update::report::diag" };

// The only page layout read_pages accepts; diag_report refuses others as unsupported.
constexpr std::uint8_t kPageFormat = 1;
// Value expected in a record's first byte; decoders reject any other.
constexpr std::uint8_t kRecordFormat = 1;
// Payload bytes, after the two header bytes, needed to decode each record; the STM32 rescue size
// also covers the two rescue counters at its end.
constexpr std::size_t kStm32MinimumPayload = 46;
constexpr std::size_t kStm32RescuePayload = 48;
constexpr std::size_t kNrfMinimumPayload = 88;
// Slack in ms for transit time when judging whether a page's reported age means the data is older
// than the fetch.
constexpr auto kFreshAllowance = std::chrono::milliseconds(100);

// Record numbers for this boot and the previous boot of each chip.
constexpr std::uint8_t kStm32ThisBoot = 0;
constexpr std::uint8_t kStm32PreviousBoot = 1;
constexpr std::uint8_t kNrfThisBoot = 2;
constexpr std::uint8_t kNrfPreviousBoot = 3;

// Names for set bits in the STM32 reset flags byte, used by flag_names in describe_stm32_boot.
constexpr std::array<FlagName, 7> kResetFlags { {
    { 0x02, "option-byte load" },
    { 0x04, "reset pin" },
    { 0x08, "power-on" },
    { 0x10, "software reset" },
    { 0x20, "watchdog" },
    { 0x40, "window watchdog" },
    { 0x80, "low-power reset" },
} };

struct ResetReason {
    std::uint32_t mask;
    std::string_view name;
};
// Names for bits of the nRF RESETREAS word; several can be set at once.
constexpr std::array<ResetReason, 14> kResetReasons { {
    { 0x0001, "reset pin" },
    { 0x0002, "watchdog 0" },
    { 0x0004, "watchdog 1" },
    { 0x0008, "debugger soft reset" },
    { 0x0010, "debugger hard reset" },
    { 0x0020, "debugger reset pin" },
    { 0x0040, "software reset" },
    { 0x0080, "CPU lockup" },
    { 0x0100, "wake from System OFF" },
    { 0x0200, "LPCOMP wake" },
    { 0x0400, "debug interface wake" },
    { 0x0800, "GRTC wake" },
    { 0x1000, "NFC wake" },
    { 0x2000, "tamper detector" },
} };

/// Reads a record's fields one after another, little-endian, each as wide as the member it fills;
/// the record's size was checked before. The records lay their fields out without gaps, in the
/// order their members are declared.
class FieldReader {
public:
    // at is the offset of the first field; both decoders pass 2 to skip the format and length
    // bytes.
    FieldReader(std::span<std::uint8_t const> bytes, std::size_t at)
        : m_bytes(bytes)
        , m_at(at)
    {
    }

    // The fold expression reads the fields in argument order, so callers must list them in wire
    // order.
    template <typename... Fields>
    void take(Fields&... fields)
    {
        (take_one(fields), ...);
    }

private:
    // Builds the value from sizeof(T) bytes, lowest first: bytes 0x34 0x12 read into a uint16_t
    // give 0x1234.
    template <std::unsigned_integral T>
    void take_one(T& field)
    {
        T value = 0;
        for (std::size_t i = 0; i < sizeof(T); ++i)
            value = static_cast<T>(value | (static_cast<T>(m_bytes[m_at + i]) << (8 * i)));
        field = value;
        m_at += sizeof(T);
    }

    // A stall is two fields, read in member order.
    void take_one(ThreadStall& stall) { take(stall.stalled_now_ms, stall.longest_ms); }

    // Arrays are read element by element, each through its own overload, so an array of stalls
    // reads four fields per pair.
    template <typename T, std::size_t N>
    void take_one(std::array<T, N>& fields)
    {
        for (auto& field : fields)
            take_one(field);
    }

    std::span<std::uint8_t const> m_bytes;
    std::size_t m_at;
};

std::string not_understood(std::span<std::uint8_t const> bytes)
{
    // Shows the record's first byte as its format, or 0 for an empty span.
    return fmt::format("record format {} ({} bytes) not understood; update vorn", bytes.empty() ? 0 : bytes[0], bytes.size());
}

bool understood(std::span<std::uint8_t const> bytes, std::size_t minimum)
{
    // Byte 0 is the format and byte 1 the payload length, which must reach minimum with that many
    // bytes present after the header; for minimum 88, a 90-byte span with length 88 passes, while
    // an 89-byte span fails.
    return bytes.size() >= 2 && bytes[0] == kRecordFormat && bytes[1] >= minimum && bytes.size() >= minimum + 2;
}

// Record bytes joined across pages, plus each page's answer, kept so per-page arrival times can be
// used after decoding.
struct Pages {
    std::vector<std::uint8_t> bytes;
    std::vector<PageAnswer> pages;
};

/// The shared paging: every page of one record, or how the read ended.
std::variant<Pages, RecordAbsent, RecordFailed> read_pages(DiagContext& context, std::uint8_t record)
{
    std::vector<PageAnswer> kept;
    // Starts at one page; page 0's length then sets the real count.
    unsigned expected = 1;
    for (unsigned n = 0; n < expected; ++n) {
        // Reads with fetch 0, unlike the fetch request diag_report sends first.
        auto answer = query_record_page(context, record, static_cast<std::uint8_t>(n), 0);
        if (!answer)
            return RecordFailed { fmt::format("no answer for page {}", n) };
        auto const& page = answer->page;
        if (page.format != kPageFormat)
            return RecordFailed { fmt::format("page format {} not understood", page.format) };
        switch (page.status.value) {
        case hid::PageStatus::Delivered:
            // Only page 0's length sets the count; later pages' lengths are checked against it
            // below.
            if (n == 0)
                expected = hid::record_page_count(page.length);
            kept.push_back(*answer);
            break;
        case hid::PageStatus::NoSuchRecord:
            // NoSuchRecord on page 0 means the record is absent; on a later page it vanished
            // mid-read, which is a failure.
            if (n == 0)
                return RecordAbsent {};
            return RecordFailed { "the record went away" };
        case hid::PageStatus::OutOfRange:
            return RecordFailed { fmt::format("page {} out of range", n) };
        case hid::PageStatus::Other:
            return RecordFailed { fmt::format("unknown status {}", page.status.raw) };
        }
    }
    // kept holds at least page 0 here, since each pass of the loop either keeps a page or returns.
    auto const& first = kept.front().page;
    for (std::size_t i = 0; i < kept.size(); ++i) {
        auto const& page = kept[i].page;
        // Every page must be Delivered, in order, and agree with page 0 on record and length;
        // otherwise the record was rewritten between reads.
        if (page.status.value != hid::PageStatus::Delivered || page.page != i || page.record != first.record || page.length != first.length)
            return RecordFailed { "the record changed while it was read" };
    }
    Pages pages;
    for (auto const& answer : kept)
        pages.bytes.insert(pages.bytes.end(), answer.page.data.begin(), answer.page.data.end());
    // Trims the last page's padding and caps a length larger than the pages hold: with 32-byte
    // pages, length 100 over four pages keeps 100 of 128 bytes.
    pages.bytes.resize(std::min<std::size_t>(first.length, kPageData * kept.size()));
    pages.pages = std::move(kept);
    return pages;
}

std::string_view yes_no(bool value) { return value ? "yes" : "no"; }
std::string_view up_down(bool value) { return value ? "up" : "down"; }
std::string_view plugged(bool value) { return value ? "plugged" : "unplugged"; }
// index counts from the least significant bit.
bool bit(std::uint32_t value, unsigned index) { return ((value >> index) & 1U) != 0; }

// Step 0 reads as active, any other step as asleep or staged.
std::string idle_text(std::uint8_t step)
{
    return step == 0 ? std::string("0 (active)") : fmt::format("{} (asleep or staged)", step);
}

/// The connection interval in 1.25 ms units as milliseconds with only the digits it needs.
std::string interval_text(std::uint16_t interval)
{
    // Hundredths of a millisecond; 65535 × 125 needs more than 16 bits.
    std::uint32_t const t = std::uint32_t { interval } * 125U;
    // 6 units give 750 hundredths, shown as 7.5 ms; 24 give 30 ms; 7 give 875, shown as 8.75 ms.
    auto const whole = t / 100;
    auto const fraction = t % 100;
    if (fraction == 0)
        return fmt::format("{} ms", whole);
    if (fraction % 10 == 0)
        return fmt::format("{}.{} ms", whole, fraction / 10);
    return fmt::format("{}.{:02} ms", whole, fraction);
}

// Appends the title, then returns false with a one-line reason when the record is absent or
// failed, so the caller writes no fields; absence comes from the flag and is checked first.
bool block_start(std::string& text, std::string_view title, RecordAbsent const*, RecordFailed const* failed, bool absent)
{
    text += fmt::format("\n{}\n", title);
    if (absent) {
        text += "  no record\n";
        return false;
    }
    if (failed) {
        text += fmt::format("  could not read: {}\n", failed->text);
        return false;
    }
    return true;
}

void line(std::string& text, std::string const& value)
{
    text += fmt::format("  {}\n", value);
}

std::string stall_text(std::string_view thread, std::uint32_t ms)
{
    return fmt::format("{} {}", thread, format_duration_ms(ms));
}

// Adds one finding per abnormal value, each prefixed with the label.
void stm32_findings(std::vector<std::string>& findings, std::string_view label, Stm32BootRecord const& r)
{
    auto add = [&](std::string text) { findings.push_back(fmt::format("{}: {}", label, text)); };
    // 0x20 and 0x40 are the watchdog and window-watchdog bits of kResetFlags.
    if ((r.reset_flags & 0x20) != 0)
        add("restarted by its watchdog: its main loop hung");
    if ((r.reset_flags & 0x40) != 0)
        add("restarted by its window watchdog");
    std::array<std::pair<std::string_view, std::uint16_t>, 5> uart { { { "overrun", r.uart_overrun }, { "framing", r.uart_framing },
        { "noise", r.uart_noise }, { "parity", r.uart_parity }, { "RX queue full", r.uart_queue_full } } };
    if (auto errors = format_uart_errors(uart); !errors.empty())
        add(fmt::format("UART errors: {}", errors));
    // Dropped frames show the bad-CRC count inside them; bad CRC alone is reported only when
    // nothing was dropped.
    if (r.frames_dropped != 0)
        add(fmt::format("{} frames dropped ({} bad CRC)", r.frames_dropped, r.frames_bad_crc));
    else if (r.frames_bad_crc != 0)
        add(fmt::format("{} bad CRC", r.frames_bad_crc));
    if (r.frames_cut_short != 0)
        add(fmt::format("{} frames cut short (bytes lost)", r.frames_cut_short));
    if (!bit(r.status_flags, 0))
        add("link to left nRF is down");
    // 0xFFFFFFFF marks that no frame ever arrived; a silence over 2 s is flagged only at idle step
    // 0, so a sleeping keyboard is not.
    if (r.last_frame_ms == 0xFFFF'FFFF)
        add("never received a frame from the left nRF");
    else if (r.last_frame_ms > 2000 && r.idle_step == 0)
        add(fmt::format("no frame from the left nRF for {}", format_duration_ms(r.last_frame_ms)));
    if (r.longest_gap_ms > 2000)
        add(fmt::format("longest gap between left nRF frames: {}", format_duration_ms(r.longest_gap_ms)));
    // Transport 0 and right-half 2 match the pending and version-mismatch cases in
    // describe_stm32_boot.
    if (r.transport_state == 0)
        add("transport still pending (neither USB nor Bluetooth)");
    // Any power gate value other than 1 is listed.
    if (r.power_gate != 1)
        add(fmt::format("power gate: {}", format_battery_verdict(r.power_gate)));
    if (r.right_half == 2)
        add("right half: version mismatch");
}

void nrf_findings(std::vector<std::string>& findings, std::string_view label, NrfBootRecord const& r)
{
    auto add = [&](std::string text) { findings.push_back(fmt::format("{}: {}", label, text)); };
    // 0x0006 covers both watchdog bits of kResetReasons.
    if ((r.reset_reason & 0x0006) != 0)
        add("restarted by its watchdog");
    if ((r.reset_reason & 0x0080) != 0)
        add("restarted after a CPU lockup");
    if ((r.reset_reason & 0x0040) != 0)
        add("software reset: a crash, an update, or a deliberate restart");
    for (std::size_t i = 0; i < r.stalls.size(); ++i) {
        auto const& stall = r.stalls[i];
        // The first thread may stall up to 2000 ms and the others up to 500 ms before being
        // reported: a 600 ms longest stall is reported on thread 1 but not on thread 0.
        std::uint32_t const limit = i == 0 ? 2000 : 500;
        if (stall.longest_ms <= limit)
            continue;
        auto text = fmt::format("{} stalled {}", kStallThreads[i], format_duration_ms(stall.longest_ms));
        if (stall.stalled_now_ms != 0)
            text += fmt::format(", and is stalled now ({})", format_duration_ms(stall.stalled_now_ms));
        add(std::move(text));
    }
    if (bit(r.status_flags, 5))
        add("UART receiver is off (re-enable failed)");
    // Requires the link up (bit 0) and the STM32 awake (bit 1 clear) with over 2 s since its last
    // byte, excluding the never-seen marker.
    if (bit(r.status_flags, 0) && !bit(r.status_flags, 1) && r.last_stm32_byte_ms > 2000 && r.last_stm32_byte_ms != 0xFFFF'FFFF)
        add(fmt::format("no byte from the STM32 for {}", format_duration_ms(r.last_stm32_byte_ms)));
    std::array<std::pair<std::string_view, std::uint16_t>, 5> uart { { { "bad frames", r.uart_bad_frames },
        { "RX errors", r.uart_rx_errors }, { "overruns", r.uart_overruns }, { "line errors", r.uart_line_errors },
        { "ring drops", r.uart_ring_drops } } };
    if (auto errors = format_uart_errors(uart); !errors.empty())
        add(fmt::format("UART: {}", errors));
    if (r.key_reports_dropped != 0)
        add(fmt::format("{} keyboard reports dropped", r.key_reports_dropped));
    if (r.ble_key_reports_failed != 0)
        add(fmt::format("{} Bluetooth key reports failed to send", r.ble_key_reports_failed));
    if (r.battery_notify_failed != 0)
        add(fmt::format("{} battery notifications failed", r.battery_notify_failed));
    // Only HID sends over 100 ms are listed.
    if (r.longest_hid_send_ms > 100)
        add(fmt::format("a HID send took {}", format_duration_ms(r.longest_hid_send_ms)));
    if (r.radio_link == 2)
        add("right half radio link: mismatch");
}

} // namespace

// Sends one page request and waits up to kPageAnswerLimit. A page of format 0 is accepted whatever
// record and page it names, so diag_report can spot firmware without diagnostics; any other page
// must match the requested record and page. Handshake and version events update context on the
// way; other events are skipped.
std::optional<PageAnswer> query_record_page(DiagContext& context, std::uint8_t record, std::uint8_t page, std::uint8_t fetch)
{
    auto command = hid::record_page_command(record, page, fetch);
    context.link.send(command.id, command.data);
    auto const deadline = context.link.now() + kPageAnswerLimit;
    for (;;) {
        auto next = context.link.receive_until(deadline);
        if (!next)
            return std::nullopt;
        if (auto const* handshake = std::get_if<hid::Handshake>(&*next)) {
            context.handshake = { handshake->layout_id, handshake->revision_id };
        } else if (auto const* version = std::get_if<hid::ProtocolVersion>(&*next)) {
            context.protocol_version = version->version;
        } else if (auto const* answer = std::get_if<hid::RecordPage>(&*next)) {
            // The arrival time is stamped here for the age checks in read_nrf_record.
            if (answer->format == 0 || (answer->record == record && answer->page == page))
                return PageAnswer { *answer, context.link.now() };
        } else if (std::holds_alternative<hid::Closed>(*next)) {
            return std::nullopt;
        }
    }
}

std::expected<Stm32BootRecord, std::string> decode_stm32_boot(std::span<std::uint8_t const> b)
{
    // Rescue counters are read only when both the payload length and the span reach the larger
    // size; otherwise they stay empty.
    if (!understood(b, kStm32MinimumPayload))
        return std::unexpected(not_understood(b));
    Stm32BootRecord r;
    FieldReader(b, 2).take(r.boot_count, r.uptime_s, r.reset_flags, r.status_flags, r.transport_state, r.idle_step, r.right_half,
        r.power_gate, r.link_up_frames, r.uart_overrun, r.uart_framing, r.uart_noise, r.uart_parity, r.uart_queue_full, r.frames_dropped,
        r.frames_bad_crc, r.frames_cut_short, r.frames_received, r.frames_sent, r.last_frame_ms, r.longest_gap_ms);
    if (b[1] >= kStm32RescuePayload && b.size() >= kStm32RescuePayload + 2) {
        r.rescue_probes = b[48];
        r.rescue_restarts = b[49];
    }
    return r;
}

std::expected<NrfBootRecord, std::string> decode_nrf_boot(std::span<std::uint8_t const> b)
{
    if (!understood(b, kNrfMinimumPayload))
        return std::unexpected(not_understood(b));
    NrfBootRecord r;
    // Field order must match the wire layout; stalls comes last and is read as an array of pairs.
    FieldReader(b, 2).take(r.boot_count, r.uptime_s, r.reset_reason, r.status_flags, r.bluetooth_slot, r.radio_link, r.stm32_idle_step,
        r.conn_interval, r.conn_latency, r.conn_timeout, r.uart_frames, r.uart_bad_frames, r.uart_rx_errors, r.uart_overruns,
        r.uart_line_errors, r.uart_ring_drops, r.uart_rx_restarts, r.key_reports, r.key_reports_dropped, r.ble_key_reports_failed,
        r.battery_notify_failed, r.right_radio_hops, r.right_radio_timeouts, r.longest_hid_send_ms, r.last_stm32_byte_ms,
        r.last_right_packet_ms, r.stalls);
    return r;
}

/// Every page of one record, decoded; `each_page` then sees the record and every page's answer.
template <typename Record, typename Decode, typename EachPage>
RecordRead<Record> read_record(DiagContext& context, std::uint8_t record, Decode decode, EachPage each_page)
{
    auto pages = read_pages(context, record);
    if (auto const* absent = std::get_if<RecordAbsent>(&pages))
        return *absent;
    if (auto* failed = std::get_if<RecordFailed>(&pages))
        return std::move(*failed);
    auto const& read = std::get<Pages>(pages);
    std::expected<Record, std::string> decoded = decode(read.bytes);
    if (!decoded)
        return RecordFailed { decoded.error() };
    // each_page runs after decoding, so it can fill fields such as data_age_ms from page metadata.
    for (auto const& answer : read.pages)
        each_page(*decoded, answer);
    return *decoded;
}

RecordRead<Stm32BootRecord> read_stm32_record(DiagContext& context, std::uint8_t record)
{
    // STM32 records need no per-page work.
    return read_record<Stm32BootRecord>(context, record, decode_stm32_boot, [](Stm32BootRecord&, PageAnswer const&) { });
}

RecordRead<NrfBootRecord> read_nrf_record(DiagContext& context, std::uint8_t record, tlx_core::Instant fetched_at)
{
    return read_record<NrfBootRecord>(context, record, decode_nrf_boot, [fetched_at](NrfBootRecord& decoded, PageAnswer const& answer) {
        // elapsed is the ms from fetched_at to this page's arrival, clamped at 0.
        auto elapsed = std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(answer.arrived - fetched_at).count());
        auto const age = answer.page.aux;
        // aux is the page's reported data age in ms. 0xFFFF is copied as is; an age beyond elapsed
        // plus 100 ms means the data predates the fetch, and the largest such age wins. With the
        // fetch at 0 and the page at 300 ms, age 5000 gives 5000, while age 350 leaves the field
        // empty.
        if (age == 0xFFFF)
            decoded.data_age_ms = 0xFFFF;
        else if (age > elapsed + kFreshAllowance.count())
            decoded.data_age_ms = std::max<std::uint16_t>(decoded.data_age_ms.value_or(0), age);
    });
}

void describe_stm32_boot(std::string& text, std::string_view title, RecordRead<Stm32BootRecord> const& read)
{
    if (!block_start(text, title, nullptr, std::get_if<RecordFailed>(&read), std::holds_alternative<RecordAbsent>(read)))
        return;
    auto const& r = std::get<Stm32BootRecord>(read);
    line(text, fmt::format("boot count: {}", r.boot_count));
    // uptime_s is widened to 64 bits before the ×1000, so large second counts do not wrap.
    line(text, fmt::format("uptime: {}", format_duration_ms(std::uint64_t { r.uptime_s } * 1000)));
    auto reasons = flag_names(r.reset_flags, kResetFlags);
    // {:#04x} counts the 0x prefix in its width, so the byte prints as two hex digits, 0x20.
    line(text, fmt::format("reset reason: {} (RCC_CSR flags {:#04x})", reasons.empty() ? std::string("none recorded") : join(reasons, ", "), r.reset_flags));
    line(text, fmt::format("link to left nRF: {}", up_down(bit(r.status_flags, 0))));
    line(text, fmt::format("USB power, as the left nRF reports: {}", yes_no(bit(r.status_flags, 1))));
    line(text, fmt::format("USB power report received this boot: {}", yes_no(bit(r.status_flags, 6))));
    line(text, fmt::format("USB host enumerated: {}", yes_no(bit(r.status_flags, 2))));
    line(text, fmt::format("Bluetooth host, as the left nRF reports: {}", yes_no(bit(r.status_flags, 3))));
    line(text, fmt::format("TRRS cable: {}", plugged(bit(r.status_flags, 4))));
    line(text, fmt::format("right LED driver: {}", up_down(bit(r.status_flags, 5))));
    std::string transport;
    switch (r.transport_state) {
    case 0: transport = "pending"; break;
    case 1: transport = "Bluetooth"; break;
    case 2: transport = "USB"; break;
    default: transport = fmt::format("unknown ({})", r.transport_state); break;
    }
    line(text, fmt::format("transport: {}", transport));
    line(text, fmt::format("idle step: {}", idle_text(r.idle_step)));
    std::string right;
    switch (r.right_half) {
    case 0: right = "absent"; break;
    case 1: right = "OK"; break;
    case 2: right = "version mismatch"; break;
    case 0xFF: right = "unknown (no fresh report)"; break;
    default: right = fmt::format("unknown ({})", r.right_half); break;
    }
    line(text, fmt::format("right half: {}", right));
    line(text, fmt::format("power gate: {}", format_battery_verdict(r.power_gate)));
    line(text, fmt::format("left nRF boots seen (LINK_UP frames): {}", r.link_up_frames));
    line(text, fmt::format("main-loop passes with UART errors: overrun {}, framing {}, noise {}, parity {}, RX queue full {}",
                   r.uart_overrun, r.uart_framing, r.uart_noise, r.uart_parity, r.uart_queue_full));
    line(text, fmt::format("frames dropped: {} ({} bad CRC)", r.frames_dropped, r.frames_bad_crc));
    line(text, fmt::format("frames cut short (bytes lost): {}", r.frames_cut_short));
    line(text, fmt::format("frames received: {}, sent: {}", r.frames_received, r.frames_sent));
    line(text, fmt::format("last frame from left nRF: {}", format_last_seen(r.last_frame_ms)));
    line(text, fmt::format("longest gap between left nRF frames: {}", format_duration_ms(r.longest_gap_ms)));
    // The rescue line appears only for records long enough to carry both counters, with singular
    // words for a count of 1.
    if (r.rescue_probes && r.rescue_restarts)
        line(text, fmt::format("left radio rescue: {} {}, {} {}", *r.rescue_probes, *r.rescue_probes == 1 ? "probe" : "probes",
                       *r.rescue_restarts, *r.rescue_restarts == 1 ? "restart" : "restarts"));
}

void describe_nrf_boot(std::string& text, std::string_view title, RecordRead<NrfBootRecord> const& read)
{
    if (!block_start(text, title, nullptr, std::get_if<RecordFailed>(&read), std::holds_alternative<RecordAbsent>(read)))
        return;
    auto const& r = std::get<NrfBootRecord>(read);
    // Set by read_nrf_record when the pages were older than the fetch.
    if (r.data_age_ms)
        text += fmt::format("  left nRF did not answer; this is data from {}\n", format_age(*r.data_age_ms));
    line(text, fmt::format("boot count since power-on: {}", r.boot_count));
    line(text, fmt::format("uptime: {}", format_duration_ms(std::uint64_t { r.uptime_s } * 1000)));
    std::string reason;
    // RESETREAS 0 gets its own text; otherwise each set bit is named from kResetReasons.
    if (r.reset_reason == 0) {
        reason = "power-on or brownout";
    } else {
        std::vector<std::string_view> names;
        for (auto const& entry : kResetReasons) {
            if ((r.reset_reason & entry.mask) != 0)
                names.push_back(entry.name);
        }
        reason = names.empty() ? std::string("none recorded") : join(names, ", ");
    }
    // {:#010x} prints 0x followed by eight hex digits.
    line(text, fmt::format("reset reason: {} (RESETREAS {:#010x})", reason, r.reset_reason));
    line(text, fmt::format("link to STM32: {}", up_down(bit(r.status_flags, 0))));
    line(text, fmt::format("STM32 reports: {}", bit(r.status_flags, 1) ? "asleep" : "awake"));
    line(text, fmt::format("STM32 reports a USB host: {}", yes_no(bit(r.status_flags, 2))));
    line(text, fmt::format("STM32 reports TRRS cable: {}", plugged(bit(r.status_flags, 3))));
    line(text, fmt::format("STM32 idle step: {}", idle_text(r.stm32_idle_step)));
    line(text, fmt::format("USB power (VBUS): {}", yes_no(bit(r.status_flags, 6))));
    line(text, fmt::format("UART receiver: {}", bit(r.status_flags, 5) ? "OFF (re-enable failed)" : "on"));
    line(text, fmt::format("Bluetooth host connected: {}", yes_no(bit(r.status_flags, 4))));
    // 0xFF means no slot is selected.
    line(text, fmt::format("Bluetooth slot: {}", r.bluetooth_slot == 0xFF ? std::string("none") : fmt::format("{}", r.bluetooth_slot)));
    // Supervision time-out in 10 ms units; 65535 × 10 needs more than 16 bits.
    line(text, fmt::format("Bluetooth connection: {}", r.conn_interval == 0 ? std::string("no host")
                                                                           : fmt::format("interval {}, latency {}, timeout {}", interval_text(r.conn_interval),
                                                                               r.conn_latency, format_duration_ms(std::uint64_t { r.conn_timeout } * 10))));
    std::string radio;
    switch (r.radio_link) {
    case 0: radio = "absent"; break;
    case 1: radio = "OK"; break;
    case 2: radio = "mismatch"; break;
    default: radio = fmt::format("unknown ({})", r.radio_link); break;
    }
    line(text, fmt::format("right half radio link (ESB): {}", radio));
    line(text, fmt::format("UART frames: {}, bad: {}", r.uart_frames, r.uart_bad_frames));
    line(text, fmt::format("UART RX errors: {} (overruns {}, line errors {}), ring drops: {}, RX restarts: {}", r.uart_rx_errors,
                   r.uart_overruns, r.uart_line_errors, r.uart_ring_drops, r.uart_rx_restarts));
    line(text, fmt::format("keyboard reports: {}, dropped: {}", r.key_reports, r.key_reports_dropped));
    line(text, fmt::format("failed Bluetooth key reports: {}", r.ble_key_reports_failed));
    line(text, fmt::format("failed battery notifications: {}", r.battery_notify_failed));
    line(text, fmt::format("right half radio: {} hops, {} timeouts", r.right_radio_hops, r.right_radio_timeouts));
    line(text, fmt::format("longest HID send: {}", format_duration_ms(r.longest_hid_send_ms)));
    line(text, fmt::format("last byte from STM32: {}", format_last_seen(r.last_stm32_byte_ms)));
    line(text, fmt::format("last packet from right half: {}", format_last_seen(r.last_right_packet_ms)));
    std::vector<std::string> longest;
    std::vector<std::string> now;
    // kStallThreads is indexed by stall position, so it must name at least as many threads as
    // stalls holds.
    for (std::size_t i = 0; i < r.stalls.size(); ++i) {
        longest.push_back(stall_text(kStallThreads[i], r.stalls[i].longest_ms));
        if (r.stalls[i].stalled_now_ms != 0)
            now.push_back(stall_text(kStallThreads[i], r.stalls[i].stalled_now_ms));
    }
    line(text, fmt::format("thread stalls (longest this boot): {}", join(longest, ", ")));
    line(text, fmt::format("stalled now: {}", now.empty() ? std::string("none") : join(now, ", ")));
    line(text, "(counts above are 16-bit and wrap at 65536)");
}

std::string_view name(DiagError error)
{
    switch (error) {
    case DiagError::NoAnswer: return "NoAnswer";
    case DiagError::NoDiagnostics: return "NoDiagnostics";
    case DiagError::UnsupportedFormat: return "UnsupportedFormat";
    }
    return "?";
}

// Wording shown to the user; UnsupportedFormat includes the format byte the keyboard sent.
std::string message(DiagFailure const& failure)
{
    switch (failure.error) {
    case DiagError::NoAnswer: return "The keyboard firmware did not answer. Update it and retry.";
    case DiagError::NoDiagnostics: return "The keyboard firmware has no diagnostics. Update it and retry.";
    case DiagError::UnsupportedFormat: return fmt::format("Unsupported diagnostic format {}. Update vorn.", failure.format);
    }
    return {};
}

std::expected<DiagSection, DiagFailure> diag_report(KeyboardLink& link, DiagInputs const& inputs)
{
    DiagContext context { link, inputs.handshake, inputs.protocol_version };
    // t0 is taken before the first request is sent, so nRF page ages are judged against a time no
    // later than the fetch.
    auto const t0 = link.now();
    // With fetch set to 1, this first request also tests for diagnostics and reveals the page
    // format.
    auto fetch = query_record_page(context, kNrfThisBoot, 0, 1);
    if (!fetch)
        return std::unexpected(DiagFailure { DiagError::NoAnswer });
    // Format 0 means the firmware has no diagnostics; query_record_page accepts such a page for
    // any record.
    if (fetch->page.format == 0)
        return std::unexpected(DiagFailure { DiagError::NoDiagnostics });
    if (fetch->page.format != kPageFormat)
        return std::unexpected(DiagFailure { DiagError::UnsupportedFormat, fetch->page.format });
    // A pause after the fetch before the records are read.
    link.sleep_for(kFetchPause);

    auto stm32_this = read_stm32_record(context, kStm32ThisBoot);
    auto stm32_previous = read_stm32_record(context, kStm32PreviousBoot);
    auto nrf_this = read_nrf_record(context, kNrfThisBoot, t0);
    auto nrf_previous = read_nrf_record(context, kNrfPreviousBoot, t0);

    auto const* left = std::get_if<NrfBootRecord>(&nrf_this);
    // A missing or stale this-boot nRF record triggers one more fetch, with ages judged from t1;
    // if that fetch goes unanswered, the first reads stand.
    if (!left || left->data_age_ms) {
        auto const t1 = link.now();
        if (!query_record_page(context, kNrfThisBoot, 0, 1)) {
            kLog.debug("the second fetch went unanswered");
        } else {
            link.sleep_for(kSecondFetchPause);
            nrf_this = read_nrf_record(context, kNrfThisBoot, t1);
            nrf_previous = read_nrf_record(context, kNrfPreviousBoot, t1);
        }
    }

    DiagSection section;
    auto& text = section.text;
    text += fmt::format("{} diagnostics\n", inputs.title);
    if (inputs.serial && !inputs.serial->empty())
        text += fmt::format("keyboard: {} (USB serial {})\n", inputs.name, *inputs.serial);
    else
        text += fmt::format("keyboard: {}\n", inputs.name);
    // The handshake and version may have been updated by any page wait above, not only by the
    // inputs.
    if (context.handshake)
        text += fmt::format("firmware: layout {}, revision {}\n", context.handshake->first, context.handshake->second);
    else
        text += "firmware: did not say\n";
    if (context.protocol_version)
        text += fmt::format("Pellum protocol: {:#04x}\n", *context.protocol_version);
    else
        text += "Pellum protocol: did not say\n";
    describe_stm32_boot(text, "Keyboard MCU (STM32), this boot", stm32_this);
    describe_stm32_boot(text, "Keyboard MCU (STM32), previous boot", stm32_previous);
    describe_nrf_boot(text, "Left half (nRF), this boot", nrf_this);
    describe_nrf_boot(text, "Left half (nRF), previous boot", nrf_previous);

    std::vector<std::string> findings;
    if (auto const* r = std::get_if<Stm32BootRecord>(&stm32_this))
        stm32_findings(findings, "STM32, this boot", *r);
    if (auto const* r = std::get_if<Stm32BootRecord>(&stm32_previous))
        stm32_findings(findings, "STM32, previous boot", *r);
    // A missing this-boot nRF record and stale nRF data are findings of their own, listed before
    // the nRF value checks.
    if (std::holds_alternative<RecordAbsent>(nrf_this))
        findings.emplace_back("left, this boot: no record from the left nRF");
    else if (auto const* r = std::get_if<NrfBootRecord>(&nrf_this); r && r->data_age_ms)
        findings.push_back(fmt::format("left, this boot: left nRF did not answer; data is from {}", format_age(*r->data_age_ms)));
    if (auto const* r = std::get_if<NrfBootRecord>(&nrf_this))
        nrf_findings(findings, "left, this boot", *r);
    if (auto const* r = std::get_if<NrfBootRecord>(&nrf_previous))
        nrf_findings(findings, "left, previous boot", *r);
    // The section always ends with this heading, even when nothing is listed under it.
    text += "\nUnusual\n";
    if (findings.empty())
        text += "  nothing unusual\n";
    for (auto const& finding : findings)
        text += fmt::format("  {}\n", finding);

    // The note covers only an absent or unreadable STM32 this-boot record.
    if (std::holds_alternative<RecordAbsent>(stm32_this))
        section.note = "The keyboard MCU (STM32) has no record for this boot.";
    else if (auto const* failed = std::get_if<RecordFailed>(&stm32_this))
        section.note = fmt::format("Could not read the keyboard MCU (STM32) record: {}.", failed->text);
    return section;
}

} // namespace vorn_update::report
