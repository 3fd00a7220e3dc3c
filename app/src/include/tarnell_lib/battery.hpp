// Battery recordings (least form: the store, its statistics cache and the idle recorder).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <string>

#include <tlx_core/guarded.hpp>

#include <tarnell_platform/app.hpp>

namespace tarnell_lib::battery {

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
