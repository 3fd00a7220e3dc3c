/*
 * Tests the client's layout fetch, staging fallback, server list and sign-in against loopback
 * servers that record each request and answer with a scripted reply. Each test builds a Servers
 * pair whose addresses send the client to a loopback production and staging server, so the tests
 * can count the hits on each. Table cases turn every outcome into one string, either the written
 * layout or the user's error sentence, so one comparison checks both the success path and the
 * error mapping. read_fixture supplies the expected request body, which both the body test and the
 * wire test use.
 */
#include <tlx_pellum/client.hpp>
#include <tlx_pellum_testing/loopback_server.hpp>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

using namespace tlx_pellum;
using tlx_pellum_testing::LoopbackServer;
using tlx_pellum_testing::Reply;

namespace {

// The file is opened in binary mode so its bytes, line endings included, are compared exactly. If
// the file cannot be opened, the result is an empty string, so a lost fixture shows up as a
// mismatch rather than a crash.
std::string read_fixture(std::string const& name)
{
    // The directory comes from the TLX_PELLUM_FIXTURES macro, which the build must define.
    std::ifstream file(std::string(TLX_PELLUM_FIXTURES) + "/" + name, std::ios::binary);
    std::stringstream buffer;
    buffer << file.rdbuf();
    return buffer.str();
}

// The user's text of a result: the layout text itself, or the error's sentence.
std::string outcome(std::expected<std::string, ClientError> const& result)
{
    // Both branches yield std::string, so a table's want column can hold either a layout's JSON or
    // an error sentence.
    return result ? *result : client_error_text(result.error());
}

// Member order matters: production and staging are constructed before addresses, whose initializer
// calls their url(). The web and assets addresses keep their defaults.
struct Servers {
    LoopbackServer production;
    LoopbackServer staging;
    client::Addresses addresses { .production = production.url(), .staging = staging.url() };
};

} // namespace

// The query text is pinned by its length, its two ends, and the absence of tabs and trailing
// spaces. The body built from three fixed arguments must then equal the fixture byte for byte.
TEST(LayoutRequest, BodyMatchesTheGoldenBytes)
{
    EXPECT_EQ(client::LAYOUT_QUERY.size(), 1228u);
    EXPECT_TRUE(client::LAYOUT_QUERY.starts_with("\nquery getLayout($hashId: String!"));
    EXPECT_TRUE(client::LAYOUT_QUERY.ends_with("    }\n}\n"));
    EXPECT_EQ(client::LAYOUT_QUERY.find('\t'), std::string_view::npos);
    EXPECT_EQ(client::LAYOUT_QUERY.find(" \n"), std::string_view::npos);
    // This is a raw string comparison, so any change in key order, escaping or whitespace fails
    // here.
    EXPECT_EQ(client::layout_request_body("yrbLx", "latest", "corvane"), read_fixture("layout-request-body.json"));
}

TEST(LayoutRequest, SendsTheBodyAndTheTokenOnlyWhenThereIsOne)
{
    Servers servers;
    servers.production.on("/graphql", Reply::json(R"({"data":{"layout":{}}})"));

    // A std::nullopt token must send no authorization header at all (checked below), not an empty
    // one.
    ASSERT_TRUE(client::fetch_layout(servers.addresses.production, std::nullopt, "yrbLx", "latest", "corvane"));
    ASSERT_TRUE(client::fetch_layout(servers.addresses.production, "tok-1", "yrbLx", "latest", "corvane"));

    // received() lists requests in the order they arrived, so index 0 is the call without a token.
    auto received = servers.production.received();
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0].method, "POST");
    EXPECT_EQ(received[0].body, read_fixture("layout-request-body.json"));
    EXPECT_EQ(received[0].headers["content-type"], "application/json");
    EXPECT_FALSE(received[0].has_header("authorization"));
    // The token is sent after a lower-case "bearer " prefix.
    EXPECT_EQ(received[1].headers["authorization"], "bearer tok-1");
    // fetch_layout talks only to the address it is given; fallback to staging belongs to
    // fetch_layout_with_fallback.
    EXPECT_EQ(servers.staging.total_hits(), 0u);
}

