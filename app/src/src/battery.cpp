/*
 * Locked accessors of the battery store and the recorder, each reading or changing its state
 * inside with_locked, plus the registration of both on the app. manage_battery_state places the
 * store in the data folder's battery directory. Without a data folder it returns that error and
 * registers neither.
 */
#include <tarnell_lib/battery.hpp>

namespace tarnell_lib::battery {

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
