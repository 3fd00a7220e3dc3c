// Battery recordings (least form: the store, its statistics cache and the idle recorder).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <tlx_core/channel.hpp>
#include <tlx_core/json.hpp>

#include <tlx_core/guarded.hpp>

#include <tarnell_platform/app.hpp>

namespace tarnell_lib::battery {

/// Where a half's reading came from.
enum class HalfSource : std::uint8_t {
    Unknown = 0,
    Nrf = 1,
    Esb = 2,
    Wired = 3,
};

/// One half's battery telemetry; every field may be absent.
struct HalfSample {
    std::optional<std::uint8_t> soc;
    std::optional<std::uint16_t> voltage_mv;
    std::optional<std::int16_t> current_ma; // positive while charging
    std::optional<std::int16_t> temp_cdeg;
    std::optional<std::uint16_t> tte_min;
    std::optional<std::uint16_t> ttf_min;
    std::optional<std::uint8_t> chg_status;
    std::optional<std::uint8_t> chg_error;
    std::optional<std::uint8_t> chg_sensor;
    std::optional<HalfSource> source;
    std::optional<bool> charging;
    std::optional<bool> vbus;

    bool operator==(HalfSample const&) const = default;
};

/// The keyboard's charging settings.
struct ChargePolicy {
    std::optional<std::uint16_t> charge_limit_ma;
    std::optional<std::uint16_t> charge_current_ma;
    std::optional<std::string> charge_state;

    bool operator==(ChargePolicy const&) const = default;
};

/// One battery reading of the live wireless Corvane.
struct Sample {
    std::uint64_t t { 0 }; // Unix milliseconds
    HalfSample left;
    HalfSample right;
    std::optional<std::uint8_t> combined_soc;
    std::optional<ChargePolicy> usb;
    std::vector<std::string> errors;

    bool operator==(Sample const&) const = default;
};

/// Absent fields are left out; `errors` too when empty.
tlx_core::Json to_json(HalfSample const& half);
tlx_core::Json to_json(ChargePolicy const& policy);
tlx_core::Json to_json(Sample const& sample);

/// The recorder's one-shot request to the live session: the reply channel and the request time.
/// A channel closed without a Sample means the request failed.
struct SampleRequest {
    tlx_core::Sender<Sample> reply;
    std::uint64_t t { 0 };
};

struct CachedStats {
    std::uint64_t sample_count { 0 };
};

class BatteryStore {
public:
    explicit BatteryStore(std::filesystem::path folder)
        : m_folder(std::move(folder))
    {
    }
    /// The data folder's `battery`, holding the recorded sessions.
    std::filesystem::path const& folder() const { return m_folder; }
    void clear_stats();
    std::size_t cached_stats() const;

private:
    std::filesystem::path m_folder;
    tlx_core::Guarded<std::map<std::string, CachedStats>> m_stats;
};

struct RecorderRecord {
    bool recording { false };
};

class Recorder {
public:
    bool recording() const;

private:
    tlx_core::Guarded<RecorderRecord> m_record;
};

/// Hands over BatteryStore and an idle Recorder; fails when the data folder cannot be resolved.
std::expected<void, std::string> manage_battery_state(tarnell_platform::AppHandle& app);

} // namespace tarnell_lib::battery
