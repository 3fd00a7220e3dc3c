/*
 * Turns raw keyboard telemetry numbers and bit fields into short readable text for reports.
 * Durations, ages and last-seen times all go through format_duration_ms, which picks a unit by
 * size. flag_names and join turn bit masks into comma-separated lists. describe_charger_state
 * builds a nine-column table row for one half, and format_charge and format_charge_short build a
 * one-line charge status, both using private helpers for volts, remaining time and charger state.
 * Missing optional values are shown as "n/a" or "unknown" rather than failing.
 */
#include <vorn_update/report/format.hpp>

#include <fmt/format.h>

namespace vorn_update::report {

// The thresholds pick the unit. For example 1234 gives "1.2 s" and 125000 gives "2 min 5 s". Above
// an hour the seconds are dropped, so 3725000 gives "1 h 2 min".
std::string format_duration_ms(std::uint64_t ms)
{
    if (ms < 1'000)
        return fmt::format("{} ms", ms);
    if (ms < 60'000)
        return fmt::format("{:.1f} s", static_cast<double>(ms) / 1000.0);
    if (ms < 3'600'000)
        return fmt::format("{} min {} s", ms / 60'000, (ms / 1'000) % 60);
    return fmt::format("{} h {} min", ms / 3'600'000, (ms / 60'000) % 60);
}

std::string format_age(std::uint16_t ms)
{
    // 0xFFFF is the largest value a 16-bit field holds (65535 ms), so it is shown as a lower bound
    // rather than an exact age.
    if (ms == 0xFFFF)
        return "65 s or more ago";
    return fmt::format("{} ago", format_duration_ms(ms));
}

std::string format_last_seen(std::uint32_t ms)
{
    // The all-ones 32-bit value is the one case that means no sighting.
    if (ms == 0xFFFF'FFFF)
        return "never";
    return fmt::format("{} ago", format_duration_ms(ms));
}

std::string format_battery_verdict(std::uint8_t verdict)
{
    switch (verdict) {
    case 0: return "waiting for a battery verdict";
    case 1: return "ok";
    case 2: return "critical battery";
    case 3: return "done (shipping)";
    // Codes not listed keep their number in the text, so a newer firmware value is still visible.
    default: return fmt::format("unknown ({})", verdict);
    }
}

std::string format_uart_errors(std::span<std::pair<std::string_view, std::uint16_t> const> counts)
{
    std::vector<std::string> parts;
    for (auto const& [name, count] : counts) {
        // Zero counters are left out, so only errors that happened are listed. When every counter
        // is zero the result is an empty string.
        if (count != 0)
            parts.push_back(fmt::format("{} {}", name, count));
    }
    return join(parts, ", ");
}

// Output follows the table order, not the bit order. Bits set in value that have no table entry
// are dropped, and a mask with several bits matches if any one of them is set.
std::vector<std::string_view> flag_names(std::uint8_t value, std::span<FlagName const> table)
{
    std::vector<std::string_view> names;
    for (auto const& flag : table) {
        if ((value & flag.mask) != 0)
            names.push_back(flag.name);
    }
    return names;
}

std::string hex_bytes(std::array<std::uint8_t, 8> const& bytes)
{
    std::string text;
    for (auto byte : bytes)
        text += fmt::format("{:02x}", byte);
    return text;
}

std::string format_version(std::uint8_t major, std::uint8_t minor, std::uint16_t revision)
{
    return fmt::format("{}.{}.{}", major, minor, revision);
}

// The separator goes only between parts. An empty span gives "", and a single part is returned
// unchanged.
std::string join(std::span<std::string_view const> parts, std::string_view separator)
{
    std::string text;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i != 0)
            text += separator;
        text += parts[i];
    }
    return text;
}

std::string join(std::span<std::string const> parts, std::string_view separator)
{
    // The views point into parts, which outlives this call, so the string_view overload can do the
    // joining without copying.
    std::vector<std::string_view> views(parts.begin(), parts.end());
    return join(std::span<std::string_view const>(views), separator);
}

namespace {

// For example 125 gives "2 h 05 min", 45 gives "45 min" and 0 gives "under a minute".
std::string minutes_text(std::uint16_t minutes)
{
    if (minutes >= 60)
        return fmt::format("{} h {:02} min", minutes / 60, minutes % 60);
    if (minutes >= 1)
        return fmt::format("{} min", minutes);
    return "under a minute";
}

std::string volts(std::uint16_t millivolts)
{
    return fmt::format("{:.2f} V", static_cast<double>(millivolts) / 1000.0);
}

// Checks run in priority order. An unknown battery hides every charger bit. "No battery" is
// reported only while powered. After that the first set state bit wins, so complete plus trickle
// gives "charge complete".
std::string charger_text(HalfChargeTelemetry const& t, bool powered)
{
    if (t.battery == Detected::Unknown)
        return "n/a";
    if (powered && t.battery == Detected::No)
        return "no battery detected";
    if (t.complete)
        return "charge complete";
    if (t.trickle)
        return "trickle charging";
    if (t.constant_current)
        return "constant current";
    if (t.constant_voltage)
        return "constant voltage";
    if (t.recharging)
        return "recharging";
    if (t.paused_hot)
        return "paused (die temperature)";
    return "charger idle";
}

std::string fault_text(HalfChargeTelemetry const& t)
{
    // A missing faults pair gives "n/a". A zero error byte gives "none" even when status bits are
    // set. Error bits with no known names fall back to hex. Status names are appended in
    // parentheses only after a nonzero error.
    if (!t.faults)
        return "n/a";
    auto [error, status] = *t.faults;
    if (error == 0)
        return "none";
    auto errors = flag_names(error, kChargerErrors);
    auto text = errors.empty() ? fmt::format("0x{:02x}", error) : join(errors, ", ");
    auto statuses = flag_names(status, kChargerStatus);
    if (!statuses.empty())
        text = fmt::format("{} ({})", text, join(statuses, ", "));
    return text;
}

std::string percent_text(std::optional<std::uint8_t> percent)
{
    return percent ? fmt::format("{}%", *percent) : std::string("unknown");
}

std::string charging_word(std::optional<std::string_view> speed)
{
    return speed ? fmt::format("{} charging", *speed) : std::string("charging");
}

} // namespace

// Columns in order: half name, battery voltage, signed current, temperature (stored in hundredths,
// so 2534 gives "25.3 °C"), VBUS, VSYS, remaining time, charger state, faults.
std::array<std::string, 9> describe_charger_state(std::string_view half, HalfChargeTelemetry const& t, bool discharging,
    bool powered, std::optional<PowerRails> const& rails)
{
    std::array<std::string, 9> row;
    row[0] = std::string(half);
    row[1] = t.voltage_mv ? volts(*t.voltage_mv) : "n/a";
    // The "+" format flag forces a sign, so charging and discharging show as "+350 mA" and "-120
    // mA".
    row[2] = t.current_ma ? fmt::format("{:+} mA", *t.current_ma) : "n/a";
    row[3] = t.temp_cdeg ? fmt::format("{:.1f} °C", static_cast<double>(*t.temp_cdeg) / 100.0) : "n/a";
    // VBUS is optional even when rails are present, so both must exist to print it.
    row[4] = rails && rails->vbus_mv ? volts(*rails->vbus_mv) : "n/a";
    row[5] = rails ? volts(rails->vsys_mv) : "n/a";
    // Discharging shows time to empty. Otherwise it shows time to full, except when the charge is
    // known complete, where the column stays "n/a".
    std::optional<std::uint16_t> minutes;
    if (discharging)
        minutes = t.tte_min;
    else if (!(t.battery != Detected::Unknown && t.complete))
        minutes = t.ttf_min;
    row[6] = minutes ? minutes_text(*minutes) : "n/a";
    row[7] = charger_text(t, powered);
    row[8] = fault_text(t);
    return row;
}

// Uses the same priority as charger_text but does not check for an unknown battery. When no bit is
// set and the half is unpowered, no state is added, so the result is just the percentage, such as
// "80%".
std::string format_charge(std::optional<std::uint8_t> percent, bool powered, HalfChargeTelemetry const& t,
    std::optional<std::string_view> speed)
{
    std::optional<std::string> state;
    if (powered && t.battery == Detected::No)
        state = "no battery detected";
    else if (t.complete)
        state = "full";
    else if (t.trickle)
        state = "trickle charging";
    else if (t.constant_current)
        state = charging_word(speed);
    else if (t.constant_voltage)
        state = "topping up";
    else if (t.recharging)
        state = "charging";
    else if (t.paused_hot)
        state = "charging paused (hot)";
    else if (powered)
        state = "not charging";
    auto text = percent_text(percent);
    return state ? fmt::format("{} {}", text, *state) : text;
}

// The caller's charging flag alone decides the suffix. For example a speed of "fast" gives "80%
// fast charging".
std::string format_charge_short(std::optional<std::uint8_t> percent, bool charging, std::optional<std::string_view> speed)
{
    auto text = percent_text(percent);
    return charging ? fmt::format("{} {}", text, charging_word(speed)) : text;
}

} // namespace vorn_update::report
