// What the keyboard says about its hardware: the report's devices section, built from one probe
// of the keyboard.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <vorn_update/probe.hpp>
#include <vorn_update/report/format.hpp>

namespace vorn_update::report {

/// What the charge texts read of one half of the 0x0E answer.
HalfChargeTelemetry charge_telemetry(vorn_hid_proto::HalfStatusRecord const& record);

/// The devices section's lines, without line ends.
std::vector<std::string> devices_lines(std::string const& name, std::optional<std::string> const& serial,
    std::optional<probe::KeyboardProbe> const& probe);

} // namespace vorn_update::report
