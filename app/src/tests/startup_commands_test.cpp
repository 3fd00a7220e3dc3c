/*
 * Drives the settings and startup commands through the invoke path after a normal setup. The
 * setting commands answer with the whole settings record and save it to settings.json. Smart-layer
 * links keep their place when an app is relinked, and the tray and start-at-login switches are
 * covered too. clear_app_data either removes every folder and restarts without answering, or
 * reports each failed step by its label. SetUp runs start() before every test so that each command
 * finds the state objects setup registers.
 */
#include "settings/commands.hpp"

#include <tarnell_lib/battery.hpp>
#include <tarnell_lib/pellum_account.hpp>
#include <tarnell_lib/settings.hpp>
#include <tarnell_lib/tray_state.hpp>

#include "shell_fixture.hpp"

namespace tarnell_lib {
namespace {

namespace fs = std::filesystem;
using tlx_core::Json;
using tlx_core::testing::write_text_file;

class StartupCommandsTest : public testing::ShellTest {
protected:
    void SetUp() override { start(); }

    // This lies under the config home's autostart folder, outside config_dir(), so removing
    // config_dir() alone does not remove it.
    fs::path autostart_entry() const { return dir.path() / "config/autostart/io.brivane.tarnell.desktop"; }

    // A failed answer is reported with the command name and its value, but the value is still
    // returned so the test can go on.
    Json ok(std::string command, Json args = Json::object())
    {
        auto answer = call(command, std::move(args));
        EXPECT_TRUE(answer.ok) << command << ": " << answer.value.dump();
        return answer.value;
    }
};

TEST_F(StartupCommandsTest, SettingChangesAnswerTheRecordAndSaveIt)
{
    EXPECT_EQ(ok("set_theme", { { "theme", "dark" } })["theme"], "dark");
    EXPECT_EQ(ok("set_key_type_colors", { { "enabled", true } })["key_type_colors"], true);
    EXPECT_EQ(ok("set_update_check", { { "enabled", false } })["update_check"], false);
    EXPECT_EQ(ok("set_start_minimized", { { "enabled", true } })["start_minimized"], true);
    EXPECT_EQ(ok("set_pellum_staging", { { "enabled", true } })["pellum_staging"], true);
    // An empty object is filled in with the pin's default fields rather than rejected.
    EXPECT_EQ(ok("set_pinned", { { "pinned", Json::object() } })["pinned"], (Json { { "pid", 0 }, { "layout_id", "" } }));
    EXPECT_EQ(ok("set_pinned")["pinned"], nullptr) << "absent clears the pin";
    // Loading the file back and comparing it with the store proves each change was saved, not only
    // answered.
    auto saved = settings::Settings::load(config_dir() / "settings.json");
    EXPECT_EQ(saved, app->try_state<settings::SettingsStore>()->get());
    EXPECT_EQ(saved.theme, settings::Theme::Dark);
}

TEST_F(StartupCommandsTest, SmartLayerLinksKeepTheirPlace)
{
    // Trace: firefox→1 and code→2 give two links; code→4 replaces code's link in its place, and
    // firefox→3 replaces firefox's. Relinking without a name drops the earlier "Firefox" name.
    ok("link_smart_layer", { { "layer", 1 }, { "app", "firefox" }, { "name", "Firefox" } });
    ok("link_smart_layer", { { "layer", 2 }, { "app", "code" } });
    ok("link_smart_layer", { { "layer", 4 }, { "app", "code" } });
    auto links = ok("link_smart_layer", { { "layer", 3 }, { "app", "firefox" } })["smart_layers"]["links"];
    EXPECT_EQ(links, Json::parse(R"([{"layer":3,"app":"firefox"},{"layer":4,"app":"code"}])"));

    links = ok("link_smart_layer", { { "layer", 5 }, { "app", "Firefox" } })["smart_layers"]["links"];
    EXPECT_EQ(links.size(), 3u) << "apps are compared byte for byte";

    // code→6 replaces in place; unlinking firefox then leaves the code link first and the
    // "Firefox" link second.
    ok("link_smart_layer", { { "layer", 6 }, { "app", "code" } });
    auto after = ok("unlink_smart_layer", { { "app", "firefox" } })["smart_layers"]["links"];
    EXPECT_EQ(after, Json::parse(R"([{"layer":6,"app":"code"},{"layer":5,"app":"Firefox"}])"));

    // Deleting the file before an unlink that matches nothing shows that the command writes
    // settings.json anyway.
    fs::remove(config_dir() / "settings.json");
    auto unchanged = ok("unlink_smart_layer", { { "app", "nobody" } });
    EXPECT_EQ(unchanged["smart_layers"]["links"], after);
    EXPECT_TRUE(fs::exists(config_dir() / "settings.json")) << "saved even when nothing matched";

    EXPECT_EQ(ok("set_smart_layers_enabled", { { "enabled", true } })["smart_layers"]["enabled"], true);
    // Enabling twice is no error and answers the same record.
    EXPECT_EQ(ok("set_smart_layers_enabled", { { "enabled", true } })["smart_layers"]["enabled"], true);
}

TEST_F(StartupCommandsTest, TrayAndStartupState)
{
    auto& tray = app->headless_tray();
    EXPECT_TRUE(tray.exists("tarnell")) << "an unset tray setting shows the icon";
    EXPECT_EQ(ok("get_startup"), Json::parse(R"({"at_login":false,"minimized":false,"tray":true})"));

    EXPECT_EQ(ok("set_tray", { { "enabled", false } })["tray"], false);
    EXPECT_FALSE(tray.exists("tarnell"));
    ok("set_start_minimized", { { "enabled", true } });
    EXPECT_EQ(ok("get_startup"), Json::parse(R"({"at_login":false,"minimized":true,"tray":false})"));
    EXPECT_EQ(ok("set_tray", { { "enabled", true } })["tray"], true);
    EXPECT_TRUE(tray.exists("tarnell"));
}

TEST_F(StartupCommandsTest, StartAtLoginWritesAndRemovesTheAutostartEntry)
{
    // This command answers the bare boolean, not the settings record.
    EXPECT_EQ(ok("set_start_at_login", { { "enabled", true } }), true);
    EXPECT_TRUE(fs::exists(autostart_entry()));
    EXPECT_EQ(ok("get_startup")["at_login"], true);

    EXPECT_EQ(ok("set_start_at_login", { { "enabled", false } }), false);
    EXPECT_FALSE(fs::exists(autostart_entry()));
    EXPECT_EQ(ok("set_start_at_login", { { "enabled", false } }), false) << "nothing registered is no error";
}

TEST_F(StartupCommandsTest, StartAtLoginPassesTheSystemsErrorOn)
{
    // A non-empty directory at the entry's path makes writing the entry fail; the error text must
    // name that path.
    fs::create_directories(autostart_entry() / "in-the-way");
    auto answer = call("set_start_at_login", Json { { "enabled", true } });
    EXPECT_FALSE(answer.ok);
    EXPECT_NE(answer.value.get<std::string>().find(autostart_entry().string()), std::string::npos) << answer.value;
}

TEST_F(StartupCommandsTest, ClearAppDataRemovesEverythingAndRestartsWithoutAnswer)
{
    ok("set_theme", { { "theme", "dark" } });
    ok("set_start_at_login", { { "enabled", true } });
    fs::create_directories(data_dir() / "heatmaps");
    write_text_file(data_dir() / "heatmaps/a-b.json", "{}");
    fs::create_directories(data_dir() / "battery");
    write_text_file(data_dir() / "battery/s1.json", "{}");
    fs::create_directories(cache_dir() / "layouts/x");
    fs::create_directories(cache_dir() / "icons");
    write_text_file(cache_dir() / "metadata.json", "{}");
    fs::create_directories(dir.path() / "cache/tarnell/app-icons");
    write_text_file(dir.path() / "cache/tarnell/app-icons/a.png", "png");
    write_text_file(config_dir() / "pellum-account.json", R"({"token":"t"})");

    // app->invoke is used instead of call(), since call() waits on the answer and the restart
    // never gives one.
    auto future = app->invoke(invoke_handler, "clear_app_data", Json::object());
    EXPECT_THROW(future.get(), std::future_error) << "a restart is never answered";
    EXPECT_EQ(app->restarts(), 1);

    EXPECT_FALSE(fs::exists(config_dir()));
    EXPECT_FALSE(fs::exists(data_dir()));
    EXPECT_FALSE(fs::exists(cache_dir()));
    // App icons live in a separate cache folder and must be removed as well.
    EXPECT_FALSE(fs::exists(dir.path() / "cache/tarnell/app-icons"));
    EXPECT_FALSE(fs::exists(autostart_entry()));
    EXPECT_EQ(app->try_state<settings::SettingsStore>()->get(), settings::Settings {});
    auto entries = log.with_target("tarnell::app");
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries.back().message, "Application data cleared");
}

TEST_F(StartupCommandsTest, ClearAppDataOnAFirstStartSucceeds)
{
    // SetUp's start creates no folders, so here there is nothing to remove, and clearing still
    // restarts.
    app->invoke(invoke_handler, "clear_app_data", Json::object());
    EXPECT_EQ(app->restarts(), 1);
}

TEST_F(StartupCommandsTest, ClearAppDataReportsEachFailedStepWithItsLabel)
{
    ok("set_theme", { { "theme", "dark" } });
    // A temporary sibling that cannot be deleted (a folder with something in it) fails the step.
    fs::create_directories(config_dir() / "settings.json.tmp/x");
    fs::create_directories(cache_dir() / "metadata.json.tmp/x");
    fs::create_directories(data_dir() / "heatmaps");
    write_text_file(data_dir() / "heatmaps/a-b.json", "{}");

    auto answer = call("clear_app_data");
    ASSERT_FALSE(answer.ok);
    auto text = answer.value.get<std::string>();
    auto settings_at = text.find("settings: ");
    auto cache_at = text.find("; Pellum cache: ");
    EXPECT_EQ(settings_at, 0u) << text;
    EXPECT_NE(cache_at, std::string::npos) << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), ';'), 1) << text;

    EXPECT_EQ(app->restarts(), 0);
    EXPECT_TRUE(fs::exists(config_dir() / "settings.json")) << "the file stays when its sibling cannot go";
    EXPECT_FALSE(fs::exists(data_dir() / "heatmaps")) << "later steps still ran";
    // The settings store is reset even though its file could not be removed.
    EXPECT_EQ(app->try_state<settings::SettingsStore>()->get(), settings::Settings {});

    auto entries = log.with_target("tarnell::app");
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries.back().level, logs::LogLevel::Error);
    EXPECT_EQ(entries.back().message, "Couldn't clear all application data");
    // The error entry's detail carries the same text as the command's answer.
    EXPECT_EQ(entries.back().detail, text);
}

} // namespace
} // namespace tarnell_lib
