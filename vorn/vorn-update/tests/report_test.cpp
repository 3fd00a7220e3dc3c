/*
 * Checks the keyboard report: reading blobs and paged records over a KeyboardLink, marking a
 * freeze reported, the text formatters, the diagnostic section and its findings, the devices
 * lines, freeze summaries, a whole report against a golden file, and the real HidKeyboardLink's
 * overall limit and close detection. SimLink puts a sim::Keyboard behind the link on virtual time.
 * Each send either goes to a hook, which answers with its own events or with silence, or is framed
 * as the id followed by the data and fed to the keyboard, whose reports are parsed and queued
 * `delay` later. receive_until and sleep_for only move virtual time, so elapsed() measures every
 * wait, timeout and pause in the code under test, and count() tells how many requests of an id it
 * sent.
 */
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <sstream>
#include <functional>
#include <mutex>

#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <tlx_sim/keyboard.hpp>
#include <vorn_hid_proto/commands.hpp>
#include <vorn_update/report/devices.hpp>
#include <vorn_update/report/diag.hpp>
#include <vorn_update/report/format.hpp>
#include <vorn_update/report/freeze.hpp>
#include <vorn_update/report/link.hpp>

namespace {

using namespace vorn_update::report;
using vorn_update::probe::KeyboardProbe;
using vorn_update::probe::RadioAnswered;
using namespace std::chrono_literals;
namespace hid = vorn_hid_proto;
using Bytes = std::vector<std::uint8_t>;

/// The simulated keyboard on virtual time: its answers arrive `delay` after each command; a hook
/// may answer a command instead (with events, or with silence).
class SimLink final : public KeyboardLink {
public:
    using Hook = std::function<std::optional<std::vector<HidEvent>>(std::uint8_t id, Bytes const& data)>;

    // The config sets the blobs and records that the simulated keyboard stores.
    explicit SimLink(sim::KeyboardConfig config = {})
        : keyboard(std::move(config))
    {
    }

    // Every command is logged with its send time before it is answered, so counts include commands
    // the hook swallows.
    void send(std::uint8_t id, std::span<std::uint8_t const> data) override
    {
        Bytes bytes(data.begin(), data.end());
        sent.push_back({ id, bytes });
        sent_at.push_back(m_now);
        // A hook result of nullopt lets the keyboard answer; an empty vector means no answer at
        // all.
        if (hook) {
            if (auto answer = hook(id, bytes)) {
                for (auto& event : *answer)
                    m_queue.push_back({ m_now + delay, std::move(event) });
                return;
            }
        }
        // The keyboard takes the id byte followed by the data, as one frame.
        Bytes frame { id };
        frame.insert(frame.end(), bytes.begin(), bytes.end());
        keyboard.receive(frame);
        // Drains every report the keyboard made, and drops those the codec turns into no event.
        while (auto report = keyboard.next_report()) {
            if (auto parsed = hid::parse_report(*report); parsed.event)
                m_queue.push_back({ m_now + delay, *parsed.event });
        }
    }

    // Hands over the front event if it is due by the deadline. Otherwise time moves to the
    // deadline and silence is reported, and queued events are kept.
    std::expected<HidEvent, Silence> receive_until(tlx_core::Instant deadline) override
    {
        if (!m_queue.empty() && m_queue.front().first <= deadline) {
            m_now = std::max(m_now, m_queue.front().first);
            auto event = std::move(m_queue.front().second);
            m_queue.pop_front();
            return event;
        }
        m_now = std::max(m_now, deadline);
        return std::unexpected(Silence::TimedOut);
    }

    tlx_core::Instant now() override { return m_now; }
    void sleep_for(tlx_core::Duration duration) override { m_now += duration; }
    // Queues an event that is due now, as if it were already waiting before the code under test
    // sends anything.
    void push(HidEvent event) { m_queue.push_back({ m_now, std::move(event) }); }
    // Virtual time since the zero instant, where every link starts.
    tlx_core::Duration elapsed() const { return m_now - tlx_core::Instant {}; }
    std::size_t count(std::uint8_t id) const
    {
        return static_cast<std::size_t>(std::count_if(sent.begin(), sent.end(), [id](auto const& command) { return command.first == id; }));
    }

