/*
 * Builds a throwaway folder tree under the system temp folder and checks AssetScope::resolve
 * against it. The tree holds icons inside the allowed folder, a file beside it and a link pointing
 * out of it. Paths are percent-decoded, normalised and followed through links before they are
 * matched. The result is either the real path inside the icons folder or a ScopeError that
 * separates bad syntax, out-of-scope paths and missing files. glob_match is also tested alone for
 * how '*', '?' and '**' treat folder separators.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

#include <fmt/format.h>
#include <tarnell_config/config.hpp>
#include <tarnell_config/scope.hpp>

namespace tarnell_config {
namespace {

namespace fs = std::filesystem;

class AssetScopeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Process id plus counter keeps each test's tree apart from other runs and from earlier
        // tests in the same process.
        m_root = fs::temp_directory_path() / fmt::format("tarnell-scope-{}-{}", ::getpid(), m_counter++);
        fs::create_directories(m_root / "home/.cache/tarnell/app-icons/steam");
        fs::create_directories(m_root / "home/.cache/tarnell/elsewhere");
        touch(m_root / "home/.cache/tarnell/app-icons/firefox.png");
        touch(m_root / "home/.cache/tarnell/app-icons/steam/game 1.png");
        touch(m_root / "home/.cache/tarnell/elsewhere/secret.png");
        touch(m_root / "home/notes.png");
        // link.png sits inside app-icons but points to a file outside it, so resolve must judge
        // the link's target.
        fs::create_symlink(m_root / "home/notes.png", m_root / "home/.cache/tarnell/app-icons/link.png");
        fs::create_symlink(m_root / "home/.cache", m_root / "cache-link");
    }

    void TearDown() override { fs::remove_all(m_root); }

    // Writes four bytes, enough to make a regular file.
    static void touch(fs::path const& path) { std::ofstream(path) << "\x89PNG"; }

    AssetScope scope(fs::path const& local_data) const
    {
        return AssetScope(app_config().security.asset_protocol.scope, ScopeFolders { m_root / "home", local_data });
    }

    fs::path m_root;
    static inline int m_counter = 0;
};

TEST_F(AssetScopeTest, ServesCachedIconsAndRefusesEveryWayOut)
{
    auto const cache = (m_root / "home/.cache").string();
    struct Case {
        std::string path;
        std::optional<ScopeError> error;
    };
    // Escapes are decoded before matching, so %20 reaches the real "game 1.png". A ".." that stays
    // inside app-icons is accepted, while one that leaves it, written plainly or as %2e%2e or %2f,
    // is refused. A folder or a missing file gives NotFound. A NUL, a malformed or cut-off escape,
    // or a relative path gives BadPath.
    Case const cases[] = {
        { cache + "/tarnell/app-icons/firefox.png", std::nullopt },
        { cache + "/tarnell/app-icons/steam/game%201.png", std::nullopt },
        { cache + "/tarnell/app-icons/steam/../firefox.png", std::nullopt },
        { cache + "/tarnell/app-icons/../elsewhere/secret.png", ScopeError::OutOfScope },
        { cache + "/tarnell/app-icons/%2e%2e/elsewhere/secret.png", ScopeError::OutOfScope },
        { cache + "/tarnell/app-icons%2f..%2felsewhere%2fsecret.png", ScopeError::OutOfScope },
        { cache + "/tarnell/app-icons/link.png", ScopeError::OutOfScope },
        { cache + "/tarnell/elsewhere/secret.png", ScopeError::OutOfScope },
        { cache + "/tarnell/app-icons", ScopeError::NotFound },
        { cache + "/tarnell/app-icons/missing.png", ScopeError::NotFound },
        { cache + "/tarnell/app-icons/firefox.png%00.txt", ScopeError::BadPath },
        { cache + "/tarnell/app-icons/%zz.png", ScopeError::BadPath },
        { cache + "/tarnell/app-icons/%2", ScopeError::BadPath },
        { "tarnell/app-icons/firefox.png", ScopeError::BadPath },
    };
    auto const checker = scope(m_root / "home/.cache");
    auto const icons = fs::canonical(m_root / "home/.cache/tarnell/app-icons").string();
    for (auto const& c : cases) {
        SCOPED_TRACE(c.path);
        auto const result = checker.resolve(c.path);
        // A value must come back exactly when no error is expected.
        ASSERT_EQ(result.has_value(), !c.error.has_value());
        if (c.error) {
            EXPECT_EQ(result.error(), *c.error);
        }
        else
            EXPECT_TRUE(result->string().starts_with(icons + "/")) << result->string();
    }
}

TEST_F(AssetScopeTest, FolderReachedThroughALinkStillMatches)
{
    // The cache folder is given through a symbolic link; files resolve to their real path.
    auto const checker = scope(m_root / "cache-link");
    auto const file = checker.resolve((m_root / "cache-link/tarnell/app-icons/firefox.png").string());
    ASSERT_TRUE(file.has_value());
    EXPECT_EQ(*file, fs::canonical(m_root / "home/.cache/tarnell/app-icons/firefox.png"));
    // Going through the link does not widen the scope: a file outside app-icons is still refused.
    EXPECT_EQ(checker.resolve((m_root / "cache-link/tarnell/elsewhere/secret.png").string()).error(), ScopeError::OutOfScope);
}

TEST(GlobMatch, DoubleStarCrossesFoldersSingleStarDoesNot)
{
    struct Case {
        std::string_view pattern;
        std::string_view path;
        bool match;
    };
    // A trailing "**" needs at least one more segment, so the folder itself does not match. A "**"
    // in the middle may match no segments at all, as with /snap/meta/gui. Neither '*' nor '?'
    // matches '/'.
    Case const cases[] = {
        { "/usr/share/icons/**", "/usr/share/icons/hicolor/48x48/apps/firefox.png", true },
        { "/usr/share/icons/**", "/usr/share/icons/a.png", true },
        { "/usr/share/icons/**", "/usr/share/iconsx/a.png", false },
        { "/usr/share/icons/**", "/usr/share/icons", false },
        { "/snap/**/meta/gui/**", "/snap/app/12/meta/gui/icon.png", true },
        { "/snap/**/meta/gui/**", "/snap/meta/gui/icon.png", true },
        { "/snap/**/meta/gui/**", "/snap/appmeta/gui/icon.png", false },
        { "/snap/**/meta/gui/**", "/snap/app/meta/gui", false },
        { "/a/*.png", "/a/b.png", true },
        { "/a/*.png", "/a/b/c.png", false },
        { "/a/?.png", "/a/b.png", true },
        { "/a/?.png", "/a//.png", false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(fmt::format("{} ~ {}", c.pattern, c.path));
        EXPECT_EQ(glob_match(c.pattern, c.path), c.match);
    }
}

} // namespace
} // namespace tarnell_config