// Each case swaps the reply on /graphql and maps the result through outcome. A non-2xx status
// becomes an unreachable sentence with the status text, even when the body holds a valid layout. A
// missing or null layout means an unknown revision. A layout is written with object members sorted
// at every level, and a non-object layout such as 5 is passed through as its JSON.
TEST(LayoutRequest, AnswersMapToLayoutsOrErrors)
{
    struct Case {
        char const* name;
        Reply reply;
        std::string want;
    };
    // This sentence covers every reply whose layout is absent or null, including the positional
    // form "[null]".
    std::string const unknown = "Pellum does not know this layout revision.";
    std::string const private_text = "This layout is private. Sign in to Pellum to see its legends.";
    // An error message holding the case-sensitive marker "PrivateLayout" anywhere in any message
    // wins over data. Other messages are joined with ", ". An empty errors list is not a
    // rejection. A null errors member is a type error, not an absence: in {"errors":null the null
    // ends at column 14, which is the place reported. Non-UTF-8 bodies are decoded by their
    // charset, and invalid bytes become U+FFFD.
    Case const cases[] = {
        { "404 with a GraphQL body", Reply::json(R"({"data":{"layout":{"title":"T"}}})", 404),
            "Could not reach Pellum: 404 Not Found" },
        { "502", Reply::json("", 502), "Could not reach Pellum: 502 Bad Gateway" },
        { "unknown status", Reply::json("{}", 599), "Could not reach Pellum: 599 <unknown status code>" },
        { "empty object", Reply::json("{}"), unknown },
        { "data null", Reply::json(R"({"data":null})"), unknown },
        { "layout null", Reply::json(R"({"data":{"layout":null}})"), unknown },
        { "array of one", Reply::json("[null]"), unknown },
        { "empty errors and a layout", Reply::json(R"({"errors":[],"data":{"layout":{"title":"T","hashId":"h"}}})"),
            R"({"hashId":"h","title":"T"})" },
        { "layout members sorted at every level", Reply::json(R"({"data":{"layout":{"z":{"b":1,"a":[{"d":2,"c":3}]},"y":1.5}}})"),
            R"({"y":1.5,"z":{"a":[{"c":3,"d":2}],"b":1}})" },
        { "layout not an object", Reply::json(R"({"data":{"layout":5}})"), "5" },
        { "private in the second message", Reply::json(R"({"errors":[{"message":"a"},{"message":"no PrivateLayout here"}]})"),
            private_text },
        { "private wins over data", Reply::json(R"({"errors":[{"message":"PrivateLayout"}],"data":{"layout":{}}})"),
            private_text },
        { "marker in lower case", Reply::json(R"({"errors":[{"message":"privatelayout"}]})"),
            "Pellum rejected the request: privatelayout" },
        { "two messages", Reply::json(R"({"errors":[{"message":"a"},{"message":"b"}],"data":{"layout":{}}})"),
            "Pellum rejected the request: a, b" },
        { "errors null", Reply::json(R"({"errors":null,"data":{"layout":{}}})"),
            "Pellum returned something unexpected: invalid type: null, expected a sequence at line 1 column 14" },
        { "error without message", Reply::json(R"({"errors":[{"path":1}]})"),
            "Pellum returned something unexpected: missing field `message` at line 1 column 21" },
        { "empty array", Reply::json("[]"),
            "Pellum returned something unexpected: invalid length 0, expected struct GqlResponse with 2 elements at line 1 column 2" },
        { "empty data array", Reply::json(R"({"data":[]})"),
            "Pellum returned something unexpected: invalid length 0, expected struct GqlData with 1 element at line 1 column 10" },
        { "not a record", Reply::json("true"),
            "Pellum returned something unexpected: invalid type: boolean `true`, expected struct GqlResponse at line 1 column 4" },
        { "duplicate data", Reply::json(R"({"data":null,"data":null})"),
            "Pellum returned something unexpected: duplicate field `data` at line 1 column 24" },
        { "trailing characters", Reply::json(R"({} x)"),
            "Pellum returned something unexpected: trailing characters at line 1 column 4" },
        { "not JSON", Reply::json(""), "Pellum returned something unexpected: EOF while parsing a value at line 1 column 0" },
        { "latin-1 body", Reply::typed("application/json; charset=ISO-8859-1", "{\"errors\":[{\"message\":\"caf\xE9\"}]}"),
            "Pellum rejected the request: caf\xC3\xA9" },
        { "broken UTF-8 is replaced", Reply::json("{\"errors\":[{\"message\":\"a\xFF\"}]}"),
            "Pellum rejected the request: a\xEF\xBF\xBD" },
    };
    // The servers are shared across cases; each on() call sets the reply that the next /graphql
    // request receives.
    Servers servers;
    for (auto const& c : cases) {
        // SCOPED_TRACE adds the case name to any failure reported inside the loop.
        SCOPED_TRACE(c.name);
        servers.production.on("/graphql", c.reply);
        EXPECT_EQ(outcome(client::fetch_layout(servers.addresses.production, std::nullopt, "l", "r", "g")), c.want);
    }
}

