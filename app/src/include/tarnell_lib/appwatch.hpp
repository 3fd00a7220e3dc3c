// The application side of the foreground watch: the catalogue, the watch's status, the listing of
// running applications and the application in front, the records the interface receives, and
// start-up of the watch.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tlx_core/guarded.hpp>
#include <tlx_core/json.hpp>
#include <tlx_appwatch/records.hpp>

#include <tarnell_platform/app.hpp>

namespace tarnell_lib::appwatch {

using tlx_appwatch::AppIcon;
using tlx_appwatch::AppInfo;

/// The kind of foreground watch; the interface shares the whole vocabulary, this program reports X11.
enum class Backend {
    WlrForeignToplevel,
    Niri,
    X11,
    WinForegroundEvents,
    MacWorkspaceActivation,
};
std::string_view name(Backend backend);

/// The status of the foreground watch, fixed at start.
struct Tracking {
    /// Set while the watch runs; otherwise `reason` says why it does not.
    std::optional<Backend> backend;
    std::string reason;

    static Tracking active(Backend backend) { return { backend, {} }; }
    static Tracking unavailable(std::string reason) { return { std::nullopt, std::move(reason) }; }
    bool operator==(Tracking const&) const = default;
};

/// The answer of get_active_app.
struct ActiveApp {
    std::optional<std::string> app;
    Tracking tracking;
    bool operator==(ActiveApp const&) const = default;
};

tlx_core::Json to_json(AppIcon const& icon);
tlx_core::Json to_json(AppInfo const& info);
tlx_core::Json to_json(std::vector<AppInfo> const& apps);
tlx_core::Json to_json(Tracking const& tracking);
tlx_core::Json to_json(ActiveApp const& active);
/// The payload of "active-app": {"ActiveChanged": id or null}.
tlx_core::Json app_event(std::optional<std::string> const& id);

/// Texts of the watch's status when it does not run.
inline constexpr char kWatchStoppedEarly[] = "the watch thread stopped before it started";
inline constexpr char kWatchNotStarted[] = "could not start the watch thread ({})";
inline constexpr char kWatchSilent[] = "the watch thread did not report within {} s";
inline constexpr char kNoDesktop[] = "no desktop is given to watch";

/// Start-up waits this long at most for the catalogue and for the watch's start report.
inline constexpr auto kCatalogLimit = std::chrono::seconds(20);
inline constexpr auto kStartReportLimit = std::chrono::seconds(5);
inline constexpr auto kStartPoll = std::chrono::milliseconds(5);

/// Lists the applications running now; callable from any thread.
using RunningLister = std::function<std::vector<AppInfo>()>;

/// The watch's threads, stopped and waited for when the watch goes.
struct WatchThreads;

/// The managed state of the watch: the sorted catalogue, the status and the listing never change;
/// the application in front changes with every report of the watch.
class AppWatch {
public:
    AppWatch(std::vector<AppInfo> apps, Tracking tracking, RunningLister running, std::optional<std::string> active,
        std::unique_ptr<WatchThreads> threads = nullptr);
    ~AppWatch();
    AppWatch(AppWatch const&) = delete;
    AppWatch& operator=(AppWatch const&) = delete;

    std::vector<AppInfo> const& apps() const { return m_apps; }
    Tracking const& tracking() const { return m_tracking; }
    std::vector<AppInfo> list_running() const { return m_running ? m_running() : std::vector<AppInfo> {}; }

    std::optional<std::string> active() const
    {
        return m_active.read([](auto const& id) { return id; });
    }
    void set_active(std::optional<std::string> id)
    {
        m_active.write([&](auto& held) { held = std::move(id); });
    }

private:
    std::vector<AppInfo> m_apps;
    Tracking m_tracking;
    RunningLister m_running;
    tlx_core::RwGuarded<std::optional<std::string>> m_active;
    std::unique_ptr<WatchThreads> m_threads;
};

/**
 * Builds the catalogue on "tlx-appwatch-apps", starts the foreground watch on
 * "tlx-appwatch-winevent" on the managed backends' desktop, registers AppWatch and starts following
 * its changes. Waits for the catalogue and the start report, each within its limit.
 */
void start_app_watch(tarnell_platform::AppHandle& app);

/// The override when it is not blank, else `tarnell/app-icons` in the local application-data
/// folder when that is known, else nothing.
std::optional<std::filesystem::path> default_icon_dir(std::optional<std::filesystem::path> const& override_dir,
                                                      std::optional<std::filesystem::path> const& local_app_data);

} // namespace tarnell_lib::appwatch
