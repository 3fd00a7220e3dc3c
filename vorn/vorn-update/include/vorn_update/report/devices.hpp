// What the keyboard says about its hardware: one probe over the link and the report's devices
// section built from it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <vorn_update/report/format.hpp>
#include <vorn_update/report/link.hpp>

namespace vorn_update::report {

inline constexpr auto kProbeAnswerLimit = std::chrono::milliseconds(500);
/// Host slots and radio information arrived with this protocol version.
inline constexpr std::uint8_t kSlotsAndRadioProtocol = 6;

struct ProbeRequests {
    bool rails { false };
    bool radio { false };
    bool host_slots { false };
};

struct HostSlotState {
    std::uint8_t index { 0 };
    std::optional<std::string> host;
    bool paired { false };
    bool connected { false };
};

struct ProbeResult {
    vorn_hid_proto::StatusRecord status;
    std::optional<vorn_hid_proto::HalfStatus> charge;
    std::optional<vorn_hid_proto::PowerStatus> rails;
    std::vector<HostSlotState> slots;
    std::optional<vorn_hid_proto::RadioInfo> radio;
};

/// Asks the status record and, when it came, the rest; every event read meanwhile is consumed.
std::optional<ProbeResult> probe_keyboard(KeyboardLink& link, std::optional<std::uint8_t> protocol_version, ProbeRequests requests);

/// What the charge texts read of one half of the 0x0E answer.
HalfChargeTelemetry charge_telemetry(vorn_hid_proto::HalfStatusRecord const& record);

/// The devices section's lines, without line ends.
std::vector<std::string> devices_lines(std::string const& name, std::optional<std::string> const& serial,
    std::optional<ProbeResult> const& probe);

} // namespace vorn_update::report
