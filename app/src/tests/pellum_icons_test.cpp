/*
 * Tests get_key_icon, which answers a key picture for the "dark" or "light" theme. A valid cached,
 * SVG-looking variant file answers at once and queues a refresh job. Otherwise the theme's
 * variants are downloaded in turn and the first SVG that arrives is stored under its own variant
 * name. A refresh rewrites the file and emits key-icon-updated only when the picture changes,
 * staying silent otherwise. LiveView holds a job queue that runs only when the test asks, and an
 * emitter that records events under a mutex.
 */
#include <tarnell_lib/pellum_icons.hpp>

#include <algorithm>
#include <deque>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include <tlx_core/json_file.hpp>
#include <tlx_core/testing/temp_dir.hpp>

#include "pellum_support.hpp"

using namespace tarnell_lib;
using pellum_test::Configurator;
using pellum_test::PellumEntries;
using tlx_core::testing::TempDir;
using tlx_pellum_testing::Reply;
namespace fs = std::filesystem;

namespace {

std::string const kDark = R"(<svg xmlns="http://www.w3.org/2000/svg" class="dark"/>)";
std::string const kLight = R"(<svg xmlns="http://www.w3.org/2000/svg" class="light"/>)";
// An HTML page that wraps an SVG, used to show that only a real SVG document counts.
std::string const kHtml = "<!DOCTYPE html><html><body>" + kDark + "</body></html>";

// Serves text with the image/svg+xml content type.
Reply svg(std::string text)
{
    return Reply::typed("image/svg+xml", std::move(text));
}

// The command with its state, an executor that keeps the refresh jobs until the test runs them,
// and an emitter that records the events.
struct LiveView {
    explicit LiveView(Configurator const& configurator)
        : addresses(configurator.addresses)
    {
    }

    tlx_pellum::client::Addresses addresses;
    TempDir dir;
    pellum::Cache cache { dir / "cache" };
    // Refresh jobs wait here until run_jobs runs them or a test moves them onto threads.
    std::deque<std::function<void()>> jobs;
    std::mutex events_mutex; // refreshes may announce from several threads
    std::vector<std::pair<std::string, tlx_core::Json>> events;

    std::expected<tlx_core::Json, std::string> get(std::string const& icon, std::string const& theme)
    {
        return pellum::get_key_icon(
            cache, addresses, icon, theme,
            [this](std::string_view event, tlx_core::Json payload) -> std::expected<void, std::string> {
                std::lock_guard lock(events_mutex);
                events.emplace_back(std::string(event), std::move(payload));
                return {};
            },
            [this](std::function<void()> job) { jobs.push_back(std::move(job)); });
    }

    void run_jobs()
    {
        while (!jobs.empty()) {
            // The job is moved out and popped before it runs, and the loop keeps going until the
            // queue is empty, so jobs queued while it runs are also run.
            auto job = std::move(jobs.front());
            jobs.pop_front();
            job();
        }
    }

    fs::path file(std::string_view icon, std::string_view variant) const { return pellum::icon_cache_path(cache.dir, icon, variant); }
    void cache_file(std::string_view icon, std::string_view variant, std::string const& text) const
    {
        pellum::write_cache_file(file(icon, variant), text);
    }
};

} // namespace

