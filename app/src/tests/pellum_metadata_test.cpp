/*
 * Tests that the start-up metadata is downloaded from the site host, kept whole in the cache file
 * when its shape reads, and served from that file when the host can't be reached. LiveView ties a
 * fresh temporary cache to the loopback addresses, so each get() is a real call to
 * pellum::get_metadata for release "2.1.1". PellumEntries only returns entries logged after it was
 * made, so each check sees just the warnings of the calls that follow it.
 */
#include <tarnell_lib/pellum_metadata.hpp>

#include <gtest/gtest.h>

#include <tlx_core/testing/temp_dir.hpp>

#include "pellum_support.hpp"

using namespace tarnell_lib;
using pellum_test::Configurator;
using pellum_test::PellumEntries;
using tlx_core::testing::TempDir;
using tlx_pellum_testing::Reply;

namespace {

// The query carries the release given to get_metadata with a platform suffix, so this is the only
// path the site host is told to answer.
constexpr char const* kPath = "/tarnell-startup-data.json?release=2.1.1-linux";
constexpr char const* kGood = R"({"keys":[{"code":"KC_A","label":"A"}],"categories":[{"id":1,"code":"basic","name":"Basic"}]})";
constexpr char const* kOther = R"({"keys":[],"categories":[{"id":2}]})";

// Copies the configurator's addresses, so every request lands on its loopback servers.
struct LiveView {
    explicit LiveView(Configurator const& configurator)
        : addresses(configurator.addresses)
    {
    }

    tlx_pellum::client::Addresses addresses;
    TempDir dir;
    // Declared after dir because members are initialised in declaration order and the cache folder
    // is built from dir.
    pellum::Cache cache { dir / "cache" };
    std::filesystem::path file() const { return cache.dir / "metadata.json"; }
    std::expected<tlx_core::Json, std::string> get() { return pellum::get_metadata(cache, addresses, "2.1.1"); }
};

} // namespace

TEST(GetMetadata, GoodAnswersAreCachedAndServeWhileOffline)
{
    Configurator configurator;
    LiveView view { configurator };
    PellumEntries entries;

    configurator.site.on(kPath, Reply::json(kGood));
    // The first call has no cache, so it must download; the file is written only after the answer
    // reads.
    auto fresh = view.get();
    ASSERT_TRUE(fresh) << fresh.error();
    EXPECT_EQ((*fresh)["keys"][0]["code"], "KC_A");
    EXPECT_EQ((*fresh)["categories"][0]["name"], "Basic");
    EXPECT_EQ(tlx_core::testing::read_text_file(view.file()), kGood);
    auto received = configurator.site.received();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].method, "GET");
    // The metadata is fetched without credentials.
    EXPECT_FALSE(received[0].has_header("authorization"));
    EXPECT_TRUE(entries.lines().empty());

    // A bad answer is refused and the last good document stays for the next offline start.
    configurator.site.on(kPath, Reply::json(R"({"keys":null})"));
    auto bad = view.get();
    ASSERT_FALSE(bad);
    // The column points into the body {"keys":null}, at the null that should have been a list.
    EXPECT_EQ(bad.error(), "Pellum returned something unexpected: invalid type: null, expected a sequence at line 1 column 12");
    EXPECT_EQ(tlx_core::testing::read_text_file(view.file()), kGood);
    EXPECT_TRUE(entries.lines().empty());

    // A dropped connection falls back to the cached document: the call succeeds but leaves exactly
    // one warning.
    configurator.site.on(kPath, Reply::dropped());
    auto offline = view.get();
    ASSERT_TRUE(offline) << offline.error();
    EXPECT_EQ(*offline, *fresh);
    auto lines = entries.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("Warn Couldn't load the keycode list from Pellum: Could not reach Pellum: ")) << lines[0];

    // A new good answer replaces the file whole.
    configurator.site.on(kPath, Reply::json(kOther));
    ASSERT_TRUE(view.get());
    EXPECT_EQ(tlx_core::testing::read_text_file(view.file()), kOther);
}

// A cache that is missing, truncated or of the wrong shape can't serve as a fallback, so the 503
// text itself comes back.
TEST(GetMetadata, WithoutAGoodCacheTheDownloadErrorIsReturned)
{
    struct Case {
        char const* name;
        std::optional<std::string> cached;
    };
    Case const cases[] = {
        { "no cache file", std::nullopt },
        { "cache file not a document", std::string(R"({"keys":)") },
        { "cache file of the wrong shape", std::string(R"({"keys":[null]})") },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Configurator configurator;
        // The host answers 503 with an empty body, so every case takes the failure path.
        configurator.site.on(kPath, Reply::json("", 503));
        LiveView view { configurator };
        if (c.cached)
            pellum::write_cache_file(view.file(), *c.cached);
        PellumEntries entries;

        auto result = view.get();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), "Could not reach Pellum: 503 Service Unavailable");
        EXPECT_EQ(entries.lines(),
            std::vector<std::string> { "Warn Couldn't load the keycode list from Pellum: Could not reach Pellum: 503 Service Unavailable" });
        // A cache file that fails to read is neither deleted nor rewritten by a failed download.
        if (c.cached) {
            EXPECT_EQ(tlx_core::testing::read_text_file(view.file()), *c.cached);
        }
    }
}
