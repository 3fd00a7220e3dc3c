#include <tarnell_lib/appwatch.hpp>

namespace tarnell_lib::appwatch {

void start_app_watch(tarnell_platform::AppHandle& app)
{
    app.manage(std::make_shared<AppWatch>());
}

std::optional<std::filesystem::path> default_icon_dir(std::optional<std::filesystem::path> const& override_dir,
                                                      std::optional<std::filesystem::path> const& local_app_data)
{
    if (override_dir && !override_dir->empty())
        return override_dir;
    if (local_app_data && !local_app_data->empty())
        return *local_app_data / "tarnell" / "app-icons";
    return std::nullopt;
}

} // namespace tarnell_lib::appwatch
