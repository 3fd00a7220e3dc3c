/*
 * Checks how a radio firmware release is fetched from an update server, how its JSON record is
 * read, how HTTP statuses and transport failures become fixed user texts, and how release versions
 * compare. Each reply case builds a fresh Server, so a loopback HTTP server and a curl client with
 * a known user agent serve exactly one request, which the test then inspects. FailingClient takes
 * the network's place, so each failure kind can be fed in directly. The version cases check
 * ordering across pre-release and build suffixes, and that malformed strings are rejected with a
 * text that quotes them.
 */
#include <gtest/gtest.h>

#include <tlx_pellum_testing/loopback_server.hpp>
#include <vorn_update/cloud.hpp>

namespace {

using namespace vorn_update::cloud;
using tlx_pellum_testing::LoopbackServer;
using tlx_pellum_testing::RefusingAddress;
using tlx_pellum_testing::Reply;

// The loopback server answers only this path, while fetch passes just the base plus
// "/update/brivane". The single hit asserted on kPath therefore shows that fetch_radio_release
// appends the rest of the path itself.
constexpr char kPath[] = "/update/brivane/io-brivane-wireless-corvane/corvane2/0.0.0";
// Expected texts shared by several cases: the first for 400 and 404 replies, the second for any
// body that fails the strict read.
constexpr char kNoRelease[] = "The update server has no radio firmware release for the Wireless Corvane.";
constexpr char kUnreadable[] = "The update server sent an unreadable reply.";

namespace http = tlx_pellum::http;

// A client whose every request fails as the real one says it did.
class FailingClient final : public http::Client {
public:
    // Holds one failure, which every send returns.
    explicit FailingClient(http::Failure failure)
        : m_failure(std::move(failure))
    {
    }
    // The request is ignored, so the mapping from failure kind to user text is tested without any
    // network.
    std::expected<http::Response, http::Failure> send(http::Request const&) override { return std::unexpected(m_failure); }

private:
    http::Failure m_failure;
};

// A fresh server and client per use, so hits() and received() count only the current case's
// request.
struct Server {
    LoopbackServer server;
    // value() throws if the client cannot be built, which stops the test. The user agent set here
    // is checked in every received request.
    std::unique_ptr<http::Client> client
        = build_client(http::make_curl_client(), ClientSettings { .user_agent = "tarnell/9.9.9" }).value();

