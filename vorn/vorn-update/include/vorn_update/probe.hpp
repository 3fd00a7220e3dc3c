// A snapshot of a connected keyboard taken over its link: the status record, each half's status
// and, when asked, the 0x0F answer, the radio firmware and the host slots.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <tlx_core/clock.hpp>
#include <tlx_core/half.hpp>
#include <vorn_core/hid/link.hpp>
#include <vorn_hid_proto/report.hpp>
#include <vorn_update/report/link.hpp>

namespace vorn_update::probe {

/// How long each question waits for its answer; the radio question takes longer.
inline constexpr std::chrono::milliseconds kAnswerLimit { 500 };
inline constexpr std::chrono::milliseconds kRadioAnswerLimit { 1500 };
/// How long the events are watched for the protocol version when the caller does not know it.
inline constexpr std::chrono::milliseconds kVersionWait { 500 };
/// Host slots and radio information arrived with this protocol version.
inline constexpr std::uint8_t kSlotsAndRadioProtocol = 6;
/// The most host slots asked, whatever the keyboard says it has.
inline constexpr std::uint8_t kMostHostSlots = 5;

/// Where a half's battery reading came from: the raw radio byte of the status record, known
/// values named (Unknown, Nrf, Esb, Wired), any other kept as Other with its raw value.
using RadioMode = vorn_hid_proto::Coded<vorn_hid_proto::HalfSource>;
RadioMode radio_mode(std::uint8_t raw);

/// One half's battery reading in the status record.
struct BatteryReading {
    std::optional<std::uint8_t> level;   // percent
    std::optional<bool> charging;
    std::optional<bool> usb;             // the half's USB flag as the keyboard reports it
    std::optional<RadioMode> source;

    /// Nothing came from the half: no level, charging or USB flag.
    bool silent() const { return !level && !charging && !usb; }

    friend bool operator==(BatteryReading const&, BatteryReading const&) = default;
};

BatteryReading battery_reading(vorn_hid_proto::StatusRecord const& status, tlx_core::Half half);

/// "Nrf", or "Other(7)" for a value without a name.
std::string debug_text(RadioMode mode);
/// "BatteryReading { level: Some(80), charging: Some(false), usb: None, source: Some(Nrf) }"
std::string debug_text(BatteryReading const& reading);

struct RadioNotAsked {
    friend bool operator==(RadioNotAsked const&, RadioNotAsked const&) = default;
};
struct RadioUnanswered {
    friend bool operator==(RadioUnanswered const&, RadioUnanswered const&) = default;
};
struct RadioAnswered {
    vorn_hid_proto::RadioInfo info;
    friend bool operator==(RadioAnswered const&, RadioAnswered const&) = default;
};
/// Not asked (by the caller, or the protocol version was unknown or below 6), asked without an
/// answer in time, or answered.
using RadioProbe = std::variant<RadioNotAsked, RadioUnanswered, RadioAnswered>;

/// The optional questions.
struct Questions {
    bool slots_status { false };   // 0x0F
    bool radio { false };          // 0x12
    bool host_slots { false };     // 0x13
};

struct KeyboardProbe {
    vorn_hid_proto::StatusRecord status;
    std::optional<vorn_hid_proto::HalfStatus> half_status;
    /// The 0x0F answer.
    std::optional<vorn_hid_proto::PowerStatus> slots_status;
    RadioProbe radio;
    /// In slot order from index 0, without gaps.
    std::vector<vorn_hid_proto::HostSlot> host_slots;

    friend bool operator==(KeyboardProbe const&, KeyboardProbe const&) = default;
};

/**
 * Asks the keyboard its status and then the rest, each question with a short deadline; nothing
 * when the status did not come. The probe is the link's only reader while it runs: every other
 * event is consumed.
 *
 *   auto probe = probe_keyboard(link, session.protocol_version, { .slots_status = true, .radio = true, .host_slots = true });
 */
std::optional<KeyboardProbe> probe_keyboard(report::KeyboardLink& link, std::optional<std::uint8_t> protocol_version,
    Questions questions);

/// The same over a link worker's channels, with the deadlines on `clock`. The link stays open.
std::optional<KeyboardProbe> probe_keyboard(vorn_core::hid::HidLinkHandle& link, tlx_core::Clock& clock,
    std::optional<std::uint8_t> protocol_version, Questions questions);

} // namespace vorn_update::probe
