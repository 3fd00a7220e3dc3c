/*
 * Tests the HTTP layer: the status-text, path-segment and charset-decoding helpers, and the client
 * from make_curl_client run against loopback servers. get and post build Requests; post adds
 * headers and a fixed "{}" body. The client tests check these rules: non-2xx answers lose their
 * body, transport failures become a FailureKind with a text, header values holding line breaks are
 * refused before anything is sent, and redirects keep the scheme and drop the authorization header
 * when the host changes.
 */
#include <tlx_pellum/http.hpp>
#include <tlx_pellum_testing/loopback_server.hpp>

#include <chrono>
#include <ostream>

#include <fmt/format.h>

#include <gtest/gtest.h>

using namespace tlx_pellum;
using tlx_pellum_testing::LoopbackServer;
using tlx_pellum_testing::RefusingAddress;
using tlx_pellum_testing::Reply;

namespace tlx_pellum::http {

// A failed check names the kind rather than printing its bytes.
void PrintTo(FailureKind kind, std::ostream* out)
{
    // gtest finds PrintTo by argument-dependent lookup because it is declared in the enum's
    // namespace. A value outside the listed enumerators falls through to the numeric form after
    // the switch.
    switch (kind) {
    case FailureKind::TimedOut: *out << "TimedOut"; return;
    case FailureKind::NoConnection: *out << "NoConnection"; return;
    case FailureKind::TooLarge: *out << "TooLarge"; return;
    case FailureKind::Other: *out << "Other"; return;
    }
    *out << "FailureKind(" << static_cast<int>(kind) << ")";
}

} // namespace tlx_pellum::http

namespace {

// Only the URL is set; method, headers, body, timeout and max_body keep Request's defaults.
http::Request get(std::string url)
{
    http::Request request;
    request.url = std::move(url);
    return request;
}

// The fixed "{}" body gives every POST in these tests the same payload; only the URL and headers
// vary.
http::Request post(std::string url, std::vector<std::pair<std::string, std::string>> headers)
{
    http::Request request;
    request.method = "POST";
    request.url = std::move(url);
    request.headers = std::move(headers);
    request.body = "{}";
    return request;
}

} // namespace

TEST(Http, StatusTexts)
{
    struct Case {
        int status;
        char const* want;
    };
    // The text is the code, a space and its reason phrase; codes with no known phrase, 0 and 799
    // included, get "<unknown status code>".
    for (auto const& c : { Case { 502, "502 Bad Gateway" }, Case { 404, "404 Not Found" }, Case { 500, "500 Internal Server Error" },
             Case { 429, "429 Too Many Requests" }, Case { 799, "799 <unknown status code>" }, Case { 0, "0 <unknown status code>" } })
        EXPECT_EQ(http::status_text(c.status), c.want);
}

TEST(Http, PathSegmentsAreEncodedWhole)
{
    struct Case {
        char const* text;
        char const* want;
    };
    // Only letters, digits and "-._~" pass through. Everything else becomes %XX in upper-case hex,
    // including each byte of a multi-byte UTF-8 character. "." and ".." are encoded whole so they
    // cannot act as relative path steps, while "..." is left as it is.
    for (auto const& c : { Case { "abcXYZ09-._~", "abcXYZ09-._~" }, Case { "../a/b?c#d e%", "..%2Fa%2Fb%3Fc%23d%20e%25" },
             Case { "\xC3\xBC", "%C3%BC" }, Case { "", "" },
             Case { "..", "%2E%2E" }, Case { ".", "%2E" }, Case { "...", "..." } }) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(http::encode_path_segment(c.text), c.want);
    }
}

TEST(Http, BodiesAreDecodedByTheirCharset)
{
    struct Case {
        char const* name;
        std::string body;
        char const* content_type;
        std::string want;
    };
    // A body without a charset, or with utf-8, is validated as UTF-8. A declared ISO-8859-1,
    // quoted or not, is converted: byte E9 becomes C3 A9. Each invalid unit becomes EF BF BD
    // (U+FFFD): one for a stray byte, one for a cut sequence, three for an encoded surrogate's
    // three bytes and two for an overlong two-byte form.
    Case const cases[] = {
        { "UTF-8 unchanged", "a\xC3\xA9\xF0\x9F\x98\x80", "application/json", "a\xC3\xA9\xF0\x9F\x98\x80" },
        { "no content type", "x", "", "x" },
        { "latin-1", "caf\xE9", "text/plain; charset=\"ISO-8859-1\"", "caf\xC3\xA9" },
        { "a stray byte", "a\xFF" "b", "application/json; charset=utf-8", "a\xEF\xBF\xBD" "b" },
        { "a cut sequence", "a\xE2\x82", "", "a\xEF\xBF\xBD" },
        { "an encoded surrogate", "\xED\xA0\x80", "", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD" },
        { "an overlong slash", "\xC0\xAF", "", "\xEF\xBF\xBD\xEF\xBF\xBD" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(http::decode_body(c.body, c.content_type), c.want);
    }
}

TEST(Http, OnlySuccessfulAnswersKeepTheirBody)
{
    LoopbackServer server;
    server.on("/ok", Reply::json("{\"a\":1}"));
    server.on("/missing", Reply::json("{\"a\":1}", 404));
    auto client = http::make_curl_client();

    auto ok = client->send(get(server.url() + "/ok"));
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->status, 200);
    EXPECT_EQ(ok->body, "{\"a\":1}");
    EXPECT_EQ(ok->content_type, "application/json");

    // A 404 is still a Response, not an error, but its body is emptied, so callers only ever see
    // bodies of successful answers.
    auto missing = client->send(get(server.url() + "/missing"));
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);
    EXPECT_TRUE(missing->body.empty());
}

