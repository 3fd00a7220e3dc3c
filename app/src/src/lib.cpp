#include <tarnell_lib/lib.hpp>

#include <cstring>
#include <pthread.h>

#include <fmt/format.h>

#include <tlx_core/expected.hpp>
#include <tlx_core/guarded.hpp>
#include <tlx_core/log.hpp>
#include <tlx_core/thread.hpp>

#include <tarnell_lib/app_config.hpp>
#include <tarnell_lib/appwatch.hpp>
#include <tarnell_lib/battery.hpp>
#include <tarnell_lib/connection.hpp>
#include <tarnell_lib/deep_link.hpp>
#include <tarnell_lib/device.hpp>
#include <tarnell_lib/dispatcher.hpp>
#include <tarnell_lib/freeze.hpp>
#include <tarnell_lib/heatmap.hpp>
#include <tarnell_lib/logs.hpp>
#include <tarnell_lib/pellum.hpp>
#include <tarnell_lib/pellum_account.hpp>
#include <tarnell_lib/radio.hpp>
#include <tarnell_lib/settings.hpp>
#include <tarnell_lib/smart_layers.hpp>
#include <tarnell_lib/tray_state.hpp>
#include <tarnell_lib/update.hpp>
#include <tarnell_lib/usb_telemetry.hpp>
#include <tarnell_platform/link_scheme.hpp>

namespace tarnell_lib {

namespace {

constexpr tlx_core::log::Target kFlashLog { "tarnell_lib::flash" };
constexpr tlx_core::log::Target kConnectionLog { "tarnell_lib::connection" };
constexpr std::size_t kConfigStackBytes = 8 * 1024 * 1024;

// The sink is installed once per process; the application it emits through can be replaced
// (each test's headless shell runs setup again).
tlx_core::Guarded<std::weak_ptr<tarnell_platform::AppHandle>>& log_event_target()
{
    static tlx_core::Guarded<std::weak_ptr<tarnell_platform::AppHandle>> target;
    return target;
}

struct ConfigThread {
    std::shared_ptr<tarnell_config::Context const> context;
};

void* build_config_on_thread(void* data)
{
    tlx_core::set_current_thread_name("tlx-config");
    static_cast<ConfigThread*>(data)->context = std::make_shared<tarnell_config::Context const>(
        tarnell_config::build_context(tarnell_config::EmbeddedAssets::embedded()));
    return nullptr;
}

/// The record needs a large stack: it is built on a thread of its own with 8 MiB.
std::expected<std::shared_ptr<tarnell_config::Context const>, std::string> build_config()
{
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, kConfigStackBytes);
    ConfigThread work;
    pthread_t thread;
    int started = pthread_create(&thread, &attributes, &build_config_on_thread, &work);
    pthread_attr_destroy(&attributes);
    if (started != 0)
        return std::unexpected(fmt::format("could not start the configuration thread: {}", std::strerror(started)));
    pthread_join(thread, nullptr);
    if (!work.context)
        return std::unexpected(std::string("the configuration could not be built"));
    return std::move(work.context);
}

std::expected<void, std::string> show_main_window(tarnell_platform::AppHandle& app)
{
    auto* window = app.window("main");
    if (!window)
        return {};
    if (app.try_state<settings::SettingsStore>()->get().start_minimized) {
        auto minimized = window->minimize();
        if (!minimized)
            return minimized;
    }
    return window->show();
}

} // namespace

std::vector<tarnell_platform::Plugin> plugins()
{
    // The facilities behind these come with their own features; the order is the one the shell
    // initialises them in: single instance first, so a second start ends before anything else.
    auto single_instance = [](tarnell_platform::AppHandle& app) {
        return app.start_single_instance([weak = app.weak_from_this()](auto const& arguments, auto const& directory) {
            if (auto strong = weak.lock())
                deep_link::on_second_instance(*strong, arguments, directory);
        });
    };
    auto link_scheme = [](tarnell_platform::AppHandle& app) -> std::expected<void, std::string> {
        app.manage(std::make_shared<tarnell_platform::LinkScheme>(app.paths(), tarnell_config::app_config().product_name,
                                                                  app.program_path(), app.arguments()));
        return {};
    };
    return {
        { "single-instance", single_instance },
        { "deep-link", link_scheme },
        { "opener", {} },
        { "dialog", {} },
        { "clipboard", {} },
        { "updater", {} },
        { "autostart", {} },
    };
}

void run(int argc, char** argv, RunOptions const& options)
{
    (void)logs::LogBuffer::global();
    logs::install_logger();

    tarnell_platform::Builder builder(argc, argv);
    for (auto& plugin : plugins())
        builder.plugin(std::move(plugin));
    builder.invoke_handler(invoke_handler).setup([backends = options.backends](tarnell_platform::AppHandle& app) {
        return setup(app, backends);
    });

    auto config = build_config();
    if (!config)
        tarnell_platform::fatal(fmt::format("error while building the configuration: {}", config.error()));
    auto shell = shell_config(*config);
    shell.automation = options.automation;
    if (options.drag_drop) {
        for (auto& window : shell.windows)
            window.drag_drop = *options.drag_drop;
    }
    auto app = builder.build(std::move(shell));
    if (!app)
        tarnell_platform::fatal(fmt::format("error while running the application: {}", app.error()));
    app->run(on_run_event);
}