TEST(GetKeyIcon, NamesAreOneUrlSegmentAndAnEscapedFileName)
{
    struct Case {
        char const* icon;
        char const* segment;
        char const* file;
    };
    // The URL segment percent-encodes the name. The file name keeps letters, digits, '_' and '-',
    // and writes other bytes as '~' plus two lowercase hex digits, including '~' itself and each
    // '.', so ".." cannot name a parent folder. An empty name still gives "-dark.svg".
    Case const cases[] = {
        { "arrow up", "/arrow%20up-dark.svg", "arrow~20up-dark.svg" },
        { "a/b", "/a%2Fb-dark.svg", "a~2fb-dark.svg" },
        { "\xC3\xA9", "/%C3%A9-dark.svg", "~c3~a9-dark.svg" },
        { "", "/-dark.svg", "-dark.svg" },
        { "..", "/..-dark.svg", "~2e~2e-dark.svg" },
        { "x~_-Z9", "/x~_-Z9-dark.svg", "x~7e_-Z9-dark.svg" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.icon);
        Configurator configurator;
        configurator.site.on(c.segment, svg(kDark));
        LiveView view { configurator };

        auto first = view.get(c.icon, "dark");
        ASSERT_TRUE(first) << first.error();
        EXPECT_EQ(*first, kDark);
        auto stored = view.cache.dir / "icons" / c.file;
        EXPECT_EQ(view.file(c.icon, "dark"), stored);
        EXPECT_EQ(tlx_core::testing::read_text_file(stored), kDark);
        EXPECT_TRUE(view.jobs.empty()); // downloaded, so nothing to refresh

        // The stored file answers the next call before any request.
        auto second = view.get(c.icon, "dark");
        ASSERT_TRUE(second);
        EXPECT_EQ(*second, kDark);
        EXPECT_EQ(configurator.site.total_hits(), 1u);
        EXPECT_EQ(view.jobs.size(), 1u);
        for (auto const& entry : fs::directory_iterator(view.cache.dir / "icons"))
            EXPECT_EQ(entry.path().filename(), c.file);
    }
}

TEST(GetKeyIcon, UnknownThemesAreRefusedUntouched)
{
    // Theme names are case-sensitive. An unknown theme is refused before any request, cache write,
    // job or log line.
    for (std::string theme : { "Dark", "", "blue" }) {
        SCOPED_TRACE(theme);
        Configurator configurator;
        LiveView view { configurator };
        view.cache_file("k", "dark", kDark);
        PellumEntries entries;

        auto refused = view.get("k", theme);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), "no such theme: " + theme);
        EXPECT_EQ(configurator.total_hits(), 0u);
        EXPECT_TRUE(view.jobs.empty());
        EXPECT_TRUE(entries.lines().empty());
    }
}