TEST(Http, TransportFailuresAreErrors)
{
    LoopbackServer server;
    server.on("/drop", Reply::dropped());
    // The 30-second delay outlasts the 200 ms timeout that the "slow" case sets.
    server.on("/slow", Reply::delayed(std::chrono::seconds(30), "late"));
    // This 100-byte body is over the 10-byte max_body that the "too large" case sets.
    server.on("/big", Reply::json(std::string(100, 'x')));
    RefusingAddress const refusing;

    struct Case {
        char const* name;
        http::Request request;
        http::FailureKind kind;
        // Empty where the text is libcurl's own.
        std::string text;
    };
    // with copies a built request, applies one change and returns it, so a table entry can adjust
    // a single field.
    auto with = [](http::Request request, auto&& change) {
        change(request);
        return request;
    };
    Case const cases[] {
        { "dropped", get(server.url() + "/drop"), http::FailureKind::Other, {} },
        // The time can run out in any of libcurl's steps, each with its own words; under load it
        // has already run out before the host is resolved.
        { "slow", with(get(server.url() + "/slow"), [](auto& r) { r.timeout = std::chrono::milliseconds(200); }),
            http::FailureKind::TimedOut, {} },
        { "refused", get(refusing.url() + "/x"), http::FailureKind::NoConnection, {} },
        { "too large", with(get(server.url() + "/big"), [](auto& r) { r.max_body = 10; }), http::FailureKind::TooLarge,
            "the answer is larger than 10 bytes" },
        { "another scheme", get("ftp://127.0.0.1/x"), http::FailureKind::Other, "unsupported address scheme \"ftp\"" },
    };
    auto client = http::make_curl_client();
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto started = std::chrono::steady_clock::now();
        auto sent = client->send(c.request);
        ASSERT_FALSE(sent);
        EXPECT_EQ(sent.error().kind, c.kind) << sent.error().text;
        // Where libcurl words the error, only a non-empty text is required.
        if (c.text.empty())
            EXPECT_FALSE(sent.error().text.empty());
        else
            EXPECT_EQ(sent.error().text, c.text);
        // Every failure must come back within 10 seconds, so the slow reply is cut short by the
        // timeout rather than waited out.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    }
}

TEST(Http, HeaderValuesCannotSmuggleLines)
{
    LoopbackServer server;
    server.on("/x", Reply::json("{}"));
    // A CR LF inside a header value is refused before connecting: the server sees no hit, and the
    // error text does not repeat the value.
    auto sent = http::make_curl_client()->send(post(server.url() + "/x", { { "authorization", "bearer a\r\nx-injected: 1" } }));
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().text.find("bearer"), std::string::npos);
    EXPECT_EQ(server.total_hits(), 0u);
}

TEST(Http, RedirectsKeepTheSchemeAndLeaveTheTokenAtHome)
{
    LoopbackServer server;
    LoopbackServer other;
    other.on("/landing", Reply::json("{}"));
    server.on("/landing", Reply::json("{}"));
    server.on("/same-host", Reply::redirect(307, server.url() + "/landing"));
    server.on("/other-host", Reply::redirect(307, fmt::format("http://localhost:{}/landing", other.port())));
    server.on("/to-https", Reply::redirect(302, fmt::format("https://127.0.0.1:{}/landing", other.port())));
    auto client = http::make_curl_client();
    std::vector<std::pair<std::string, std::string>> const token { { "authorization", "bearer tok" } };

    // Same host, so the authorization header follows the 307 redirect.
    auto same = client->send(post(server.url() + "/same-host", token));
    ASSERT_TRUE(same);
    EXPECT_EQ(same->status, 200);
    EXPECT_EQ(server.received().back().headers["authorization"], "bearer tok");

    auto moved = client->send(post(server.url() + "/other-host", token));
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->status, 200);
    ASSERT_EQ(other.hits("/landing"), 1u);
    EXPECT_FALSE(other.received().back().has_header("authorization"));

    // A redirect may not change the scheme the request started with.
    EXPECT_FALSE(client->send(get(server.url() + "/to-https")));
    // other's single hit is from the earlier redirect; the redirect to https was refused before
    // any new request.
    EXPECT_EQ(other.total_hits(), 1u);
}
