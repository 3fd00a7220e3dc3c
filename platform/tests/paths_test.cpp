/*
 * Tests how Paths builds the config, data and cache folders from variables handed in as a map, so
 * the real environment is never read. Each folder is the XDG variable joined with the identifier,
 * or a fixed folder under HOME when the variable is missing, empty or relative.
 */
#include <tarnell_platform/paths.hpp>

#include <map>

#include <gtest/gtest.h>

namespace tarnell_platform {
namespace {

Paths paths_with(std::map<std::string, std::string> variables)
{
    return Paths("io.brivane.tarnell", [variables](std::string_view name) -> std::optional<std::string> {
        auto found = variables.find(std::string(name));
        // A name not in the map reads as unset, like an absent environment variable.
        return found == variables.end() ? std::nullopt : std::optional(found->second);
    });
}

TEST(Paths, XdgFoldersJoinTheIdentifierAndFallBackUnderHome)
{
    struct Case {
        char const* name;
        std::map<std::string, std::string> variables;
        char const* config;
        char const* data;
        char const* cache;
    };
    Case const cases[] = {
        { "xdg set", { { "HOME", "/home/u" }, { "XDG_CONFIG_HOME", "/c" }, { "XDG_DATA_HOME", "/d" }, { "XDG_CACHE_HOME", "/k" } },
          "/c/io.brivane.tarnell", "/d/io.brivane.tarnell", "/k/io.brivane.tarnell" },
        { "only home", { { "HOME", "/home/u" } }, "/home/u/.config/io.brivane.tarnell", "/home/u/.local/share/io.brivane.tarnell",
          "/home/u/.cache/io.brivane.tarnell" },
        { "empty and relative xdg values are ignored", { { "HOME", "/home/u" }, { "XDG_CONFIG_HOME", "" }, { "XDG_DATA_HOME", "rel" } },
          "/home/u/.config/io.brivane.tarnell", "/home/u/.local/share/io.brivane.tarnell", "/home/u/.cache/io.brivane.tarnell" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto paths = paths_with(c.variables);
        EXPECT_EQ(paths.config_dir().value(), c.config);
        EXPECT_EQ(paths.data_dir().value(), c.data);
        EXPECT_EQ(paths.cache_dir().value(), c.cache);
    }
}

TEST(Paths, FailsWithoutXdgOrHome)
{
    // Only the cache variable is set, so config and data have neither an XDG value nor HOME to
    // fall back on.
    auto paths = paths_with({ { "XDG_CACHE_HOME", "/k" } });
    EXPECT_FALSE(paths.config_dir().has_value());
    EXPECT_FALSE(paths.data_dir().has_value());
    EXPECT_EQ(paths.cache_dir().value(), "/k/io.brivane.tarnell");
    // Here local_data_base gives the bare XDG_CACHE_HOME value, without the identifier joined.
    EXPECT_EQ(paths.local_data_base().value(), "/k");
}

} // namespace
} // namespace tarnell_platform
