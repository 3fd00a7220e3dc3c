/*
 * Lists the applications that currently own windows, one entry per resolved id, sorted by
 * compare_apps. list_running_apps_now resolves each window through the lookup and uses the
 * catalogue entry for a known id. Otherwise it builds an entry from the window's class or program
 * name, with an icon cached from the window. spawn_running_lister runs that listing on a named
 * thread and waits for it. A thread that cannot start, or an exception, yields an empty list.
 */
#include <tlx_appwatch/running.hpp>

#include <algorithm>
#include <exception>
#include <system_error>

#include <unistd.h>

#include <tlx_core/thread.hpp>

#include <tlx_appwatch/text.hpp>

namespace tlx_appwatch {

std::string running_app_name(ListedWindow const& window, std::string const& id)
{
    // The name is the trimmed class name if there is one, else the program file's stem, else the
    // id.
    if (window.class_name) {
        auto trimmed = text::trim_white(*window.class_name);
        if (!trimmed.empty())
            return std::string(trimmed);
    }
    if (window.info) {
        // A component whose only dot is its first character is a stem of its own.
        auto stem = std::filesystem::path(window.info->exe_path).filename().stem().string();
        if (!stem.empty())
            return stem;
    }
    return id;
}

std::vector<AppInfo> list_running_apps_now(Desktop& desktop, AppLookup const& lookup, CatalogIndex const& index, IconPlace const& icons)
{
    auto const icon_dir = icons::icon_cache_dir(icons.override_dir, icons.local_app_data);
    auto listing = desktop.list_windows();
    std::vector<AppInfo> apps;
    if (!listing)
        return apps;
    // Windows of this process are left out; a pid of zero is never taken as this process.
    auto const own = static_cast<std::uint32_t>(::getpid());
    auto const& windows = listing->windows();
    std::vector<std::string> listed;
    for (std::size_t i = 0; i < windows.size(); ++i) {
        auto const& window = windows[i];
        if (window.pid && *window.pid != 0 && *window.pid == own)
            continue;
        if (!window.info)
            continue;
        auto id = resolve_window(lookup, *window.info);
        // The first window of an application decides its entry.
        if (!id || std::ranges::find(listed, *id) != listed.end())
            continue;
        listed.push_back(*id);
        if (auto known = index.find(*id); known != index.end()) {
            apps.push_back(known->second);
            continue;
        }
        AppInfo info { *id, running_app_name(window, *id), std::nullopt, std::nullopt };
        // The icon callback reads the listing by window index while the listing is still alive. No
        // icon is attempted without a cache folder.
        if (icon_dir)
            info.icon = icons::cache_app_icon(*icon_dir, *id, [&] { return listing->icon(i); });
        apps.push_back(std::move(info));
    }
    // A stable sort keeps listing order among entries that compare equal.
    std::ranges::stable_sort(apps, [](AppInfo const& a, AppInfo const& b) { return compare_apps(a, b); });
    return apps;
}

std::vector<AppInfo> spawn_running_lister(std::shared_ptr<Desktop> desktop, std::shared_ptr<AppLookup const> lookup,
    std::shared_ptr<CatalogIndex const> index, IconPlace icons)
{
    if (!desktop)
        return {};
    // Written only inside the thread and read after join, which orders the write before the read.
    std::optional<std::vector<AppInfo>> result;
    try {
        // Joined right here: the listing's own work is bounded by the desktop's answers.
        auto thread = tlx_core::spawn_named_jthread("tlx-appwatch-running", [&](std::stop_token) {
            try {
                result = list_running_apps_now(*desktop, *lookup, *index, icons);
            } catch (std::exception const&) {
                // A failed listing becomes an empty result instead of leaving the thread by
                // exception.
                result.reset();
            }
        });
        thread.join();
    } catch (std::system_error const&) {
        return {};
    }
    return result.value_or(std::vector<AppInfo> {});
}

} // namespace tlx_appwatch
