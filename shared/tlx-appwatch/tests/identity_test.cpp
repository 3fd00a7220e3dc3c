// The text rules, the lookup maps and the resolution of a window to an application id.
#include <tlx_appwatch/identity.hpp>

#include <algorithm>

#include <gtest/gtest.h>

#include <tlx_appwatch/records.hpp>
#include <tlx_appwatch/text.hpp>

namespace tlx_appwatch {
namespace {

using namespace std::string_literals;

// trim_nuls strips surrounding whitespace, including Unicode spaces such as U+3000, U+00A0 and
// U+2029, together with the trailing NUL run. A NUL inside the text or at its front stays. Empty
// text or text that trims to empty gives nullopt.
TEST(TextRules, TrimNulsNormalizePathAndFileName)
{
    struct Case {
        std::string in;
        std::optional<std::string> want;
    };
    for (auto const& c : std::vector<Case> {
             { "  \0\0\0  "s, std::nullopt },
             { "  abc\0\0 "s, "abc" },
             { "\0 \0"s, "\0"s }, // only the trailing run goes, once
             { "a\0b"s, "a\0b"s },
             { "\u3000\u00A0id\u2029", "id" },
             { "", std::nullopt },
         }) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(trim_nuls(c.in), c.want);
    }
    // normalize_path trims, lower-cases and turns each "/" into "\".
    EXPECT_EQ(normalize_path(" C:/Games/Foo.EXE "), "c:\\games\\foo.exe");
    EXPECT_EQ(normalize_path("/usr/bin/Ärger"), "\\usr\\bin\\ärger");
    // A path ending in a separator has no file name.
    EXPECT_EQ(file_name_of("C:\\Games\\"), std::nullopt);
    EXPECT_EQ(file_name_of("/usr/bin/XLogo"), "xlogo");
    EXPECT_EQ(file_name_of("setup.exe"), "setup.exe");
    // Full lower-casing: one character may become two.
    EXPECT_EQ(text::lower("\u0130"), "i\u0307");
    // ascii_lower leaves non-ASCII letters such as Ä untouched.
    EXPECT_EQ(text::ascii_lower("ÄBC"), "Äbc");
}

TEST(Lookup, AnAmbiguousKeyNeverMatchesWhateverTheOrder)
{
    // "one" and "two" both claim the file name setup.exe, from different folders.
    std::vector<AppKeys> entries {
        { "one", std::nullopt, "C:\\a\\setup.exe", std::nullopt, std::nullopt },
        { "two", std::nullopt, "C:\\b\\setup.exe", std::nullopt, std::nullopt },
        { "one", std::nullopt, "C:\\c\\setup.exe", std::nullopt, std::nullopt },
    };
    // Sorting first lets next_permutation visit all six orders of the entries.
    std::ranges::sort(entries, {}, &AppKeys::target);
    do {
        auto lookup = build_app_lookup(entries);
        // The file-name key is ambiguous in every order, while the full paths, lower-cased and
        // normalised, stay unique.
        EXPECT_EQ(lookup_unambiguous(lookup.by_exe_name, "setup.exe"), std::nullopt);
        EXPECT_EQ(lookup_unambiguous(lookup.by_path, "c:\\a\\setup.exe"), "one");
        EXPECT_EQ(lookup_unambiguous(lookup.by_path, "c:\\b\\setup.exe"), "two");
    } while (std::ranges::next_permutation(entries, {}, &AppKeys::target).found);

    UnambiguousMap map;
    insert_unambiguous(map, "k", "a");
    // Inserting the same id twice keeps the key unambiguous.
    insert_unambiguous(map, "k", "a");
    EXPECT_EQ(lookup_unambiguous(map, "k"), "a");
    insert_unambiguous(map, "k", "b");
    // Once a key has seen two different ids it stays Ambiguous, even if the first id is inserted
    // again.
    insert_unambiguous(map, "k", "a");
    EXPECT_EQ(lookup_unambiguous(map, "k"), std::nullopt);
    EXPECT_TRUE(std::holds_alternative<Ambiguous>(map.at("k")));
}

TEST(Resolution, WindowsResolveByTheRulesInOrder)
{
    // Each entry gives an id, a declared id, a target, an install folder and a window class, where
    // set.
    auto const lookup = build_app_lookup({
        { "Vendor.Mail_abc!App", "Vendor.Mail_abc!App", std::nullopt, std::nullopt, std::nullopt },
        { "Twin.App", "Twin.App", std::nullopt, std::nullopt, std::nullopt },
        { "twin.app", "twin.app", std::nullopt, std::nullopt, std::nullopt },
        { "editor", "editor", "/opt/Editor/bin/editor", std::nullopt, "EditorWin" },
        { "c:\\a\\setup.exe", std::nullopt, "C:\\a\\setup.exe", std::nullopt, std::nullopt },
        { "c:\\b\\setup.exe", std::nullopt, "C:\\b\\setup.exe", std::nullopt, std::nullopt },
        { "steam://rungameid/12345", "steam://rungameid/12345", std::nullopt, "/games/SteamLibrary/steamapps/common/Example Game/", std::nullopt },
        { "shared-class-1", "shared-class-1", std::nullopt, std::nullopt, "Shared" },
        { "shared-class-2", "shared-class-2", std::nullopt, std::nullopt, "shared" },
    });
    struct Case {
        char const* name;
        WindowInfo window;
        std::optional<std::string> want;
    };
    auto info = [](std::optional<std::string> aumid, std::string exe, std::optional<WindowClass> window_class = std::nullopt) {
        return WindowInfo { std::move(aumid), std::move(exe), std::move(window_class) };
    };
    for (auto const& c : std::vector<Case> {
             { "exact declared id", info("Vendor.Mail_abc!App", "/x/mail"), "Vendor.Mail_abc!App" },
             { "declared id in other case", info("vendor.mail_ABC!app", "/x/mail"), "Vendor.Mail_abc!App" },
             { "ids differing only in case: exact only", info("Twin.App", "/x"), "Twin.App" },
             { "ids differing only in case: the lower key is ambiguous", info("TWIN.APP", "/x/twin"), "TWIN.APP" },
             { "target in other case, separators and spaces", info(std::nullopt, " /OPT/editor\\bin/Editor "), "editor" },
             { "same file name in two folders: no name match", info(std::nullopt, "D:\\other\\setup.exe"), "d:\\other\\setup.exe" },
             { "same file name in two folders: full path", info(std::nullopt, "c:/b/setup.exe"), "c:\\b\\setup.exe" },
             { "several folders below a game", info(std::nullopt, "/games/SteamLibrary/steamapps/common/Example Game/bin/x64/game"), "steam://rungameid/12345" },
             { "beside a game", info(std::nullopt, "/games/SteamLibrary/steamapps/common/Example Gamer/game"), "\\games\\steamlibrary\\steamapps\\common\\example gamer\\game" },
             { "unknown declared id: its own, trimmed", info("  Some.Other.App \0"s, "/x"), "Some.Other.App" },
             { "unknown program: its normalised path", info(std::nullopt, "/usr/bin/XLogo"), "\\usr\\bin\\xlogo" },
             { "frame host outside the catalogue", info("Unknown.App", "C:\\Windows\\System32\\ApplicationFrameHost.exe"), std::nullopt },
             { "StartupWMClass in other ASCII case", info(std::nullopt, "/elsewhere/e", WindowClass { "editor-main", "EDITORWIN" }), "editor" },
             { "StartupWMClass claimed twice", info(std::nullopt, "/usr/bin/shared", WindowClass { "shared", "Shared" }), "\\usr\\bin\\shared" },
         }) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(resolve_window(lookup, c.window), c.want);
    }
}

TEST(SortOrder, LowerCasedNamesThenIds)
{
    std::vector<AppInfo> apps {
        { "z", "ÄRGER", {}, {} },
        { "m2", "mail", {}, {} },
        { "y", "Banana", {}, {} },
        { "m1", "Mail", {}, {} },
        { "x", "apple", {}, {} },
        { "a", "apple pie", {}, {} },
    };
    // Equal lower-cased names fall back to the id, so "Mail" (m1) comes before "mail" (m2).
    // "apple" comes before "apple pie", and "ÄRGER" comes last.
    std::ranges::stable_sort(apps, [](auto const& a, auto const& b) { return compare_apps(a, b); });
    std::vector<std::string> ids;
    for (auto const& app : apps)
        ids.push_back(app.id);
    EXPECT_EQ(ids, (std::vector<std::string> { "x", "a", "y", "m1", "m2", "z" }));
}

} // namespace
} // namespace tlx_appwatch
