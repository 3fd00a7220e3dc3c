/*
 * Tests LinkScheme's scheme registration and its detection of a link given as the program's sole
 * argument, all inside a temporary folder. paths_under points XDG_DATA_HOME, XDG_CONFIG_HOME and
 * HOME into that folder, so register_schemes writes its desktop entry and mimeapps.list there. The
 * first test checks the entry's Exec and MimeType lines and that only the scheme's default
 * changes; the second feeds argument lists through handle_arguments and startup_links.
 */
#include <tarnell_platform/link_scheme.hpp>

#include <gtest/gtest.h>

#include <tlx_core/json.hpp>
#include <tlx_core/testing/temp_dir.hpp>

namespace tarnell_platform {
namespace {

using tlx_core::testing::TempDir;

Paths paths_under(std::filesystem::path const& root)
{
    // Any other variable reads as unset, so the real environment never reaches the paths.
    return Paths("io.brivane.tarnell", [root](std::string_view name) -> std::optional<std::string> {
        if (name == "XDG_DATA_HOME")
            return (root / "data").string();
        if (name == "XDG_CONFIG_HOME")
            return (root / "config").string();
        if (name == "HOME")
            return (root / "home").string();
        return std::nullopt;
    });
}

TEST(LinkScheme, RegistersTheUsersHandlerAndKeepsOtherDefaults)
{
    TempDir dir;
    std::filesystem::create_directories(dir / "config");
    // The existing file holds another section and another scheme's default, both of which must
    // come through unchanged.
    tlx_core::testing::write_text_file(dir / "config/mimeapps.list",
                                       "[Added Associations]\ntext/plain=gedit.desktop;\n\n[Default Applications]\n"
                                       "x-scheme-handler/tarnell=old.desktop;\nx-scheme-handler/http=firefox.desktop;\n");
    // A program path containing a space shows that Exec quotes it.
    LinkScheme links(paths_under(dir.path()), "Tarnell", "/opt/my apps/tarnell", { "/opt/my apps/tarnell" });
    ASSERT_TRUE(links.register_schemes({ "tarnell" }).has_value());

    auto entry = tlx_core::testing::read_text_file(dir / "data/applications/io.brivane.tarnell.desktop");
    EXPECT_NE(entry.find("Exec=\"/opt/my apps/tarnell\" %u\n"), std::string::npos) << entry;
    EXPECT_NE(entry.find("MimeType=x-scheme-handler/tarnell;\n"), std::string::npos) << entry;
    // Only the tarnell default is replaced by the desktop id, in place; every other line and its
    // order are kept.
    EXPECT_EQ(tlx_core::testing::read_text_file(dir / "config/mimeapps.list"),
              "[Added Associations]\ntext/plain=gedit.desktop;\n\n[Default Applications]\n"
              "x-scheme-handler/tarnell=io.brivane.tarnell.desktop;\nx-scheme-handler/http=firefox.desktop;\n");

    ASSERT_TRUE(links.register_schemes({ "tarnell" }).has_value()) << "registering again changes nothing";
    EXPECT_EQ(set_default_handlers("", { "x-scheme-handler/tarnell" }, "a.desktop"),
              "[Default Applications]\nx-scheme-handler/tarnell=a.desktop;\n");
}

TEST(LinkScheme, FindsASoleLinkOfARegisteredScheme)
{
    TempDir dir;
    struct Case {
        std::vector<std::string> arguments;
        bool link;
    };
    // A sole argument of the registered scheme is a link, whatever the scheme's case; no argument,
    // another scheme, an extra flag before it or a bare name is not.
    Case cases[] {
        { { "tarnell", "tarnell://flash?geometry=corvane&layout=a&revision=b" }, true },
        { { "tarnell", "TARNELL://flash" }, true },
        { { "tarnell" }, false },
        { { "tarnell", "https://example.com/" }, false },
        { { "tarnell", "--flag", "tarnell://flash" }, false },
        { { "tarnell", "tarnell-flash" }, false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.arguments.back());
        LinkScheme links(paths_under(dir.path()), "Tarnell", "/usr/bin/tarnell", c.arguments);
        ASSERT_TRUE(links.register_schemes({ "tarnell" }).has_value());
        std::vector<std::string> delivered;
        // listen is set before handle_arguments so a link found there is delivered to it.
        links.listen([&](std::string const& payload) { delivered.push_back(payload); });
        links.handle_arguments(c.arguments);
        auto startup = links.startup_links();
        ASSERT_TRUE(startup.has_value());
        EXPECT_EQ(startup->has_value(), c.link);
        EXPECT_EQ(delivered.size(), c.link ? 1u : 0u);
        if (c.link) {
            EXPECT_EQ(**startup, std::vector<std::string> { c.arguments.back() });
            // A delivered payload is the links written as a compact JSON array, here with one
            // element.
            EXPECT_EQ(delivered.front(), tlx_core::compact(tlx_core::Json::array({ c.arguments.back() })));
            EXPECT_FALSE(links.startup_links()->has_value()) << "the start-up link is handed out once";
        }
    }
}

} // namespace
} // namespace tarnell_platform
