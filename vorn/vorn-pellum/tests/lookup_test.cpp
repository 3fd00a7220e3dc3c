/*
 * Tests the lookups against a loopback server. It checks which path latest_revision asks for, how
 * bodies of many shapes decode or fail, and that refused statuses keep their code. It also checks
 * the exact GraphQL body, how titles are trimmed, and that blocking_get takes any status as an
 * answer. Each table case registers its reply on the same path before calling. The outcome helper
 * flattens a result to one string, so each case compares a single expected text, matched as a
 * prefix where the decoder's detail varies.
 */
#include <vorn_pellum/lookup.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <tlx_pellum_testing/loopback_server.hpp>

using namespace vorn_pellum;
using tlx_pellum_testing::LoopbackServer;
using tlx_pellum_testing::Reply;

namespace {

// The answer, or "Network error: …" with the refused status when there is one.
template <typename T>
std::string outcome(std::expected<T, Error> const& result)
{
    // A refused answer gets its status appended, for example "Network error: HTTP status client
    // error (404 Not Found) … [404]". A failed send or a decoding error shows the message alone.
    if (!result)
        return result.error().status() ? fmt::format("{} [{}]", message(result.error()), *result.error().status())
                                        : message(result.error());
    if constexpr (std::is_same_v<T, std::string>)
        return *result;
    else
        return result->value_or("<none>");
}

} // namespace

TEST(LatestRevision, AsksTheLayoutOrTheGeometrysDefault)
{
    struct Case {
        char const* layout;
        char const* path;
    };
    LoopbackServer server;
    // "default" takes the geometry's default path. "Default" shows that the match is
    // case-sensitive. "a/../b" shows a slash encoded so it cannot climb out of the path.
    for (auto const& c : { Case { "default", "/firmware/latest/corvane/default" }, Case { "Default", "/firmware/latest/Default" },
             Case { "xK9Pq", "/firmware/latest/xK9Pq" }, Case { "a/../b", "/firmware/latest/a%2F..%2Fb" } }) {
        SCOPED_TRACE(c.layout);
        server.on(c.path, Reply::json(R"({"latest":"r7"})"));
        EXPECT_EQ(outcome(latest_revision(server.url(), "corvane", c.layout, std::nullopt)), "r7");
    }
    // Every request so far was a plain GET and carried no authorization header.
    for (auto const& received : server.received()) {
        EXPECT_EQ(received.method, "GET");
        EXPECT_FALSE(received.has_header("authorization"));
    }

    // A given revision needs no server at all.
    EXPECT_EQ(outcome(latest_revision("http://127.0.0.1:1", "corvane", "xK9Pq", std::string("given"))), "given");
    // Four hits from the loop above: the given revision added none.
    EXPECT_EQ(server.total_hits(), 4u);
}

TEST(LatestRevision, AnswersAndFailures)
{
    struct Case {
        char const* name;
        Reply reply;
        char const* want;
    };
    LoopbackServer server;
    // Results are matched by prefix, so "not json" pins only the decoding prefix and not the
    // parser's detail. A blank "latest" is kept as it is, unlike a title, which is trimmed. The
    // column numbers show where each body stopped reading.
    Case const cases[] = {
        { "object with other members", Reply::json(R"({"other":[1,{}],"latest":"abc"})"), "abc" },
        { "array of one", Reply::json(R"(["abc"])"), "abc" },
        { "blank kept as it is", Reply::json(R"({"latest":" "})"), " " },
        { "missing latest", Reply::json(R"({"other":1})"),
            "Network error: error decoding response body: missing field `latest` at line 1 column 11" },
        { "null latest", Reply::json(R"({"latest":null})"),
            "Network error: error decoding response body: invalid type: null, expected a string at line 1 column 14" },
        { "empty array", Reply::json("[]"),
            "Network error: error decoding response body: invalid length 0, expected struct LatestResponse with 1 element at line 1 column 2" },
        { "not a record", Reply::json("5"),
            "Network error: error decoding response body: invalid type: integer `5`, expected struct LatestResponse at line 1 column 1" },
        { "duplicate", Reply::json(R"({"latest":"a","latest":"b"})"), "Network error: error decoding response body: duplicate field `latest`" },
        { "not json", Reply::typed("text/html", "<html>"), "Network error: error decoding response body: " },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        server.on("/firmware/latest/L", c.reply);
        auto got = outcome(latest_revision(server.url(), "corvane", "L", std::nullopt));
        EXPECT_TRUE(got.starts_with(c.want)) << got;
    }
}

