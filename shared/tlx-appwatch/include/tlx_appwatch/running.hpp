// The applications running now: the desktop's application windows, each named by its application
// id with the watch's own rules, one entry per application, with a cached picture.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <tlx_appwatch/desktop.hpp>
#include <tlx_appwatch/records.hpp>

namespace tlx_appwatch {

/// Application id → the catalogue's record (of two with one id, the later in sorted order).
using CatalogIndex = std::unordered_map<std::string, AppInfo>;

/// Where the icon cache is: the override and the local application-data folder.
struct IconPlace {
    std::optional<std::string> override_dir;
    std::optional<std::string> local_app_data;
};

/// The name of a program outside the catalogue: its window's class, else the stem of its program
/// file, else the id.
std::string running_app_name(ListedWindow const& window, std::string const& id);

/// The listing itself, on the calling thread: sorted with compare_apps.
std::vector<AppInfo> list_running_apps_now(Desktop& desktop, AppLookup const& lookup, CatalogIndex const& index, IconPlace const& icons);

/// Runs one listing on a thread "tlx-appwatch-running" of its own and waits for it; an empty list
/// when the thread cannot start or its listing fails.
std::vector<AppInfo> spawn_running_lister(std::shared_ptr<Desktop> desktop, std::shared_ptr<AppLookup const> lookup,
    std::shared_ptr<CatalogIndex const> index, IconPlace icons);

} // namespace tlx_appwatch
