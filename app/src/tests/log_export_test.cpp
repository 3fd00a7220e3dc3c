/*
 * Tests the shell's log commands (get_logs, copy_logs, save_logs) by calling them by name on an
 * app started by the ShellTest fixture, whose clipboard and save dialog are headless test doubles.
 * Each test sends the shared args object and checks the answer's ok flag and value. It also checks
 * what the doubles recorded: the clipboard text, the dialogs shown, and the files in the fixture's
 * temporary dir. The export text starts with a version and platform line, then a Started line and
 * a blank line, before one line per log entry.
 */
#include <gtest/gtest.h>

#include "shell_fixture.hpp"

namespace tarnell_lib {
namespace {

using tlx_core::Json;
using tlx_core::testing::read_text_file;

class LogExportTest : public testing::ShellTest {
protected:
    // Every test needs a running app, because call() and app are used straight away.
    void SetUp() override { start(); }

    // The export header copies exportedAt ("now") and startedAt ("then") as given, so the tests
    // can match exact text. fileName becomes the dialog's suggested name.
    Json const args { { "fileName", "tarnell-logs.txt" }, { "exportedAt", "now" }, { "startedAt", "then" } };
};

TEST_F(LogExportTest, GetLogsAnswersTheBuffer)
{
    auto answer = call("get_logs");
    ASSERT_TRUE(answer.ok);
    // Checks key order as well as content: started_ms must come first in the answer.
    EXPECT_EQ(answer.value.begin().key(), "started_ms");
    EXPECT_EQ(answer.value["entries"].back()["message"], "Tarnell 2.1.1 started");
}

TEST_F(LogExportTest, CopyPutsTheExportTextOnTheClipboard)
{
    ASSERT_TRUE(call("copy_logs", args).ok);
    auto text = app->headless_clipboard().text();
    ASSERT_TRUE(text);
    // Traced with args: "Tarnell 2.1.1 · Linux · now", then "Started then", then a blank line.
    EXPECT_TRUE(text->starts_with("Tarnell 2.1.1 \u00B7 Linux \u00B7 now\nStarted then\n\n")) << *text;
    EXPECT_NE(text->find("INFO  tarnell::app: Tarnell 2.1.1 started\n"), std::string::npos);

    // From here the clipboard write fails, and the command must answer with the clipboard's
    // message word for word.
    app->headless_clipboard().fail_with("The native clipboard is not accessible due to being held by another party.");
    auto failed = call("copy_logs", args);
    EXPECT_FALSE(failed.ok);
    EXPECT_EQ(failed.value, "The native clipboard is not accessible due to being held by another party.");
    // An args object with only exportedAt is refused outright.
    EXPECT_FALSE(call("copy_logs", Json { { "exportedAt", "now" } }).ok);
}

TEST_F(LogExportTest, SaveWritesTheChosenFileAndACancelWritesNothing)
{
    auto target = dir / "chosen.txt";
    tlx_core::testing::write_text_file(target, std::string(10'000, 'x'));
    app->headless_dialogs().answer(std::optional<std::filesystem::path> { target });
    auto saved = call("save_logs", args);
    ASSERT_TRUE(saved.ok) << saved.value;
    EXPECT_EQ(saved.value, true);
    auto text = read_text_file(target);
    EXPECT_TRUE(text.starts_with("Tarnell 2.1.1 \u00B7 Linux \u00B7 now\n")) << "an existing file is replaced whole";
    EXPECT_EQ(text.find(std::string(100, 'x')), std::string::npos);

    auto shown = app->headless_dialogs().shown();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].title, "Save logs");
    EXPECT_EQ(shown[0].suggested_name, "tarnell-logs.txt");
    ASSERT_EQ(shown[0].filters.size(), 1u);
    EXPECT_EQ(shown[0].filters[0].name, "Text file");
    EXPECT_EQ(shown[0].filters[0].extensions, std::vector<std::string> { "txt" });

    // Counting directory entries before the cancelled save catches any file a cancel might leave,
    // temporary or not.
    auto const files_before = std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator {});
    // An empty path plays the user cancelling the dialog. save_logs then still answers ok, but
    // with false.
    app->headless_dialogs().answer(std::optional<std::filesystem::path> {});
    auto cancelled = call("save_logs", args);
    ASSERT_TRUE(cancelled.ok);
    EXPECT_EQ(cancelled.value, false);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator {}), files_before);

}

// A failed write answers exactly std::error_code's message for the condition, with no path or
// prefix added.
TEST_F(LogExportTest, AFailedSaveAnswersTheSystemsDescriptionAlone)
{
    struct Case {
        char const* name;
        std::filesystem::path chosen;
        std::errc want;
    };
    Case const cases[] {
        { "a folder that does not exist", dir / "no-such-folder/logs.txt", std::errc::no_such_file_or_directory },
        { "a folder in place of a file", dir.path(), std::errc::is_a_directory },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        app->headless_dialogs().answer(std::optional<std::filesystem::path> { c.chosen });
        auto failed = call("save_logs", args);
        EXPECT_FALSE(failed.ok);
        EXPECT_EQ(failed.value, std::make_error_code(c.want).message());
    }
}

} // namespace
} // namespace tarnell_lib
