/*
 * Tests the command dispatcher: the fixed command table and its lookup, how argument errors are
 * worded and cut short, that rejected arguments leave settings untouched, that area modules answer
 * through the same path, and how task and immediate commands behave when a handler throws or when
 * long tasks are blocked. Most tests start the shell fixture and send commands through `call` or
 * `app->invoke` with `invoke_handler`. Some build their own Command and route it with
 * `run_command`, so one handler can be tested alone. The last test uses a bare headless app that
 * was never started, which reaches the internal-error path.
 */
#include <tarnell_lib/dispatcher.hpp>

#include <optional>
#include <set>

#include "shell_fixture.hpp"

namespace tarnell_lib {
namespace {

using tarnell_platform::Bytes;
using tlx_core::Json;

TEST(CommandTable, HoldsTheSixtyNamesWithTheirKinds)
{
    std::set<std::string_view> const tasks = { "list_running_apps", "connect_device", "get_layout", "get_metadata",
                                               "get_key_icon", "pellum_sign_in", "flash_check_pellum", "battery_export",
                                               "battery_import", "flash_prepare_file", "flash_prepare_pellum",
                                               "flash_prepare_radio", "flash_start", "save_freeze_report",
                                               "send_freeze_report", "check_for_update", "install_update", "save_logs" };
    auto table = command_table();
    // The count is fixed, so adding or removing a command means updating this test.
    ASSERT_EQ(table.size(), 60u);
    std::set<std::string_view> names;
    std::size_t task_count = 0;
    for (auto const& command : table) {
        SCOPED_TRACE(command.name);
        // set::insert gives false in `.second` when the name is already present, so a repeated
        // name fails here.
        EXPECT_TRUE(names.insert(command.name).second) << "duplicate";
        // Every name must be between 8 and 24 characters long, inclusive.
        EXPECT_GE(command.name.size(), 8u);
        EXPECT_LE(command.name.size(), 24u);
        // Comparing two bools catches both faults: a Task missing from the set, and a listed name
        // with another kind.
        EXPECT_EQ(command.runs == Runs::Task, tasks.contains(command.name));
        // The bool adds 0 or 1.
        task_count += command.runs == Runs::Task;
        // The comparison is by address, so find_command must return the very entry this iteration
        // yields, not an equal one.
        EXPECT_EQ(find_command(command.name), &command);
    }
    EXPECT_EQ(task_count, 18u);
}

class DispatcherTest : public testing::ShellTest {
protected:
    // Each test starts the shell first, so `call` and `app` are ready in its body.
    void SetUp() override { start(); }
};

TEST_F(DispatcherTest, ArgumentRulesAndTheirTexts)
{
    struct Case {
        char const* name;
        char const* command;
        tarnell_platform::Payload payload;
        std::optional<std::string> error; // none: the call succeeds
    };
    // Ten megabytes in an argument or a name: the answer quotes only the start of it.
    std::string const huge(10'000'000, 'y');
    // Expected quote of `huge`: its first 200 characters, then an ellipsis, so a
    // 10,000,000-character value adds only about 200 characters to the error.
    std::string const quoted = std::string(200, 'y') + "…";
    // The names are matched exactly, with no trimming or case folding, so the trailing blank shows
    // as two spaces. A non-object payload is reported like a missing key. With layer 300 and `app`
    // missing, only `layer` is named. A bytes payload fails only for commands that read keys.
    Case const cases[] = {
        { "unknown name", "get_setting", Json::object(), "Command get_setting not found" },
        { "case differs", "Get_settings", Json::object(), "Command Get_settings not found" },
        { "trailing blank", "get_settings ", Json::object(), "Command get_settings  not found" },
        { "id missing", "connect_device", Json::object(), "invalid args `id` for command `connect_device`: command connect_device missing required key id" },
        { "missing key", "set_tray", Json::object(),
          "invalid args `enabled` for command `set_tray`: command set_tray missing required key enabled" },
        { "arguments not an object", "set_tray", Json::array(),
          "invalid args `enabled` for command `set_tray`: command set_tray missing required key enabled" },
        { "wrong type", "set_tray", Json { { "enabled", "yes" } },
          "invalid args `enabled` for command `set_tray`: invalid type: string \"yes\", expected a boolean" },
        { "layer 256", "link_smart_layer", Json { { "layer", 256 }, { "app", "x" } },
          "invalid args `layer` for command `link_smart_layer`: invalid value: integer `256`, expected u8" },
        { "layer -1", "link_smart_layer", Json { { "layer", -1 }, { "app", "x" } },
          "invalid args `layer` for command `link_smart_layer`: invalid value: integer `-1`, expected u8" },
        { "first bad argument wins", "link_smart_layer", Json { { "layer", 300 } },
          "invalid args `layer` for command `link_smart_layer`: invalid value: integer `300`, expected u8" },
        { "theme blue", "set_theme", Json { { "theme", "blue" } },
          "invalid args `theme` for command `set_theme`: unknown variant `blue`, expected `light` or `dark`" },
        { "bytes payload", "set_tray", Bytes { 1, 2 },
          "invalid args `enabled` for command `set_tray`: command set_tray expected a value for key enabled but the IPC call used a bytes payload" },
        { "a long value", "set_tray", Json { { "enabled", huge } },
          "invalid args `enabled` for command `set_tray`: invalid type: string \"" + quoted + "\", expected a boolean" },
        { "a long theme", "set_theme", Json { { "theme", huge } },
          "invalid args `theme` for command `set_theme`: unknown variant `" + quoted + "`, expected `light` or `dark`" },
        { "a long name", huge.c_str(), Json::object(), "Command " + quoted + " not found" },
        { "bytes payload without arguments", "get_settings", Bytes { 1, 2 }, std::nullopt },
        { "extra keys ignored", "set_tray", Json { { "enabled", false }, { "Enabled", "x" } }, std::nullopt },
        { "null for an optional", "set_pinned", Json { { "pinned", nullptr } }, std::nullopt },
        { "absent optional", "link_smart_layer", Json { { "layer", 2 }, { "app", "a" }, { "name", nullptr } }, std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // `call` sends the command through the shell and gives back the finished answer.
        auto answer = call(c.command, c.payload);
        if (c.error) {
            EXPECT_FALSE(answer.ok);
            // The error comes back as a JSON string value, not as an object.
            EXPECT_EQ(answer.value, Json(*c.error));
        } else {
            // On failure, the dump shows the error text the dispatcher returned.
            EXPECT_TRUE(answer.ok) << answer.value.dump();
        }
    }
}

TEST_F(DispatcherTest, ArgumentErrorsChangeNothing)
{
    // A snapshot taken before the three rejected calls; every one of them fails on its arguments.
    auto before = call("get_settings").value;
    call("set_tray", Json { { "enabled", "yes" } });
    call("set_theme", Json { { "theme", "blue" } });
    call("link_smart_layer", Json { { "layer", 256 }, { "app", "x" } });
    EXPECT_EQ(call("get_settings").value, before);
    // No settings file appears, because none of the rejected calls got as far as writing settings.
    EXPECT_FALSE(std::filesystem::exists(config_dir() / "settings.json"));
}

TEST_F(DispatcherTest, AreaCommandsAnswerThroughTheirModules)
{
    struct Case {
        char const* command;
        Json args;
        bool ok;
        Json value;
    };
    // Order matters: the first get_heatmap shows the default, the bad put is rejected, the good
    // put stores layers [[1,2]], and the second get_heatmap must return that stored record.
    Case const cases[] = {
        { "pellum_account", Json::object(), true, nullptr },
        { "take_flash_link", Json::object(), true, nullptr },
        { "get_heatmap", Json { { "layoutId", "L" }, { "revisionId", "R" } }, true,
          Json::parse(R"({"enabled":false,"heatmap":{"layers":[]}})") },
        { "put_heatmap", Json { { "layoutId", "L" }, { "revisionId", "R" }, { "record", Json { { "enabled", "no" } } } }, false,
          "invalid args `record` for command `put_heatmap`: invalid type: string \"no\", expected a boolean" },
        { "put_heatmap", Json { { "layoutId", "L" }, { "revisionId", "R" }, { "record", Json::parse(R"({"enabled":true,"heatmap":{"layers":[[1,2]]}})") } },
          true, nullptr },
        { "get_heatmap", Json { { "layoutId", "L" }, { "revisionId", "R" } }, true,
          Json::parse(R"({"enabled":true,"heatmap":{"layers":[[1,2]]}})") },
        { "pellum_sign_in", Json::object(), false,
          "invalid args `phrase` for command `pellum_sign_in`: command pellum_sign_in missing required key phrase" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.command);
        auto answer = call(c.command, c.args);
        EXPECT_EQ(answer.ok, c.ok);
        EXPECT_EQ(answer.value, c.value);
    }
}

// Reads `deviceId` as required text and `force` as an optional boolean, and passes either error on
// unchanged. Argument errors raised inside a handler therefore carry the dispatcher's wording.
CommandResult echo_id(CommandContext& context)
{
    auto id = context.text("deviceId");
    if (!id)
        return std::unexpected(id.error());
    auto force = context.optional_boolean("force");
    if (!force)
        return std::unexpected(force.error());
    return Json { { "id", *id }, { "force", tlx_core::optional_json(*force) } };
}

TEST_F(DispatcherTest, ATaskCommandTakesItsArgumentsOnTheRuntime)
{
    // Built on the spot under the name flash_start with kind Task, so the error text names
    // flash_start.
    Command const task { "flash_start", Runs::Task, &echo_id };
    auto run = [&](Json args) {
        // `get()` blocks until the task has run on the runtime and answered.
        return app->invoke([&](tarnell_platform::Invoke& invoke) { return run_command(task, invoke); }, "flash_start", args).get();
    };
    auto missing = run(Json::object());
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(missing.value, "invalid args `deviceId` for command `flash_start`: command flash_start missing required key deviceId");
    auto without_force = run(Json { { "deviceId", "usb:1" } });
    EXPECT_TRUE(without_force.ok);
    EXPECT_EQ(without_force.value, (Json { { "id", "usb:1" }, { "force", nullptr } }));
}

CommandResult throws(CommandContext&)
{
    // Always throws, so the test can see how the dispatcher handles an exception from a handler.
    throw std::runtime_error("the disk went away");
}

TEST_F(DispatcherTest, ACommandThatThrowsIsAnsweredWithAnErrorAndTheProgramGoesOn)
{
    // Both kinds must turn the exception into an error answer.
    for (auto runs : { Runs::Task, Runs::Now }) {
        SCOPED_TRACE(runs == Runs::Task ? "task" : "immediate");
        Command const broken { "save_logs", runs, &throws };
        auto answer = app->invoke([&](tarnell_platform::Invoke& invoke) { return run_command(broken, invoke); }, "save_logs",
                              Json::object()).get();
        EXPECT_FALSE(answer.ok);
        // The answer begins "The command", while the log line checked next begins in lower case.
        EXPECT_EQ(answer.value, "The command save_logs failed: the disk went away");
        // `back()` is the latest dispatcher log entry, so each iteration checks its own failure.
        EXPECT_EQ(log.with_target("tarnell_lib::dispatcher").back().message, "command save_logs failed: the disk went away");
    }
    // A real command sent afterwards must still be answered within 10 s, which shows the runtime
    // survived both throws.
    auto later = app->invoke(invoke_handler, "connect_device", Json { { "id", "usb:41" } });
    EXPECT_EQ(later.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "a later task still runs";
}

TEST_F(DispatcherTest, LongTasksBeyondTheWorkersLeaveConnectingAnswering)
{
    // More save dialogs left open than the runtime keeps workers for.
    auto& dialogs = app->headless_dialogs();
    // Every save dialog stays open until `close_held`, keeping each save_logs task blocked.
    dialogs.hold_open();
    std::vector<std::future<tarnell_platform::Answer>> open;
    for (int i = 0; i < 12; ++i) {
        open.push_back(app->invoke(invoke_handler, "save_logs",
            Json { { "fileName", "tarnell.log" }, { "exportedAt", "now" }, { "startedAt", "then" } }));
    }
    // Polls until all twelve dialogs are shown, so all twelve tasks are blocked at the same
    // moment.
    EXPECT_TRUE(testing::eventually([&] { return dialogs.shown().size() == 12; }));

    auto connecting = app->invoke(invoke_handler, "connect_device", Json { { "id", "usb:41" } });
    // connect_device must still be answered while the twelve save tasks are blocked.
    EXPECT_EQ(connecting.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    dialogs.close_held();
    // Closing a held dialog counts as cancelling it, so each save_logs answers false.
    for (auto& dialog : open)
        EXPECT_EQ(dialog.get().value, Json(false)) << "cancelled";
}

TEST(Dispatcher, AStateThatIsNotManagedIsAnInternalError)
{
    tlx_core::testing::TempDir dir;
    auto app = tarnell_platform::HeadlessApp::create(dir.path(), "io.brivane.tarnell", {});
    // `start()` is never called, so get_settings finds no managed settings state and fails before
    // its handler runs.
    auto answer = app->invoke(invoke_handler, "get_settings", Json::object()).get();
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value, "state `settings` of command `get_settings` is not managed");
}

} // namespace
} // namespace tarnell_lib
