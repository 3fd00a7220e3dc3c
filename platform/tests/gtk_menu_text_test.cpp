/*
 * Checks that gtk_menu_text makes GTK mnemonic labels: "&&" becomes a literal "&", a single "&"
 * becomes "_", and each "_" is doubled. Other text, including non-ASCII, is unchanged, as
 * "a&&&&b_" to "a&&b__" shows.
 */
#include <gtest/gtest.h>

#include "gtk_tray.hpp"

namespace tarnell_platform::detail {
namespace {

TEST(GtkMenuText, ProgramTextsBecomeMnemonicLabels)
{
    struct Case {
        char const* text;
        char const* want;
    };
    Case const cases[] {
        { "Skelmor", "Skelmor" },
        { "R&&D board", "R&D board" },
        { "my_board", "my__board" },
        { "&Quit", "_Quit" },
        { "a&&&&b_", "a&&b__" },
        { "   L 80% \u00B7 R 75%", "   L 80% \u00B7 R 75%" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(gtk_menu_text(c.text), c.want);
    }
}

} // namespace
} // namespace tarnell_platform::detail