    sim::Keyboard keyboard;
    Hook hook;
    tlx_core::Duration delay { 10ms };
    std::vector<std::pair<std::uint8_t, Bytes>> sent;
    std::vector<tlx_core::Instant> sent_at;

private:
    tlx_core::Instant m_now {};
    std::deque<std::pair<tlx_core::Instant, HidEvent>> m_queue;
};

// Bytes 0, 1, 2 and so on, so the result shows which offsets were read; lengths over 256 wrap
// around.
Bytes sequence(std::size_t length)
{
    Bytes bytes(length);
    for (std::size_t i = 0; i < length; ++i)
        bytes[i] = static_cast<std::uint8_t>(i);
    return bytes;
}

// A blob chunk for blob 0 with the given status, total, offset and data.
hid::BlobChunk chunk(std::uint8_t status, std::uint16_t total, std::uint16_t offset, Bytes data = {})
{
    return { 0, status, total, offset, std::move(data) };
}

// The offset a blob request asks for, from its data bytes 1 and 2, low byte first.
std::uint16_t offset_of(Bytes const& data)
{
    return static_cast<std::uint16_t>(data[1] | (data[2] << 8));
}

// Blob requests (id 0x14) fetch 24 bytes each, and the cap cuts the result. A 48-byte blob capped
// at 36 takes two chunks of 10 ms each, 20 ms in all, while a total of 0 completes after one.
TEST(ReadBlob, FollowsTheKeyboardsAnswers)
{
    using Result = std::expected<Bytes, BlobError>;
    struct Case {
        char const* name;
        Bytes blob;                 // what the simulated keyboard stores as blob 0
        std::size_t cap;
        SimLink::Hook hook;         // none: the keyboard answers as stored
        Result want;
        std::size_t requests;
        tlx_core::Duration elapsed; // virtual time the read took
    };
    // Counters the hooks change, reset before each case.
    int busy = 0;
    int calls = 0;
    // Busy status 0x82 is retried with a pause, up to three requests: busy, busy, data takes 3 ×
    // 10 ms plus two 200 ms pauses, 430 ms, and three busy answers fail with that status. Silence
    // on the first chunk waits 1 s and means no answer. Silence after data takes 10 ms plus 1 s
    // and is reported as status 0x80. An unknown-command error mid-blob fails at once. Any other
    // status fails on the spot. A dataless chunk before the total is reached, or a total that
    // keeps changing, is inconsistent; the latter stops after six requests.
    Case const cases[] = {
        { "cap 36 of 48 takes two chunks", sequence(48), 36, nullptr, Bytes(sequence(36)), 2, 20ms },
        { "a 30-byte blob is read whole", sequence(30), 36, nullptr, Bytes(sequence(30)), 2, 20ms },
        { "a blob of total 0 completes empty", Bytes {}, kNoCap, nullptr, Bytes {}, 1, 10ms },
        { "status 1 first is Empty", {}, 36, [](auto id, auto const&) -> std::optional<std::vector<HidEvent>> {
              return id == 0x14 ? std::optional(std::vector<HidEvent> { chunk(1, 0, 0) }) : std::nullopt; },
            std::unexpected(BlobError::empty()), 1, 10ms },
        { "busy, busy, data", sequence(10), 36, [&](auto id, auto const& data) -> std::optional<std::vector<HidEvent>> {
              if (id != 0x14 || busy++ >= 2) return std::nullopt;
              return std::vector<HidEvent> { chunk(0x82, 10, offset_of(data)) }; },
            Bytes(sequence(10)), 3, 430ms },
        { "busy three times", sequence(10), 36, [](auto id, auto const& data) -> std::optional<std::vector<HidEvent>> {
              return id == 0x14 ? std::optional(std::vector<HidEvent> { chunk(0x82, 10, offset_of(data)) }) : std::nullopt; },
            std::unexpected(BlobError::with_status(0x82)), 3, 430ms },
        { "silence on the first chunk", sequence(10), 36, [](auto, auto const&) { return std::optional(std::vector<HidEvent> {}); },
            std::unexpected(BlobError::no_answer()), 1, 1s },
        { "silence after data", sequence(48), kNoCap, [&](auto, auto const& data) -> std::optional<std::vector<HidEvent>> {
              if (offset_of(data) == 0) return std::nullopt;
              return std::vector<HidEvent> {}; },
            std::unexpected(BlobError::with_status(0x80)), 2, 1010ms },
        { "unknown command mid-blob", sequence(48), kNoCap, [](auto, auto const& data) -> std::optional<std::vector<HidEvent>> {
              if (offset_of(data) == 0) return std::nullopt;
              return std::vector<HidEvent> { hid::KeyboardError { 0xFF } }; },
            std::unexpected(BlobError::no_answer()), 2, 20ms },
        { "another failure status", sequence(48), kNoCap, [](auto, auto const& data) -> std::optional<std::vector<HidEvent>> {
              return std::vector<HidEvent> { chunk(0x05, 48, offset_of(data)) }; },
            std::unexpected(BlobError::with_status(0x05)), 1, 10ms },
        { "a chunk without data before the total", sequence(48), kNoCap, [](auto, auto const& data) -> std::optional<std::vector<HidEvent>> {
              return std::vector<HidEvent> { chunk(0, 48, offset_of(data)) }; },
            std::unexpected(BlobError::inconsistent()), 1, 10ms },
        { "a total that keeps changing", sequence(48), kNoCap, [&](auto, auto const& data) -> std::optional<std::vector<HidEvent>> {
              auto offset = offset_of(data);
              return std::vector<HidEvent> { chunk(0, static_cast<std::uint16_t>(48 + calls++), offset, Bytes(24, 1)) }; },
            std::unexpected(BlobError::inconsistent()), 6, 60ms },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Hooks capture these counters by reference, so each case must start them at zero.
        busy = 0;
        calls = 0;
        sim::KeyboardConfig config;
        // The blob read through kFreezeBlob.
        config.blobs[0] = c.blob;
        SimLink link(config);
        link.hook = c.hook;
        std::vector<HidEvent> others;
        auto got = read_blob(link, kFreezeBlob, c.cap, [&](HidEvent e) { others.push_back(std::move(e)); });
        EXPECT_EQ(got, c.want);
        EXPECT_EQ(link.count(0x14), c.requests);
        EXPECT_EQ(link.elapsed(), c.elapsed);
        // None of these exchanges has events unrelated to the read.
        EXPECT_TRUE(others.empty());
    }
}

// Events already waiting when the read starts are handed on rather than dropped: a chunk for
// another offset and a key press. The read still completes with the whole blob.
TEST(ReadBlob, HandsOnOtherEventsWithinTheSameDeadline)
{
    sim::KeyboardConfig config;
    config.blobs[0] = sequence(10);
    SimLink link(config);
    link.push(chunk(0, 10, 24));          // the right blob, another offset
    link.push(hid::Key { 1, 2, true });
    std::vector<HidEvent> others;
    auto got = read_blob(link, kFreezeBlob, 36, [&](HidEvent e) { others.push_back(std::move(e)); });
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, sequence(10));
    ASSERT_EQ(others.size(), 2U);
    EXPECT_EQ(others[1], HidEvent(hid::Key { 1, 2, true }));
}

