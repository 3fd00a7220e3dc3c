// The catalogue from a tree of desktop entries, icon themes and a Steam folder of a test's own,
// and the Steam file readers on their own.
#include <tlx_appwatch/catalog.hpp>

#include <fstream>

#include <gtest/gtest.h>

#include <tlx_core/testing/temp_dir.hpp>

#include <tlx_appwatch/identity.hpp>
#include <tlx_appwatch/steam.hpp>

namespace tlx_appwatch {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

void write(fs::path const& path, std::string const& text)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

void write_png_of_size(fs::path const& path, std::uint32_t side)
{
    fs::create_directories(path.parent_path());
    icons::RgbaImage image { side, side, std::vector<std::uint8_t>(std::size_t { side } * side * 4, 0x80) };
    ASSERT_TRUE(icons::write_png(path, image));
}

TEST(SteamFiles, QuotedTokens)
{
    struct Case {
        std::string line;
        std::optional<std::string> first;
        std::optional<std::string> second;
    };
    for (auto const& c : std::vector<Case> {
             { R"(	"path"		"D:\\SteamLibrary")", "path", R"(D:\SteamLibrary)" },
             { R"("a\"b" "c\nd")", "a\"b", "cnd" },
             { R"("key" {)", "key", std::nullopt },
             { R"("key" "unterminated)", "key", std::nullopt },
             { R"("ends in backslash\)", std::nullopt, std::nullopt },
             { R"("" "")", "", "" },
             { "no quotes", std::nullopt, std::nullopt },
         }) {
        SCOPED_TRACE(c.line);
        std::size_t cursor = 0;
        EXPECT_EQ(steam::read_vdf_token(c.line, cursor), c.first);
        EXPECT_EQ(steam::read_vdf_token(c.line, cursor), c.second);
    }
    struct Number {
        std::string aumid;
        std::optional<std::string> want;
    };
    for (auto const& c : std::vector<Number> {
             { "steam://rungameid/12345", "12345" },
             { " STEAM://RunGameId/12345 ", "12345" },
             { "steam://rungameid/12345abc", "12345" },
             { "steam://rungameid/", std::nullopt },
             { "steam://rungameid/abc", std::nullopt },
             { "steam://run/12345", std::nullopt },
         }) {
        SCOPED_TRACE(c.aumid);
        EXPECT_EQ(steam::game_number(c.aumid), c.want);
    }
    EXPECT_TRUE(steam::same_library_path("C:\\Program Files (x86)\\Steam", "c:/Program Files (x86)//Steam/./"));
    EXPECT_FALSE(steam::same_library_path("C:\\Program Files (x86)\\Steam", "c:/program files (x86)/steam"));
    EXPECT_TRUE(steam::same_library_path("/home/u/.steam/steam", "/home/u/.steam/steam/"));
    EXPECT_FALSE(steam::same_library_path("/games", "games"));
}

TEST(SteamFiles, LibrariesAndInstallFolders)
{
    tlx_core::testing::TempDir dir;
    auto const root = dir / "home/.steam/steam";
    auto const second = dir / "games/SteamLibrary";
    write(root / "steamapps/libraryfolders.vdf",
        "\"libraryfolders\"\r\n{\r\n\t\"0\"\r\n\t{\r\n\t\t\"path\"\t\t\"" + root.string() + "/\"\r\n\t}\r\n"
        "\t\"1\"\n\t{\n\t\t\"PATH\"\t\t\"" + second.string() + "\"\n\t\t\"path\"\n\t}\n"
        "\t\"2\" {\n\"path\" \"" + (dir / "Home/.steam/steam").string() + "\" }\n}\n");
    write(second / "steamapps/appmanifest_12345.acf", "\"AppState\"\n{\n\t\"installdir\"\t\"  \"\n\t\"InstallDir\"\t\"Example Game\"\n}\n");
    write(root / "steamapps/appmanifest_7.acf", "\"AppState\"\n{\n\t\"name\"\t\"No folder\"\n}\n");

    auto const found = steam::find_steam_root(steam::SteamCandidates::for_home(dir / "home", dir / "home/.local/share"));
    ASSERT_EQ(found, root);
    auto const libraries = steam::steam_libraries(root);
    EXPECT_EQ(libraries, (std::vector<fs::path> { root, second, dir / "Home/.steam/steam" }));
    EXPECT_EQ(steam::steam_install_dir(libraries, "12345"), (second / "steamapps/common/Example Game").string());
    EXPECT_EQ(steam::steam_install_dir(libraries, "7"), std::nullopt);
    EXPECT_EQ(steam::steam_install_dir(libraries, "999"), std::nullopt);
    EXPECT_EQ(steam::find_steam_root(steam::SteamCandidates::for_home(dir / "nobody", dir / "nobody/.local/share")), std::nullopt);
}