// A connection closed without a reply is an Unreachable error. Its detail comes from the
// transport, so only its presence is checked.
TEST(LayoutRequest, DroppedConnectionIsUnreachable)
{
    Servers servers;
    servers.production.on("/graphql", Reply::dropped());
    auto result = client::fetch_layout(servers.addresses.production, std::nullopt, "l", "r", "g");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, ClientError::Kind::Unreachable);
    EXPECT_FALSE(result.error().detail.empty());
}

// Production is asked first. A layout or a private answer from production is final. Any other
// production failure asks staging once. Staging's result is returned unless staging only says
// unknown; in that case production's own failure is returned, and unknown from both stays unknown.
TEST(LayoutRequest, FallbackAsksStagingOnlyAfterAFailureOtherThanPrivate)
{
    auto const layout = Reply::json(R"({"data":{"layout":{"title":"P"}}})");
    auto const staging_layout = Reply::json(R"({"data":{"layout":{"title":"S"}}})");
    auto const unknown = Reply::json("{}");
    auto const private_layout = Reply::json(R"({"errors":[{"message":"PrivateLayout"}]})");
    // The doubled braces are fmt escapes for literal braces, giving a body with one error message.
    auto const rejected = [](char const* message) { return Reply::json(fmt::format(R"({{"errors":[{{"message":"{}"}}]}})", message)); };
    auto const down = Reply::json("", 500);
    auto const dropped = Reply::dropped();
    auto const garbled = Reply::json("{");

    struct Case {
        char const* name;
        Reply production;
        Reply staging;
        std::string want;
        std::size_t staging_hits;
    };
    Case const cases[] = {
        { "production answers", layout, staging_layout, R"({"title":"P"})", 0 },
        { "production private", private_layout, staging_layout,
            "This layout is private. Sign in to Pellum to see its legends.", 0 },
        { "production down, staging answers", down, staging_layout, R"({"title":"S"})", 1 },
        { "production unknown, staging answers", unknown, staging_layout, R"({"title":"S"})", 1 },
        { "production down, staging unknown", down, unknown, "Could not reach Pellum: 500 Internal Server Error", 1 },
        { "production garbled, staging unknown", garbled, unknown,
            "Pellum returned something unexpected: EOF while parsing an object at line 1 column 1", 1 },
        { "production unknown, staging down", unknown, down, "Could not reach Pellum: 500 Internal Server Error", 1 },
        { "both rejected: staging's error", rejected("p"), rejected("s"), "Pellum rejected the request: s", 1 },
        { "production unknown, staging private", unknown, private_layout,
            "This layout is private. Sign in to Pellum to see its legends.", 1 },
        { "both unknown", unknown, unknown, "Pellum does not know this layout revision.", 1 },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh servers are built for each case so that the hit counts start at zero.
        Servers servers;
        servers.production.on("/graphql", c.production);
        servers.staging.on("/graphql", c.staging);
        EXPECT_EQ(outcome(client::fetch_layout_with_fallback(servers.addresses, std::nullopt, "l", "r", "g")), c.want);
        // Production is asked exactly once in every case; a failure never repeats the request to
        // production.
        EXPECT_EQ(servers.production.hits("/graphql"), 1u);
        EXPECT_EQ(servers.staging.hits("/graphql"), c.staging_hits);
    }

    // Staging's own transport failure is its error when production knew nothing.
    Servers servers;
    // The dropped-staging case sits outside the table because its error text comes from the
    // transport, so only its kind is checked.
    servers.production.on("/graphql", unknown);
    servers.staging.on("/graphql", dropped);
    auto result = client::fetch_layout_with_fallback(servers.addresses, std::nullopt, "l", "r", "g");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, ClientError::Kind::Unreachable);
}

TEST(Servers, ProductionFirstAndStagingOnlyWhenAsked)
{
    client::Addresses const service;
    // The list always starts with production; staging is appended only when the flag is true.
    EXPECT_EQ(client::pellum_servers(service, false), std::vector<std::string> { std::string(client::PRODUCTION_URL) });
    EXPECT_EQ(client::pellum_servers(service, true),
        (std::vector<std::string> { std::string(client::PRODUCTION_URL), std::string(client::STAGING_URL) }));
    for (auto url : { client::PRODUCTION_URL, client::STAGING_URL }) {
        EXPECT_TRUE(url.starts_with("https://"));
        EXPECT_FALSE(url.ends_with("/"));
        EXPECT_EQ(url.find('/', 8), std::string_view::npos);
    }
    client::Addresses const loopback { .production = "http://127.0.0.1:1", .staging = "http://127.0.0.1:2" };
    // Custom addresses are used as given, which is what lets the other tests point the client at
    // loopback servers.
    EXPECT_EQ(client::pellum_servers(loopback, true)[1], "http://127.0.0.1:2");
    // A default-constructed Addresses carries the public web and asset URLs.
    EXPECT_EQ(service.web, client::WEB_URL);
    EXPECT_EQ(service.assets, client::ASSET_URL);
}

