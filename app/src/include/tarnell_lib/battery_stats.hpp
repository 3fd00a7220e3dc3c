// Statistics of a recorded battery session: per half, charge levels, ranges, charge in and out,
// charger phases and a classification; a pure function of the samples in stored order.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tlx_core/json.hpp>

namespace tarnell_lib::battery {

struct HalfSample;
struct Sample;

enum class Side : std::uint8_t {
    Left,
    Right,
};

/// All three present when the half had a value of the quantity, all three absent otherwise.
struct Range {
    std::optional<double> min;
    std::optional<double> max;
    std::optional<double> avg;

    bool operator==(Range const&) const = default;
};

enum class ChargerPhase : std::uint8_t {
    Unknown = 0,
    NoBattery = 1,
    Full = 2,
    Trickle = 3,
    ConstantCurrent = 4,
    ConstantVoltage = 5,
    Recharge = 6,
    PausedDieTemp = 7,
    Supplement = 8,
    Idle = 9,
};

struct PhaseTime {
    ChargerPhase phase { ChargerPhase::Unknown };
    double seconds { 0 };

    bool operator==(PhaseTime const&) const = default;
};

enum class SessionClass : std::uint8_t {
    Discharge = 0,
    Charge = 1,
    Mixed = 2,
    Idle = 3,
};

struct HalfStats {
    double duration_s { 0 };
    std::optional<std::uint8_t> first_soc;
    std::optional<std::uint8_t> last_soc;
    std::optional<std::int32_t> soc_delta;
    std::optional<double> soc_rate_per_h;
    Range voltage;
    Range current;
    Range temp;
    double mah_charged { 0 };
    double mah_discharged { 0 };
    std::vector<PhaseTime> phase_seconds;
    std::optional<double> projected_runtime_h;
    std::uint32_t unknown_samples { 0 };
    std::uint32_t sample_count { 0 };
    SessionClass session_class { SessionClass::Idle };

    bool operator==(HalfStats const&) const = default;
};

struct SessionStats {
    std::string session_id;
    double duration_s { 0 };
    HalfStats left;
    HalfStats right;

    bool operator==(SessionStats const&) const = default;
};

/// The phase by the first rule that holds: bit 0 clear with USB power is no battery, then bits 1
/// to 7 in rising order, else idle.
ChargerPhase charger_phase(std::uint8_t chg_status, std::optional<bool> vbus);
std::string_view phase_name(ChargerPhase phase);
std::string_view class_name(SessionClass session_class);

/// One half's statistics built sample by sample, so a session is summed up without holding it.
class HalfStatsBuilder {
public:
    explicit HalfStatsBuilder(Side side)
        : m_side(side)
    {
    }
    void add(Sample const& sample);
    HalfStats finish() const;

private:
    struct Values {
        double min { 0 };
        double max { 0 };
        double sum { 0 };
        std::uint64_t count { 0 };
        void add(double value);
        Range range() const;
    };
    struct Point {
        std::uint64_t t { 0 };
        std::uint8_t soc { 0 };
    };

    Side m_side;
    std::uint32_t m_samples { 0 };
    std::uint32_t m_unknown { 0 };
    std::optional<std::uint64_t> m_first_known;
    std::uint64_t m_last_known { 0 };
    std::optional<Point> m_first_soc;
    Point m_last_soc;
    Values m_voltage;
    Values m_current;
    Values m_temp;
    double m_charged { 0 };
    double m_discharged { 0 };
    std::vector<PhaseTime> m_phases;
    /// The previous sample's current, when it carried one; integration never bridges a gap.
    std::optional<std::pair<std::uint64_t, double>> m_previous_current;
    /// A sample's charger phase waits for the next sample's time to know how long it lasted.
    std::optional<std::pair<std::uint64_t, ChargerPhase>> m_pending_phase;
};

/// Both halves and the session's duration, sample by sample.
class SessionStatsBuilder {
public:
    void add(Sample const& sample);
    SessionStats finish(std::string session_id) const;

private:
    HalfStatsBuilder m_left { Side::Left };
    HalfStatsBuilder m_right { Side::Right };
    std::optional<std::uint64_t> m_first_t;
    std::uint64_t m_last_t { 0 };
};

HalfStats compute_half_stats(std::span<Sample const> samples, Side side);
SessionStats compute_session_stats(std::string session_id, std::span<Sample const> samples);

/// Every key written; absent values and numbers that are not finite as null.
tlx_core::Json to_json(HalfStats const& stats);
tlx_core::Json to_json(SessionStats const& stats);

} // namespace tarnell_lib::battery
