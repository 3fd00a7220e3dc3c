// Session statistics: one pass over the samples in stored order.
#include <tarnell_lib/battery_stats.hpp>

#include <algorithm>
#include <cmath>

#include <tarnell_lib/battery.hpp>

namespace tarnell_lib::battery {

namespace {

// Dividing an interval in milliseconds by this gives hours, so a current in mA times these hours
// is a charge in mAh.
constexpr double kMsPerHour = 3'600'000.0;

/// The interval in seconds from `from` to `to`, negative when time ran backwards.
double seconds_between(std::uint64_t from, std::uint64_t to)
{
    // Each stamp is turned into a double before the subtraction, so an interval that runs
    // backwards comes out negative rather than wrapping round as unsigned subtraction would: from
    // 5000 to 3000 gives -2.0.
    return (static_cast<double>(to) - static_cast<double>(from)) / 1000.0;
}

/// A time span that runs backwards (an imported file out of order) counts as none.
double forward_duration(std::uint64_t first, std::uint64_t last)
{
    // The unsigned subtraction runs only when it cannot wrap: first 1000 and last 4500 give 3.5,
    // while first 4500 and last 1000 give 0.0.
    return last >= first ? static_cast<double>(last - first) / 1000.0 : 0.0;
}

bool is_known(HalfSample const& half)
{
    // A half counts as known when at least one of these five readings is present, whatever its
    // value. A half that carries only other fields, such as vbus, counts as unknown.
    return half.soc || half.voltage_mv || half.current_ma || half.temp_cdeg || half.chg_status;
}

} // namespace

ChargerPhase charger_phase(std::uint8_t chg_status, std::optional<bool> vbus)
{
    // Bit 0 clear with VBUS reported present means no battery. An unreported vbus counts as
    // absent, so this case needs vbus known to be true. It is checked before the bit scan, so it
    // wins over any higher bit.
    if ((chg_status & 0x01) == 0 && vbus.value_or(false))
        return ChargerPhase::NoBattery;
    // Indexed by bit minus one: bit 1 is Full, bit 2 Trickle, and so on up to bit 7, which is
    // Supplement.
    static constexpr ChargerPhase kByBit[] = { ChargerPhase::Full, ChargerPhase::Trickle, ChargerPhase::ConstantCurrent,
                                               ChargerPhase::ConstantVoltage, ChargerPhase::Recharge, ChargerPhase::PausedDieTemp,
                                               ChargerPhase::Supplement };
    // The scan runs upward from bit 1, so the lowest set bit decides. For example, 0x0C (bits 2
    // and 3) gives Trickle.
    for (unsigned bit = 1; bit < 8; ++bit) {
        if (chg_status & (1U << bit))
            return kByBit[bit - 1];
    }
    // Reached when bits 1 to 7 are all clear, for example 0x01, or 0x00 without VBUS.
    return ChargerPhase::Idle;
}

std::string_view phase_name(ChargerPhase phase)
{
    switch (phase) {
    case ChargerPhase::Unknown: return "unknown";
    case ChargerPhase::NoBattery: return "no_battery";
    case ChargerPhase::Full: return "full";
    case ChargerPhase::Trickle: return "trickle";
    case ChargerPhase::ConstantCurrent: return "constant_current";
    case ChargerPhase::ConstantVoltage: return "constant_voltage";
    case ChargerPhase::Recharge: return "recharge";
    case ChargerPhase::PausedDieTemp: return "paused_die_temp";
    case ChargerPhase::Supplement: return "supplement";
    case ChargerPhase::Idle: return "idle";
    }
    // Only reached for a value outside the listed enumerators.
    return "unknown";
}

std::string_view class_name(SessionClass session_class)
{
    switch (session_class) {
    case SessionClass::Discharge: return "discharge";
    case SessionClass::Charge: return "charge";
    case SessionClass::Mixed: return "mixed";
    case SessionClass::Idle: return "idle";
    }
    return "idle";
}

void HalfStatsBuilder::Values::add(double value)
{
    // The first value seeds both min and max, so no sentinel extreme is needed.
    if (count == 0) {
        min = value;
        max = value;
    } else {
        min = std::min(min, value);
        max = std::max(max, value);
    }
    // Summed in list order from 0, so the average is the same however the list is walked.
    sum += value;
    ++count;
}

Range HalfStatsBuilder::Values::range() const
{
    // With no values the range stays default-built and is not filled with zeros.
    if (count == 0)
        return {};
    // The average is the plain mean of every value added: 3700 and 3800 give 3750.
    return { min, max, sum / static_cast<double>(count) };
}

// Samples must come in stored order. Each call first closes the interval left open by the previous
// sample, then reads this builder's side of the new one.
void HalfStatsBuilder::add(Sample const& sample)
{
    // Every sample counts toward sample_count, known or not.
    ++m_samples;
    auto const t = sample.t;
    // The previous sample's phase lasted until this sample, whatever this one carries.
    if (m_pending_phase) {
        // The exchange clears the pending phase, so each interval is credited once. A sample
        // without chg_status leaves nothing pending, and the phase time stops at that sample.
        auto const [since, phase] = *std::exchange(m_pending_phase, std::nullopt);
        auto const seconds = seconds_between(since, t);
        // Zero-length and backwards intervals add nothing. For example, Full at t=1000 followed by
        // a sample at t=61000 credits 60 s to Full.
        if (seconds > 0) {
            // One entry per phase, kept in the order each phase was first seen.
            auto found = std::ranges::find(m_phases, phase, &PhaseTime::phase);
            if (found == m_phases.end())
                m_phases.push_back({ phase, seconds });
            else
                found->seconds += seconds;
        }
    }

    auto const& half = m_side == Side::Left ? sample.left : sample.right;
    // An unknown half breaks the current chain, so no charge is integrated across the gap. Any
    // pending phase was already closed above and is not renewed.
    if (!is_known(half)) {
        ++m_unknown;
        m_previous_current.reset();
        return;
    }
    // The first and last known times give this side's duration_s.
    if (!m_first_known)
        m_first_known = t;
    m_last_known = t;
    // first_soc is set once and last_soc at every reading, so the change is measured over the
    // whole run of readings.
    if (half.soc) {
        if (!m_first_soc)
            m_first_soc = Point { t, *half.soc };
        m_last_soc = Point { t, *half.soc };
    }
    if (half.voltage_mv)
        m_voltage.add(*half.voltage_mv);
    if (half.temp_cdeg)
        m_temp.add(*half.temp_cdeg);
    // Charge is integrated by the trapezoid rule between consecutive samples of this side that
    // both carry a current.
    if (half.current_ma) {
        double const b = *half.current_ma;
        m_current.add(b);
        if (m_previous_current) {
            auto const [since, a] = *m_previous_current;
            // The interval in hours: 1 800 000 ms gives 0.5.
            double const h = (static_cast<double>(t) - static_cast<double>(since)) / kMsPerHour;
            if (h > 0) {
                // Both ends non-negative: a=100, b=300 and h=0.5 give (100+300)/2*0.5 = 100 mAh
                // charged.
                if (a >= 0 && b >= 0) {
                    m_charged += (a + b) * 0.5 * h;
                } else if (a <= 0 && b <= 0) {
                    // Both ends non-positive: a=-200, b=-200 and h=1 add 200 mAh discharged.
                    m_discharged += (a + b) * -0.5 * h;
                } else {
                    // The current crosses zero inside the interval: each side's area goes its way.
                    double const f = a / (a - b);
                    double const before = a * 0.5 * h * f;
                    double const after = (1 - f) * b * 0.5 * h;
                    for (double area : { before, after }) {
                        if (area > 0)
                            m_charged += area;
                        else
                            m_discharged += -area;
                    }
                }
            }
        }
        // This reading becomes the start of the next interval.
        m_previous_current = std::pair { t, b };
    } else {
        // A known half without a current also breaks the chain.
        m_previous_current.reset();
    }
    if (half.chg_status)
        m_pending_phase = std::pair { t, charger_phase(*half.chg_status, half.vbus) };
}

HalfStats HalfStatsBuilder::finish() const
{
    HalfStats stats;
    // Only this side's known samples bound the duration, so it can be shorter than the session's.
    stats.duration_s = m_first_known ? forward_duration(*m_first_known, m_last_known) : 0.0;
    if (m_first_soc) {
        stats.first_soc = m_first_soc->soc;
        stats.last_soc = m_last_soc.soc;
        // Both values are made signed before the subtraction so that a fall is negative: 80 to 65
        // gives -15.
        stats.soc_delta = static_cast<std::int32_t>(m_last_soc.soc) - static_cast<std::int32_t>(m_first_soc->soc);
        // The rate spans the time between the first and last SoC readings: -15 over 3 h gives -5
        // per hour. A single reading, or readings at one time stamp, leave the rate unset.
        double const hours = (static_cast<double>(m_last_soc.t) - static_cast<double>(m_first_soc->t)) / kMsPerHour;
        if (hours > 0)
            stats.soc_rate_per_h = *stats.soc_delta / hours;
    }
    stats.voltage = m_voltage.range();
    stats.current = m_current.range();
    stats.temp = m_temp.range();
    stats.mah_charged = m_charged;
    stats.mah_discharged = m_discharged;
    stats.phase_seconds = m_phases;
    stats.unknown_samples = m_unknown;
    stats.sample_count = m_samples;

    double const moved = m_charged + m_discharged;
    // The session is Mixed when the smaller flow is at least a fifth of all charge moved. Charged
    // 30 and discharged 100 give 30/130 ≈ 0.23, so Mixed; charged 20 gives 20/120 ≈ 0.17, so not
    // Mixed.
    if (moved > 0 && std::min(m_charged, m_discharged) / moved >= 0.2) {
        stats.session_class = SessionClass::Mixed;
    } else if (stats.current.avg) {
        stats.session_class = *stats.current.avg > 5 ? SessionClass::Charge
            : *stats.current.avg < -5                ? SessionClass::Discharge
                                                     : SessionClass::Idle;
    } else if (stats.soc_delta) {
        stats.session_class = *stats.soc_delta > 0 ? SessionClass::Charge
            : *stats.soc_delta < 0                 ? SessionClass::Discharge
                                                   : SessionClass::Idle;
    } else {
        stats.session_class = SessionClass::Idle;
    }
    // The projection is the hours that 100 % of charge lasts at this rate: -5 per hour gives 20 h.
    // It is set only for Discharge.
    if (stats.session_class == SessionClass::Discharge && stats.soc_rate_per_h && *stats.soc_rate_per_h < 0)
        stats.projected_runtime_h = -100.0 / *stats.soc_rate_per_h;
    return stats;
}

void SessionStatsBuilder::add(Sample const& sample)
{
    // Session time bounds come from every sample, whether or not either side is known.
    if (!m_first_t)
        m_first_t = sample.t;
    m_last_t = sample.t;
    // Both sides see every sample, so each side's sample_count equals the session's.
    m_left.add(sample);
    m_right.add(sample);
}

SessionStats SessionStatsBuilder::finish(std::string session_id) const
{
    SessionStats stats;
    stats.session_id = std::move(session_id);
    // NOTE: time stamps of an imported file may run backwards; a duration never goes below 0.
    stats.duration_s = m_first_t ? std::max(0.0, seconds_between(*m_first_t, m_last_t)) : 0.0;
    stats.left = m_left.finish();
    stats.right = m_right.finish();
    return stats;
}

HalfStats compute_half_stats(std::span<Sample const> samples, Side side)
{
    // Walking a span through the builder gives the same result as feeding the builder sample by
    // sample.
    HalfStatsBuilder builder(side);
    for (auto const& sample : samples)
        builder.add(sample);
    return builder.finish();
}

SessionStats compute_session_stats(std::string session_id, std::span<Sample const> samples)
{
    SessionStatsBuilder builder;
    for (auto const& sample : samples)
        builder.add(sample);
    return builder.finish(std::move(session_id));
}

namespace {

tlx_core::Json number(double value)
{
    // JSON has no NaN or infinity, so those values are written as null.
    return std::isfinite(value) ? tlx_core::Json(value) : tlx_core::Json(nullptr);
}

tlx_core::Json number(std::optional<double> value)
{
    // An absent value is also written as null.
    return value ? number(*value) : tlx_core::Json(nullptr);
}

tlx_core::Json to_json(Range const& range)
{
    tlx_core::Json json = tlx_core::Json::object();
    json["min"] = number(range.min);
    json["max"] = number(range.max);
    json["avg"] = number(range.avg);
    return json;
}

} // namespace

tlx_core::Json to_json(HalfStats const& stats)
{
    tlx_core::Json json = tlx_core::Json::object();
    json["duration_s"] = number(stats.duration_s);
    json["first_soc"] = tlx_core::optional_json(stats.first_soc);
    json["last_soc"] = tlx_core::optional_json(stats.last_soc);
    json["soc_delta"] = tlx_core::optional_json(stats.soc_delta);
    json["soc_rate_per_h"] = number(stats.soc_rate_per_h);
    json["voltage"] = to_json(stats.voltage);
    json["current"] = to_json(stats.current);
    json["temp"] = to_json(stats.temp);
    json["mah_charged"] = number(stats.mah_charged);
    json["mah_discharged"] = number(stats.mah_discharged);
    tlx_core::Json phases = tlx_core::Json::array();
    for (auto const& phase : stats.phase_seconds)
        phases.push_back(tlx_core::Json { { "phase", phase_name(phase.phase) }, { "seconds", number(phase.seconds) } });
    json["phase_seconds"] = std::move(phases);
    json["projected_runtime_h"] = number(stats.projected_runtime_h);
    // The counts are written as plain integers, unlike the doubles, which go through number.
    json["unknown_samples"] = stats.unknown_samples;
    json["sample_count"] = stats.sample_count;
    json["class"] = class_name(stats.session_class);
    return json;
}

tlx_core::Json to_json(SessionStats const& stats)
{
    tlx_core::Json json = tlx_core::Json::object();
    json["session_id"] = stats.session_id;
    json["duration_s"] = number(stats.duration_s);
    json["left"] = to_json(stats.left);
    json["right"] = to_json(stats.right);
    return json;
}

} // namespace tarnell_lib::battery
