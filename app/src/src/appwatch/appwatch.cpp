/*
 * Follows which application is in front and keeps it, with the application catalogue, in an
 * AppWatch registered on the app. start_app_watch builds the catalogue on a helper thread within
 * kCatalogLimit, starts the desktop's foreground watch on its own thread and waits for its start
 * report. It then registers AppWatch, and only after that does it start ActiveAppTask. The watch
 * thread sends each change down a channel and rings the task, which drains the channel on the
 * runtime, stores the change, applies the smart layer and emits an event. WatchThreads owns both
 * threads, so they stop and join when AppWatch goes.
 */
#include <tarnell_lib/appwatch.hpp>

#include <algorithm>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include <tlx_core/channel.hpp>
#include <tlx_core/log.hpp>
#include <tlx_core/thread.hpp>
#include <tlx_appwatch/catalog.hpp>
#include <tlx_appwatch/desktop.hpp>
#include <tlx_appwatch/running.hpp>

#include <tarnell_lib/backends.hpp>
#include <tarnell_lib/smart_layers.hpp>
#include <tarnell_platform/runtime.hpp>

namespace tarnell_lib::appwatch {

namespace {

constexpr tlx_core::log::Target kLog { "tarnell_lib::appwatch" };

using tlx_appwatch::CatalogEntry;
using tlx_appwatch::StartReport;
using Change = std::optional<std::string>;

/// A message from a start-up thread, or why none came.
enum class Silence {
    Closed,   // the thread ended without a word
    TimedOut, // it said nothing within the limit
};

/// Waits for one message within `limit` on the clock, looking every few milliseconds.
template <typename T>
std::variant<T, Silence> wait_for(tlx_core::Receiver<T>& receiver, tlx_core::Clock& clock, tlx_core::Duration limit)
{
    // The limit counts from the first look. A waiting message is taken before the closed state is
    // checked, so one sent just before the sender went still arrives.
    auto const started = clock.now();
    for (;;) {
        auto next = receiver.try_recv();
        if (auto* value = std::get_if<T>(&next))
            return std::move(*value);
        if (std::get<tlx_core::RecvStatus>(next) == tlx_core::RecvStatus::Disconnected)
            return Silence::Closed;
        // The time is checked only after a look, so a message that arrives right at the limit
        // still counts.
        if (clock.now() - started >= limit)
            return Silence::TimedOut;
        clock.sleep_for(kStartPoll);
    }
}

/**
 * The active-application task: it takes the watch's changes in order, stores each in AppWatch,
 * lets the smart-layer switch act and tells the page. It runs on the runtime, started by the watch
 * thread's ring after each send, and never holds a thread while nothing comes.
 */
class ActiveAppTask : public std::enable_shared_from_this<ActiveAppTask> {
public:
    // The application is held weakly, so the task keeps it alive only while a drain is posted or
    // running.
    ActiveAppTask(std::weak_ptr<tarnell_platform::AppHandle> app, tlx_core::Receiver<Change> changes)
        : m_app(std::move(app))
        , m_changes(std::move(changes))
    {
    }

    /// Called by the watch thread after each send.
    void ring()
    {
        {
            // Before start, a ring is only remembered in m_pending. During a drain it sets m_again
            // so that the drain looks once more. Otherwise it marks the task draining and posts
            // one drain, so at most one drain runs at a time.
            std::lock_guard lock(m_mutex);
            if (!m_started) {
                m_pending = true;
                return;
            }
            if (m_draining) {
                m_again = true;
                return;
            }
            m_draining = true;
        }
        post();
    }

    /// Changes that came before AppWatch was registered are taken from now on.
    void start()
    {
        {
            std::lock_guard lock(m_mutex);
            m_started = true;
            // Nothing is posted if no ring came before start, or if a drain is already going.
            if (!std::exchange(m_pending, false) || m_draining)
                return;
            m_draining = true;
        }
        post();
    }

private:
    void post()
    {
        auto app = m_app.lock();
        // With the application gone no drain can run; clearing m_draining lets a later ring try
        // again.
        if (!app) {
            std::lock_guard lock(m_mutex);
            m_draining = false;
            return;
        }
        auto& runtime = app->runtime();
        // The task holds the application, not the ringing thread: the last reference to it is
        // never let go on the watch's own thread, which the application waits for when it goes.
        runtime.spawn([self = shared_from_this(), app = std::move(app)] { self->drain(*app); });
    }

