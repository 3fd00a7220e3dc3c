/*
 * Checks the program's setup routine as the fixture runs it on scripted backends in a fresh
 * temporary folder. It covers the order in which state objects are registered and the window
 * operations. It also covers the log output and what is read from existing, missing or unparsable
 * config files. Finally it covers how setup fails when the window cannot be shown or a data folder
 * cannot be resolved. Each test starts from first-start conditions unless it writes files before
 * calling start() or run_setup().
 */
#include <tarnell_lib/lib.hpp>

#include <typeindex>

#include <tarnell_lib/appwatch.hpp>
#include <tarnell_lib/battery.hpp>
#include <tarnell_lib/connection.hpp>
#include <tarnell_lib/deep_link.hpp>
#include <tarnell_lib/device.hpp>
#include <tarnell_lib/device_watch.hpp>
#include <tarnell_lib/flash.hpp>
#include <tarnell_lib/freeze.hpp>
#include <tarnell_lib/heatmap.hpp>
#include <tarnell_lib/pellum.hpp>
#include <tarnell_lib/pellum_account.hpp>
#include <tarnell_lib/radio.hpp>
#include <tarnell_lib/settings.hpp>
#include <tarnell_lib/smart_layers.hpp>
#include <tarnell_lib/tray_state.hpp>
#include <tarnell_lib/update.hpp>
#include <tarnell_lib/usb_telemetry.hpp>

#include "shell_fixture.hpp"

