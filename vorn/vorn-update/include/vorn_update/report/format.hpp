// The value texts the freeze report shares between its sections: durations, ages, verdicts, flag
// names, counters, versions and the charge and charger texts of a half.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorn_update::report {

struct FlagName {
    std::uint8_t mask;
    std::string_view name;
};

enum class Detected : std::uint8_t { Yes, No, Unknown };

/// What the charge texts read of one half's charge telemetry.
struct HalfChargeTelemetry {
    std::optional<std::uint16_t> voltage_mv;
    std::optional<std::int16_t> current_ma;
    std::optional<std::int16_t> temp_cdeg;
    std::optional<std::uint16_t> tte_min;
    std::optional<std::uint16_t> ttf_min;
    Detected battery { Detected::Unknown };
    bool complete { false };
    bool trickle { false };
    bool constant_current { false };
    bool constant_voltage { false };
    bool recharging { false };
    bool paused_hot { false };
    std::optional<std::pair<std::uint8_t, std::uint8_t>> faults; // charger error byte, status byte

    bool any_phase() const { return complete || trickle || constant_current || constant_voltage || recharging || paused_hot; }
};

struct PowerRails {
    std::optional<std::uint16_t> vbus_mv;
    std::uint16_t vsys_mv { 0 };
};

inline constexpr std::array<FlagName, 7> kChargerErrors { {
    { 0x01, "NTC sensor error" },
    { 0x02, "VBAT sensor error" },
    { 0x04, "VBAT low" },
    { 0x08, "trickle voltage" },
    { 0x10, "measurement timeout" },
    { 0x20, "charge timeout" },
    { 0x40, "trickle timeout" },
} };

inline constexpr std::array<FlagName, 8> kChargerStatus { {
    { 0x01, "NTC cold" },
    { 0x02, "NTC cool" },
    { 0x04, "NTC warm" },
    { 0x08, "NTC hot" },
    { 0x10, "Vterm" },
    { 0x20, "recharge" },
    { 0x40, "Vtrickle" },
    { 0x80, "VBAT low" },
} };

std::string format_duration_ms(std::uint64_t ms);
std::string format_age(std::uint16_t ms);
std::string format_last_seen(std::uint32_t ms);
std::string format_battery_verdict(std::uint8_t verdict);
std::string format_uart_errors(std::span<std::pair<std::string_view, std::uint16_t> const> counts);
std::vector<std::string_view> flag_names(std::uint8_t value, std::span<FlagName const> table);
std::string hex_bytes(std::array<std::uint8_t, 8> const& bytes);
std::string format_version(std::uint8_t major, std::uint8_t minor, std::uint16_t revision);
/// Joins texts with `separator`.
std::string join(std::span<std::string_view const> parts, std::string_view separator);
std::string join(std::span<std::string const> parts, std::string_view separator);

/// The nine cells of a half's row in the battery table.
std::array<std::string, 9> describe_charger_state(std::string_view half, HalfChargeTelemetry const& telemetry,
    bool discharging, bool powered, std::optional<PowerRails> const& rails);
std::string format_charge(std::optional<std::uint8_t> percent, bool powered, HalfChargeTelemetry const& telemetry,
    std::optional<std::string_view> speed);
std::string format_charge_short(std::optional<std::uint8_t> percent, bool charging, std::optional<std::string_view> speed);

} // namespace vorn_update::report
