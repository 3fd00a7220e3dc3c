// Key heatmaps per layout revision (least form: the store's folder).
#pragma once

#include <filesystem>

namespace tarnell_lib::heatmap {

class HeatmapStore {
public:
    explicit HeatmapStore(std::filesystem::path data_folder)
        : m_data_folder(std::move(data_folder))
    {
    }
    std::filesystem::path const& data_folder() const { return m_data_folder; }
    std::filesystem::path folder() const { return m_data_folder / "heatmaps"; }

private:
    std::filesystem::path m_data_folder;
};

} // namespace tarnell_lib::heatmap
