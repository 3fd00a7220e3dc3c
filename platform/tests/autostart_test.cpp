/*
 * Tests Autostart in a temporary folder: enabling writes a desktop entry with the program quoted
 * in Exec, disabling removes it, and an entry with Hidden=true counts as off. quote_exec_argument
 * wraps each argument in double quotes and escapes special characters.
 */
#include <tarnell_platform/autostart.hpp>

#include <gtest/gtest.h>

#include <tlx_core/testing/temp_dir.hpp>

namespace tarnell_platform {
namespace {

using tlx_core::testing::TempDir;

TEST(Autostart, EnableWritesTheEntryDisableRemovesIt)
{
    TempDir dir;
    Autostart autostart(dir / "autostart/io.brivane.tarnell.desktop", "Tarnell", { "/opt/my apps/tarnell" });
    EXPECT_FALSE(autostart.is_enabled().value());
    EXPECT_TRUE(autostart.disable().has_value()) << "disabling with nothing registered is no error";

    ASSERT_TRUE(autostart.enable().has_value());
    EXPECT_TRUE(autostart.is_enabled().value());
    auto text = tlx_core::testing::read_text_file(autostart.entry());
    EXPECT_NE(text.find("[Desktop Entry]\nType=Application\n"), std::string::npos);
    // The path holds a space, and Exec still gets it whole inside double quotes.
    EXPECT_NE(text.find("Exec=\"/opt/my apps/tarnell\"\n"), std::string::npos);

    ASSERT_TRUE(autostart.disable().has_value());
    EXPECT_FALSE(std::filesystem::exists(autostart.entry()));
    EXPECT_FALSE(autostart.is_enabled().value());
}

TEST(Autostart, AnEntryTheDesktopHidesIsNotEnabled)
{
    TempDir dir;
    Autostart autostart(dir / "tarnell.desktop", "Tarnell", { "/usr/bin/tarnell" });
    // The file exists yet is_enabled is false, because Hidden=true is set.
    tlx_core::testing::write_text_file(autostart.entry(), "[Desktop Entry]\nType=Application\nExec=tarnell\nHidden=true\n");
    EXPECT_FALSE(autostart.is_enabled().value());
}

TEST(Autostart, ExecArgumentsAreQuotedAndEscaped)
{
    struct Case {
        char const* argument;
        char const* quoted;
    };
    // The expectations show two backslashes before each ", $ and `, and four for each backslash;
    // every argument is quoted, even one without spaces.
    Case const cases[] = {
        { "/usr/bin/tarnell", R"("/usr/bin/tarnell")" },
        { "/a b/c", R"("/a b/c")" },
        { R"(/a"b)", R"("/a\\"b")" },
        { "/a$b`c", R"("/a\\$b\\`c")" },
        { R"(/a\b)", R"("/a\\\\b")" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.argument);
        EXPECT_EQ(quote_exec_argument(c.argument), c.quoted);
    }
}

} // namespace
} // namespace tarnell_platform