void emit_log_entry(tarnell_platform::AppHandle& app)
{
    log_event_target().with_locked([&](auto& target) { target = app.weak_from_this(); });
    logs::install_log_sink([](logs::LogEntry const& entry) {
        auto target_app = log_event_target().with_locked([](auto const& target) { return target.lock(); });
        if (target_app)
            target_app->emit("log-entry", logs::to_json(entry));
    });
}

std::expected<void, std::string> setup(tarnell_platform::AppHandle& app, Backends const& backends)
{
    auto const& paths = app.paths();
    app.manage(std::make_shared<Backends>(backends));

    emit_log_entry(app);
    logs::push_log_entry(logs::LogEntry::make(logs::LogLevel::Info, "tarnell::app",
                                              fmt::format("Tarnell {} started", app_version())));

    app.manage(std::make_shared<connection::ConnectionState>());
    // The areas that follow the live keyboard, in the order they hear of each event: the log line
    // of a new connection comes before the smart layer it sends.
    app.manage(std::make_shared<connection::SessionSubscribers>(
        std::vector<connection::SessionSubscriber> {
            connection::log_session_event,
            smart_layers::on_session_event,
            device::on_session_event,
            freeze::on_session_event,
            radio::on_session_event,
        },
        // A recording ends with the connection it records.
        std::vector<connection::ClosedSubscriber> { battery::stop_on_disconnect }));
    app.manage(std::make_shared<flash::FlashRun>());
    app.manage(std::make_shared<flash::CableUpdate>());

    auto config_dir = TLX_TRY(paths.config_dir());
    auto settings_path = config_dir / "settings.json";
    app.manage(std::make_shared<settings::SettingsStore>(settings_path, settings::Settings::load(settings_path)));

    TLX_TRY_VOID(show_main_window(app));

    app.manage(std::make_shared<pellum::Cache>(pellum::Cache { TLX_TRY(paths.cache_dir()) }));

    auto account_path = TLX_TRY(paths.config_dir()) / "pellum-account.json";
    // Built in place: the store owns a lock and cannot be moved.
    app.manage(std::shared_ptr<pellum_account::AccountStore>(
        new pellum_account::AccountStore(pellum_account::AccountStore::load(account_path))));
    app.manage(std::make_shared<pellum_account::PrivateLayouts>());

    app.manage(std::make_shared<heatmap::HeatmapStore>(TLX_TRY(paths.data_dir())));
    TLX_TRY_VOID(battery::manage_battery_state(app));
    TLX_TRY_VOID(device::start_device_watch(app, backends));
    usb_telemetry::start_usb_telemetry(app, backends);
    tray::manage_tray(app);
    app.manage(std::make_shared<smart_layers::SmartLayerSwitch>());
    appwatch::start_app_watch(app);
    app.manage(std::make_shared<update::PendingUpdate>());
    app.manage(std::make_shared<radio::RadioState>());
    app.manage(std::make_shared<freeze::FreezeState>());
    deep_link::setup_deep_links(app, tarnell_config::app_config().plugins.deep_link_schemes);
    connection::connect_at_startup(app);
    return {};
}

void on_run_event(tarnell_platform::AppHandle& app, tarnell_platform::RunEvent event)
{
    if (event != tarnell_platform::RunEvent::Exit)
        return;
    // Before setup has run nothing needs waiting for; the system clock then only stands in.
    auto backends = app.try_state<Backends>();
    shut_down(app, ExitWaits { backends ? *backends->clock : tlx_core::system_clock() });
}

void shut_down(tarnell_platform::AppHandle& app, ExitWaits const& waits)
{
    // The device watches and the background battery reads end first: nothing they could still
    // report is wanted, and none of them may outlive the application.
    device::stop_device_watch(app);
    usb_telemetry::stop_usb_telemetry(app);
    // A recording keeps its last periodic save; its thread must not be the one left holding the
    // application.
    if (auto recorder = app.try_state<battery::Recorder>())
        recorder->close();

    if (auto cable = app.try_state<flash::CableUpdate>()) {
        if (cable->stop_and_wait(waits.clock, kCableUpdateStopLimit, waits.cable_wait) == flash::CableUpdate::Stop::TimedOut)
            kFlashLog.warn("the cable update did not stop within {}s of quitting", kCableUpdateStopLimit.count());
    }

    smart_layers::release_smart_layer(app);

    auto connection = app.try_state<connection::ConnectionState>();
    if (!connection)
        return;
    auto live = connection->with_locked([](connection::ConnectionRecord& record) {
        auto session = std::exchange(record.live, std::nullopt);
        record.reset();
        return session;
    });
    if (!live)
        return;
    // Closing the command channel and the stop request tell the session thread to end; the lock is
    // already released so the thread can still take it on its way out.
    live->commands.reset();
    live->thread.request_stop();
    auto const closed = waits.clock.now();
    while (!live->thread.finished()) {
        if (waits.clock.now() - closed >= kSessionEndLimit) {
            kConnectionLog.warn("the keyboard session did not end within {} ms of quitting", kSessionEndLimit.count());
            break;
        }
        waits.clock.sleep_for(kSessionEndPoll);
    }
    // Its reads are bounded, so a late thread still ends soon after.
    live->thread.join();
}

} // namespace tarnell_lib