TEST(LatestRevision, RefusedAnswersKeepTheirStatus)
{
    LoopbackServer server;
    // The full url, which every refused error must carry unchanged.
    auto const url = server.url() + "/firmware/latest/L";
    // The body is valid JSON, but it is ignored: the status alone makes the answer refused,
    // whether 4xx or 5xx.
    for (int status : { 404, 400, 500, 502 }) {
        SCOPED_TRACE(status);
        server.on("/firmware/latest/L", Reply::json(R"({"latest":"r"})", status));
        auto refused = latest_revision(server.url(), "corvane", "L", std::nullopt);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind, Error::Kind::Network);
        EXPECT_EQ(refused.error().status(), status);
        EXPECT_EQ(refused.error().network.url, url);
    }
    // The last reply registered is the 502, so this asks once more and checks the whole message
    // text.
    EXPECT_EQ(message(latest_revision(server.url(), "corvane", "L", std::nullopt).error()),
        fmt::format("Network error: HTTP status server error (502 Bad Gateway) for url ({})", url));

    // The connection drops without an answer, so the error is a failed send with no status.
    server.on("/firmware/latest/L", Reply::dropped());
    auto dropped = latest_revision(server.url(), "corvane", "L", std::nullopt);
    ASSERT_FALSE(dropped);
    EXPECT_EQ(dropped.error().status(), std::nullopt);
    EXPECT_TRUE(message(dropped.error()).starts_with("Network error: error sending request for url (")) << message(dropped.error());
}

TEST(RevisionTitle, SendsTheTitleQueryWithoutAuthorization)
{
    // Pins the query's length, so any change to its text fails here first.
    EXPECT_EQ(TITLE_QUERY.size(), 158u);
    LoopbackServer server;
    server.on("/graphql", Reply::json(R"({"data":{"layout":{"revision":{"title":"T"}}}})"));
    // An empty geometry is still sent, as "" in the variables.
    EXPECT_EQ(outcome(revision_title(server.url(), "xK9Pq", "7Yb2L", "")), "T");

    auto received = server.received();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].method, "POST");
    EXPECT_EQ(received[0].headers["content-type"], "application/json");
    EXPECT_FALSE(received[0].has_header("authorization"));
    // Keys appear sorted, with no spaces, and the query is embedded as one JSON string.
    EXPECT_EQ(received[0].body,
        R"({"query":"query ($hashId: String!, $revisionId: String!, $geometry: String) {layout(hashId: $hashId, revisionId: $revisionId, geometry: $geometry) {revision { title }}}",)"
        R"("variables":{"geometry":"","hashId":"xK9Pq","revisionId":"7Yb2L"}})");
}

TEST(RevisionTitle, AnswersAndFailures)
{
    struct Case {
        char const* name;
        Reply reply;
        char const* want;
    };
    LoopbackServer server;
    // "positional" shows that every level may be a one-element array: [[[["T2"]]]] yields T2. An
    // empty array at any level fails, with the struct's name and the column where reading stopped.
    // "[null]" gives no data rather than an error. A two-element array fails as trailing
    // characters.
    Case const cases[] = {
        { "title trimmed", Reply::json("{\"data\":{\"layout\":{\"revision\":{\"title\":\" \\u00a0Fix thumb keys\\n\"}}}}"), "Fix thumb keys" },
        { "blank title", Reply::json(R"({"data":{"layout":{"revision":{"title":"  \t"}}}})"), "<none>" },
        { "null layout", Reply::json(R"({"data":{"layout":null}})"), "<none>" },
        { "only errors", Reply::json(R"({"errors":[{"message":"no"}]})"), "<none>" },
        { "no title", Reply::json(R"({"data":{"layout":{"revision":{}}}})"), "<none>" },
        { "positional", Reply::json(R"([[[["T2"]]]])"), "T2" },
        { "positional null data", Reply::json("[null]"), "<none>" },
        { "empty response array", Reply::json("[]"),
            "Network error: error decoding response body: invalid length 0, expected struct GqlResponse with 1 element at line 1 column 2" },
        { "empty data array", Reply::json(R"({"data":[]})"),
            "Network error: error decoding response body: invalid length 0, expected struct GqlData with 1 element at line 1 column 10" },
        { "empty layout array", Reply::json(R"({"data":{"layout":[]}})"),
            "Network error: error decoding response body: invalid length 0, expected struct GqlLayout with 1 element at line 1 column 20" },
        { "empty revision array", Reply::json(R"({"data":{"layout":{"revision":[]}}})"),
            "Network error: error decoding response body: invalid length 0, expected struct GqlRevision with 1 element at line 1 column 32" },
        { "wrong shape", Reply::json(R"({"data":[1,2]})"), "Network error: error decoding response body: trailing characters" },
        { "refused", Reply::json("{}", 404), "Network error: HTTP status client error (404 Not Found)" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        server.on("/graphql", c.reply);
        // The geometry is "corvane" here, so unlike the test above the variables carry a non-empty
        // geometry.
        auto got = outcome(revision_title(server.url(), "L", "R", "corvane"));
        EXPECT_TRUE(got.starts_with(c.want)) << got;
    }
}

// blocking_get does not refuse any status: a 404 arrives as a response whose status the caller
// reads.
TEST(BlockingGet, AnyStatusIsAnAnswer)
{
    LoopbackServer server;
    server.on("/firmware/r1", Reply::json("gone", 404));
    auto answer = blocking_get(server.url() + "/firmware/r1");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 404);
}
