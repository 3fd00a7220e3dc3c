/*
 * Checks probe_keyboard, which sends a keyboard a series of HID commands and gathers its status,
 * half status, radio info and host slots, and checks the battery readings taken from a status
 * record. ScriptedLink runs on virtual time: send logs each command and queues that command's
 * scripted replies kDelay apart. receive_until hands over the earliest reply due by the deadline,
 * or else moves time to the deadline and reports silence, so the probe's timeouts cost no real
 * time and sent_at shows when each question went out. Each case replaces the answers to one
 * command and then compares the commands sent, the probe's result and the probe's log messages.
 */
#include <algorithm>
#include <deque>
#include <functional>
#include <mutex>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <tlx_core/log.hpp>
#include <tlx_core/testing/log_capture.hpp>
#include <tlx_sim/keyboard.hpp>
#include <vorn_hid_proto/commands.hpp>
#include <vorn_update/probe.hpp>

namespace {

using namespace vorn_update::probe;
using namespace std::chrono_literals;
using vorn_update::report::KeyboardLink;
using vorn_update::report::Silence;
namespace hid = vorn_hid_proto;
using Bytes = std::vector<std::uint8_t>;
using hid::HidEvent;

using Replies = std::vector<HidEvent>;

/// An input report as the link worker hands it on: through the report codec, which makes no event
/// of an answer that carries no record.
Replies report(Bytes const& bytes)
{
    // A status that carries no record yields no event here, so the probe sees silence rather than
    // an empty status.
    auto parsed = hid::parse_report(bytes);
    return parsed.event ? Replies { *parsed.event } : Replies {};
}

// Joins reply lists, so a script can put extra events before or after the usual answers.
Replies operator+(Replies first, Replies const& second)
{
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

/// A keyboard on virtual time: each command's replies arrive one after another, kDelay apart,
/// starting kDelay after the command.
class ScriptedLink final : public KeyboardLink {
public:
    // Gap between a command and its first reply, and between consecutive replies.
    static constexpr tlx_core::Duration kDelay = 10ms;
    using Script = std::function<Replies(std::uint8_t id, Bytes const& data)>;

    explicit ScriptedLink(Script script)
        : m_script(std::move(script))
    {
    }

    // Host slot commands are logged with their slot, as "13:02", and all others by id alone, as
    // "0d". The expected lists in the cases use this form.
    void send(std::uint8_t id, std::span<std::uint8_t const> data) override
    {
        Bytes bytes(data.begin(), data.end());
        // at(0) throws if a host slot command is sent without its slot byte.
        sent.push_back(id == hid::command::kHostSlot ? fmt::format("13:{:02x}", bytes.at(0)) : fmt::format("{:02x}", id));
        sent_at.push_back(m_now);
        // Replies are timed from the send: a command sent at 0 ms with two replies queues them at
        // 10 ms and 20 ms.
        auto at = m_now;
        for (auto& reply : m_script(id, bytes)) {
            at += kDelay;
            push(at, std::move(reply));
        }
    }

    // Replies that are not yet due stay queued for a later call, so a timeout never loses an
    // answer. Receiving one moves time to its arrival, never backwards.
    std::expected<HidEvent, Silence> receive_until(tlx_core::Instant deadline) override
    {
        if (!m_queue.empty() && m_queue.front().first <= deadline) {
            m_now = std::max(m_now, m_queue.front().first);
            auto event = std::move(m_queue.front().second);
            m_queue.pop_front();
            return event;
        }
        // max keeps time from going back when the deadline is already past.
        m_now = std::max(m_now, deadline);
        return std::unexpected(Silence::TimedOut);
    }

    tlx_core::Instant now() override { return m_now; }
    // Pauses only move virtual time forward.
    void sleep_for(tlx_core::Duration duration) override { m_now += duration; }

    std::vector<std::string> sent;
    std::vector<tlx_core::Instant> sent_at;

private:
    // Keeps the queue ordered by arrival time. upper_bound puts a reply after any already queued
    // for the same instant, so replies due together arrive in the order they were queued.
    void push(tlx_core::Instant at, HidEvent event)
    {
        auto place = std::ranges::upper_bound(m_queue, at, {}, [](auto const& entry) { return entry.first; });
        m_queue.insert(place, { at, std::move(event) });
    }

    Script m_script;
    tlx_core::Instant m_now {};
    std::deque<std::pair<tlx_core::Instant, HidEvent>> m_queue;
};

// The radio answer; the probe's RadioAnswered must equal it exactly.
hid::RadioInfo radio_info()
{
    return { hid::RadioLeft { 1, 2, 3, 0, { 1, 2, 3, 4, 5, 6, 7, 8 }, true }, hid::RadioRight { { 8, 7, 6, 5, 4, 3, 2, 1 }, false } };
}

// Only slot 0 is connected, and the address text comes from the index. Every slot the probe
// returns is compared against this for the case's slot count.
hid::HostSlot host_slot(std::uint8_t index, std::uint8_t count)
{
    return { .slot = index, .slot_count = count, .paired = true, .connected = index == 0, .address_kind_is_1 = std::nullopt, .address = fmt::format("HOST{}", index) };
}

/// A keyboard that answers everything: its status as the firmware sends it, the rest as events.
Replies answers(std::uint8_t id, Bytes const& data, std::uint8_t slot_count)
{
    switch (id) {
    case hid::command::kStatus: return report(sim::encode_status({}));
    case hid::command::kHalfStatus: return { hid::HalfStatus {} };
    case hid::command::kPowerStatus: return { hid::PowerStatus {} };
    case hid::command::kRadioInfo: return { radio_info() };
    // Echoes the slot asked for, taken from the command's first data byte.
    case hid::command::kHostSlot: return { host_slot(data.at(0), slot_count) };
    default: return {};
    }
}

// Reduces the probe's radio variant to which of the three outcomes it was.
enum class Radio : std::uint8_t { NotAsked, Unanswered, Answered };

Radio radio_of(RadioProbe const& radio)
{
    if (std::holds_alternative<RadioAnswered>(radio))
        return Radio::Answered;
    return std::holds_alternative<RadioUnanswered>(radio) ? Radio::Unanswered : Radio::NotAsked;
}

// The three question sets: everything, the radio alone, or the host slots alone.
constexpr Questions kAll { .slots_status = true, .radio = true, .host_slots = true };
constexpr Questions kRadioOnly { .slots_status = false, .radio = true, .host_slots = false };
constexpr Questions kSlotsOnly { .slots_status = false, .radio = false, .host_slots = true };

// Each case changes one command's answers and checks the commands sent, whether a probe came back,
// its radio and slots, and the log.
TEST(KeyboardProbe, QuestionsAndAnswers)
{
    struct Case {
        char const* name;
        std::optional<std::uint8_t> known_version;
        Questions questions;
        /// Replaces the keyboard's answers to a command; nothing: it answers as usual.
        std::function<std::optional<Replies>(std::uint8_t id, Bytes const& data)> change;
        std::uint8_t slot_count;
        std::vector<std::string> want_sent;
        bool want_probe;
        Radio want_radio;
        std::vector<std::uint8_t> want_slots;
        std::vector<std::string> want_logs;
    };
    // The given command gets no reply at all, and every other command is answered as usual.
    auto silent_on = [](std::uint8_t command) {
        return [command](std::uint8_t id, Bytes const&) -> std::optional<Replies> {
            if (id == command)
                return Replies {};
            return std::nullopt;
        };
    };
    auto no_change = [](std::uint8_t, Bytes const&) -> std::optional<Replies> { return std::nullopt; };
    // A status report with no record in it, which the codec turns into no event.
    Bytes const recordless_status { 0x0D, 0x00, 0x00 };
    // With every question asked and three host slots, these commands go out in this order.
    std::vector<std::string> const all_asked { "0d", "0e", "0f", "12", "13:00", "13:01", "13:02" };

    // A silent status, or a link that closes before the status, ends the probe after the first
    // command, even if a status follows the close. A record-less status is skipped and a later one
    // used, and unrelated keys, layers and handshakes are ignored. The radio is not asked at an
    // unknown version or at protocol 5, and each skip is logged. Host slots are asked from 0 up to
    // the reported count, at most five, so a count of nine asks slots 0 to 4 and a count of zero
    // still asks slot 0 but keeps nothing. A slot that does not answer ends the series and is
    // logged. A stray answer for an earlier slot is not kept twice.
    Case const cases[] = {
        { "no status", 6, kAll, silent_on(hid::command::kStatus), 3, { "0d" }, false, Radio::NotAsked, {}, {} },
        { "the link closes before the status", 6, kAll,
            [](std::uint8_t id, Bytes const&) -> std::optional<Replies> {
                if (id == hid::command::kStatus)
                    return Replies { hid::Closed {} } + report(sim::encode_status({}));
                return std::nullopt;
            },
            3, { "0d" }, false, Radio::NotAsked, {}, {} },
        { "a status without a record, then one with it", 6, kAll,
            [&](std::uint8_t id, Bytes const&) -> std::optional<Replies> {
                if (id == hid::command::kStatus)
                    return report(recordless_status) + report(sim::encode_status({}));
                return std::nullopt;
            },
            3, all_asked, true, Radio::Answered, { 0, 1, 2 }, {} },
        { "keys and layers meanwhile", 6, kAll,
            [](std::uint8_t id, Bytes const& data) -> std::optional<Replies> {
                return Replies { hid::Key { 1, 2, true }, hid::Layer { 3 }, hid::Handshake { "sim01", "rev01" } } + answers(id, data, 3);
            },
            3, all_asked, true, Radio::Answered, { 0, 1, 2 }, {} },
        { "radio at an unknown version", std::nullopt, kRadioOnly, no_change, 3, { "0d", "0e" }, true, Radio::NotAsked, {},
            { "no radio info at protocol None" } },
        { "protocol 5", 5, kAll, no_change, 3, { "0d", "0e", "0f" }, true, Radio::NotAsked, {}, { "no radio info at protocol Some(5)" } },
        { "radio unanswered", 6, kRadioOnly, silent_on(hid::command::kRadioInfo), 3, { "0d", "0e", "12" }, true, Radio::Unanswered, {},
            { "the board did not answer the radio info request" } },
        { "two host slots", 6, kSlotsOnly, no_change, 2, { "0d", "0e", "13:00", "13:01" }, true, Radio::NotAsked, { 0, 1 }, {} },
        { "no host slots", 6, kSlotsOnly, no_change, 0, { "0d", "0e", "13:00" }, true, Radio::NotAsked, {}, {} },
        { "nine host slots", 6, kSlotsOnly, no_change, 9, { "0d", "0e", "13:00", "13:01", "13:02", "13:03", "13:04" }, true,
            Radio::NotAsked, { 0, 1, 2, 3, 4 }, {} },
        { "slot 2 unanswered", 6, kSlotsOnly,
            [](std::uint8_t id, Bytes const& data) -> std::optional<Replies> {
                if (id == hid::command::kHostSlot && data.at(0) == 2)
                    return Replies {};
                return std::nullopt;
            },
            4, { "0d", "0e", "13:00", "13:01", "13:02" }, true, Radio::NotAsked, { 0, 1 }, { "the board did not answer host slot 2" } },
        { "another slot's answer while slot 2 is awaited", 6, kSlotsOnly,
            [](std::uint8_t id, Bytes const& data) -> std::optional<Replies> {
                if (id == hid::command::kHostSlot && data.at(0) == 2)
                    return Replies { host_slot(1, 3), host_slot(2, 3) };
                return std::nullopt;
            },
            3, { "0d", "0e", "13:00", "13:01", "13:02" }, true, Radio::NotAsked, { 0, 1, 2 }, {} },
        { "the version told during the status wait", std::nullopt, kAll,
            [](std::uint8_t id, Bytes const&) -> std::optional<Replies> {
                if (id == hid::command::kStatus)
                    return Replies { hid::ProtocolVersion { 6 } } + report(sim::encode_status({}));
                return std::nullopt;
            },
            3, all_asked, true, Radio::Answered, { 0, 1, 2 }, {} },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Logs are captured afresh for each case, and only the probe's category is compared.
        auto& logs = tlx_core::testing::LogCapture::start();
        // The case's change wins when it gives replies; otherwise the keyboard answers as usual.
        ScriptedLink link([&](std::uint8_t id, Bytes const& data) {
            if (auto changed = c.change(id, data))
                return std::move(*changed);
            return answers(id, data, c.slot_count);
        });
        auto probe = probe_keyboard(link, c.known_version, c.questions);
        EXPECT_EQ(link.sent, c.want_sent);
        ASSERT_EQ(probe.has_value(), c.want_probe);
        EXPECT_EQ(logs.messages("vorn_update::probe"), c.want_logs);
        // A failed probe has no fields left to check.
        if (!probe)
            continue;
        // The status from the default encoder reads 80 on the left in every case that returns a
        // probe.
        EXPECT_EQ(battery_reading(probe->status, tlx_core::Half::Left).level, 80);
        EXPECT_EQ(probe->half_status.has_value(), true);
        // The slots status is present exactly when that question was asked.
        EXPECT_EQ(probe->slots_status.has_value(), c.questions.slots_status);
        EXPECT_EQ(radio_of(probe->radio), c.want_radio);
        if (c.want_radio == Radio::Answered) {
            EXPECT_EQ(std::get<RadioAnswered>(probe->radio).info, radio_info());
        }
        std::vector<std::uint8_t> slots;
        for (auto const& slot : probe->host_slots) {
            // Each slot must match the fixture for its own index and the case's count, so a stray
            // answer cannot be kept in another slot's place.
            EXPECT_EQ(slot, host_slot(slot.slot, c.slot_count));
            slots.push_back(slot.slot);
        }
        EXPECT_EQ(slots, c.want_slots);
    }
}

// The protocol version comes 10 ms before the status. The probe must use it for the radio question
// instead of waiting for a version message.
TEST(KeyboardProbe, VersionLearntEarlyIsUsedWithoutWaiting)
{
    ScriptedLink link([](std::uint8_t id, Bytes const& data) {
        auto replies = answers(id, data, 1);
        if (id == hid::command::kStatus)
            replies.insert(replies.begin(), hid::ProtocolVersion { 6 });
        return replies;
    });
    ASSERT_TRUE(probe_keyboard(link, std::nullopt, kRadioOnly));
    // The radio question follows, although no version was known when the probe started.
    ASSERT_EQ(link.sent, (std::vector<std::string> { "0d", "0e", "12" }));
    // The radio question follows the half status's answer at once.
    EXPECT_EQ(link.sent_at[2] - link.sent_at[1], ScriptedLink::kDelay);
}

// The left side's fields read back as given. The right side's only field is state 9, which becomes
// source Other(9) with every other field empty, and such a reading counts as silent. An empty
// record gives empty readings.
TEST(KeyboardProbe, BatteryReadingsAndTheirDebugForm)
{
    hid::StatusRecord status;
    status.left_battery = 80;
    status.left_charging = false;
    status.left_vbus = true;
    status.left_state = 1;
    status.right_state = 9;
    auto const left = battery_reading(status, tlx_core::Half::Left);
    auto const right = battery_reading(status, tlx_core::Half::Right);
    EXPECT_EQ(debug_text(left), "BatteryReading { level: Some(80), charging: Some(false), usb: Some(true), source: Some(Nrf) }");
    EXPECT_EQ(debug_text(right), "BatteryReading { level: None, charging: None, usb: None, source: Some(Other(9)) }");
    EXPECT_FALSE(left.silent());
    EXPECT_TRUE(right.silent());
    EXPECT_EQ(debug_text(battery_reading(hid::StatusRecord {}, tlx_core::Half::Left)),
        "BatteryReading { level: None, charging: None, usb: None, source: None }");
    // The status record as the firmware sends it reads back the same way.
    auto parsed = hid::parse_report(sim::encode_status({}));
    ASSERT_TRUE(parsed.event);
    EXPECT_EQ(debug_text(battery_reading(std::get<hid::Status>(*parsed.event).record, tlx_core::Half::Right)),
        "BatteryReading { level: Some(75), charging: Some(false), usb: Some(false), source: Some(Nrf) }");
}

} // namespace