TEST(SteamFiles, ASymlinkedSteamFolderGivesFoldersThatRunningGamesMatch)
{
    tlx_core::testing::TempDir temp;
    auto const dir = fs::canonical(temp.path());
    // As Steam installs itself: the client's folder in the data home, reached through ~/.steam/steam;
    // one game's folder moved to another disk and linked back.
    auto const real = dir / "home/.local/share/Steam";
    write(real / "steamapps/libraryfolders.vdf", "\"libraryfolders\"\n{\n\"0\"\n{\n\"path\" \"" + real.string() + "\"\n}\n}\n");
    write(real / "steamapps/appmanifest_570.acf", "\"AppState\"\n{\n\"installdir\" \"Dota\"\n}\n");
    write(real / "steamapps/appmanifest_620.acf", "\"AppState\"\n{\n\"installdir\" \"Portal\"\n}\n");
    write(dir / "disk2/Portal/portal", "#!/bin/sh\n");
    fs::create_directories(real / "steamapps/common/Dota/bin");
    fs::create_symlink(dir / "disk2/Portal", real / "steamapps/common/Portal");
    fs::create_directories(dir / "home/.steam");
    fs::create_symlink(real, dir / "home/.steam/steam");

    auto const root = steam::find_steam_root(steam::SteamCandidates::for_home(dir / "home", dir / "elsewhere"));
    ASSERT_EQ(root, real);
    auto const libraries = steam::steam_libraries(*root);
    EXPECT_EQ(libraries, std::vector<fs::path> { real });
    auto const dota = steam::steam_install_dir(libraries, "570");
    EXPECT_EQ(dota, (real / "steamapps/common/Dota").string());
    auto const portal = steam::steam_install_dir(libraries, "620");
    EXPECT_EQ(portal, (dir / "disk2/Portal").string());

    // The program paths of running games come resolved, as /proc/<pid>/exe gives them.
    auto const lookup = build_app_lookup({ { "steam://rungameid/570", "steam://rungameid/570", std::nullopt, dota, std::nullopt },
                                           { "steam://rungameid/620", "steam://rungameid/620", std::nullopt, portal, std::nullopt } });
    EXPECT_EQ(resolve_app_id(lookup, { std::nullopt, (real / "steamapps/common/Dota/bin/dota").string(), std::nullopt }), "steam://rungameid/570");
    EXPECT_EQ(resolve_app_id(lookup, { std::nullopt, fs::canonical(real / "steamapps/common/Portal/portal").string(), std::nullopt }),
              "steam://rungameid/620");
}

TEST(DesktopEntries, ExecArgumentsAndTargets)
{
    EXPECT_EQ(catalog::exec_arguments(R"(/opt/app/bin/app --new "a b" %U %% "q\"uote")"),
        (std::vector<std::string> { "/opt/app/bin/app", "--new", "a b", "%", "q\"uote" }));
    EXPECT_EQ(catalog::exec_arguments("steam steam://rungameid/570"), (std::vector<std::string> { "steam", "steam://rungameid/570" }));
    tlx_core::testing::TempDir dir;
    write(dir / "bin/tool", "#!/bin/sh\n");
    fs::permissions(dir / "bin/tool", fs::perms::owner_all);
    fs::create_symlink(dir / "bin/tool", dir / "bin/tool-link");
    std::vector<fs::path> const path { dir / "missing", dir / "bin" };
    EXPECT_EQ(catalog::exec_target({ "env", "A=1", "B=2", "tool-link", "-x" }, path), (dir / "bin/tool").string());
    EXPECT_EQ(catalog::exec_target({ "nowhere" }, path), "nowhere");
    EXPECT_EQ(catalog::exec_target({}, path), std::nullopt);
}

