/*
 * Asks a keyboard a fixed series of questions over a report link and gathers the answers into a
 * KeyboardProbe. probe_keyboard sets the order: status comes first, and without an answer to it
 * the probe fails. Half status follows, then power status, radio info and host slots as Questions
 * asks. Every wait goes through one Asker, which holds the link and the protocol version. A
 * ProtocolVersion event seen while waiting for any other answer updates that version, so the later
 * checks for radio info and host slots use the newest value. The second overload only wraps a HID
 * handle and clock in a HidKeyboardLink.
 */
#include <vorn_update/probe.hpp>

#include <fmt/format.h>

#include <tlx_core/log.hpp>
#include <vorn_hid_proto/commands.hpp>

namespace vorn_update::probe {

namespace hid = vorn_hid_proto;

namespace {

constexpr tlx_core::log::Target kLog { "vorn_update::probe" };

// Renders an optional for debug text: a value of 7 gives "Some(7)", an empty one gives "None".
std::string optional_text(std::optional<std::uint8_t> value)
{
    return value ? fmt::format("Some({})", *value) : std::string("None");
}

// Same rendering for flags, where fmt prints the bool as true or false inside Some(...).
std::string optional_text(std::optional<bool> value)
{
    return value ? fmt::format("Some({})", *value) : std::string("None");
}

/// The waits of one probe over one link, and the protocol version they learn on the way.
class Asker {
public:
    // A version given here makes version() return at once without watching events.
    Asker(report::KeyboardLink& link, std::optional<std::uint8_t> version)
        : m_link(link)
        , m_version(version)
    {
    }

    /// Sends the command and waits up to `limit` for an `Answer` that `wanted` takes.
    template <typename Answer, typename Wanted>
    std::optional<Answer> ask(std::uint8_t id, std::span<std::uint8_t const> data, tlx_core::Duration limit, Wanted wanted)
    {
        // The deadline is taken after the send, so the limit counts from the moment the command
        // went out.
        m_link.send(id, data);
        auto const deadline = m_link.now() + limit;
        for (;;) {
            // Checked before each read so that a steady stream of unwanted events cannot keep the
            // loop running past the deadline.
            if (m_link.now() >= deadline)
                return std::nullopt;
            auto next = m_link.receive_until(deadline);
            // A read that yields nothing, or a closed link, ends the wait with no answer.
            if (!next || std::holds_alternative<hid::Closed>(*next))
                return std::nullopt;
            // Version reports are stored and skipped whatever Answer is, so a version seen in
            // passing is available to version() and to the version checks in probe_keyboard.
            if (auto const* version = std::get_if<hid::ProtocolVersion>(&*next)) {
                m_version = version->version;
                continue;
            }
            // Answers of the right type that `wanted` rejects, such as a host slot for another
            // index, are dropped and the wait goes on.
            if (auto* answer = std::get_if<Answer>(&*next); answer && wanted(*answer))
                return std::move(*answer);
        }
    }

    // Shorthand for a command with no payload where the first answer of the type is taken.
    template <typename Answer>
    std::optional<Answer> ask(std::uint8_t id, tlx_core::Duration limit)
    {
        return ask<Answer>(id, {}, limit, [](Answer const&) { return true; });
    }

