/*
 * Tests key-icon fetches from the asset address and the check that an answer is an SVG document.
 * The name and variant are joined by "-", encoded as one path segment ending in ".svg", and
 * requested by GET with no token. An answer is accepted only when is_svg_document holds for its
 * text; other answers, and non-2xx statuses, become error sentences. AssetHost points both the web
 * and asset addresses at one loopback server.
 */
#include <tlx_pellum/client.hpp>
#include <tlx_pellum_testing/loopback_server.hpp>

#include <gtest/gtest.h>

using namespace tlx_pellum;
using tlx_pellum_testing::LoopbackServer;
using tlx_pellum_testing::Reply;

namespace {

constexpr char const* kSvg = R"(<svg xmlns="http://www.w3.org/2000/svg"><path d="M0 0"/></svg>)";

// Production and staging keep their defaults; icon fetches use only the asset address.
struct AssetHost {
    LoopbackServer server;
    client::Addresses addresses { .web = server.url(), .assets = server.url() };
};

} // namespace

TEST(KeyIconFetch, NameAndVariantFormOneEncodedSegment)
{
    struct Case {
        char const* name;
        char const* path;
    };
    AssetHost host;
    // "a/b" becomes %2F so it cannot add a path level. An empty name still gives "/-dark.svg", and
    // "%" itself is encoded as %25.
    for (auto const& c : { Case { "arrow up", "/arrow%20up-dark.svg" }, Case { "a/b", "/a%2Fb-dark.svg" },
             Case { "\xC3\xA9", "/%C3%A9-dark.svg" }, Case { "", "/-dark.svg" }, Case { "50%?#", "/50%25%3F%23-dark.svg" } }) {
        SCOPED_TRACE(c.name);
        host.server.on(c.path, Reply::typed("image/svg+xml", kSvg));
        auto text = client::fetch_key_icon(host.addresses, c.name, "dark");
        ASSERT_TRUE(text) << client_error_text(text.error());
        EXPECT_EQ(*text, kSvg);
    }
    for (auto const& received : host.server.received()) {
        EXPECT_EQ(received.method, "GET");
        EXPECT_FALSE(received.has_header("authorization"));
    }
}

TEST(KeyIconFetch, OnlyAnSvgDocumentIsAPicture)
{
    struct Case {
        char const* name;
        Reply reply;
        char const* want; // the text, or the error's sentence
    };
    AssetHost host;
    // An HTML page holding an inline svg is refused, because its root element is not svg.
    Case const cases[] = {
        { "svg", Reply::typed("image/svg+xml", kSvg), kSvg },
        { "html page holding an inline svg", Reply::typed("text/html", std::string("<!DOCTYPE html><html><body>") + kSvg + "</body></html>"),
            "Pellum returned something unexpected: not an SVG" },
        { "missing", Reply::json("gone", 404), "Could not reach Pellum: 404 Not Found" },
        { "server error", Reply::json("", 502), "Could not reach Pellum: 502 Bad Gateway" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        host.server.on("/k-light.svg", c.reply);
        auto text = client::fetch_key_icon(host.addresses, "k", "light");
        EXPECT_EQ(text ? *text : client_error_text(text.error()), c.want);
    }
}

TEST(KeyIconFetch, SvgDocumentRecognition)
{
    struct Case {
        char const* text;
        bool svg;
    };
    // Before the root there may be a UTF-8 byte-order mark, an XML declaration, comments, a
    // DOCTYPE (even one whose internal subset quotes "<svg>") and whitespace. The root must be
    // exactly lower-case "svg" followed by "/", ">" or whitespace. Text before the root, or an
    // unclosed comment or declaration, gives false.
    Case const cases[] = {
        { "<svg/>", true },
        { "<svg>", true },
        { "\xEF\xBB\xBF<?xml version=\"1.0\"?>\n<!-- drawn by hand -->\n<svg viewBox=\"0 0 1 1\"></svg>", true },
        { "<!DOCTYPE svg PUBLIC \"-//W3C//DTD SVG 1.1//EN\" \"x.dtd\" [<!ENTITY e \"<svg>\">]>\r\n\t<svg\n/>", true },
        { "", false },
        { "<svg", false },
        { "<svgx/>", false },
        { "<html><svg/></html>", false },
        { "<!DOCTYPE html><svg/>", true }, // the root decides, whatever the document type says
        { "text that mentions <svg/>", false },
        { "<!-- never closed <svg/>", false },
        { "<?xml version=\"1.0\"", false },
        { "<SVG/>", false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(client::is_svg_document(c.text), c.svg);
    }
}