TEST(GetKeyIcon, DownloadsTryTheThemesVariantsInOrder)
{
    struct Case {
        char const* name;
        Reply dark;
        Reply light;
        std::string want; // the picture, or the error's sentence
        std::string_view stored; // the variant file written, if any
    };
    // A dark request tries dark, then light. An HTML reply is refused despite its embedded SVG,
    // and light is stored as light. When both fail the error is light's, which is logged with the
    // icon name, and nothing is stored.
    Case const cases[] = {
        { "dark arrives", svg(kDark), svg(kLight), kDark, "dark" },
        { "html refused, light served under its own name", Reply::typed("text/html", kHtml), svg(kLight), kLight, "light" },
        { "both missing: the light variant's error", Reply::json("", 404), Reply::json("", 404),
            "Could not reach Pellum: 404 Not Found", "" },
        { "light is html", Reply::json("", 404), Reply::typed("text/html", kHtml),
            "Pellum returned something unexpected: not an SVG", "" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Configurator configurator;
        configurator.site.on("/k-dark.svg", c.dark);
        configurator.site.on("/k-light.svg", c.light);
        LiveView view { configurator };
        PellumEntries entries;

        auto result = view.get("k", "dark");
        EXPECT_EQ(result ? result->get<std::string>() : result.error(), c.want);
        EXPECT_EQ(fs::exists(view.file("k", "dark")), c.stored == "dark");
        EXPECT_EQ(fs::exists(view.file("k", "light")), c.stored == "light");
        auto want_lines = result ? std::vector<std::string> {}
                                 : std::vector<std::string> { "Warn Couldn't load a key picture from Pellum: k: " + c.want };
        EXPECT_EQ(entries.lines(), want_lines);
        EXPECT_TRUE(view.jobs.empty());
    }
}

TEST(GetKeyIcon, CachedLightServesADarkRequestThenTheRefreshAnnouncesTheDarkPicture)
{
    Configurator configurator;
    LiveView view { configurator };
    view.cache_file("k", "light", kLight);

    // A cached light picture answers a dark request before any request is made.
    auto served = view.get("k", "dark");
    ASSERT_TRUE(served);
    EXPECT_EQ(*served, kLight);
    EXPECT_EQ(configurator.total_hits(), 0u); // answered before any request

    configurator.site.on("/k-dark.svg", svg(kDark));
    // The refresh fetches the dark variant, writes the dark file, leaves the light file alone, and
    // emits the icon, theme and new picture.
    view.run_jobs();
    EXPECT_EQ(tlx_core::testing::read_text_file(view.file("k", "dark")), kDark);
    EXPECT_EQ(tlx_core::testing::read_text_file(view.file("k", "light")), kLight);
    ASSERT_EQ(view.events.size(), 1u);
    EXPECT_EQ(view.events[0].first, "key-icon-updated");
    EXPECT_EQ(tlx_core::compact(view.events[0].second),
        tlx_core::compact(tlx_core::Json { { "icon", "k" }, { "theme", "dark" }, { "svg", kDark } }));

    // From now on the dark file answers.
    EXPECT_EQ(*view.get("k", "dark"), kDark);
}

TEST(GetKeyIcon, QuietRefreshes)
{
    struct Case {
        char const* name;
        Reply dark;
        Reply light;
    };
    // Unchanged content, an unreachable host, and HTML followed by a 404 all leave the refresh
    // silent, with no event, no log line and the dark file untouched.
    Case const cases[] = {
        { "unchanged", svg(kDark), svg(kLight) },
        { "host unreachable", Reply::dropped(), Reply::dropped() },
        { "host answers html", Reply::typed("text/html", kHtml), Reply::json("", 404) },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Configurator configurator;
        configurator.site.on("/k-dark.svg", c.dark);
        configurator.site.on("/k-light.svg", c.light);
        LiveView view { configurator };
        view.cache_file("k", "dark", kDark);
        PellumEntries entries;

        EXPECT_EQ(*view.get("k", "dark"), kDark);
        view.run_jobs();
        EXPECT_GE(configurator.site.total_hits(), 1u);
        EXPECT_TRUE(view.events.empty());
        EXPECT_TRUE(entries.lines().empty());
        EXPECT_EQ(tlx_core::testing::read_text_file(view.file("k", "dark")), kDark);
    }
}

TEST(GetKeyIcon, CacheFilesThatAreNoSvgDocumentCountAsAbsent)
{
    // An empty file, an HTML page and an SVG holding an invalid UTF-8 byte are each treated as
    // absent. The picture is downloaded once and overwrites the bad file.
    for (std::string const& cached : { std::string(""), kHtml, std::string("<svg>\xFF</svg>") }) {
        SCOPED_TRACE(cached);
        Configurator configurator;
        configurator.site.on("/k-light.svg", svg(kLight));
        LiveView view { configurator };
        view.cache_file("k", "light", cached);

        auto result = view.get("k", "light");
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(*result, kLight);
        EXPECT_EQ(configurator.site.hits("/k-light.svg"), 1u);
        EXPECT_EQ(tlx_core::testing::read_text_file(view.file("k", "light")), kLight);
    }
}

TEST(GetKeyIcon, RefreshesOfOnePictureNeverMixTheirFiles)
{
    Configurator configurator;
    std::vector<Reply> answers;
    std::vector<std::string> texts;
    for (int i = 0; i < 8; ++i) {
        // Each answer is a different 20,000-character SVG, so a file mixed from two writes would
        // match none of them.
        texts.push_back(fmt::format(R"(<svg xmlns="http://www.w3.org/2000/svg"><!-- {} --></svg>)", std::string(20000, static_cast<char>('a' + i))));
        answers.push_back(svg(texts.back()));
    }
    configurator.site.on("/k-light.svg", answers);
    LiveView view { configurator };
    // The eight calls all hit this cached file, so eight refresh jobs are queued and nothing is
    // downloaded up front.
    view.cache_file("k", "light", kLight);
    for (int i = 0; i < 8; ++i)
        ASSERT_TRUE(view.get("k", "light"));

    std::vector<std::thread> workers;
    // All eight refreshes run at once. Each differs from the cached picture, so each emits an
    // event, which is why events needs its mutex.
    for (auto& job : view.jobs)
        workers.emplace_back(std::move(job));
    for (auto& worker : workers)
        worker.join();

    EXPECT_EQ(view.events.size(), 8u);
    auto stored = tlx_core::testing::read_text_file(view.file("k", "light"));
    // The final file must equal one answer whole, and no temporary file may remain.
    EXPECT_NE(std::ranges::find(texts, stored), texts.end());
    EXPECT_FALSE(fs::exists(tlx_core::json_temp_path(view.file("k", "light"))));
}