TEST(SignIn, BlankPhraseSendsNothing)
{
    Servers servers;
    // Phrases made only of whitespace, including an ideographic space, a no-break space and a line
    // separator, are refused locally with code_rejected.
    for (auto phrase : { "", "  \n\t ", "\u3000\u00A0 \u2028" }) {
        auto result = client::request_sign_in(servers.addresses, phrase);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), ClientError::code_rejected());
    }
    // Refusal happens before any request, so the server sees no hits.
    EXPECT_EQ(servers.production.total_hits(), 0u);
}

TEST(SignIn, SendsTheTrimmedPhraseToProductionWithoutToken)
{
    Servers servers;
    servers.production.on("/authenticate/auth_phrase_challenge", Reply::json(R"({"token":"tok","user":{"name":"Ana"}})"));
    // Trimming removes a leading no-break space and a trailing newline but keeps the inner double
    // space, as the expected body shows.
    auto account = client::request_sign_in(servers.addresses, "\u00A0 red  fox\n");
    ASSERT_TRUE(account);
    EXPECT_EQ(account->token, "tok");
    EXPECT_EQ(account->user.name, "Ana");
    auto received = servers.production.received();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].method, "POST");
    EXPECT_EQ(received[0].body, R"({"phrase":"red  fox"})");
    EXPECT_EQ(received[0].headers["content-type"], "application/json");
    EXPECT_FALSE(received[0].has_header("authorization"));
    // Sign-in goes only to production and carries no token.
    EXPECT_EQ(servers.staging.total_hits(), 0u);
}

// Statuses 401 and 499 both give the refused sentence, while 500 is unreachable. A 200 answer with
// an empty token also counts as refused. A user without a name signs in with an empty name. The
// positional form ["t",["name"]] is accepted. Missing or short records report the decoder's
// message with its position.
TEST(SignIn, AnswersMapToAccountsOrErrors)
{
    struct Case {
        char const* name;
        Reply reply;
        std::string want; // the name signed in, or the error's text
    };
    std::string const refused = "Pellum didn't accept that code. Get a new one and try again.";
    Case const cases[] = {
        { "401", Reply::json(R"({"token":"t","user":{}})", 401), refused },
        { "499", Reply::json("", 499), refused },
        { "500", Reply::json("", 500), "Could not reach Pellum: 500 Internal Server Error" },
        { "empty token", Reply::json(R"({"token":"","user":{}})"), refused },
        { "no name", Reply::json(R"({"token":"t","user":{}})"), "" },
        { "positional", Reply::json(R"(["t",["Bo"]])"), "Bo" },
        { "no user", Reply::json(R"({"token":"t"})"), "Pellum returned something unexpected: missing field `user` at line 1 column 13" },
        { "short array", Reply::json(R"(["t"])"),
            "Pellum returned something unexpected: invalid length 1, expected struct Account with 2 elements at line 1 column 5" },
    };
    Servers servers;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        servers.production.on("/authenticate/auth_phrase_challenge", c.reply);
        auto result = client::request_sign_in(servers.addresses, "code");
        // The "no name" case expects an empty string, which only a successful sign-in can produce
        // here.
        EXPECT_EQ(result ? result->user.name : client_error_text(result.error()), c.want);
    }
}

TEST(SignIn, FaultTextsNeverQuoteTheAnswersStrings)
{
    Servers servers;
    // Each body puts a string where a record is expected; the error sentence must not repeat that
    // string, so a token in a malformed reply is not shown to the user.
    for (auto body : { R"("secret-token")", R"({"token":"secret-token","user":"secret-token"})" }) {
        servers.production.on("/authenticate/auth_phrase_challenge", Reply::json(body));
        auto result = client::request_sign_in(servers.addresses, "code");
        ASSERT_FALSE(result);
        EXPECT_EQ(client_error_text(result.error()).find("secret"), std::string::npos) << client_error_text(result.error());
    }
}
