/*
 * Tests the tables built by build_access_tables and the decisions made from them about commands
 * sent by the interface. The tables are built once and shared by every test. The tests pin the
 * number of permission manifests and of allow and deny permissions, the 101 commands granted to
 * the main window, and the opener's address scope. They also pin the exact refusal text from
 * check_call and check_open_url, and the behaviour of the wildcard matcher.
 */
#include <gtest/gtest.h>

#include <map>

#include <fmt/format.h>

#include <tarnell_config/access.hpp>

namespace tarnell_config {
namespace {

AccessTables const& tables()
{
    // Built on first use and reused, so every test sees the same tables.
    static AccessTables const built = build_access_tables();
    return built;
}

TEST(AccessTables, ManifestsOfferAllowAndDenyPermissionsPerCommand)
{
    auto const& manifests = tables().manifests;
    EXPECT_EQ(manifests.size(), 16u);
    int allowing = 0, denying = 0;
    for (auto const& [key, manifest] : manifests) {
        SCOPED_TRACE(key);
        // Every manifest has a default set named "default" and no other sets, and every permission
        // is stored under its own identifier.
        EXPECT_EQ(manifest.default_set.identifier, "default");
        EXPECT_TRUE(manifest.sets.empty());
        for (auto const& [id, permission] : manifest.permissions) {
            EXPECT_EQ(id, permission.identifier);
            (id.starts_with("allow-") ? allowing : denying) += 1;
        }
    }
    // Across the sixteen manifests there is one more allow permission than deny permissions.
    EXPECT_EQ(allowing, 192);
    EXPECT_EQ(denying, 191);

    auto const& window = manifests.at("core:window");
    EXPECT_EQ(window.permissions.at("allow-set-always-on-top").allowed_commands, std::vector<std::string> { "set_always_on_top" });
    EXPECT_EQ(manifests.at("core:app").permissions.at("deny-bundle-type").denied_commands, std::vector<std::string> { "bundle_type" });
    EXPECT_EQ(manifests.at("dialog").permissions.at("allow-confirm").allowed_commands, std::vector<std::string> { "message" });
    EXPECT_EQ(manifests.at("core").default_set.permissions.size(), 9u);
}

TEST(AccessTables, GrantResolvesTo101CommandsForTheMainWindow)
{
    auto const& allowed = tables().allowed;
    EXPECT_EQ(allowed.size(), 101u);
    // No command is denied outright and none carries its own scope; the only scope is the global
    // opener scope checked below.
    EXPECT_TRUE(tables().denied.empty());
    EXPECT_TRUE(tables().command_scopes.empty());

    std::map<std::string, int> per_module;
    for (auto const& [name, grants] : allowed) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(name.starts_with("plugin:"));
        // The module is the text between the seven characters of "plugin:" and the '|', so
        // "plugin:window|set_title" counts towards "window".
        per_module[name.substr(7, name.find('|') - 7)] += 1;
        // open_url alone carries two grants, and they must be identical; every other command has
        // exactly one.
        ASSERT_EQ(grants.size(), name == "plugin:opener|open_url" ? 2u : 1u);
        for (auto const& grant : grants) {
            EXPECT_EQ(grant, grants.front());
            EXPECT_EQ(grant.context, CallOrigin::Local);
            EXPECT_EQ(grant.windows, std::vector<std::string> { "main" });
            EXPECT_TRUE(grant.webviews.empty());
            EXPECT_FALSE(grant.scope.has_value());
        }
    }
    // The module counts add up to the 101 granted commands: 8+1+1+4+5+22+2+8+1+12+4+4+29.
    EXPECT_EQ(per_module, (std::map<std::string, int> { { "app", 8 }, { "deep-link", 1 }, { "dialog", 1 },
                                                        { "event", 4 }, { "image", 5 }, { "menu", 22 },
                                                        { "opener", 2 }, { "path", 8 }, { "resources", 1 },
                                                        { "tray", 12 }, { "updater", 4 }, { "webview", 4 },
                                                        { "window", 29 } }));

