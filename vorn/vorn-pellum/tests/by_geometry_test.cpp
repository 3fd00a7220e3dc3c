/*
 * Tests three things. First, which geometry slug a keyboard model and product id map to. Second,
 * the order in which fetch_firmware_by_geometry walks the servers: it moves to the next one only
 * after a 404, and makes no request at all without a model. Third, the one sentence each kind of
 * Error becomes for the user. Each case uses fresh loopback servers, which answer only the paths
 * given to them and count their hits.
 */
#include <vorn_pellum/by_geometry.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <tlx_pellum/client.hpp>
#include <tlx_pellum_testing/loopback_server.hpp>

using namespace vorn_pellum;
using tlx_pellum_testing::LoopbackServer;
using tlx_pellum_testing::Reply;
using vorn_core::device::KeyboardModel;

namespace {

// The two ids come first. The first one reappears in the expected request path
// /firmware/latest/xK9Pq, and a null model is the case that has no slug.
LayoutIdentity identity(std::optional<KeyboardModel> model = KeyboardModel::WirelessCorvane, std::uint16_t pid = 0x1978)
{
    return { "xK9Pq", "7Yb2L", pid, std::move(model) };
}

struct Servers {
    LoopbackServer production;
    LoopbackServer staging;
    // Production comes first: the order the fetch is expected to try them in.
    std::vector<std::string> both() const { return { production.url(), staging.url() }; }
};

} // namespace

TEST(GeometrySlug, ByModelAndProductId)
{
    struct Case {
        std::optional<KeyboardModel> model;
        std::uint16_t pid;
        std::optional<std::string_view> slug;
    };
    // The same model can map to different slugs by product id. DunmereQv with 0x2010, 0x2020 or
    // 0x2030 gives "dunmere-qv-st", but with 0x1307 it gives "dunmere-qv". WirelessCorvane shares
    // "corvane" with Corvane. No model gives no slug.
    Case const cases[] = {
        { KeyboardModel::DunmereQv, 0x2010, "dunmere-qv-st" },
        { KeyboardModel::DunmereQv, 0x2020, "dunmere-qv-st" },
        { KeyboardModel::DunmereQv, 0x2030, "dunmere-qv-st" },
        { KeyboardModel::DunmereQv, 0x1307, "dunmere-qv" },
        { KeyboardModel::KetrinQv, 0x2020, "ketrin-qv" },
        { KeyboardModel::Skelmor, 0x1969, "skelmor" },
        { KeyboardModel::Corvane, 0x1977, "corvane" },
        { KeyboardModel::WirelessCorvane, 0x1978, "corvane" },
        { std::nullopt, 0x1978, std::nullopt },
    };
    for (auto const& c : cases) {
        // Names the failing case by its model's display name, or "none" for the case without a
        // model.
        SCOPED_TRACE(c.model ? std::string(vorn_core::device::display_name(*c.model)) : "none");
        EXPECT_EQ(geometry_slug(c.model, c.pid), c.slug);
    }
}

TEST(FetchByGeometry, WalksTheServersOnlyPastA404)
{
    {
        SCOPED_TRACE("production answers");
        Servers servers;
        // The path carries the layout id, while the result below reports the slug "corvane" and
        // the server that answered.
        servers.production.on("/firmware/latest/xK9Pq", Reply::json(R"({"latest":"new"})"));
        auto found = fetch_firmware_by_geometry(identity(), servers.both());
        ASSERT_TRUE(found) << found.error();
        EXPECT_EQ(*found, (NewestRevision { "corvane", "new", servers.production.url() }));
        // Production answered, so the fetch stops there and staging stays untouched.
        EXPECT_EQ(servers.staging.total_hits(), 0u);
    }
    {
        SCOPED_TRACE("production has no such layout, staging answers");
        Servers servers;
        servers.staging.on("/firmware/latest/xK9Pq", Reply::json(R"({"latest":"st"})"));
        auto found = fetch_firmware_by_geometry(identity(KeyboardModel::DunmereQv, 0x2020), servers.both());
        ASSERT_TRUE(found) << found.error();
        EXPECT_EQ(*found, (NewestRevision { "dunmere-qv-st", "st", servers.staging.url() }));
        // Production has no reply for this path, which this test treats as its 404. It was still
        // asked exactly once before staging answered.
        EXPECT_EQ(servers.production.hits("/firmware/latest/xK9Pq"), 1u);
    }
    {
        SCOPED_TRACE("both 404");
        Servers servers;
        // Neither server has the path, so both are asked and the error is the no-such-layout
        // sentence.
        EXPECT_EQ(fetch_firmware_by_geometry(identity(), servers.both()).error(), NO_SUCH_LAYOUT);
        EXPECT_EQ(servers.staging.total_hits(), 1u);
    }
    {
        SCOPED_TRACE("production fails otherwise: staging is not asked");
        Servers servers;
        servers.production.on("/firmware/latest/xK9Pq", Reply::json("", 503));
        servers.staging.on("/firmware/latest/xK9Pq", Reply::json(R"({"latest":"st"})"));
        // A 503 is not a 404, so the walk stops at production and reports that the server can't be
        // reached.
        EXPECT_EQ(fetch_firmware_by_geometry(identity(), servers.both()).error(), CANNOT_REACH);
        EXPECT_EQ(servers.staging.total_hits(), 0u);
    }
    {
        SCOPED_TRACE("no model: no request");
        Servers servers;
        // Without a model there is no slug, so the fetch fails before contacting either server.
        EXPECT_EQ(fetch_firmware_by_geometry(identity(std::nullopt), servers.both()).error(), NO_FIRMWARE_FOR_MODEL);
        EXPECT_EQ(servers.production.total_hits() + servers.staging.total_hits(), 0u);
    }
}

TEST(FirmwareErrorText, OneSentencePerError)
{
    // A 404 maps to NO_SUCH_LAYOUT. A 503 and a failed send with no status both map to
    // CANNOT_REACH, so the mapping depends on the status and not on the text.
    NetworkError refused { "u", 404, "HTTP status client error (404 Not Found) for url (u)" };
    NetworkError unavailable { "u", 503, "HTTP status server error (503 Service Unavailable) for url (u)" };
    NetworkError offline { "u", std::nullopt, "error sending request for url (u): Could not connect" };
    EXPECT_EQ(firmware_error_text("c", Error::network_error(refused)), NO_SUCH_LAYOUT);
    EXPECT_EQ(firmware_error_text("c", Error::network_error(unavailable)), CANNOT_REACH);
    EXPECT_EQ(firmware_error_text("c", Error::network_error(offline)), CANNOT_REACH);
    EXPECT_EQ(firmware_error_text("c", Error::firmware_file("bad")), UNREADABLE_FIRMWARE);
    EXPECT_EQ(firmware_error_text("c", Error::invalid_url()),
        fmt::format("That isn't an Pellum layout link. Copy it from {}.", tlx_pellum::client::WEB_HOST));

    // message keeps the raw detail that firmware_error_text replaces with a fixed sentence.
    EXPECT_EQ(message(Error::firmware_file("bad")), "Firmware error: bad");
    EXPECT_EQ(message(Error::invalid_url()), "Not a valid Pellum URL");
    EXPECT_EQ(message(Error::network_error(offline)), "Network error: error sending request for url (u): Could not connect");
}
