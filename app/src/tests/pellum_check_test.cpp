/*
 * Tests flash_check_pellum, which checks Pellum for a newer revision of the keyboard's layout. The
 * held layout is preferred over the live one, and with neither the check answers null without any
 * request. The check asks the production server for the layout's latest revision and answers null
 * when that is already running. Otherwise it queries /graphql for the newer revision's title and
 * creation time, and still answers with nulls when that query fails. FlashPage gathers the state
 * objects and renders each result as compact JSON or as "error: " plus the sentence.
 */
#include <tarnell_lib/pellum_check.hpp>

#include <gtest/gtest.h>

#include <tlx_core/testing/temp_dir.hpp>

#include "pellum_support.hpp"

using namespace tarnell_lib;
using pellum::FlashCheckInput;
using pellum::RunningLayout;
using pellum_test::Configurator;
using pellum_test::PellumEntries;
using tlx_core::testing::TempDir;
using tlx_pellum_testing::Reply;

namespace {

// Fields: layout id, running revision, product id, keyboard model.
RunningLayout const kSkelmor { "xK9Pq", "7Yb2L", 0x1969, vorn_core::device::KeyboardModel::Skelmor };
// This is check_description's text for kSkelmor, repeated in the log lines.
constexpr char const* kDescription = "layout xK9Pq, running revision 7Yb2L, model Some(Skelmor), pid 0x1969";

// The flash page's command with its state objects.
struct FlashPage {
    explicit FlashPage(Configurator const& configurator)
        : addresses(configurator.addresses)
    {
    }

    tlx_pellum::client::Addresses addresses;
    TempDir dir;
    pellum::Cache cache { dir / "cache" };
    pellum_account::AccountStore account { dir / "pellum-account.json" };

    std::string check(FlashCheckInput const& input)
    {
        auto result = pellum::flash_check_pellum(cache, addresses, account, nullptr, input);
        // Folding success and failure into one string lets each case compare a single value.
        return result ? tlx_core::compact(*result) : "error: " + result.error();
    }
};

} // namespace

TEST(FlashCheckPellum, NothingKnownAsksNobody)
{
    Configurator configurator;
    FlashPage page { configurator };
    PellumEntries entries;
    EXPECT_EQ(page.check({}), "null");
    EXPECT_EQ(entries.lines(), std::vector<std::string> { "Info No layout known for this keyboard, Pellum not checked" });
    EXPECT_EQ(configurator.total_hits(), 0u);
}

TEST(FlashCheckPellum, TheRunningRevisionIsTheNewest)
{
    Configurator configurator;
    configurator.production.on("/firmware/latest/xK9Pq", Reply::json(R"({"latest":"7Yb2L"})"));
    FlashPage page { configurator };
    PellumEntries entries;

    // The latest revision matches the running one, so the answer is null and no /graphql request
    // is made.
    EXPECT_EQ(page.check({ .held = std::nullopt, .live = kSkelmor }), "null");
    EXPECT_EQ(entries.lines(),
        std::vector<std::string> { fmt::format("Info Pellum's newest revision is the one running: {}, geometry skelmor, Pellum's newest 7Yb2L", kDescription) });
    EXPECT_EQ(configurator.production.hits("/graphql"), 0u);
}