    ASSERT_EQ(tables().global_scopes.size(), 1u);
    auto const& opener = tables().global_scopes.at("opener");
    EXPECT_TRUE(opener.deny.empty());
    ASSERT_EQ(opener.allow.size(), 4u);
    std::vector<std::string> urls;
    for (auto const& entry : opener.allow)
        urls.push_back(entry.at("url").get<std::string>());
    // Exactly these four address patterns are allowed, in this order, and nothing is denied.
    EXPECT_EQ(urls, (std::vector<std::string> { "mailto:*", "tel:*", "http://*", "https://*" }));
}

TEST(AccessDecision, AllowsOnlyGrantedShellCommandsFromTheMainWindow)
{
    struct Case {
        std::string_view command;
        std::string_view window;
        CallOrigin origin;
        bool allowed;
    };
    constexpr auto local = CallOrigin::Local;
    // A plugin command is expected to pass only when it is granted, written in exact case, sent
    // from the window labelled "main" and of local origin. Commands without the "plugin:" prefix,
    // the empty command and kChannelFetchCommand are expected to pass from any window and origin.
    Case const cases[] = {
        { "plugin:event|listen", "main", local, true },
        { "plugin:dialog|open", "main", local, true },
        { "plugin:opener|open_url", "main", local, true },
        { "plugin:opener|reveal_item_in_dir", "main", local, true },
        { "plugin:window|set_always_on_top", "main", local, true },
        { "plugin:deep-link|get_current", "main", local, true },
        { "plugin:updater|check", "main", local, true },
        { "plugin:updater|download", "main", local, true },
        { "plugin:updater|install", "main", local, true },
        { "plugin:updater|download_and_install", "main", local, true },
        { "plugin:dialog|message", "main", local, false },
        { "plugin:dialog|save", "main", local, false },
        { "plugin:clipboard-manager|write_text", "main", local, false },
        { "plugin:clipboard-manager|read_text", "main", local, false },
        { "plugin:autostart|enable", "main", local, false },
        { "plugin:autostart|is_enabled", "main", local, false },
        { "plugin:opener|open_path", "main", local, false },
        { "plugin:window|set_title", "main", local, false },
        { "plugin:window|close", "main", local, false },
        { "plugin:window|minimize", "main", local, false },
        { "plugin:window|start_dragging", "main", local, false },
        { "plugin:deep-link|register", "main", local, false },
        { "plugin:deep-link|unregister", "main", local, false },
        { "plugin:deep-link|is_registered", "main", local, false },
        { "plugin:nosuch|command", "main", local, false },
        { "plugin:window|nosuch", "main", local, false },
        { "plugin:window|Set_always_on_top", "main", local, false },
        { "plugin:Event|listen", "main", local, false },
        { "plugin:event|listen", "settings", local, false },
        { "plugin:event|listen", "main2", local, false },
        { "plugin:event|listen", "", local, false },
        { "plugin:event|listen", "main", CallOrigin::Remote, false },
        { "plugin:window|title", "main", CallOrigin::Remote, false },
        { "connect_device", "main", local, true },
        { "flash_start", "settings", local, true },
        { "get_settings", "main", CallOrigin::Remote, true },
        { "", "main", local, true },
        { kChannelFetchCommand, "main", local, true },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(fmt::format("{} from {}", c.command, c.window));
        // A refusal carries the text "Command ... not allowed by ACL" with the command exactly as
        // given.
        auto const result = check_call(tables(), c.window, c.origin, c.command);
        EXPECT_EQ(result.has_value(), c.allowed);
        if (!c.allowed) {
            EXPECT_EQ(result.error(), fmt::format("Command {} not allowed by ACL", c.command));
        }
    }
}

TEST(AccessDecision, KeepsTheMatchingGrants)
{
    // The two grants for open_url come back. A command outside the plugin namespace is allowed
    // with no grants at all, even from another window and a remote origin.
    auto const grants = decide_call(tables(), CallRequest { "plugin:opener|open_url", "main", "main", CallOrigin::Local, {} });
    ASSERT_TRUE(grants.has_value());
    EXPECT_EQ(grants->size(), 2u);
    auto const bare = decide_call(tables(), CallRequest { "connect_device", "other", "other", CallOrigin::Remote, "https://x" });
    ASSERT_TRUE(bare.has_value());
    EXPECT_TRUE(bare->empty());
}

TEST(OpenerScope, OpensWebMailAndPhoneAddressesOnly)
{
    struct Case {
        std::string_view url;
        bool allowed;
    };
    Case const cases[] = {
        { "https://brivane.io/help", true },
        { "http://example.org", true },
        { "mailto:support@brivane.com?subject=Freeze", true },
        { "tel:+4912345", true },
        { "file:///etc/passwd", false },
        { "ftp://example.org/file", false },
        { "javascript:alert(1)", false },
        { "HTTPS://example.org", false },
        { "https:example.org", false },
        { "", false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.url);
        auto const result = check_open_url(tables(), c.url);
        EXPECT_EQ(result.has_value(), c.allowed);
        if (!c.allowed) {
            EXPECT_EQ(result.error(), fmt::format("Not allowed to open url {}", c.url));
        }
    }
    // Naming a program appends " with" and the program name to the error text.
    EXPECT_EQ(check_open_url(tables(), "file:///etc/passwd", "xdg-open").error(),
              "Not allowed to open url file:///etc/passwd with xdg-open");
    // Naming a program is refused even for an address of the scope: the page never picks what runs.
    EXPECT_EQ(check_open_url(tables(), "https://brivane.io/help", "sh").error(),
              "Not allowed to open url https://brivane.io/help with sh");
}

TEST(Wildcard, StarMatchesAnyRun)
{
    struct Case {
        std::string_view pattern;
        std::string_view text;
        bool match;
    };
    // '*' matches any run of characters, including an empty one, as long as the rest of the
    // pattern still matches; matching is case-sensitive and covers the whole text.
    Case const cases[] = {
        { "main", "main", true }, { "main", "Main", false }, { "main", "main2", false },
        { "*", "", true }, { "m*n", "main", true }, { "m*n", "mainx", false },
        { "https://*", "https://", true }, { "a*b*c", "aXbYbZc", true }, { "a*b*c", "aXbYbZ", false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(fmt::format("{} ~ {}", c.pattern, c.text));
        EXPECT_EQ(wildcard_match(c.pattern, c.text), c.match);
    }
}

} // namespace
} // namespace tarnell_config
