/*
 * Tests pellum::get_layout, which asks the production GraphQL endpoint for a layout and writes the
 * raw answer to a cache file named by id and revision. Later calls with that pair read the file
 * instead, as long as it still reads. The account store and the private-layout set decide whether
 * a private layout, cached or fetched, is served. The callback given last counts smart-layer
 * re-evaluations, and in every case here it fires only when an id enters or leaves the private
 * set. Cache-file naming and the server list chosen by the staging setting are covered as well.
 */
#include <tarnell_lib/pellum.hpp>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include <tlx_core/testing/temp_dir.hpp>
#include <tlx_pellum/client.hpp>

#include "pellum_support.hpp"

using namespace tarnell_lib;
using pellum::Cache;
using pellum_account::AccountStore;
using pellum_account::PrivateLayouts;
using pellum_test::Configurator;
using pellum_test::PellumEntries;
using tlx_core::testing::TempDir;
using tlx_pellum_testing::Reply;
namespace fs = std::filesystem;

namespace {

// The error returned for a private layout without sign-in; it also becomes the detail of the
// logged error line.
std::string const kPrivateText = "This layout is private. Sign in to Pellum to see its legends.";

// Builds the GraphQL reply shape around a layout; the doubled braces are fmt escapes, so
// layout_answer("{}") yields {"data":{"layout":{}}}.
Reply layout_answer(std::string_view layout)
{
    return Reply::json(fmt::format(R"({{"data":{{"layout":{}}}}})", layout));
}

// The command with its state objects, counting how often the smart layer is re-evaluated.
struct LiveView {
    explicit LiveView(Configurator const& configurator)
        : addresses(configurator.addresses)
    {
    }

    tlx_pellum::client::Addresses addresses;
    TempDir dir;
    Cache cache { dir / "cache" };
    AccountStore account { dir / "pellum-account.json" };
    PrivateLayouts private_layouts;
    // Incremented by the callback that get passes to get_layout.
    int smart_layer_calls { 0 };

    // Revision "r1" is the default, so tests that pass only an id share the cache file
    // <id>-r1.json.
    std::expected<tlx_core::Json, std::string> get(std::string const& layout, std::string const& revision = "r1",
                                                   std::string const& geometry = "corvane")
    {
        return pellum::get_layout(cache, addresses, account, private_layouts, layout, revision, geometry, [this] { ++smart_layer_calls; });
    }
};

} // namespace

// Letters and digits pass through unchanged, while '-', '.' and '/' become '_'. An empty id stays
// empty.
TEST(LayoutCache, FileNamesAreSanitisedIds)
{
    struct Case {
        char const* text;
        char const* want;
    };
    for (auto const& c : { Case { "abcXYZ019", "abcXYZ019" }, Case { "a-b_c.d", "a_b_c_d" }, Case { "../x", "___x" },
             Case { "\xC3\xA9t\xE2\x82\xAC\xF0\x9F\x98\x80", "_t__" }, Case { "", "" } }) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(pellum::sanitize_file_stem(c.text), c.want);
    }
    // Each part is sanitised, then joined with '-' under layouts/, so ("a-b", "c.d") gives
    // a_b-c_d.json.
    EXPECT_EQ(pellum::layout_cache_path("/c", "a-b", "c.d"), fs::path("/c/layouts/a_b-c_d.json"));
    // Sanitising loses information, so the ids "a.b" and "a-b" share a file.
    EXPECT_EQ(pellum::layout_cache_path("/c", "a.b", "c.d"), pellum::layout_cache_path("/c", "a-b", "c.d"));
}