    // Takes every waiting change until the channel is empty, then loops again under the lock if a
    // ring came meanwhile. m_again covers a change sent after the empty look but before the lock;
    // without it, that change would stay unread until the next ring.
    void drain(tarnell_platform::AppHandle& app)
    {
        for (;;) {
            for (;;) {
                auto next = m_changes.try_recv();
                if (auto* change = std::get_if<Change>(&next)) {
                    // One change that fails must not end the task: later changes still count.
                    try {
                        on_change(app, *change);
                    } catch (std::exception const& error) {
                        kLog.error("the change of application in front failed: {}", error.what());
                    } catch (...) {
                        kLog.error("the change of application in front failed with an unknown exception");
                    }
                    continue;
                }
                // Once the channel has ended the task is over and stays "draining", so nothing is
                // posted again.
                if (std::get<tlx_core::RecvStatus>(next) == tlx_core::RecvStatus::Disconnected)
                    return;
                break;
            }
            std::lock_guard lock(m_mutex);
            if (!std::exchange(m_again, false)) {
                m_draining = false;
                return;
            }
        }
    }

    // A change that comes while AppWatch is not registered is dropped. Because start() is called
    // only after app.manage, early changes wait in the channel instead.
    static void on_change(tarnell_platform::AppHandle& app, Change const& id)
    {
        auto watch = app.try_state<AppWatch>();
        if (!watch)
            return;
        watch->set_active(id);
        smart_layers::apply_smart_layer(app, false);
        app.emit("active-app", app_event(id));
    }

    std::weak_ptr<tarnell_platform::AppHandle> m_app;
    tlx_core::Receiver<Change> m_changes;
    std::mutex m_mutex;
    // m_started means AppWatch is registered, m_pending that a ring came before that, m_draining
    // that a drain is posted or running, and m_again that a ring came during it. All four are
    // touched only under m_mutex.
    bool m_started { false };
    bool m_pending { false };
    bool m_draining { false };
    bool m_again { false };
};

// Builds the catalogue on a named thread and waits up to kCatalogLimit for it. A thread that can't
// be created, or that ends without sending, gives an empty catalogue.
std::vector<CatalogEntry> build_catalog(Backends const& backends, tlx_appwatch::IconPlace const& icons,
    std::optional<std::jthread>& late)
{
    auto [sender, receiver] = tlx_core::make_channel<std::vector<CatalogEntry>>();
    std::jthread thread;
    try {
        thread = tlx_core::spawn_named_jthread("tlx-appwatch-apps",
            [sources = backends.catalog, icons, sender = std::move(sender)](std::stop_token stop) {
                auto dir = tlx_appwatch::icons::icon_cache_dir(icons.override_dir, icons.local_app_data);
                sender.send(tlx_appwatch::catalog::build_app_catalog(sources, dir, stop));
            });
    } catch (std::system_error const&) {
        return {};
    }
    auto built = wait_for(receiver, *backends.clock, kCatalogLimit);
    if (auto* entries = std::get_if<std::vector<CatalogEntry>>(&built))
        return std::move(*entries);
    if (std::get<Silence>(built) == Silence::TimedOut) {
        kLog.warn("the application catalogue took longer than {} s; going on without it", kCatalogLimit.count());
        // On a timeout the thread is told to stop and moved into late. A std::jthread joins when
        // destroyed, so keeping it here would block until the build ended; it is joined instead
        // when WatchThreads goes.
        thread.request_stop();
        late = std::move(thread);
    }
    return {};
}

} // namespace

struct WatchThreads {
    std::jthread watch;
    std::optional<std::jthread> late_catalog;