TEST(FlashCheckPellum, ANewerRevisionCarriesItsLayoutsTitleWhenItLoads)
{
    struct Case {
        char const* name;
        Reply layout;
        char const* want;
    };
    // Titles are trimmed of surrounding whitespace, including a non-breaking space and a newline,
    // and a blank title becomes null. A PrivateLayout error or a 502 still answers with the
    // revision ids and null title and created_at.
    Case const cases[] = {
        { "title trimmed", Reply::json(R"({"data":{"layout":{"title":"\u00a0 Fix thumb keys\n","revision":{"createdAt":"2026-01-02T03:04:05Z"}}}})"),
            R"({"layout_id":"xK9Pq","revision_id":"9Zz","title":"Fix thumb keys","created_at":"2026-01-02T03:04:05Z"})" },
        { "blank title, no creation time", Reply::json(R"({"data":{"layout":{"title":"  ","revision":{}}}})"),
            R"({"layout_id":"xK9Pq","revision_id":"9Zz","title":null,"created_at":null})" },
        { "private layout while signed out", Reply::json(R"({"errors":[{"message":"PrivateLayout"}]})"),
            R"({"layout_id":"xK9Pq","revision_id":"9Zz","title":null,"created_at":null})" },
        { "layout unreachable", Reply::json("", 502),
            R"({"layout_id":"xK9Pq","revision_id":"9Zz","title":null,"created_at":null})" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Configurator configurator;
        configurator.production.on("/firmware/latest/xK9Pq", Reply::json(R"({"latest":"9Zz"})"));
        configurator.production.on("/graphql", c.layout);
        configurator.staging.on("/graphql", c.layout);
        FlashPage page { configurator };
        PellumEntries entries;

        EXPECT_EQ(page.check({ .held = std::nullopt, .live = kSkelmor }), c.want);
        auto lines = entries.lines();
        ASSERT_FALSE(lines.empty());
        // The "newer revision" line is logged first, whatever the layout query returns.
        EXPECT_EQ(lines[0], fmt::format("Info Pellum has a newer revision: {}, geometry skelmor, Pellum's newest 9Zz", kDescription));
        // The newer revision's layout is asked for by its own id and the model's geometry.
        auto received = configurator.production.received();
        // Production must receive exactly two requests: the latest lookup, then the layout query.
        ASSERT_EQ(received.size(), 2u);
        // geometry comes from the keyboard model, hashId is the layout id, and revisionId is the
        // newer revision, not the running one.
        EXPECT_NE(received[1].body.find(R"("variables":{"geometry":"skelmor","hashId":"xK9Pq","revisionId":"9Zz"})"), std::string::npos)
            << received[1].body;
    }
}

TEST(FlashCheckPellum, TheHeldKeyboardWinsOverTheLiveOne)
{
    Configurator configurator;
    configurator.production.on("/firmware/latest/held", Reply::json(R"({"latest":"h1"})"));
    FlashPage page { configurator };
    RunningLayout held { "held", "h1", 0x2020, vorn_core::device::KeyboardModel::DunmereQv };

    // Only the held layout's latest revision is requested, and the live one is never looked up.
    EXPECT_EQ(page.check({ .held = held, .live = kSkelmor }), "null");
    EXPECT_EQ(configurator.production.hits("/firmware/latest/held"), 1u);
    EXPECT_EQ(configurator.production.hits("/firmware/latest/xK9Pq"), 0u);
}

TEST(FlashCheckPellum, FailedLookUpsAreTheirSentence)
{
    struct Case {
        char const* name;
        RunningLayout layout;
        Reply latest;
        char const* want;
    };
    // A missing model fails even though latest answers, a 404 gives the no-layout sentence, and a
    // dropped connection gives the network sentence. Each error is also logged after the layout's
    // description.
    Case const cases[] = {
        { "no model", { "xK9Pq", "7Yb2L", 0x00a5, std::nullopt }, Reply::json(R"({"latest":"x"})"),
            "Pellum has no firmware for this keyboard model." },
        { "no server knows the layout", kSkelmor, Reply::json("", 404),
            "Pellum has no layout at that link. Check the link and try again." },
        { "network", kSkelmor, Reply::dropped(), "Couldn't reach Pellum. Check your internet connection and try again." },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Configurator configurator;
        configurator.production.on("/firmware/latest/xK9Pq", c.latest);
        FlashPage page { configurator };
        PellumEntries entries;

        EXPECT_EQ(page.check({ .held = c.layout, .live = std::nullopt }), fmt::format("error: {}", c.want));
        EXPECT_EQ(entries.lines(), std::vector<std::string> { fmt::format("Warn Couldn't check Pellum for a newer layout: {}: {}",
                                       pellum::check_description(c.layout), c.want) });
    }
    // The model prints as Some(name) or None, and the product id as 0x plus four lowercase hex
    // digits.
    EXPECT_EQ(pellum::check_description({ "L", "R", 0x00a5, std::nullopt }), "layout L, running revision R, model None, pid 0x00a5");
    EXPECT_EQ(pellum::check_description({ "L", "R", 0x1978, vorn_core::device::KeyboardModel::WirelessCorvane }),
        "layout L, running revision R, model Some(WirelessCorvane), pid 0x1978");
}