// One request each time. The FreezeAnswer status is returned, and a key press before it is
// forwarded. An unknown-command error ends the wait at 10 ms with no status, while any other
// keyboard error is forwarded and the wait goes on to its 1 s limit. A Closed event is forwarded
// and ends the wait at once.
TEST(MarkFreezeReported, OneRequestAndItsAnswer)
{
    struct Case {
        char const* name;
        std::vector<HidEvent> answer;
        std::optional<std::uint8_t> want;
        tlx_core::Duration elapsed;
        std::size_t forwarded;
    };
    Case const cases[] = {
        { "busy", { hid::FreezeAnswer { 0x82 } }, 0x82, 10ms, 0 },
        { "other status passed on", { hid::FreezeAnswer { 0x05 } }, 0x05, 10ms, 0 },
        { "key press first", { hid::Key { 0, 0, true }, hid::FreezeAnswer { 0 } }, 0, 10ms, 1 },
        { "command not known", { hid::KeyboardError { 0xFF } }, std::nullopt, 10ms, 0 },
        { "another keyboard error waits on", { hid::KeyboardError { 0x01 } }, std::nullopt, 1s, 1 },
        { "silence", {}, std::nullopt, 1s, 0 },
        { "link closed", { hid::Closed {} }, std::nullopt, 10ms, 1 },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        SimLink link;
        link.hook = [&](auto, auto const&) { return std::optional(c.answer); };
        std::size_t forwarded = 0;
        EXPECT_EQ(mark_freeze_reported(link, [&](HidEvent) { ++forwarded; }), c.want);
        EXPECT_EQ(link.sent.size(), 1U);
        EXPECT_EQ(link.elapsed(), c.elapsed);
        EXPECT_EQ(forwarded, c.forwarded);
    }
}