TEST(GetLayout, FetchesOnceThenAnswersFromTheCache)
{
    Configurator configurator;
    configurator.production.on("/graphql", layout_answer(R"({"title":"Mine","hashId":"yrb","user":{"name":"u"}})"));
    LiveView view { configurator };
    PellumEntries entries;

    auto first = view.get("yrb");
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ((*first)["title"], "Mine");
    // The returned layout drops "user", but the cache keeps the full answer with its members
    // sorted.
    EXPECT_FALSE(first->contains("user"));
    EXPECT_EQ(tlx_core::testing::read_text_file(view.dir / "cache" / "layouts" / "yrb-r1.json"),
        R"({"hashId":"yrb","title":"Mine","user":{"name":"u"}})"); // as fetched, members sorted

    // Another geometry, same revision: the same file, no request, nothing logged.
    auto second = view.get("yrb", "r1", "other");
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, *first);
    EXPECT_EQ(configurator.production.hits("/graphql"), 1u);
    EXPECT_EQ(configurator.staging.total_hits(), 0u);
    // Only the download is logged; a cache read adds no entry.
    EXPECT_EQ(entries.lines(), std::vector<std::string> { "Info Layout loaded from Pellum: layout yrb, revision r1" });
    EXPECT_EQ(view.smart_layer_calls, 0);
}

TEST(GetLayout, CachedPrivateLayoutWaitsForSignIn)
{
    Configurator configurator;
    LiveView view { configurator };
    // The cached document is marked private, so it is withheld until sign-in even though no
    // request is needed.
    pellum::write_cache_file(pellum::layout_cache_path(view.cache.dir, "p", "r1"), R"({"privacy":true,"title":"Secret"})");
    PellumEntries entries;

    auto refused = view.get("p");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), kPrivateText);
    EXPECT_TRUE(view.private_layouts.contains("p"));
    // The first refusal adds "p" to the private set, which asks the smart layer once.
    EXPECT_EQ(view.smart_layer_calls, 1);
    EXPECT_EQ(view.get("p").error(), kPrivateText);
    EXPECT_EQ(view.smart_layer_calls, 1); // still private: nothing changed

    view.account.set({ "tok", "Ana" });
    auto served = view.get("p");
    ASSERT_TRUE(served);
    EXPECT_EQ((*served)["title"], "Secret");
    // Serving the layout after sign-in takes the id out of the set, which asks the smart layer a
    // second time.
    EXPECT_FALSE(view.private_layouts.contains("p"));
    EXPECT_EQ(view.smart_layer_calls, 2);

    EXPECT_EQ(configurator.production.total_hits() + configurator.staging.total_hits(), 0u);
    EXPECT_TRUE(entries.lines().empty());
}

TEST(GetLayout, UnreadableCacheFilesAreFetchedAgainAndReplaced)
{
    // The cases are truncated JSON, a stray byte inside a string, a null title and an empty file.
    for (std::string const broken : { "{\"title\":", "{\"title\":\"\xFF\"}", "{\"title\":null}", "" }) {
        SCOPED_TRACE(broken);
        Configurator configurator;
        configurator.production.on("/graphql", layout_answer(R"({"title":"Fresh"})"));
        LiveView view { configurator };
        auto path = pellum::layout_cache_path(view.cache.dir, "l", "r1");
        fs::create_directories(path.parent_path());
        // Written in binary so the bytes land in the file unchanged.
        std::ofstream(path, std::ios::binary) << broken;
        PellumEntries entries;

        auto answer = view.get("l");
        ASSERT_TRUE(answer) << answer.error();
        EXPECT_EQ((*answer)["title"], "Fresh");
        EXPECT_EQ(configurator.production.hits("/graphql"), 1u);
        // The broken file is overwritten with the fresh answer.
        EXPECT_EQ(tlx_core::testing::read_text_file(path), R"({"title":"Fresh"})");
        EXPECT_EQ(entries.lines().size(), 1u);
    }
}

// The wrong-typed answer is still written to the cache, but it fails to read on the next call, so
// that call downloads again.
TEST(GetLayout, ATextThatDoesNotReadIsCachedButFetchedAgain)
{
    Configurator configurator;
    configurator.production.on("/graphql", layout_answer(R"({"title":5})"));
    LiveView view { configurator };
    PellumEntries entries;

    auto want = "Pellum returned something unexpected: invalid type: integer `5`, expected a string at line 1 column 10";
    EXPECT_EQ(view.get("l").error(), want);
    EXPECT_EQ(tlx_core::testing::read_text_file(pellum::layout_cache_path(view.cache.dir, "l", "r1")), R"({"title":5})");
    EXPECT_EQ(view.get("l").error(), want);
    // Both calls reach the server because the cached text never reads.
    EXPECT_EQ(configurator.production.hits("/graphql"), 2u);
    EXPECT_EQ(configurator.staging.total_hits(), 0u);
    EXPECT_EQ(entries.lines().at(0), std::string("Error Couldn't load the layout from Pellum: layout l, revision r1: ") + want);
}

