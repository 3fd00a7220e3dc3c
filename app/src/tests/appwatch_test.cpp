// The watch as the program runs it: start-up and its status, the catalogue and the running
// applications the page lists, and each change of the application in front.
#include <tarnell_lib/appwatch.hpp>

#include <fstream>

#include <gtest/gtest.h>

#include <tlx_appwatch/icons.hpp>

#include "desktop_support.hpp"
#include "shell_fixture.hpp"

namespace tarnell_lib::appwatch {
namespace {

namespace fs = std::filesystem;
using tarnell_lib::testing::eventually;
using tarnell_lib::testing::FakeDesktop;
using tarnell_lib::testing::program_window;
using tlx_core::Json;
using namespace std::chrono_literals;

// Creates any missing parent folders, then writes the text in binary mode, replacing an existing
// file.
void write(fs::path const& path, std::string const& text)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Points every catalogue path inside the test folder, so only the entries a test writes are
// listed, and icons are copied into dir/icons.
class AppWatchTest : public tarnell_lib::testing::ShellTest {
protected:
    AppWatchTest()
    {
        // The fixture's FakeDesktop is what the watch sees unless a test gives backends another
        // one.
        backends.desktop = desktop;
        backends.catalog.home = dir / "home";
        backends.catalog.data_home = dir / "home/.local/share";
        backends.catalog.data_dirs = { dir / "usr/share" };
        backends.catalog.icon_cache_override = (dir / "icons").string();
    }

    // Writes a desktop entry under usr/share/applications in the one data dir, prefixed by the
    // [Desktop Entry] header and Type=Application.
    void entry(std::string const& file, std::string const& body)
    {
        write(dir / "usr/share/applications" / file, "[Desktop Entry]\nType=Application\n" + body + "\n");
    }