    /// The version as the caller gave it or a wait learnt it; otherwise the events are watched for
    /// it for a while. The watch runs its whole time: a later version wins over an earlier one.
    std::optional<std::uint8_t> version()
    {
        if (m_version)
            return m_version;
        // Every other event read in this window is thrown away, so an answer arriving here is not
        // seen by a later ask.
        auto const deadline = m_link.now() + kVersionWait;
        while (m_link.now() < deadline) {
            auto next = m_link.receive_until(deadline);
            if (!next || std::holds_alternative<hid::Closed>(*next))
                break;
            if (auto const* version = std::get_if<hid::ProtocolVersion>(&*next))
                m_version = version->version;
        }
        return m_version;
    }

private:
    report::KeyboardLink& m_link;
    std::optional<std::uint8_t> m_version;
};

// With no known version the newer questions are never asked.
bool knows_slots_and_radio(std::optional<std::uint8_t> version)
{
    return version && *version >= kSlotsAndRadioProtocol;
}

// Asks slot 0, 1, 2 and so on in turn, and each answer's slot_count can lower the bound: if slot 0
// reports a count of 3, slots 1 and 2 are asked and the loop ends.
std::vector<hid::HostSlot> ask_host_slots(Asker& asker)
{
    std::vector<hid::HostSlot> slots;
    std::uint8_t limit = kMostHostSlots;
    for (std::uint8_t index = 0; index < limit; ++index) {
        auto const command = hid::host_slot_command(index);
        auto slot = asker.ask<hid::HostSlot>(command.id, command.data, kAnswerLimit,
            [index](hid::HostSlot const& answer) { return answer.slot == index; });
        // The first unanswered index ends the list; the slots gathered before it are kept.
        if (!slot) {
            kLog.debug("the board did not answer host slot {}", index);
            break;
        }
        // std::min stops a later answer from raising the bound above kMostHostSlots or above an
        // earlier, smaller count.
        limit = std::min(limit, slot->slot_count);
        // An answer whose own count excludes its index, such as a count of 0 on slot 0, is not
        // kept.
        if (index < limit)
            slots.push_back(std::move(*slot));
    }
    return slots;
}

} // namespace

// Raw values up to the value of Wired are cast to the enum; larger ones become Other, and raw
// keeps the original byte for display.
RadioMode radio_mode(std::uint8_t raw)
{
    return { raw <= static_cast<std::uint8_t>(hid::HalfSource::Wired) ? static_cast<hid::HalfSource>(raw) : hid::HalfSource::Other, raw };
}

// Picks one half's fields out of a status record; source stays empty when that half reported no
// state.
BatteryReading battery_reading(hid::StatusRecord const& status, tlx_core::Half half)
{
    bool const left = half == tlx_core::Half::Left;
    auto const& state = left ? status.left_state : status.right_state;
    return {
        .level = left ? status.left_battery : status.right_battery,
        .charging = left ? status.left_charging : status.right_charging,
        .usb = left ? status.left_vbus : status.right_vbus,
        .source = state ? std::optional(radio_mode(*state)) : std::nullopt,
    };
}

// The switch covers each enumerator; the trailing return handles a value outside them.
std::string debug_text(RadioMode mode)
{
    switch (mode.value) {
    case hid::HalfSource::Unknown: return "Unknown";
    case hid::HalfSource::Nrf: return "Nrf";
    case hid::HalfSource::Esb: return "Esb";
    case hid::HalfSource::Wired: return "Wired";
    case hid::HalfSource::Other: return fmt::format("Other({})", mode.raw);
    }
    return fmt::format("Other({})", mode.raw);
}

// Doubled braces in the format string print as literal braces around the fields.
std::string debug_text(BatteryReading const& reading)
{
    return fmt::format("BatteryReading {{ level: {}, charging: {}, usb: {}, source: {} }}", optional_text(reading.level),
        optional_text(reading.charging), optional_text(reading.usb),
        reading.source ? fmt::format("Some({})", debug_text(*reading.source)) : std::string("None"));
}

// Returns nothing only when status goes unanswered; any later unanswered question just leaves its
// field empty.
std::optional<KeyboardProbe> probe_keyboard(report::KeyboardLink& link, std::optional<std::uint8_t> protocol_version,
    Questions questions)
{
    Asker asker(link, protocol_version);
    auto status = asker.ask<hid::Status>(hid::command::kStatus, kAnswerLimit);
    if (!status)
        return std::nullopt;
    KeyboardProbe probe;
    probe.status = std::move(status->record);
    // Asked on every probe; an empty result is kept rather than failing the probe.
    probe.half_status = asker.ask<hid::HalfStatus>(hid::command::kHalfStatus, kAnswerLimit);
    if (questions.slots_status)
        probe.slots_status = asker.ask<hid::PowerStatus>(hid::command::kPowerStatus, kAnswerLimit);
    // version() may spend kVersionWait watching events here if no version was given or has been
    // seen yet.
    if (questions.radio) {
        auto const version = asker.version();
        if (knows_slots_and_radio(version)) {
            // Radio info gets its own, separate limit, kRadioAnswerLimit.
            if (auto info = asker.ask<hid::RadioInfo>(hid::command::kRadioInfo, kRadioAnswerLimit)) {
                probe.radio = RadioAnswered { std::move(*info) };
            } else {
                // RadioUnanswered marks a question that was asked without reply, unlike the
                // untouched field left when the protocol is too old.
                probe.radio = RadioUnanswered {};
                kLog.debug("the board did not answer the radio info request");
            }
        } else {
            kLog.debug("no radio info at protocol {}", optional_text(version));
        }
    }
    // version() returns the stored value at once if one is known; otherwise it watches the events
    // again.
    if (questions.host_slots && knows_slots_and_radio(asker.version()))
        probe.host_slots = ask_host_slots(asker);
    return probe;
}

std::optional<KeyboardProbe> probe_keyboard(vorn_core::hid::HidLinkHandle& link, tlx_core::Clock& clock,
    std::optional<std::uint8_t> protocol_version, Questions questions)
{
    // The adapter only has to live for this call, since the probe holds no reference to it.
    report::HidKeyboardLink keyboard(link, clock);
    return probe_keyboard(keyboard, protocol_version, questions);
}

} // namespace vorn_update::probe
