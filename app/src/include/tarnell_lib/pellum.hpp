// The configurator cache and the set of private layouts (least form: what start-up and
// clear_app_data need).
#pragma once

#include <filesystem>
#include <set>
#include <string>

#include <tlx_core/guarded.hpp>

namespace tarnell_lib::pellum {

/// The cache folder holds the folders `layouts` and `icons` and the file `metadata.json`.
class Cache {
public:
    explicit Cache(std::filesystem::path folder)
        : m_folder(std::move(folder))
    {
    }
    std::filesystem::path const& folder() const { return m_folder; }

private:
    std::filesystem::path m_folder;
};

/// Layout ids that the configurator called private.
class PrivateLayouts {
public:
    bool contains(std::string const& layout_id) const
    {
        return m_ids.with_locked([&](auto const& ids) { return ids.contains(layout_id); });
    }

private:
    tlx_core::Guarded<std::set<std::string>> m_ids;
};

} // namespace tarnell_lib::pellum