// A plain download failure leaves the private set alone, while a PrivateLayout error from the
// service adds the id.
TEST(GetLayout, FetchFailuresUpdateThePrivateSetOnlyForPrivate)
{
    Configurator configurator;
    LiveView view { configurator };
    view.private_layouts.mark("gone", true);
    configurator.production.on("/graphql", Reply::json("", 503));
    configurator.staging.on("/graphql", Reply::json("{}"));
    PellumEntries entries;

    EXPECT_EQ(view.get("gone").error(), "Could not reach Pellum: 503 Service Unavailable");
    EXPECT_TRUE(view.private_layouts.contains("gone"));
    // "gone" was already in the set and stays there, so the smart layer is not asked.
    EXPECT_EQ(view.smart_layer_calls, 0);
    // A failed download writes nothing, not even the layouts folder.
    EXPECT_FALSE(fs::exists(view.cache.dir / "layouts"));

    // An error message that starts with PrivateLayout is mapped to kPrivateText.
    configurator.production.on("/graphql", Reply::json(R"({"errors":[{"message":"PrivateLayout: sign in"}]})"));
    EXPECT_EQ(view.get("p").error(), kPrivateText);
    EXPECT_EQ(view.get("p").error(), kPrivateText);
    EXPECT_TRUE(view.private_layouts.contains("p"));
    EXPECT_EQ(view.smart_layer_calls, 1);

    // Signed in, the service answers the layout: the id leaves the set, the switch is asked once.
    configurator.production.on("/graphql", layout_answer("{}"));
    view.account.set({ "tok", "Ana" });
    ASSERT_TRUE(view.get("p"));
    EXPECT_FALSE(view.private_layouts.contains("p"));
    EXPECT_EQ(view.smart_layer_calls, 2);
    // Once signed in, the request carries the stored token as a bearer authorization.
    EXPECT_EQ(configurator.production.received().back().headers["authorization"], "bearer tok");

    // Each failed call logs one Error line, with id and revision, and the successful one logs an
    // Info line.
    EXPECT_EQ(entries.lines(), (std::vector<std::string> {
                                   "Error Couldn't load the layout from Pellum: layout gone, revision r1: Could not reach Pellum: 503 Service Unavailable",
                                   "Error Couldn't load the layout from Pellum: layout p, revision r1: " + kPrivateText,
                                   "Error Couldn't load the layout from Pellum: layout p, revision r1: " + kPrivateText,
                                   "Info Layout loaded from Pellum: layout p, revision r1",
                               }));
}

TEST(GetLayout, AnUncreatableCacheFolderStillAnswers)
{
    Configurator configurator;
    configurator.production.on("/graphql", layout_answer(R"({"title":"T"})"));
    LiveView view { configurator };
    // Puts a regular file where the cache folder should be, so the cache can't be written.
    std::ofstream(view.cache.dir) << "a file where the cache folder should be";
    auto answer = view.get("l");
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["title"], "T");
}

// Without a settings store only one server is used. With pellum_staging set, a default Addresses
// gives the production URL first and then the staging URL.
TEST(Servers, StagingFollowsTheSetting)
{
    tlx_pellum::client::Addresses const service;
    EXPECT_EQ(pellum::pellum_servers(service, nullptr).size(), 1u);
    TempDir dir;
    settings::Settings values;
    values.pellum_staging = true;
    settings::SettingsStore store(dir / "settings.json", values);
    auto servers = pellum::pellum_servers(service, &store);
    ASSERT_EQ(servers.size(), 2u);
    EXPECT_EQ(servers[0], tlx_pellum::client::PRODUCTION_URL);
    EXPECT_EQ(servers[1], tlx_pellum::client::STAGING_URL);
}