    // Gives only the base address and the first path segments, so the route kPath must match what
    // fetch_radio_release builds from them.
    std::expected<std::optional<Release>, ErrorChain> fetch() { return fetch_radio_release(*client, server.url() + "/update/brivane"); }
};

// The record is read strictly. Notes keep their spaces, and null or missing notes both become no
// notes. Unknown keys are ignored unless one repeats. Any type error, duplicate key, trailing text
// or non-object reply makes the whole reply unreadable.
TEST(RadioRelease, ReadsTheRecordStrictly)
{
    // A null error means success is expected, and then want holds the release or, for a 204, no
    // release at all.
    struct Case {
        char const* name;
        Reply reply;
        std::optional<Release> want;
        char const* error;
    };
    // Builds the expected release; across the cases only the notes differ.
    auto release = [](std::optional<std::string> notes) { return Release { "1.5.0", std::move(notes), "https://files/radio.bin", "c2ln" }; };
    // Statuses: 204 means no release whatever its body, 400 and 404 share the no-release text, and
    // every other status, 202 included, is named by its number.
    Case const cases[] {
        { "release with notes", Reply::json(R"({"version":"1.5.0","notes":"  fixes  ","url":"https://files/radio.bin","signature":"c2ln"})"),
            release("  fixes  "), nullptr },
        { "null notes and an extra key", Reply::json(R"({"version":"1.5.0","notes":null,"url":"https://files/radio.bin","signature":"c2ln","pub_date":{"x":[1]}})"),
            release(std::nullopt), nullptr },
        { "no notes", Reply::json(R"({"version":"1.5.0","url":"https://files/radio.bin","signature":"c2ln"})"), release(std::nullopt), nullptr },
        { "204 with a body", Reply::json("{\"ignored\":1}", 204), std::nullopt, nullptr },
        { "missing signature", Reply::json(R"({"version":"1.5.0","url":"https://files/radio.bin"})"), std::nullopt, kUnreadable },
        { "empty body", Reply::json(""), std::nullopt, kUnreadable },
        { "not json", Reply::json("<html>"), std::nullopt, kUnreadable },
        { "wrong type", Reply::json(R"({"version":150,"url":"u","signature":"s"})"), std::nullopt, kUnreadable },
        { "key twice", Reply::json(R"({"version":"1","version":"2","url":"u","signature":"s"})"), std::nullopt, kUnreadable },
        { "unknown key twice", Reply::json(R"({"version":"1.5.0","x":1,"url":"u","signature":"s","x":null})"), std::nullopt,
            kUnreadable },
        { "trailing text", Reply::json(R"({"version":"1.5.0","url":"u","signature":"s"} x)"), std::nullopt, kUnreadable },
        { "an array of the fields", Reply::json(R"(["1.5.0",null,"u","s"])"), std::nullopt, kUnreadable },
        { "400", Reply::json("{}", 400), std::nullopt, kNoRelease },
        { "404 with any body", Reply::json("not found", 404), std::nullopt, kNoRelease },
        { "500", Reply::json("{}", 500), std::nullopt, "The update server answered with HTTP 500." },
        { "403", Reply::json("{}", 403), std::nullopt, "The update server answered with HTTP 403." },
        { "202", Reply::json("{}", 202), std::nullopt, "The update server answered with HTTP 202." },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // A new Server per case keeps one case's requests from counting in the next.
        Server s;
        s.server.on(kPath, c.reply);
        auto got = s.fetch();
        if (c.error) {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().text(), c.error);
        } else {
            ASSERT_TRUE(got) << got.error().text();
            EXPECT_EQ(*got, c.want);
        }
        // Exactly one request per case, so errors such as 500 are not retried.
        ASSERT_EQ(s.server.hits(kPath), 1U);
        auto const received = s.server.received().front();
        EXPECT_EQ(received.method, "GET");
        EXPECT_EQ(received.headers.at("user-agent"), "tarnell/9.9.9");
    }
}

// Three real transport failures first: a reply delayed past the client's timeout, an address that
// refuses connections, and a scheme curl is not asked to handle. After them come failure kinds fed
// straight in.
TEST(RadioRelease, TransportFailuresBecomeTheUsersTexts)
{
    {
        Server s;
        // The reply comes after 5 s, but the replacement client gives up after 200 ms, so the
        // timeout text is expected.
        s.server.on(kPath, Reply::delayed(std::chrono::seconds(5), "{}"));
        s.client = build_client(http::make_curl_client(),
            ClientSettings { .user_agent = "tarnell/1", .timeout = std::chrono::milliseconds(200) }).value();
        EXPECT_EQ(s.fetch().error().text(), "The update server did not answer in time.");
    }
    {
        // Gives an address whose connections are refused, so the no-connection text must follow.
        RefusingAddress const refusing;
        Server s;
        EXPECT_EQ(fetch_radio_release(*s.client, refusing.url()).error().text(), "Cannot reach the update server. Check the internet connection.");
    }
    {
        Server s;
        // An ftp address is refused before anything is sent, and the scheme is quoted in the
        // failure text.
        EXPECT_EQ(fetch_radio_release(*s.client, "ftp://releases").error().text(),
            "The update request failed: unsupported address scheme \"ftp\".");
    }
    // libcurl's words name the step that noticed the failure; only the kind decides the text.
    struct Case {
        http::Failure failure;
        char const* text;
    };
    Case const cases[] {
        { { http::FailureKind::TimedOut, "Failed to resolve host '127.0.0.1' with timeout after 346 ms" },
            "The update server did not answer in time." },
        { { http::FailureKind::TimedOut, "Connection timeout after 15001 ms" }, "The update server did not answer in time." },
        { { http::FailureKind::NoConnection, "Could not resolve host: releases.invalid" },
            "Cannot reach the update server. Check the internet connection." },
        { { http::FailureKind::Other, "Recv failure: Connection reset by peer" },
            "The update request failed: Recv failure: Connection reset by peer." },
    };
    // For Other failures the transport's own words are kept, with a full stop added; for TimedOut
    // and NoConnection those words are dropped.
    for (auto const& c : cases) {
        SCOPED_TRACE(c.failure.text);
        FailingClient client(c.failure);
        EXPECT_EQ(fetch_radio_release(client, "https://releases.invalid/update/brivane").error().text(), c.text);
    }

    // Client setup errors get their own prefix, distinct from the request failure texts.
    EXPECT_EQ(http_client_error("invalid user agent").text(), "could not set up the HTTP client: invalid user agent");
    // A newline in the user agent makes the client fail to build.
    EXPECT_FALSE(build_client(http::make_curl_client(), ClientSettings { .user_agent = "a\nb" }));
}

// Checks is_newer_version on pairs of versions in dotted three-number form.
TEST(RadioRelease, NewerVersions)
{
    struct Case {
        char const* candidate;
        char const* reference;
        bool newer;
    };
    // A release is newer than its own pre-release. Numeric fields compare as numbers, so 1.10.0
    // beats 1.9.9 and rc.10 beats rc.9. A +N build suffix is newer than none, and two suffixes
    // compare numerically.
    Case const cases[] {
        { "1.2.0", "1.2.0-rc.1", true },
        { "1.2.0-rc.1", "1.2.0", false },
        { "1.2.0", "1.2.0", false },
        { "1.5.0", "1.4.0", true },
        { "1.4.0", "1.5.0", false },
        { "1.10.0", "1.9.9", true },
        { "1.4.0+2", "1.4.0", true },
        { "1.4.0", "1.4.0+2", false },
        { "1.4.0+10", "1.4.0+9", true },
        { "1.2.0-rc.10", "1.2.0-rc.9", true },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.candidate) + " vs " + c.reference);
        auto got = is_newer_version(c.candidate, c.reference);
        ASSERT_TRUE(got) << got.error().text();
        EXPECT_EQ(*got, c.newer);
    }
    struct Unreadable {
        char const* candidate;
        char const* reference;
        char const* text;
    };
    // Two-part versions, words, a v or V prefix, surrounding whitespace and a leading zero in a
    // pre-release number are all unreadable. When both sides are unreadable the candidate is
    // named, and the text quotes it verbatim, whitespace included.
    Unreadable const unreadable[] {
        { "1.2", "1.0.0", "The update server sent an unreadable version: 1.2." },
        { "1.0.0", "latest", "The update server sent an unreadable version: latest." },
        { "latest", "1.x", "The update server sent an unreadable version: latest." },
        { "v1.5.0", "1.4.0", "The update server sent an unreadable version: v1.5.0." },
        { "1.5.0", "V1.4.0", "The update server sent an unreadable version: V1.4.0." },
        { " 1.4.0\n", "1.4.0", "The update server sent an unreadable version:  1.4.0\n." },
        { "1.2.0-rc.01", "1.1.0", "The update server sent an unreadable version: 1.2.0-rc.01." },
    };
    for (auto const& c : unreadable) {
        SCOPED_TRACE(std::string(c.candidate) + " vs " + c.reference);
        auto got = is_newer_version(c.candidate, c.reference);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().text(), c.text);
    }
}

} // namespace
