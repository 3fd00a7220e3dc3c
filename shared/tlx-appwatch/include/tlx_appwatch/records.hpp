// The application records the catalogue, the running list and the icon cache produce.
#pragma once

#include <optional>
#include <string>

#include <tlx_appwatch/identity.hpp>

namespace tlx_appwatch {

/// An application's cached picture: the id it belongs to and the PNG file.
struct AppIcon {
    std::string name;
    std::optional<std::string> path;
    bool operator==(AppIcon const&) const = default;
};

/// One application as the lists answer it.
struct AppInfo {
    std::string id;
    std::string name;
    std::optional<AppIcon> icon;
    /// The desktop entry's StartupWMClass, when it has one.
    std::optional<std::string> startup_wm_class;
    bool operator==(AppInfo const&) const = default;
};

/// One installed application with the keys a window is matched to it by.
struct CatalogEntry {
    AppInfo info;
    AppKeys keys;
    bool operator==(CatalogEntry const&) const = default;
};

/// The display order: names lower-cased (full Unicode) compared as UTF-8 bytes, then ids as
/// bytes; shorter first on a common prefix. True when a sorts before b.
bool compare_apps(std::string const& a_name, std::string const& a_id, std::string const& b_name, std::string const& b_id);

template <typename Record>
bool compare_apps(Record const& a, Record const& b)
{
    return compare_apps(a.name, a.id, b.name, b.id);
}
inline bool compare_apps(CatalogEntry const& a, CatalogEntry const& b)
{
    return compare_apps(a.info, b.info);
}

} // namespace tlx_appwatch