namespace tarnell_lib {
namespace {

using tarnell_platform::WindowOp;
using tlx_core::testing::write_text_file;

class SetupTest : public testing::ShellTest { };

TEST_F(SetupTest, FirstStartCreatesEveryObjectInOrderQuietlyAndShowsTheWindow)
{
    start();
    // Comparing whole vectors of type_index means any object added, removed or moved in setup's
    // registration order fails this check.
    std::vector<std::type_index> const expected = {
        typeid(Backends), typeid(connection::ConnectionState), typeid(connection::SessionSubscribers),
        typeid(flash::FlashRun), typeid(flash::CableUpdate),
        typeid(settings::SettingsStore), typeid(pellum::Cache), typeid(pellum_account::AccountStore),
        typeid(pellum_account::PrivateLayouts), typeid(heatmap::HeatmapStore), typeid(battery::BatteryStore),
        typeid(battery::Recorder), typeid(device::DeviceMap), typeid(device::BleRegistry),
        typeid(device::BleDeviceRegistry), typeid(device::DeviceWatch), typeid(usb_telemetry::TelemetryThread), typeid(tray::TrayState),
        typeid(smart_layers::SmartLayerSwitch), typeid(appwatch::AppWatch), typeid(update::PendingUpdate),
        typeid(radio::RadioState), typeid(freeze::FreezeState), typeid(deep_link::PendingLink),
    };
    EXPECT_EQ(app->state().order(), expected);

    // With default settings the window gets no minimize, only a hidden create and then a show.
    EXPECT_EQ(app->window_ops(), (std::vector<WindowOp> { { "main", "create-hidden" }, { "main", "show" } }));
    // The fixture's LogWatch only returns entries logged after it was built, so a warning left
    // over from an earlier test cannot fail this one.
    for (auto const& entry : log.entries())
        EXPECT_NE(entry.level, logs::LogLevel::Warn) << entry.message;
    EXPECT_FALSE(app->try_state<pellum_account::AccountStore>()->token().has_value());
    EXPECT_EQ(app->try_state<settings::SettingsStore>()->get(), settings::Settings {});
    // Reading absent files yields defaults without creating any folder; the folders only appear
    // once something is saved.
    EXPECT_FALSE(std::filesystem::exists(config_dir())) << "setup creates no folder";
    EXPECT_FALSE(std::filesystem::exists(data_dir()));
}

TEST_F(SetupTest, TheStartEntryIsTheFirstLogEvent)
{
    start();
    auto events = app->events();
    ASSERT_FALSE(events.empty());
    // The start entry must come before any other event, so the page's log view opens with it.
    EXPECT_EQ(events.front().name, "log-entry");
    EXPECT_EQ(events.front().payload["message"], "Tarnell 2.1.1 started");
    EXPECT_EQ(events.front().payload["level"], "Info");
    EXPECT_EQ(events.front().payload["target"], "tarnell::app");
}

// The settings file is truncated JSON, while the account file is valid JSON without a token; the
// test expects both to be treated as unreadable.
TEST_F(SetupTest, UnparsableFilesGiveOneWarningEachAndDefaults)
{
    std::filesystem::create_directories(config_dir());
    write_text_file(config_dir() / "settings.json", "{ \"tray\": ");
    write_text_file(config_dir() / "pellum-account.json", "{ \"name\": \"Ada\" }");
    start();

    auto settings_warnings = log.with_target("tarnell_lib::settings");
    ASSERT_EQ(settings_warnings.size(), 1u);
    EXPECT_EQ(settings_warnings[0].level, logs::LogLevel::Warn);
    // Only the prefix with the file's path is pinned; the parser's error text after the
    // colon-space is left free.
    EXPECT_TRUE(settings_warnings[0].message.starts_with(fmt::format("ignoring unreadable {}: ", (config_dir() / "settings.json").string())))
        << settings_warnings[0].message;
    EXPECT_EQ(app->try_state<settings::SettingsStore>()->get(), settings::Settings {});

    auto account_warnings = log.with_target("tarnell_lib::pellum_account");
    ASSERT_EQ(account_warnings.size(), 1u);
    EXPECT_TRUE(account_warnings[0].message.starts_with(fmt::format("ignoring unreadable {}: ", (config_dir() / "pellum-account.json").string())))
        << account_warnings[0].message;
    EXPECT_FALSE(app->try_state<pellum_account::AccountStore>()->token().has_value());
    // Unreadable files do not stop setup: the window is still shown last.
    EXPECT_EQ(app->window_ops().back(), (WindowOp { "main", "show" }));
}

TEST_F(SetupTest, ReadsTheAccountAndTheSettings)
{
    std::filesystem::create_directories(config_dir());
    // The extra "other" field must be ignored rather than make the file unreadable.
    write_text_file(config_dir() / "pellum-account.json", R"({ "token": "t0k", "name": "Ada", "other": 1 })");
    write_text_file(config_dir() / "settings.json", R"({ "start_minimized": true })");
    start();
    auto account = app->try_state<pellum_account::AccountStore>();
    EXPECT_EQ(account->token(), "t0k");
    EXPECT_EQ(account->name(), "Ada");
    // Minimised before it is shown, so it comes up minimised.
    EXPECT_EQ(app->window_ops(),
              (std::vector<WindowOp> { { "main", "create-hidden" }, { "main", "minimize" }, { "main", "show" } }));
}

// fail_next makes the next show of "main" fail with this text, and run_setup passes that text on
// unchanged as its error.
TEST_F(SetupTest, FailsWhenTheWindowCannotBeShown)
{
    app->fail_next("main", "show", "the display went away");
    auto result = run_setup();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "the display went away");
    // pellum::Cache follows SettingsStore in the expected order, and the window is shown between
    // them, so a failed show leaves it unregistered.
    EXPECT_EQ(app->try_state<pellum::Cache>(), nullptr) << "later steps do not run";
}

// Builds its own app instead of using the fixture, because the empty XDG_DATA_HOME and HOME must
// be given at creation.
TEST(Setup, FailsWhenAFolderCannotBeResolved)
{
    tlx_core::testing::TempDir dir;
    auto app = tarnell_platform::HeadlessApp::create(dir.path(), "io.brivane.tarnell", window_configs(tarnell_config::app_config()),
                                                     { { "XDG_DATA_HOME", "" }, { "HOME", "" } });
    // Nothing reaches a device: setup ends before the watches start.
    auto result = app->start([](tarnell_platform::AppHandle& handle) { return setup(handle, Backends {}); });
    ASSERT_FALSE(result.has_value());
    EXPECT_NE(result.error().find("XDG_DATA_HOME"), std::string::npos) << result.error();
    // PrivateLayouts is registered and HeatmapStore is not, so the data folder is resolved between
    // those two steps.
    EXPECT_NE(app->try_state<pellum_account::PrivateLayouts>(), nullptr);
    EXPECT_EQ(app->try_state<heatmap::HeatmapStore>(), nullptr);
}

} // namespace
} // namespace tarnell_lib