    std::shared_ptr<FakeDesktop> desktop { std::make_shared<FakeDesktop>() };
};

// Each case starts its own headless app in its own folder and asks get_active_app before any
// window exists: no app, and a tracking status that is Active with the X11 backend or Unavailable
// with the case's reason.
TEST_F(AppWatchTest, StatusOfTheWatchAsItStarted)
{
    struct Case {
        char const* name;
        std::shared_ptr<FakeDesktop> desktop;
        Json tracking;
    };
    auto unavailable = [](std::string reason) { return Json { { "Unavailable", { { "reason", reason } } } }; };
    std::vector<Case> const cases {
        { "runs", std::make_shared<FakeDesktop>(), Json { { "Active", { { "backend", "X11" } } } } },
        { "refused", std::make_shared<FakeDesktop>(FakeDesktop::Start::Refuses, "no X display is reachable at :9"), unavailable("no X display is reachable at :9") },
        { "ended early", std::make_shared<FakeDesktop>(FakeDesktop::Start::Ends), unavailable("the watch thread stopped before it started") },
        { "silent", std::make_shared<FakeDesktop>(FakeDesktop::Start::Silent), unavailable("the watch thread did not report within 5 s") },
        { "no desktop", nullptr, unavailable("no desktop is given to watch") },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto shell = tarnell_platform::HeadlessApp::create(dir / c.name, "io.brivane.tarnell", {});
        // A copy, so one case's desktop or clock never reaches the fixture or the next case;
        // below, c.name is compared with a std::string because comparing two char pointers would
        // compare addresses.
        auto given = backends;
        given.desktop = c.desktop;
        // The silent watch is waited for on virtual time: its five seconds pass at once.
        if (c.desktop && c.name == std::string("silent"))
            given.clock = std::make_shared<tlx_core::FakeClock>();
        ASSERT_TRUE(shell->start([&](tarnell_platform::AppHandle& handle) {
            handle.manage(std::make_shared<Backends>(given));
            start_app_watch(handle);
            return std::expected<void, std::string> {};
        }));
        auto answer = shell->invoke(invoke_handler, "get_active_app", Json::object()).get();
        EXPECT_EQ(answer.value, (Json { { "app", nullptr }, { "tracking", c.tracking } }));
        // Whatever the start does, each given desktop is asked to watch exactly once.
        if (c.desktop) {
            EXPECT_TRUE(eventually([&] { return c.desktop->watches() == 1; }));
        }
        // No window was set, so within 50 ms no active-app change may be told.
        std::this_thread::sleep_for(50ms);
        for (auto const& event : shell->events())
            EXPECT_NE(event.name, "active-app");
        // Each shell is shut down before the next case starts another.
        shell->runtime().shutdown();
    }
}

// Entries are written as banana, apple, mail-b, mail-a but come back as apple, banana, mail-a,
// mail-b, whatever the case of their names. Only banana names an icon that the theme holds, and
// its picture is copied to dir/icons.
TEST_F(AppWatchTest, TheCatalogueIsListedSortedWithItsPictures)
{
    entry("banana.desktop", "Name=Banana\nExec=/opt/banana\nIcon=banana");
    entry("apple.desktop", "Name=apple\nExec=/opt/apple\nStartupWMClass=AppleWin");
    entry("mail-b.desktop", "Name=mail\nExec=/opt/mail-b");
    entry("mail-a.desktop", "Name=Mail\nExec=/opt/mail-a");
    // A theme with one 48x48/apps directory, so the banana icon placed in it is found.
    write(dir / "usr/share/icons/hicolor/index.theme", "[Icon Theme]\nDirectories=48x48/apps\n[48x48/apps]\nSize=48\n");
    fs::create_directories(dir / "usr/share/icons/hicolor/48x48/apps");
    // 2 × 2 pixels at four bytes each make the 16 bytes.
    ASSERT_TRUE(tlx_appwatch::icons::write_png(dir / "usr/share/icons/hicolor/48x48/apps/banana.png",
        { 2, 2, std::vector<std::uint8_t>(16, 0xFF) }));
    start();

    auto listed = call("list_apps").value;
    // The listed path points into the icon cache, not into the theme folder.
    auto const banana_icon = (dir / "icons" / tlx_appwatch::icons::icon_file_name("banana")).string();
    EXPECT_EQ(listed, Json::parse(R"([
        {"id": "apple", "name": "apple", "icon": null, "startup_wm_class": "AppleWin"},
        {"id": "banana", "name": "Banana", "icon": {"name": "banana", "path": ")" + banana_icon + R"("}, "startup_wm_class": null},
        {"id": "mail-a", "name": "Mail", "icon": null, "startup_wm_class": null},
        {"id": "mail-b", "name": "mail", "icon": null, "startup_wm_class": null}
    ])"));
    EXPECT_TRUE(fs::is_regular_file(banana_icon));
}

// A change is told only when the application in front differs: a second editor window and the
// program's own window tell nothing, no window tells null, and an executable without an entry is
// named by its path, lowercased and with backslashes.
TEST_F(AppWatchTest, EachChangeOfApplicationIsStoredAndTold)
{
    entry("editor.desktop", "Name=Editor\nExec=/opt/editor/editor");
    entry("viewer.desktop", "Name=Viewer\nExec=/opt/viewer");
    // The window in front at start-up reaches the page as the first change.
    desktop->set_initial(program_window("/opt/editor/editor"));
    start();
    auto changes = [&] { return payloads("active-app"); };
    ASSERT_TRUE(eventually([&] { return changes().size() == 1; }));
    EXPECT_EQ(changes()[0], (Json { { "ActiveChanged", "editor" } }));
    EXPECT_EQ(call("get_active_app").value["app"], "editor");

    desktop->show(program_window("/opt/editor/editor"));                                           // another window of it
    desktop->show(program_window("/opt/viewer", std::nullopt, static_cast<std::uint32_t>(::getpid()))); // the program's own
    desktop->show({ std::nullopt, std::nullopt });                                                   // no window
    desktop->show(program_window("/opt/viewer"));
    desktop->show(program_window("/usr/bin/Unknown"));
    // The initial change plus three from the five shows make four.
    ASSERT_TRUE(eventually([&] { return changes().size() == 4; }));
    EXPECT_EQ(changes(), (std::vector<Json> {
                             { { "ActiveChanged", "editor" } },
                             { { "ActiveChanged", nullptr } },
                             { { "ActiveChanged", "viewer" } },
                             { { "ActiveChanged", "\\usr\\bin\\unknown" } },
                         }));
    // get_active_app reports the last change, with tracking still active.
    EXPECT_EQ(call("get_active_app").value, (Json { { "app", "\\usr\\bin\\unknown" }, { "tracking", { { "Active", { { "backend", "X11" } } } } } }));
}

// throw_on_next_emit makes telling the editor change fail; the failure is logged under the
// appwatch target, and the viewer change after it is still told and stored. payloads holds only
// emits that went through, hence one.
TEST_F(AppWatchTest, AChangeThatFailsIsLoggedAndTheTaskGoesOn)
{
    entry("editor.desktop", "Name=Editor\nExec=/opt/editor/editor");
    entry("viewer.desktop", "Name=Viewer\nExec=/opt/viewer");
    start();
    app->throw_on_next_emit("active-app", "the page went away");
    desktop->show(program_window("/opt/editor/editor"));
    EXPECT_TRUE(eventually([&] {
        return std::ranges::any_of(log.with_target("tarnell_lib::appwatch"),
            [](auto const& entry) { return entry.message == "the change of application in front failed: the page went away"; });
    }));

    desktop->show(program_window("/opt/viewer"));
    ASSERT_TRUE(eventually([&] { return payloads("active-app").size() == 1; }));
    EXPECT_EQ(payloads("active-app")[0], (Json { { "ActiveChanged", "viewer" } }));
    EXPECT_EQ(call("get_active_app").value["app"], "viewer");
}

// Windows are grouped per application and sorted by name regardless of case: alpha, Editor, Zeta.
// Both zeta windows make one entry named by the trimmed class of the first, carrying its picture;
// the editor window takes its name from the catalogue rather than its class; the program's own
// window and the one without process information are left out; alpha, having no class, is named
// from its executable.
TEST_F(AppWatchTest, RunningApplicationsOnePerApplicationSorted)
{
    entry("editor.desktop", "Name=Editor\nExec=/opt/editor/editor\nIcon=editor");
    tlx_appwatch::icons::RgbaImage picture { 3, 1, std::vector<std::uint8_t>(12, 0x7F) };
    // Builds a listed window whose info holds only the executable, or has no info when exe is
    // absent.
    auto window = [](std::optional<std::uint32_t> pid, std::optional<std::string> exe, std::optional<std::string> class_name) {
        tlx_appwatch::ListedWindow listed { pid, std::nullopt, std::move(class_name) };
        if (exe)
            listed.info = tlx_appwatch::WindowInfo { std::nullopt, *exe, std::nullopt };
        return listed;
    };
    desktop->set_windows({
        { window(10, "/opt/zeta/zeta", " Zeta "), picture },
        { window(11, "/opt/editor/editor", "Misnamed"), std::nullopt },
        { window(12, "/opt/zeta/zeta", "Zeta again"), std::nullopt },
        { window(static_cast<std::uint32_t>(::getpid()), "/opt/self", "Self"), std::nullopt },
        { window(13, std::nullopt, "No process"), std::nullopt },
        { window(14, "/usr/bin/alpha", std::nullopt), std::nullopt },
    });
    start();
    auto listed = call("list_running_apps").value;
    auto const zeta_icon = (dir / "icons" / tlx_appwatch::icons::icon_file_name("\\opt\\zeta\\zeta")).string();
    EXPECT_EQ(listed, Json::parse(R"([
        {"id": "\\usr\\bin\\alpha", "name": "alpha", "icon": null, "startup_wm_class": null},
        {"id": "editor", "name": "Editor", "icon": null, "startup_wm_class": null},
        {"id": "\\opt\\zeta\\zeta", "name": "Zeta", "icon": {"name": "\\opt\\zeta\\zeta", "path": ")" + zeta_icon + R"("}, "startup_wm_class": null}
    ])"));
    // The cached icon holds exactly the window's picture.
    EXPECT_EQ(tlx_appwatch::icons::read_png(zeta_icon), picture);

    desktop->set_windows({});
    // With no windows the list is empty, so nothing is kept from the earlier call.
    EXPECT_EQ(call("list_running_apps").value, Json::array());
}

} // namespace
} // namespace tarnell_lib::appwatch
