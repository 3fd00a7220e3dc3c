#include <tarnell_lib/battery.hpp>

namespace tarnell_lib::battery {

namespace {

std::string_view source_text(HalfSource source)
{
    switch (source) {
    case HalfSource::Unknown: return "unknown";
    case HalfSource::Nrf: return "nrf";
    case HalfSource::Esb: return "esb";
    case HalfSource::Wired: return "wired";
    }
    return "unknown";
}

template <typename T>
void put(tlx_core::Json& json, char const* key, std::optional<T> const& value)
{
    if (value)
        json[key] = *value;
}

} // namespace

tlx_core::Json to_json(HalfSample const& half)
{
    auto json = tlx_core::Json::object();
    put(json, "soc", half.soc);
    put(json, "voltage_mv", half.voltage_mv);
    put(json, "current_ma", half.current_ma);
    put(json, "temp_cdeg", half.temp_cdeg);
    put(json, "tte_min", half.tte_min);
    put(json, "ttf_min", half.ttf_min);
    put(json, "chg_status", half.chg_status);
    put(json, "chg_error", half.chg_error);
    put(json, "chg_sensor", half.chg_sensor);
    if (half.source)
        json["source"] = source_text(*half.source);
    put(json, "charging", half.charging);
    put(json, "vbus", half.vbus);
    return json;
}

tlx_core::Json to_json(ChargePolicy const& policy)
{
    auto json = tlx_core::Json::object();
    put(json, "charge_limit_ma", policy.charge_limit_ma);
    put(json, "charge_current_ma", policy.charge_current_ma);
    put(json, "charge_state", policy.charge_state);
    return json;
}

tlx_core::Json to_json(Sample const& sample)
{
    auto json = tlx_core::Json::object();
    json["t"] = sample.t;
    json["left"] = to_json(sample.left);
    json["right"] = to_json(sample.right);
    put(json, "combinedSoc", sample.combined_soc);
    if (sample.usb)
        json["usb"] = to_json(*sample.usb);
    if (!sample.errors.empty())
        json["errors"] = sample.errors;
    return json;
}

void BatteryStore::clear_stats()
{
    m_stats.with_locked([](auto& stats) { stats.clear(); });
}

std::size_t BatteryStore::cached_stats() const
{
    return m_stats.with_locked([](auto const& stats) { return stats.size(); });
}

bool Recorder::recording() const
{
    return m_record.with_locked([](auto const& record) { return record.recording; });
}

std::expected<void, std::string> manage_battery_state(tarnell_platform::AppHandle& app)
{
    auto data = app.paths().data_dir();
    if (!data)
        return std::unexpected(data.error());
    app.manage(std::make_shared<BatteryStore>(*data / "battery"));
    app.manage(std::make_shared<Recorder>());
    return {};
}

} // namespace tarnell_lib::battery