class CatalogTree : public ::testing::Test {
protected:
    CatalogTree()
    {
        sources.home = dir / "home";
        sources.data_home = dir / "home/.local/share";
        sources.data_dirs = { dir / "usr/local/share", dir / "usr/share" };
        sources.program_dirs = { dir / "bin" };
        sources.locales = { "de_DE", "de" };
        write(dir / "bin/editor", "#!/bin/sh\n");
        fs::permissions(dir / "bin/editor", fs::perms::owner_all);
    }

    void entry(fs::path const& folder, std::string const& relative, std::string const& body)
    {
        write(folder / "applications" / relative, "# a comment\n[Desktop Entry]\n" + body + "\n[Desktop Action new]\nName=Not me\n");
    }

    tlx_core::testing::TempDir dir;
    catalog::Sources sources;
};

TEST_F(CatalogTree, EntriesGiveTheCatalogueWithIconsAndSteamFolders)
{
    auto const user = sources.data_home;
    auto const local = dir / "usr/local/share";
    auto const system = dir / "usr/share";
    entry(user, "hidden.desktop", "Type=Application\nName=Hidden\nHidden=true");
    entry(user, "editor.desktop", "Type=Application\nName=Editor\nName[de]=Bearbeiter\nExec=editor %F\nIcon=editor\nStartupWMClass=EditorWin");
    entry(local, "hidden.desktop", "Type=Application\nName=Shown elsewhere\nExec=/bin/true");
    entry(local, "vendor/mail.desktop", "Type=Application\nName=mail\nExec=/opt/mail/mail\nIcon=" + (system / "pixmaps/mail.png").string());
    entry(local, "nodisplay.desktop", "Type=Application\nName=Helper\nExec=/bin/true\nNoDisplay=true");
    entry(local, "link.desktop", "Type=Link\nName=A link\nURL=https://example.org");
    entry(local, "blank.desktop", "Type=Application\nName=  \nExec=/bin/true");
    entry(local, "game.desktop", "Type=Application\nName=Example Game\nExec=steam steam://rungameid/12345\nIcon=steam_icon_12345");
    entry(local, "shout.desktop", "Type=Application\nName=Shout\nExec=steam STEAM://RUNGAMEID/777");
    entry(local, "twice.desktop", "Type=Application\nName=Twice\nExec=steam steam://rungameid/12345");
    entry(system, "editor.desktop", "Type=Application\nName=Older editor\nExec=/usr/bin/old-editor");
    entry(system, "Mail.desktop", "Type=Application\nName=Mail\nExec=/opt/mail/Mail");
    entry(system, "noicon.desktop", "Type=Application\nName=No picture\nExec=/opt/np\nIcon=missing-icon");
    entry(system, "vector.desktop", "Type=Application\nName=Vector\nExec=/opt/vector\nIcon=vector");

    write(system / "icons/hicolor/index.theme",
        "[Icon Theme]\nName=Hicolor\nDirectories=48x48/apps,64x64/apps,scalable/apps\n\n"
        "[48x48/apps]\nSize=48\nType=Threshold\n\n[64x64/apps]\nSize=64\nType=Threshold\n\n"
        "[scalable/apps]\nSize=128\nMinSize=8\nMaxSize=512\nType=Scalable\n");
    write_png_of_size(system / "icons/hicolor/48x48/apps/editor.png", 48);
    write_png_of_size(system / "icons/hicolor/64x64/apps/editor.png", 64);
    write_png_of_size(local / "icons/hicolor/48x48/apps/steam_icon_12345.png", 48);
    write(local / "icons/hicolor/index.theme", "[Icon Theme]\nDirectories=48x48/apps\n[48x48/apps]\nSize=48\n");
    write_png_of_size(system / "pixmaps/mail.png", 16);
    // Only a scalable picture: drawn at the asked size.
    fs::create_directories(system / "icons/hicolor/scalable/apps");
    fs::copy_file(fs::path(TLX_APPWATCH_FIXTURES) / "half-and-half.svg", system / "icons/hicolor/scalable/apps/vector.svg");

    auto const steam_root = dir / "home/.local/share/Steam";
    auto const library = dir / "games/SteamLibrary";
    write(steam_root / "steamapps/libraryfolders.vdf", "\"libraryfolders\" { \"1\" {\n\"path\" \"" + library.string() + "\"\n} }\n");
    write(library / "steamapps/appmanifest_12345.acf", "\"AppState\"\n{\n\"installdir\" \"Example Game\"\n}\n");

    auto const icons = dir / "cache/tarnell/app-icons";
    fs::create_directories(icons);
    auto entries = catalog::build_app_catalog(sources, icons, {});

    struct Want {
        std::string id;
        std::string name;
        std::optional<std::uint32_t> icon_side;
        std::optional<std::string> wm_class;
        std::optional<std::string> target;
        std::optional<std::string> install_dir;
    };
    std::vector<Want> const want {
        { "editor", "Bearbeiter", 64, "EditorWin", (dir / "bin/editor").string(), std::nullopt },
        { "steam://rungameid/12345", "Example Game", 48, std::nullopt, std::nullopt, (library / "steamapps/common/Example Game").string() },
        { "STEAM://RUNGAMEID/777", "Shout", std::nullopt, std::nullopt, std::nullopt, std::nullopt },
        { "vendor-mail", "mail", 16, std::nullopt, "/opt/mail/mail", std::nullopt },
        { "Mail", "Mail", std::nullopt, std::nullopt, "/opt/mail/Mail", std::nullopt },
        { "noicon", "No picture", std::nullopt, std::nullopt, "/opt/np", std::nullopt },
        { "vector", "Vector", 64, std::nullopt, "/opt/vector", std::nullopt },
    };
    ASSERT_EQ(entries.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        auto const& got = entries[i];
        auto const& expected = want[i];
        SCOPED_TRACE(expected.id);
        EXPECT_EQ(got.info.id, expected.id);
        EXPECT_EQ(got.keys.id, expected.id);
        EXPECT_EQ(got.info.name, expected.name);
        EXPECT_EQ(got.info.startup_wm_class, expected.wm_class);
        EXPECT_EQ(got.keys.startup_wm_class, expected.wm_class);
        EXPECT_EQ(got.keys.target, expected.target);
        EXPECT_EQ(got.keys.install_dir, expected.install_dir);
        EXPECT_EQ(got.info.icon.has_value(), expected.icon_side.has_value());
        if (got.info.icon && expected.icon_side) {
            EXPECT_EQ(got.info.icon->name, expected.id);
            EXPECT_EQ(fs::path(*got.info.icon->path), icons / icons::icon_file_name(expected.id));
            auto picture = icons::read_png(*got.info.icon->path);
            ASSERT_TRUE(picture.has_value());
            EXPECT_EQ(picture->width, *expected.icon_side);
        }
    }
    // The entry of the earliest folder wins, and the game's second entry (same id) is dropped.
    EXPECT_EQ(entries[0].keys.aumid, "editor");

    // A second build answers from the cached files.
    fs::remove_all(system / "icons");
    auto again = catalog::build_app_catalog(sources, icons, {});
    ASSERT_EQ(again.size(), want.size());
    EXPECT_EQ(again[0].info.icon, entries[0].info.icon);

    // Without a Steam folder the game stays, without its install folder; a stop request ends early.
    fs::remove_all(steam_root);
    EXPECT_EQ(catalog::build_app_catalog(sources, std::nullopt, {})[1].keys.install_dir, std::nullopt);
    std::stop_source stopped;
    stopped.request_stop();
    EXPECT_TRUE(catalog::build_app_catalog(sources, std::nullopt, stopped.get_token()).empty());
}

TEST(KeyFiles, LocalesValuesAndLists)
{
    EXPECT_EQ(locale_candidates("de_DE.UTF-8@euro"), (std::vector<std::string> { "de_DE@euro", "de_DE", "de@euro", "de" }));
    EXPECT_EQ(locale_candidates("C.UTF-8"), std::vector<std::string> {});
    auto file = KeyFile::parse("[Desktop Entry]\nName = Spaced \nName=Second\nComment=a\\sb\\\\c\\;\nKeywords=one;two\\;three;\nBad line\n");
    EXPECT_EQ(file.string("Desktop Entry", "Name"), "Spaced");
    EXPECT_EQ(file.string("Desktop Entry", "Comment"), "a b\\c\\;");
    EXPECT_EQ(file.list("Desktop Entry", "Keywords"), (std::vector<std::string> { "one", "two;three" }));
    EXPECT_EQ(file.raw("Other", "Name"), std::nullopt);
}

} // namespace
} // namespace tlx_appwatch
