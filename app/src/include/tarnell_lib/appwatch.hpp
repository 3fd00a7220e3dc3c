// The foreground-application watch (least form) and the folder of cached application icons.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <tlx_core/guarded.hpp>

#include <tarnell_platform/app.hpp>

namespace tarnell_lib::appwatch {

class AppWatch {
public:
    std::optional<std::string> active() const
    {
        return m_active.read([](auto const& id) { return id; });
    }

private:
    tlx_core::RwGuarded<std::optional<std::string>> m_active;
};

/// Hands over AppWatch.
void start_app_watch(tarnell_platform::AppHandle& app);

/// The override when given and not empty, else `tarnell/app-icons` in the local application-data
/// folder when that is known, else nothing.
std::optional<std::filesystem::path> default_icon_dir(std::optional<std::filesystem::path> const& override_dir,
                                                      std::optional<std::filesystem::path> const& local_app_data);

} // namespace tarnell_lib::appwatch
