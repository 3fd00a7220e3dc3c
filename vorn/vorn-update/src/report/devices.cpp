/*
 * Builds the text lines of a device listing from a keyboard probe. A header line with name, serial
 * and per-half charge comes first, followed by labelled lines for the Bluetooth peer, the link
 * between halves, USB charging power, pointing devices, host slots, a charger table and radio
 * firmware. With no probe only the name line is produced. charge_telemetry turns a half's raw
 * status record into decoded charger flags, which feed both the charge text and the table. A
 * section appears only when the probe carries the fields it needs.
 */
#include <vorn_update/report/devices.hpp>

#include <algorithm>

#include <fmt/format.h>

namespace vorn_update::report {

namespace hid = vorn_hid_proto;

namespace {

// Compared against the charge setting in mA: 1500 or more reads as fast, 1 to 1499 as slow, and 0
// or missing adds no speed word.
constexpr std::uint16_t kFastChargeFrom = 1500;

// VBUS is filled only when the block's first bit is set; VSYS is always copied.
std::optional<PowerRails> rails_of(std::optional<hid::PowerBlock> const& block)
{
    if (!block)
        return std::nullopt;
    PowerRails rails;
    if (block->bits[0])
        rails.vbus_mv = block->vbus_mv;
    rails.vsys_mv = block->vsys_mv;
    return rails;
}

// Indents two spaces and pads the name to eight columns, so "usb" becomes "  usb      · text".
std::string label(std::string_view name, std::string_view text)
{
    return fmt::format("  {:<8} · {}", name, text);
}

// b picks bit0 for the trackball and bit1 for the trackpad, per the features line, of each flag
// byte.
std::string pointing_state(hid::StatusRecord const& s, unsigned b)
{
    auto has = [b](std::optional<hid::FlagByte> const& flags) { return flags && (b == 0 ? flags->bit0 : flags->bit1); };
    // A missing pointing_1 means unknown, and a clear bit in it means not supported.
    if (!s.pointing_1)
        return "unknown";
    if (!has(s.pointing_1))
        return "not supported";
    // pointing_2 and pointing_3 map to left and right, and pointing_4 to a connection with no
    // side.
    if (s.pointing_2 && s.pointing_3 && has(s.pointing_2) && has(s.pointing_3))
        return "connected, left and right";
    if (has(s.pointing_2))
        return "connected, left";
    if (has(s.pointing_3))
        return "connected, right";
    if (has(s.pointing_4))
        return "connected";
    // With both side bytes present and their bits clear, the device reads as disconnected.
    if (s.pointing_2 && s.pointing_3)
        return "disconnected";
    if (!s.pointing_4)
        return "unknown";
    // Otherwise pointing_4 decides: a set bit for either device still means this one is
    // disconnected.
    return (s.pointing_4->bit0 || s.pointing_4->bit1) ? "disconnected" : "unknown";
}

// Uses the long form only when telemetry exists and its status byte was read, so battery is not
// Unknown; otherwise the short form from percent and charging.
std::string half_charge(std::optional<std::uint8_t> percent, std::optional<bool> charging, std::optional<bool> powered,
    std::optional<hid::HalfStatusRecord> const& telemetry, std::optional<std::string_view> speed)
{
    if (telemetry) {
        auto t = charge_telemetry(*telemetry);
        if (t.battery != Detected::Unknown)
            return format_charge(percent, powered.value_or(false), t, speed);
    }
    return format_charge_short(percent, charging.value_or(false), speed);
}

} // namespace

HalfChargeTelemetry charge_telemetry(hid::HalfStatusRecord const& record)
{
    // Measurements are copied as they are; the flags below are set only when chg_status is present
    // and keep their defaults otherwise.
    HalfChargeTelemetry t;
    t.voltage_mv = record.voltage_mv;
    t.current_ma = record.current_ma;
    t.temp_cdeg = record.temp_cdeg;
    t.tte_min = record.tte_min;
    t.ttf_min = record.ttf_min;
    if (record.chg_status) {
        auto const s = *record.chg_status;
        t.battery = (s & hid::kChgBatteryDetected) != 0 ? Detected::Yes : Detected::No;
        t.complete = (s & hid::kChgComplete) != 0;
        t.trickle = (s & hid::kChgTrickle) != 0;
        t.constant_current = (s & hid::kChgConstantCurrent) != 0;
        t.constant_voltage = (s & hid::kChgConstantVoltage) != 0;
        t.recharging = (s & hid::kChgRecharging) != 0;
        t.paused_hot = (s & hid::kChgPausedForTemperature) != 0;
    }
    // faults pairs the error byte with the sensor value, which may itself be empty.
    if (record.chg_error)
        t.faults = std::pair { *record.chg_error, record.chg_sensor };
    return t;
}

std::vector<std::string> devices_lines(std::string const& name, std::optional<std::string> const& serial,
    std::optional<probe::KeyboardProbe> const& probe)
{
    std::vector<std::string> lines;
    auto first = name;
    // An empty serial is left out just like a missing one.
    if (serial && !serial->empty())
        first = fmt::format("{} · {}", first, *serial);
    if (!probe) {
        lines.push_back(first);
        return lines;
    }
    auto const& s = probe->status;
    std::optional<std::string_view> speed;
    if (s.charge_setting_ma && *s.charge_setting_ma >= kFastChargeFrom)
        speed = "fast";
    else if (s.charge_setting_ma && *s.charge_setting_ma > 0)
        speed = "slow";
    std::optional<hid::HalfStatusRecord> left_telemetry;
    std::optional<hid::HalfStatusRecord> right_telemetry;
    if (probe->half_status) {
        left_telemetry = probe->half_status->left;
        right_telemetry = probe->half_status->right;
    }
    auto charge = fmt::format("left {} · right {}", half_charge(s.left_battery, s.left_charging, s.left_vbus, left_telemetry, speed),
        half_charge(s.right_battery, s.right_charging, s.right_vbus, right_telemetry, speed));
    // Raw charge power 1 and 2 both mean reduced charging power, as the usb line below shows, and
    // add a hint to the header.
    bool const unstable = s.charge_power && (s.charge_power->raw == 1 || s.charge_power->raw == 2);
    lines.push_back(unstable ? fmt::format("{} · {} · charging unstable on this USB port, try another port", first, charge)
                             : fmt::format("{} · {}", first, charge));

    if (s.peer)
        lines.push_back(label("bluetooth", s.peer->address));

    std::optional<std::string_view> radio;
    if (s.radio_link) {
        switch (*s.radio_link) {
        case hid::RadioLink::NotLinked: radio = "radio not linked"; break;
        case hid::RadioLink::Linked: radio = "radio linked"; break;
        case hid::RadioLink::KeyMismatch: radio = "radio key mismatch"; break;
        }
    }
    // false means the cable is unplugged, with the radio state added when known; true means
    // plugged, with no radio text; with no value the radio state stands alone.
    if (s.trrs && !*s.trrs)
        lines.push_back(label("halves", radio ? fmt::format("cable unplugged, {}", *radio) : std::string("cable unplugged")));
    else if (s.trrs)
        lines.push_back(label("halves", "cable plugged"));
    else if (radio)
        lines.push_back(label("halves", *radio));

    if (s.charge_power && s.charge_power->raw == 1)
        lines.push_back(label("usb", "charging power lowered"));
    else if (s.charge_power && s.charge_power->raw == 2)
        lines.push_back(label("usb", "at lowest charging power"));

    lines.push_back(label("features", fmt::format("Trackball ({}), Trackpad ({})", pointing_state(s, 0), pointing_state(s, 1))));

    for (auto const& slot : probe->host_slots) {
        if (!slot.address) {
            // Slot numbers are shown starting from 1; a slot without an address reads as unknown.
            lines.push_back(fmt::format("  slot {}: unknown", slot.slot + 1));
            continue;
        }
        std::string_view state = slot.paired && slot.connected ? "paired, connected" : slot.paired ? "paired" : slot.connected ? "connected" : "free";
        lines.push_back(fmt::format("  slot {}: {}  {}", slot.slot + 1, *slot.address, state));
    }

    if (probe->half_status) {
        std::optional<PowerRails> left_rails;
        std::optional<PowerRails> right_rails;
        if (probe->slots_status) {
            left_rails = rails_of(probe->slots_status->left);
            right_rails = rails_of(probe->slots_status->right);
        }
        auto left = charge_telemetry(probe->half_status->left);
        auto right = charge_telemetry(probe->half_status->right);
        // VBUS on either rail or a charging phase on either half switches the time column to "full
        // in"; the inverse is passed to describe_charger_state.
        bool const charging = (left_rails && left_rails->vbus_mv) || (right_rails && right_rails->vbus_mv) || left.any_phase() || right.any_phase();
        std::array<std::array<std::string, 9>, 3> rows { {
            { "", "cell", "current", "temp", "VBUS", "VSYS", charging ? "full in" : "empty in", "charger", "fault" },
            describe_charger_state("left", left, !charging, s.left_vbus.value_or(false), left_rails),
            describe_charger_state("right", right, !charging, s.right_vbus.value_or(false), right_rails),
        } };
        std::array<std::size_t, 9> widths {};
        auto characters = [](std::string const& text) {
            // Counts UTF-8 code points by skipping continuation bytes (top bits 10), so "·", two
            // bytes, takes one column.
            return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
        };
        for (auto const& row : rows)
            for (std::size_t i = 0; i < row.size(); ++i)
                widths[i] = std::max(widths[i], characters(row[i]));
        for (auto const& row : rows) {
            std::string text = "  ";
            for (std::size_t i = 0; i < row.size(); ++i) {
                text += row[i];
                // Every column but the last is padded to its widest cell plus two spaces; a 4-wide
                // column holding "VBUS" gets two spaces, one holding "" gets six.
                if (i + 1 < row.size())
                    text += std::string(widths[i] + 2 - characters(row[i]), ' ');
            }
            lines.push_back(std::move(text));
        }
    }

    // Only an answered radio question adds a line; an unanswered or unasked one adds none.
    if (auto const* answered = std::get_if<probe::RadioAnswered>(&probe->radio)) {
        auto const& radio_info = answered->info;
        if (!radio_info.left && !radio_info.right) {
            lines.push_back(label("radio", "unknown"));
        } else {
            std::string left = "left unknown";
            if (radio_info.left) {
                auto const& l = *radio_info.left;
                // A nonzero build is appended as "+build" after the version.
                left = fmt::format("left {}{} · {}{}", format_version(l.major, l.minor, l.patch), l.build != 0 ? fmt::format("+{}", l.build) : std::string(),
                    hex_bytes(l.hash), l.confirmed ? " · confirmed" : " · not confirmed");
            }
            std::string right = "right unknown";
            if (radio_info.right)
                right = fmt::format("right {}{}", hex_bytes(radio_info.right->tag), radio_info.right->confirmed ? " · confirmed" : " · not confirmed");
            lines.push_back(label("radio", fmt::format("{} · {}", left, right)));
        }
    }
    return lines;
}

} // namespace vorn_update::report