    // Both stop requests are made before the members' destructors join them (late_catalog first,
    // then watch), so each thread winds down while the other is joined.
    ~WatchThreads()
    {
        // The watch ends on its stop request within one wait of its own; so does a late catalogue.
        watch.request_stop();
        if (late_catalog)
            late_catalog->request_stop();
    }
};

AppWatch::AppWatch(std::vector<AppInfo> apps, Tracking tracking, RunningLister running, std::optional<std::string> active,
    std::unique_ptr<WatchThreads> threads)
    : m_apps(std::move(apps))
    , m_tracking(std::move(tracking))
    , m_running(std::move(running))
    , m_active(std::move(active))
    , m_threads(std::move(threads))
{
}

AppWatch::~AppWatch() = default;

std::string_view name(Backend backend)
{
    switch (backend) {
    case Backend::WlrForeignToplevel:
        return "WlrForeignToplevel";
    case Backend::Niri:
        return "Niri";
    case Backend::X11:
        return "X11";
    case Backend::WinForegroundEvents:
        return "WinForegroundEvents";
    case Backend::MacWorkspaceActivation:
        return "MacWorkspaceActivation";
    }
    // A value outside the enumerators falls back to the X11 name.
    return "X11";
}

tlx_core::Json to_json(AppIcon const& icon)
{
    tlx_core::Json json = tlx_core::Json::object();
    json["name"] = icon.name;
    json["path"] = tlx_core::optional_json(icon.path);
    return json;
}

tlx_core::Json to_json(AppInfo const& info)
{
    tlx_core::Json json = tlx_core::Json::object();
    json["id"] = info.id;
    json["name"] = info.name;
    // An absent icon is written as JSON null.
    json["icon"] = info.icon ? to_json(*info.icon) : tlx_core::Json(nullptr);
    json["startup_wm_class"] = tlx_core::optional_json(info.startup_wm_class);
    return json;
}

tlx_core::Json to_json(std::vector<AppInfo> const& apps)
{
    tlx_core::Json json = tlx_core::Json::array();
    for (auto const& app : apps)
        json.push_back(to_json(app));
    return json;
}

// Tagged Active with the backend's name when a backend is set, otherwise Unavailable with the
// reason.
tlx_core::Json to_json(Tracking const& tracking)
{
    tlx_core::Json fields = tlx_core::Json::object();
    if (tracking.backend) {
        fields["backend"] = name(*tracking.backend);
        return tlx_core::tagged("Active", std::move(fields));
    }
    fields["reason"] = tracking.reason;
    return tlx_core::tagged("Unavailable", std::move(fields));
}

tlx_core::Json to_json(ActiveApp const& active)
{
    tlx_core::Json json = tlx_core::Json::object();
    json["app"] = tlx_core::optional_json(active.app);
    json["tracking"] = to_json(active.tracking);
    return json;
}

tlx_core::Json app_event(std::optional<std::string> const& id)
{
    // The event sent to the page on each change, tagged ActiveChanged around the optional id.
    return tlx_core::tagged("ActiveChanged", tlx_core::optional_json(id));
}

void start_app_watch(tarnell_platform::AppHandle& app)
{
    // Backends registered on the app are used when present, otherwise defaults; the system clock
    // is filled in if none was set.
    auto backends = app.try_state<Backends>();
    if (!backends)
        backends = std::make_shared<Backends>();
    if (!backends->clock)
        backends->clock = tlx_core::shared_system_clock();
    auto threads = std::make_unique<WatchThreads>();
    auto local = app.paths().local_data_base();
    tlx_appwatch::IconPlace const icons { backends->catalog.icon_cache_override,
                                          local ? std::optional(local->string()) : std::nullopt };

    // The catalogue, sorted, split into the records the page sees and the keys windows match.
    auto entries = build_catalog(*backends, icons, threads->late_catalog);
    // A stable sort keeps the catalogue's own order among entries that compare_apps holds equal.
    // After the split, apps and keys stay parallel: entry i of one belongs with entry i of the
    // other.
    std::ranges::stable_sort(entries, [](CatalogEntry const& a, CatalogEntry const& b) { return tlx_appwatch::compare_apps(a, b); });
    std::vector<AppInfo> apps;
    std::vector<tlx_appwatch::AppKeys> keys;
    for (auto& entry : entries) {
        apps.push_back(std::move(entry.info));
        keys.push_back(std::move(entry.keys));
    }
    auto lookup = std::make_shared<tlx_appwatch::AppLookup const>(tlx_appwatch::build_app_lookup(keys));
    auto index = std::make_shared<tlx_appwatch::CatalogIndex>();
    for (auto const& info : apps)
        index->insert_or_assign(info.id, info);
    auto const desktop = backends->desktop;
    // Each call starts a fresh listing with the shared lookup and a read-only view of the index.
    RunningLister running = [desktop, lookup, index = std::shared_ptr<tlx_appwatch::CatalogIndex const>(index), icons] {
        return tlx_appwatch::spawn_running_lister(desktop, lookup, index, icons);
    };

    // The foreground watch and the task that follows it.
    auto last_reported = std::make_shared<tlx_appwatch::LastReported>();
    auto [change_sender, change_receiver] = tlx_core::make_channel<Change>();
    auto [report_sender, report_receiver] = tlx_core::make_channel<StartReport>();
    // The task gets the receiving end; the watch gets the sending end and a callback that rings
    // the task after each send.
    auto task = std::make_shared<ActiveAppTask>(app.weak_from_this(), std::move(change_receiver));
    tlx_appwatch::WatchContext context { lookup, last_reported, std::move(change_sender), [task] { task->ring(); } };

    // Without a desktop backend no thread starts, and tracking stays unavailable for that reason.
    auto tracking = Tracking::unavailable(kNoDesktop);
    if (desktop) {
        desktop->prepare();
        try {
            threads->watch = tlx_core::spawn_named_jthread("tlx-appwatch-winevent",
                [desktop, context = std::move(context), report = std::move(report_sender)](std::stop_token stop) mutable {
                    desktop->watch(std::move(context), std::move(report), stop);
                });
            auto report = wait_for(report_receiver, *backends->clock, kStartReportLimit);
            if (auto* started = std::get_if<StartReport>(&report)) {
                // A WatchStarted report makes tracking active, recorded as the X11 backend; any
                // other report carries the reason as a string.
                tracking = std::holds_alternative<tlx_appwatch::WatchStarted>(*started) ? Tracking::active(Backend::X11)
                                                                                       : Tracking::unavailable(std::get<std::string>(*started));
            } else if (std::get<Silence>(report) == Silence::Closed) {
                tracking = Tracking::unavailable(kWatchStoppedEarly);
            } else {
                // A watch silent past kStartReportLimit gets a message naming the limit in seconds
                // and is asked to stop; WatchThreads still joins it later.
                tracking = Tracking::unavailable(fmt::format(fmt::runtime(kWatchSilent), kStartReportLimit.count()));
                threads->watch.request_stop();
            }
        } catch (std::system_error const& error) {
            // Only a failure to create the thread lands here; its message fills kWatchNotStarted.
            tracking = Tracking::unavailable(fmt::format(fmt::runtime(kWatchNotStarted), error.code().message()));
        }
    }

    // The watch sends its start report before it describes the window already in front, which
    // therefore reaches AppWatch as the first change.
    auto initial = last_reported->with_locked([](auto const& id) { return id; });
    app.manage(std::make_shared<AppWatch>(std::move(apps), std::move(tracking), std::move(running), std::move(initial), std::move(threads)));
    // Started only after manage, so the first drain finds AppWatch; changes sent meanwhile waited
    // in the channel.
    task->start();
}

std::optional<std::filesystem::path> default_icon_dir(std::optional<std::filesystem::path> const& override_dir,
                                                      std::optional<std::filesystem::path> const& local_app_data)
{
    auto text = [](std::optional<std::filesystem::path> const& path) {
        return path ? std::optional(path->string()) : std::nullopt;
    };
    // Both paths are passed on as strings, and absent ones stay absent.
    return tlx_appwatch::icons::default_icon_dir(text(override_dir), text(local_app_data));
}

} // namespace tarnell_lib::appwatch
