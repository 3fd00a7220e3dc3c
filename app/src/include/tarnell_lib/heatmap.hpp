// Key heatmaps per layout revision: the interface counts, the program stores one file each.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <tlx_core/json.hpp>
#include <tlx_core/json_reader.hpp>

namespace tarnell_lib::heatmap {

struct Heatmap {
    std::vector<std::vector<std::uint32_t>> layers;

    bool operator==(Heatmap const&) const = default;
};

struct HeatmapRecord {
    bool enabled { false };
    Heatmap heatmap;

    bool operator==(HeatmapRecord const&) const = default;
};

/// <data>/heatmaps/<layout>-<revision>.json, each id with every character but an ASCII letter or
/// digit turned into "_", so ids never reach the path as they are.
std::filesystem::path heatmap_path(std::filesystem::path const& data_folder, std::string_view layout_id,
                                   std::string_view revision_id);

/// {"enabled":…,"heatmap":{"layers":[[…]]}} with no spaces and no line end.
std::string heatmap_record_to_json(HeatmapRecord const& record);
tlx_core::Json to_json(HeatmapRecord const& record);

std::expected<HeatmapRecord, tlx_core::json_read::ReadError> read_heatmap_record(tlx_core::json_read::Value const& value);
/// The stored file's text; a known key given twice is refused.
std::expected<HeatmapRecord, tlx_core::json_read::ReadError> parse_heatmap_record(std::string_view text);

class HeatmapStore {
public:
    explicit HeatmapStore(std::filesystem::path data_folder);

    /// The stored record, or the default one (with a warning when the file does not parse).
    HeatmapRecord get(std::string_view layout_id, std::string_view revision_id) const;
    /// Saves the record; a failure is logged and answered with the system's text.
    std::expected<void, std::string> put(std::string_view layout_id, std::string_view revision_id, HeatmapRecord const& record) const;

    std::filesystem::path const& data_folder() const { return m_data_folder; }

private:
    std::filesystem::path m_data_folder;
};

} // namespace tarnell_lib::heatmap