// Durations: under 1000 ms they are in ms; under a minute in tenths of a second, so 59 999 rounds
// to "60.0 s"; then minutes and seconds; from an hour on, hours and minutes, so 90 061 000 ms, 25
// h 1 min 1 s, shows as "25 h 1 min". An age of 0xFFFE ms, 65 534, reads "1 min 5 s ago", and
// 0xFFFF means 65 s or more. A last-seen of 0xFFFF'FFFF reads "never".
TEST(Formatters, Texts)
{
    struct Case {
        std::string got;
        std::string want;
    };
    // With nothing set, a field shows "n/a". The charging fixture has zero current and zero time
    // to full, shown as "+0 mA" and "under a minute".
    HalfChargeTelemetry none;
    HalfChargeTelemetry charging;
    charging.current_ma = 0;
    charging.ttf_min = 0;
    charging.battery = Detected::Yes;
    charging.constant_current = true;
    HalfChargeTelemetry draining;
    draining.current_ma = -120;
    // 125 minutes to empty, shown as "2 h 05 min", with the minutes padded to two digits.
    draining.tte_min = 125;
    draining.battery = Detected::Yes;
    HalfChargeTelemetry faulty;
    faulty.battery = Detected::Yes;
    faulty.faults = std::pair<std::uint8_t, std::uint8_t> { 0x80, 0x09 };
    Case const cases[] = {
        { format_duration_ms(999), "999 ms" },
        { format_duration_ms(1'000), "1.0 s" },
        { format_duration_ms(59'999), "60.0 s" },
        { format_duration_ms(60'000), "1 min 0 s" },
        { format_duration_ms(3'599'999), "59 min 59 s" },
        { format_duration_ms(3'600'000), "1 h 0 min" },
        { format_duration_ms(90'061'000), "25 h 1 min" },
        { format_age(0xFFFE), "1 min 5 s ago" },
        { format_age(0xFFFF), "65 s or more ago" },
        { format_last_seen(0), "0 ms ago" },
        { format_last_seen(0xFFFF'FFFF), "never" },
        { format_battery_verdict(3), "done (shipping)" },
        { format_battery_verdict(9), "unknown (9)" },
        { std::to_string(flag_names(0, kChargerStatus).size()), "0" },
        { hex_bytes({ 0x01, 0xAB, 0, 0, 0, 0, 0, 0xFF }), "01ab0000000000ff" },
        { format_version(1, 2, 3), "1.2.3" },
        { describe_charger_state("left", draining, true, false, std::nullopt)[2], "-120 mA" },
        { describe_charger_state("left", draining, true, false, std::nullopt)[6], "2 h 05 min" },
        { describe_charger_state("left", charging, false, true, std::nullopt)[2], "+0 mA" },
        { describe_charger_state("left", charging, false, true, std::nullopt)[6], "under a minute" },
        { describe_charger_state("left", faulty, false, true, std::nullopt)[8], "0x80 (NTC cold, NTC hot)" },
        { describe_charger_state("left", none, false, true, PowerRails { 5100, 3700 })[4], "5.10 V" },
        { describe_charger_state("left", none, false, true, std::nullopt)[7], "n/a" },
        { format_charge(std::nullopt, false, none, std::nullopt), "unknown" },
        { format_charge(80, true, charging, "fast"), "80% fast charging" },
        { format_charge_short(55, true, std::nullopt), "55% charging" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(c.got, c.want);
    // Counts of zero are left out, and the rest keep their order.
    std::array<std::pair<std::string_view, std::uint16_t>, 3> uart { { { "overrun", 0 }, { "framing", 2 }, { "noise", 1 } } };
    EXPECT_EQ(format_uart_errors(uart), "framing 2, noise 1");
}

// Statuses 0 to 2 map to their PageStatus, and any other value becomes Other with the raw number
// kept. The age goes in aux.
hid::RecordPage page_answer(std::uint8_t format, std::uint8_t record, std::uint8_t page, std::uint8_t status, std::uint8_t length,
    std::uint16_t age = 0)
{
    hid::RecordPage answer;
    answer.format = format;
    answer.record = record;
    answer.page = page;
    answer.status = { status <= 2 ? static_cast<hid::PageStatus>(status) : hid::PageStatus::Other, status };
    answer.length = length;
    answer.aux = age;
    return answer;
}

// Records are read in 24-byte pages (id 0x11) and decoded as STM32 boot records. A 50-byte record
// takes three pages and 48 bytes take two. At 47 bytes the read fails after two pages. Byte 1
// gives the payload length, so 47 in a 50-byte record, or 49 bytes for 48, leaves the rescue
// counters out.
TEST(RecordPages, PagingAndDecoding)
{
    using Read = RecordRead<Stm32BootRecord>;
    auto stm32 = sim::stm32_boot_record(7);
    auto short_rescue = stm32;
    short_rescue[1] = 47;
    auto truncated = stm32;
    truncated.resize(49);
    struct Case {
        char const* name;
        std::optional<Bytes> record;    // what the keyboard stores as record 0
        SimLink::Hook hook;
        std::function<bool(Read const&)> check;
        std::size_t pages;
    };
    auto failed = [](std::string text) { return [text](Read const& r) { return r == Read(RecordFailed { text }); }; };
    auto rescue = [](bool present) {
        return [present](Read const& r) { return std::holds_alternative<Stm32BootRecord>(r) && std::get<Stm32BootRecord>(r).rescue_probes.has_value() == present; };
    };
    // After page 0, status 1 means the record went away. Status 2 is out of range, and 7 is
    // unknown. An answer in format 1 for another record is ignored, while any answer in format 0
    // is taken and refused. A length that changes between pages fails after the third page. A
    // Closed event counts as no answer.
    Case const cases[] = {
        { "a 50-byte record: three pages", stm32, nullptr, rescue(true), 3 },
        { "payload 47, 50 bytes: no rescue counters", short_rescue, nullptr, rescue(false), 3 },
        { "payload 48, 49 bytes: no rescue counters", truncated, nullptr, rescue(false), 3 },
        { "length 48: two pages", Bytes(stm32.begin(), stm32.begin() + 48), nullptr, rescue(false), 2 },
        { "length 47: too short", Bytes(stm32.begin(), stm32.begin() + 47), nullptr, failed("record format 1 (47 bytes) not understood; update vorn"), 2 },
        { "length 0", Bytes {}, nullptr, failed("record format 0 (0 bytes) not understood; update vorn"), 1 },
        { "no such record", std::nullopt, nullptr, [](Read const& r) { return std::holds_alternative<RecordAbsent>(r); }, 1 },
        { "went away after page 0", stm32, [](auto, auto const& data) -> std::optional<std::vector<HidEvent>> {
              if (data[1] == 0) return std::nullopt;
              return std::vector<HidEvent> { page_answer(1, 0, data[1], 1, 50) }; },
            failed("the record went away"), 2 },
        { "out of range", stm32, [](auto, auto const& data) -> std::optional<std::vector<HidEvent>> {
              return std::vector<HidEvent> { page_answer(1, 0, data[1], 2, 50) }; },
            failed("page 0 out of range"), 1 },
        { "unknown status", stm32, [](auto, auto const& data) -> std::optional<std::vector<HidEvent>> {
              return std::vector<HidEvent> { page_answer(1, 0, data[1], 7, 50) }; },
            failed("unknown status 7"), 1 },
        { "another page in format 1 is ignored", stm32, [](auto, auto const& data) -> std::optional<std::vector<HidEvent>> {
              return std::vector<HidEvent> { page_answer(1, 3, data[1], 0, 50) }; },
            failed("no answer for page 0"), 1 },
        { "an answer in format 0 is taken", stm32, [](auto, auto const&) -> std::optional<std::vector<HidEvent>> {
              return std::vector<HidEvent> { page_answer(0, 3, 9, 0, 50) }; },
            failed("page format 0 not understood"), 1 },
        { "a length that changes", stm32, [](auto, auto const& data) -> std::optional<std::vector<HidEvent>> {
              if (data[1] == 0) return std::nullopt;
              return std::vector<HidEvent> { page_answer(1, 0, data[1], 0, 60) }; },
            failed("the record changed while it was read"), 3 },
        { "closed while waiting", stm32, [](auto, auto const&) { return std::optional(std::vector<HidEvent> { hid::Closed {} }); },
            failed("no answer for page 0"), 1 },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        sim::KeyboardConfig config;
        if (c.record)
            config.records[0] = *c.record;
        SimLink link(config);
        link.hook = c.hook;
        // No handshake or protocol version is known to the diagnostics here.
        DiagContext context { link, std::nullopt, std::nullopt };
        auto read = read_stm32_record(context, 0);
        EXPECT_TRUE(c.check(read)) << (std::holds_alternative<RecordFailed>(read) ? std::get<RecordFailed>(read).text : "");
        EXPECT_EQ(link.count(0x11), c.pages);
    }
}

// Page 0 is answered 10 ms after the fetch time. An age of 110 ms passes there and 111 is
// reported, the largest age over its allowance wins, and 0xFFFF means the half gave no answer.
TEST(RecordPages, LeftHalfAgeAgainstTheFetch)
{
    struct Case {
        char const* name;
        std::vector<std::uint16_t> ages; // per page
        std::optional<std::uint16_t> want;
    };
    // Page n's answer arrives 10 ms after its request, (n + 1) × 10 ms after the fetch time.
    Case const cases[] = {
        { "all fresh", { 0, 0, 0, 0 }, std::nullopt },
        { "exactly within the allowance", { 110, 0, 0, 0 }, std::nullopt },
        { "one past it", { 111, 0, 0, 0 }, 111 },
        { "the oldest page wins", { 500, 900, 0, 0 }, 900 },
        { "no answer from the half", { 0, 0, 0xFFFF, 0 }, 0xFFFF },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto record = sim::nrf_boot_record(3);
        SimLink link;
        link.hook = [&](auto, auto const& data) {
            // Each page carries its 24-byte slice of the 90-byte nRF record, so the fourth page
            // gets 90 − 72 = 18 bytes.
            auto page = page_answer(1, 2, data[1], 0, 90, c.ages[data[1]]);
            std::copy_n(record.begin() + 24 * data[1], std::min<std::size_t>(24, 90 - 24 * data[1]), page.data.begin());
            return std::optional(std::vector<HidEvent> { page });
        };
        DiagContext context { link, std::nullopt, std::nullopt };
        // The fetch time is the link's start, so each page's age is measured against (n + 1) × 10
        // ms.
        auto read = read_nrf_record(context, 2, link.now());
        ASSERT_TRUE(std::holds_alternative<NrfBootRecord>(read));
        EXPECT_EQ(std::get<NrfBootRecord>(read).data_age_ms, c.want);
        EXPECT_EQ(link.count(0x11), 4U);
    }
}

// The first fetch decides alone: silence, format 0 and any other format each end the report after
// one request, with their own texts.
TEST(DiagReport, FailsOnTheFirstFetch)
{
    struct Case {
        char const* name;
        std::vector<HidEvent> answer;
        std::string want;
    };
    Case const cases[] = {
        { "no answer", {}, "The keyboard firmware did not answer. Update it and retry." },
        { "no diagnostics", { page_answer(0, 0, 0, 0, 0) }, "The keyboard firmware has no diagnostics. Update it and retry." },
        { "another format", { page_answer(2, 2, 0, 0, 0) }, "Unsupported diagnostic format 2. Update vorn." },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        SimLink link;
        link.hook = [&](auto, auto const&) { return std::optional(c.answer); };
        // Title, keyboard name, USB serial, known handshake and protocol version, all unset here.
        auto section = diag_report(link, { "tarnell 2.1.1", "Wireless Corvane", std::nullopt, std::nullopt, std::nullopt });
        ASSERT_FALSE(section);
        EXPECT_EQ(message(section.error()), c.want);
        EXPECT_EQ(link.sent.size(), 1U);
    }
}

TEST(DiagReport, ExchangeAndFindings)
{
    // A healthy keyboard: one fetch, the pause, four reads, nothing unusual.
    {
        sim::KeyboardConfig config;
        config.records = sim::healthy_records();
        SimLink link(config);
        // A handshake waiting on the link takes the place of the one passed in, so the text names
        // newlayout and newrev.
        link.push(hid::Handshake { "newlayout", "newrev" });
        auto section = diag_report(link, { "tarnell 2.1.1", "Wireless Corvane", "", std::pair<std::string, std::string> { "old", "rev" }, 6 });
        ASSERT_TRUE(section);
        // 15 page requests in all.
        EXPECT_EQ(link.count(0x11), 1U + 3 + 3 + 4 + 4);
        // The fetch is answered after 10 ms and then comes the pause, so the second request goes
        // out 410 ms after the first.
        EXPECT_EQ(link.sent_at[1] - link.sent_at[0], 410ms);
        EXPECT_NE(section->text.find("keyboard: Wireless Corvane\nfirmware: layout newlayout, revision newrev\nPellum protocol: 0x06\n"), std::string::npos);
        EXPECT_TRUE(section->text.ends_with("\nUnusual\n  nothing unusual\n")) << section->text;
        EXPECT_FALSE(section->note);
    }
    // No left-half record: a second fetch, then records 2 and 3 again after a second.
    {
        sim::KeyboardConfig config;
        config.records = sim::healthy_records();
        // Record 0 is this boot's STM32 record, and record 2 the left nRF's.
        config.records.erase(2);
        config.records.erase(0);
        SimLink link(config);
        auto section = diag_report(link, { "tarnell 2.1.1", "Wireless Corvane", "AB12", std::nullopt, std::nullopt });
        ASSERT_TRUE(section);
        EXPECT_EQ(link.count(0x11), 1U + 1 + 3 + 1 + 4 + 1 + 1 + 4);
        // Without a handshake or protocol version both lines read "did not say", while the serial
        // is shown in parentheses.
        EXPECT_NE(section->text.find("keyboard: Wireless Corvane (USB serial AB12)\nfirmware: did not say\nPellum protocol: did not say\n"), std::string::npos);
        EXPECT_NE(section->text.find("\nKeyboard MCU (STM32), this boot\n  no record\n"), std::string::npos);
        EXPECT_NE(section->text.find("  left, this boot: no record from the left nRF\n"), std::string::npos);
        EXPECT_EQ(section->note, "The keyboard MCU (STM32) has no record for this boot.");
    }
}

TEST(BootRecords, Findings)
{
    struct Case {
        char const* name;
        std::function<void(Bytes& stm32, Bytes& nrf)> change;
        std::vector<std::string> findings;
    };
    // Writes v little-endian at offset `at`.
    auto u32 = [](Bytes& b, std::size_t at, std::uint32_t v) { for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i)); };
    Case const cases[] = {
        { "healthy", [](Bytes&, Bytes&) {}, {} },
        { "main loop stall of 2000 ms", [&](Bytes&, Bytes& n) { u32(n, 62, 2000); }, {} },
        { "main loop stall of 2001 ms", [&](Bytes&, Bytes& n) { u32(n, 62, 2001); }, { "left, this boot: main loop stalled 2.0 s" } },
        { "HID queue stall of 500 ms", [&](Bytes&, Bytes& n) { u32(n, 70, 500); }, {} },
        { "HID queue stall of 501 ms, stalled now", [&](Bytes&, Bytes& n) { u32(n, 70, 501); u32(n, 66, 40); },
            { "left, this boot: HID queue stalled 501 ms, and is stalled now (40 ms)" } },
        { "never a byte from the STM32", [&](Bytes&, Bytes& n) { u32(n, 50, 0xFFFF'FFFF); }, {} },
        { "watchdog and lockup", [&](Bytes&, Bytes& n) { u32(n, 8, 0x0082); },
            { "left, this boot: restarted by its watchdog", "left, this boot: restarted after a CPU lockup" } },
        { "STM32 hung", [](Bytes& s, Bytes&) { s[8] = 0x20; s[9] = 0; s[13] = 2; s[26] = 3; s[28] = 1; },
            { "STM32, this boot: restarted by its watchdog: its main loop hung", "STM32, this boot: 3 frames dropped (1 bad CRC)",
                "STM32, this boot: link to left nRF is down", "STM32, this boot: power gate: critical battery" } },
        { "UART errors", [](Bytes& s, Bytes&) { s[18] = 2; s[24] = 1; }, { "STM32, this boot: UART errors: framing 2, RX queue full 1" } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        sim::KeyboardConfig config;
        config.records = sim::healthy_records();
        // The change gets the STM32 record and the left nRF record.
        c.change(config.records[0], config.records[2]);
        SimLink link(config);
        auto section = diag_report(link, { "t", "k", std::nullopt, std::nullopt, std::nullopt });
        ASSERT_TRUE(section);
        std::string want = "\nUnusual\n";
        for (auto const& finding : c.findings)
            want += "  " + finding + "\n";
        if (c.findings.empty())
            want += "  nothing unusual\n";
        EXPECT_TRUE(section->text.ends_with(want)) << section->text.substr(section->text.find("\nUnusual"));
    }
}

// 0xFFFF'FFFF s is 1193046 h 28 min 15 s. An interval of 0xFFFF × 1.25 ms is 81918.75 ms, and a
// timeout of 0xFFFF × 10 ms is 655 350 ms, 10 min 55 s. These counts are multiplied without
// wrapping.
TEST(BootRecords, CountsThatMultiplyDoNotOverflow)
{
    // The largest uptime in seconds, connection interval (1.25 ms units) and time-out (10 ms units).
    Stm32BootRecord stm32;
    stm32.uptime_s = 0xFFFF'FFFF;
    NrfBootRecord nrf;
    nrf.uptime_s = 0xFFFF'FFFF;
    nrf.conn_interval = 0xFFFF;
    nrf.conn_timeout = 0xFFFF;
    std::string text;
    describe_stm32_boot(text, "STM32", stm32);
    describe_nrf_boot(text, "nRF", nrf);
    auto const stm32_uptime = text.find("\n  uptime: 1193046 h 28 min\n");
    ASSERT_NE(stm32_uptime, std::string::npos) << text;
    EXPECT_NE(text.find("\n  uptime: 1193046 h 28 min\n", stm32_uptime + 1), std::string::npos) << "the left nRF's too\n" << text;
    EXPECT_NE(text.find("  Bluetooth connection: interval 81918.75 ms, latency 0, timeout 10 min 55 s\n"), std::string::npos) << text;
}

TEST(DevicesSection, Lines)
{
    // Bit 0 and bit 1 fill FlagByte's two fields.
    auto flags = [](std::uint8_t v) { return std::optional(hid::FlagByte { (v & 1) != 0, (v & 2) != 0 }); };
    struct Case {
        char const* name;
        std::function<void(KeyboardProbe&)> change;
        std::optional<std::string> serial;
        std::vector<std::string> want; // lines that must be present, in order
    };
    // Every case starts from a probe whose left battery is at 80 and whose right battery is
    // unknown, then changes one part.
    Case const cases[] = {
        { "name, serial and charge", [](KeyboardProbe& p) { p.status.charge_power = hid::Coded<hid::ChargePower> { hid::ChargePower::Normal, 0 }; }, "AB12",
            { "Wireless Corvane · AB12 · left 80% · right unknown" } },
        { "charging power lowered", [](KeyboardProbe& p) { p.status.charge_power = hid::Coded<hid::ChargePower> { hid::ChargePower::Lowered, 1 }; }, "",
            { "Wireless Corvane · left 80% · right unknown · charging unstable on this USB port, try another port", "  usb      · charging power lowered" } },
        { "cable unplugged, key mismatch", [](KeyboardProbe& p) { p.status.trrs = false; p.status.radio_link = hid::RadioLink::KeyMismatch; }, std::nullopt,
            { "  halves   · cable unplugged, radio key mismatch" } },
        { "cable plugged", [](KeyboardProbe& p) { p.status.trrs = true; p.status.radio_link = hid::RadioLink::NotLinked; }, std::nullopt,
            { "  halves   · cable plugged" } },
        { "radio alone", [](KeyboardProbe& p) { p.status.radio_link = hid::RadioLink::Linked; }, std::nullopt, { "  halves   · radio linked" } },
        { "features not reported", [](KeyboardProbe&) {}, std::nullopt, { "  features · Trackball (unknown), Trackpad (unknown)" } },
        { "left trackball", [&](KeyboardProbe& p) { p.status.pointing_1 = flags(3); p.status.pointing_2 = flags(1); p.status.pointing_3 = flags(0); }, std::nullopt,
            { "  features · Trackball (connected, left), Trackpad (disconnected)" } },
        { "trackpad without a side", [&](KeyboardProbe& p) { p.status.pointing_1 = flags(3); p.status.pointing_4 = flags(2); }, std::nullopt,
            { "  features · Trackball (disconnected), Trackpad (connected)" } },
        { "host slot", [](KeyboardProbe& p) { p.host_slots = { { 0, 2, true, true, true, "DESKTOP" }, { 1, 2, false, false, std::nullopt, std::nullopt } }; }, std::nullopt,
            { "  slot 1: DESKTOP  paired, connected", "  slot 2: unknown" } },
        { "radio unknown", [](KeyboardProbe& p) { p.radio = RadioAnswered {}; }, std::nullopt, { "  radio    · unknown" } },
        { "radio versions", [](KeyboardProbe& p) {
              p.radio = RadioAnswered { hid::RadioInfo { hid::RadioLeft { 1, 2, 3, 0, { 1, 2, 3, 4, 5, 6, 7, 8 }, true }, std::nullopt } }; }, std::nullopt,
            { "  radio    · left 1.2.3 · 0102030405060708 · confirmed · right unknown" } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        KeyboardProbe probe;
        probe.status.left_battery = 80;
        c.change(probe);
        auto lines = devices_lines("Wireless Corvane", c.serial, probe);
        // Each wanted line is searched for from where the previous one was found, so the lines
        // must appear in the given order.
        auto at = lines.begin();
        for (auto const& want : c.want) {
            at = std::find(at, lines.end(), want);
            EXPECT_NE(at, lines.end()) << want << "\n" << fmt::format("{}", fmt::join(lines, "\n"));
        }
    }
    // Without a probe only the name and serial remain.
    EXPECT_EQ(devices_lines("Wireless Corvane", "AB12", std::nullopt), std::vector<std::string> { "Wireless Corvane · AB12" });
}

TEST(FreezeReport, Summaries)
{
    struct Case {
        sim::FreezeFields fields;
        std::string want;
    };
    // 3 723 000 ms is 1 h 2 min 3 s, and 59 999 ms shows as 59 s. Kind 1 reads "freeze", kind 2
    // "fatal error" with its code, and any other kind its number. Freeze counts of 0 and 1 add
    // nothing.
    Case const cases[] = {
        { { .kind = 1, .stalled = 0x08, .flags = 0x01, .freezes = 3, .uptime_ms = 3'723'000, .error_code = 0 }, "freeze at uptime 1 h 2 min 3 s · stalled main loop · flags unread · 3 freezes since" },
        { { .kind = 1, .stalled = 0, .flags = 0, .freezes = 1, .uptime_ms = 59'999, .error_code = 0 }, "freeze at uptime 59 s" },
        { { .kind = 1, .stalled = 0, .flags = 0, .freezes = 1, .uptime_ms = 60'000, .error_code = 0 }, "freeze at uptime 1 min 0 s" },
        { { .kind = 2, .stalled = 0, .flags = 0x04, .freezes = 0, .uptime_ms = 3'600'000, .error_code = 4'000'000'000 }, "fatal error 4000000000 at uptime 1 h 0 min 0 s · flags restored from flash" },
        { { .kind = 9, .stalled = 0x03, .flags = 0, .freezes = 2, .uptime_ms = 0, .error_code = 0 }, "record kind 9 at uptime 0 s · stalled system workqueue, hid_wq · 2 freezes since" },
    };
    for (auto const& c : cases) {
        auto block = decode_freeze_block(sim::encode_freeze_block(c.fields));
        ASSERT_TRUE(block);
        EXPECT_EQ(freeze_summary(*block), c.want);
    }
    auto foreign = sim::encode_freeze_block({});
    // A block whose first byte is changed is refused.
    foreign[0] = 'X';
    EXPECT_FALSE(decode_freeze_block(foreign));
    auto whole = sim::encode_freeze_block({});
    // One byte short of a whole block is refused too.
    EXPECT_FALSE(decode_freeze_block(std::span<std::uint8_t const>(whole).first(35)));
}

TEST(FreezeReport, TextOfItsParts)
{
    // The 36 zero bytes of the freeze blob print as 48 base64 characters. Events that could not be
    // read add no line.
    KeyboardReport report {
        .diag = std::unexpected(std::string("The keyboard firmware has no diagnostics. Update it and retry.")),
        .title = "tarnell 2.1.1",
        .written = "",
        .devices = { "Wireless Corvane", "  usb      · charging power lowered" },
        .summary = "freeze at uptime 59 s",
        .freeze = Bytes(36, 0),
        .events = std::unexpected(BlobError::no_answer()),
    };
    EXPECT_EQ(format_report(report), "tarnell 2.1.1 report\nwritten: \n\n== devices\nWireless Corvane\n  usb      · charging power lowered\n"
                                     "\n== diag\nnot read: The keyboard firmware has no diagnostics. Update it and retry.\n"
                                     "\n== left half blobs\nfreeze summary: freeze at uptime 59 s\nfreeze: " + std::string(48, 'A') + "\n");
    // An empty freeze blob with no summary leaves just the section heading.
    report.summary.reset();
    report.freeze = std::unexpected(BlobError::empty());
    EXPECT_TRUE(format_report(report).ends_with("\n== left half blobs\n"));
    // One byte 0xFF prints as "/w==".
    report.events = Bytes { 0xFF };
    EXPECT_TRUE(format_report(report).ends_with("\n== left half blobs\nevents: /w==\n"));
}

TEST(FreezeReport, WholeReportFromTheKeyboard)
{
    sim::KeyboardConfig config;
    config.records = sim::healthy_records();
    config.blobs[0] = sim::encode_freeze_block(sim::FreezeFields {});
    config.blobs[1] = Bytes { 1, 2, 3 };
    SimLink link(config);
    // A fixed written time keeps the output equal to the golden file.
    auto text = format_keyboard_report(link, { "tarnell 2.1.1", "2026-12-13 21:00 +00:00", "Wireless Corvane", "AB12",
        std::pair<std::string, std::string> { "sim01", "rev01" }, 6 });
    std::ifstream golden(VORN_UPDATE_GOLDEN "/keyboard_report.txt", std::ios::binary);
    std::stringstream want;
    want << golden.rdbuf();
    EXPECT_EQ(text, want.str());
}

// A real HidKeyboardLink over channels, on a fake clock. With a limit 300 ms from the start, a 200
// ms pause and a 1 s pause together end at 300 ms. Past the limit, receive_until times out even
// with an event waiting, and the event stays for the next link. Seeing a Closed event or a failed
// channel makes saw_close true.
TEST(KeyboardLink, AnOverallLimitCutsWaitsAndPausesAndTheLinksEndIsSeen)
{
    auto [to_host, events] = tlx_core::make_channel<HidEvent>();
    auto [commands, to_keyboard] = tlx_core::make_channel<hid::HidCommand>();
    // A worker that only waits for its stop, as an idle link's does.
    vorn_core::hid::HidLinkHandle handle(std::move(events), std::move(commands), std::jthread([](std::stop_token stop) {
        // The predicate is never true, so only a stop request ends this wait.
        std::mutex mutex;
        std::condition_variable_any woken;
        std::unique_lock lock(mutex);
        woken.wait(lock, stop, [] { return false; });
    }));
    tlx_core::FakeClock clock;
    auto const start = clock.now();
    {
        HidKeyboardLink link(handle, clock, {}, start + 300ms);
        link.sleep_for(200ms);
        link.sleep_for(1s);
        EXPECT_EQ(clock.now() - start, 300ms) << "a pause ends at the limit";
        // Past the limit nothing more is waited for, even with an answer at hand.
        to_host.send(hid::KeyboardError { 0x01 });
        EXPECT_EQ(link.receive_until(clock.now() + 1s), std::unexpected(Silence::TimedOut));
        EXPECT_FALSE(link.saw_close());
    }
    {
        HidKeyboardLink link(handle, clock);
        // The error sent while the first link was past its limit is still in the channel.
        EXPECT_EQ(link.receive_until(clock.now() + 1s), HidEvent(hid::KeyboardError { 0x01 }));
        EXPECT_FALSE(link.saw_close());
        to_host.send(hid::Closed {});
        EXPECT_EQ(link.receive_until(clock.now() + 1s), HidEvent(hid::Closed {}));
        EXPECT_TRUE(link.saw_close()) << "the link's end, though the report's reads consume it";
    }
    {
        HidKeyboardLink link(handle, clock);
        { auto gone = std::move(to_host); }
        EXPECT_EQ(link.receive_until(clock.now() + 1s), std::unexpected(Silence::Closed));
        EXPECT_TRUE(link.saw_close()) << "a failed event channel";
    }
}

} // namespace
