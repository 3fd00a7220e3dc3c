/*
 * Tests fetching layout firmware: the geometry slug for each model and product id, the order in
 * which a production server and then a staging server are asked, the one sentence each failure
 * maps to, web link parsing, query suffixes, revision notes and log records. Servers holds two
 * loopback servers, and both() lists production first. Records captures the flash module's log
 * lines, and Records::start() is called before a test needs to read them.
 */
#include <tlx_transport/native/flash.hpp>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <mutex>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <tlx_core/log.hpp>
#include <tlx_pellum/client.hpp>
#include <tlx_pellum_testing/loopback_server.hpp>
#include <vorn_pellum/lookup.hpp>

using namespace tlx_transport::native::flash;
using tlx_pellum_testing::LoopbackServer;
using tlx_pellum_testing::Reply;
using vorn_core::device::KeyboardModel;
using vorn_pellum::Error;
using vorn_pellum::NetworkError;

namespace {

// The ids are fixed, and the product id and model default to a wireless board; passing nullopt
// gives a keyboard with no known model.
LayoutIdentity identity(std::optional<KeyboardModel> model = KeyboardModel::WirelessCorvane, std::uint16_t pid = 0x1978)
{
    return { "xK9Pq", "7Yb2L", pid, std::move(model) };
}

struct Servers {
    LoopbackServer production;
    LoopbackServer staging;
    std::vector<std::string> both() const { return { production.url(), staging.url() }; }
};

// A missing fixture records a failure and yields an empty string.
std::string fixture(std::string const& name)
{
    std::ifstream file(std::string(VORN_FIRMWARE_FIXTURES) + "/" + name, std::ios::binary);
    EXPECT_TRUE(file.good()) << name;
    return { std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>() };
}

Reply firmware_reply(std::string const& name = "stm32.dfu")
{
    return Reply::typed("application/octet-stream", fixture(name));
}

Reply title_reply(std::string const& title)
{
    // Builds a reply with the title at data.layout.revision.title; braces are doubled because of
    // fmt.
    return Reply::json(fmt::format(R"({{"data":{{"layout":{{"revision":{{"title":"{}"}}}}}}}})", title));
}

/// The paths a server was asked for, queries included, leaving out the title look-ups.
std::vector<std::string> downloads(LoopbackServer const& server)
{
    // Title look-ups all go to /graphql, so leaving that path out keeps only firmware and
    // latest-revision requests.
    std::vector<std::string> paths;
    for (auto const& request : server.received())
        if (request.path != "/graphql")
            paths.push_back(request.path);
    return paths;
}

std::string web_link(std::string_view rest)
{
    return fmt::format("https://{}/{}", tlx_pellum::client::WEB_HOST, rest);
}

// The sentence every refused link must produce.
std::string const kRefusedLink = fmt::format("That isn't an Pellum layout link. Copy it from {}.", tlx_pellum::client::WEB_HOST);

/// This module's records, as "LEVEL message".
class Records final : public tlx_core::log::Logger {
public:
    // Function-local statics install the logger and set the Info level once for the whole test
    // binary. Every call clears the lines, so each test or section reads only its own records.
    static Records& start()
    {
        static Records records;
        static bool const registered = [] {
            tlx_core::log::set_logger(&records);
            tlx_core::log::set_max_level(static_cast<std::uint8_t>(tlx_core::log::Level::Info));
            return true;
        }();
        (void)registered;
        std::lock_guard lock(records.m_mutex);
        records.m_lines.clear();
        return records;
    }
    bool enabled(tlx_core::log::Level, std::string_view) const override { return true; }
    void log(tlx_core::log::Record const& record) override
    {
        // Lines from other modules are ignored.
        if (record.target != "tlx_transport::native::flash")
            return;
        std::lock_guard lock(m_mutex);
        // Any level other than Warn is written as INFO.
        m_lines.push_back(fmt::format("{} {}", record.level == tlx_core::log::Level::Warn ? "WARN" : "INFO", record.message));
    }
    void flush() override { }
    std::vector<std::string> lines() const
    {
        std::lock_guard lock(m_mutex);
        return m_lines;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

} // namespace

TEST(GeometrySlug, ByModelAndProductId)
{
    struct Case {
        std::optional<KeyboardModel> model;
        std::uint16_t pid;
        std::optional<std::string_view> slug;
    };
    // The same product id, 0x2020, gives different slugs for two models, while the wired and
    // wireless models of one board share a slug. No model means no slug.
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
        SCOPED_TRACE(c.model ? std::string(vorn_core::device::display_name(*c.model)) : "none");
        EXPECT_EQ(geometry_slug(c.model, c.pid), c.slug);
    }
}

TEST(FetchByGeometry, WalksTheServersOnlyPastA404)
{
    {
        SCOPED_TRACE("production answers");
        Servers servers;
        servers.production.on("/firmware/latest/xK9Pq", Reply::json(R"({"latest":"new"})"));
        auto found = fetch_firmware_by_geometry(identity(), servers.both());
        ASSERT_TRUE(found) << found.error();
        EXPECT_EQ(*found, (NewestRevision { "corvane", "new", servers.production.url() }));
        // Production answered, so staging was never asked.
        EXPECT_EQ(servers.staging.total_hits(), 0u);
    }
    {
        SCOPED_TRACE("production has no such layout, staging answers");
        Servers servers;
        servers.staging.on("/firmware/latest/xK9Pq", Reply::json(R"({"latest":"st"})"));
        auto found = fetch_firmware_by_geometry(identity(KeyboardModel::DunmereQv, 0x2020), servers.both());
        ASSERT_TRUE(found) << found.error();
        EXPECT_EQ(*found, (NewestRevision { "dunmere-qv-st", "st", servers.staging.url() }));
        // An unregistered path answers 404 here, which is what the "both 404" case relies on.
        // Production was asked once before staging answered.
        EXPECT_EQ(servers.production.hits("/firmware/latest/xK9Pq"), 1u);
    }
    {
        SCOPED_TRACE("both 404");
        Servers servers;
        EXPECT_EQ(fetch_firmware_by_geometry(identity(), servers.both()).error(), NO_SUCH_LAYOUT);
        EXPECT_EQ(servers.staging.total_hits(), 1u);
    }
    {
        SCOPED_TRACE("production fails otherwise: staging is not asked");
        Servers servers;
        // A 503 is not a 404, so the walk stops and staging must not be asked.
        servers.production.on("/firmware/latest/xK9Pq", Reply::json("", 503));
        servers.staging.on("/firmware/latest/xK9Pq", Reply::json(R"({"latest":"st"})"));
        EXPECT_EQ(fetch_firmware_by_geometry(identity(), servers.both()).error(), CANNOT_REACH);
        EXPECT_EQ(servers.staging.total_hits(), 0u);
    }
    {
        SCOPED_TRACE("no model: no request");
        Servers servers;
        // With no model there is no slug, so nothing is requested.
        EXPECT_EQ(fetch_firmware_by_geometry(identity(std::nullopt), servers.both()).error(), NO_FIRMWARE_FOR_MODEL);
        EXPECT_EQ(servers.production.total_hits() + servers.staging.total_hits(), 0u);
    }
}

TEST(FirmwareErrorText, OneSentencePerError)
{
    // Only a 404 means the layout is missing. A 503 and a failed connection without a status both
    // mean the server cannot be reached.
    NetworkError refused { "u", 404, "HTTP status client error (404 Not Found) for url (u)" };
    NetworkError unavailable { "u", 503, "HTTP status server error (503 Service Unavailable) for url (u)" };
    NetworkError offline { "u", std::nullopt, "error sending request for url (u): Could not connect" };
    EXPECT_EQ(firmware_error_text("c", Error::network_error(refused)), NO_SUCH_LAYOUT);
    EXPECT_EQ(firmware_error_text("c", Error::network_error(unavailable)), CANNOT_REACH);
    EXPECT_EQ(firmware_error_text("c", Error::network_error(offline)), CANNOT_REACH);
    EXPECT_EQ(firmware_error_text("c", Error::firmware_file("bad")), UNREADABLE_FIRMWARE);
    EXPECT_EQ(firmware_error_text("c", Error::invalid_url()), kRefusedLink);

    // vorn_pellum::message keeps the library's own wording, unlike firmware_error_text above.
    EXPECT_EQ(vorn_pellum::message(Error::firmware_file("bad")), "Firmware error: bad");
    EXPECT_EQ(vorn_pellum::message(Error::invalid_url()), "Not a valid Pellum URL");
    EXPECT_EQ(vorn_pellum::message(Error::network_error(offline)), "Network error: error sending request for url (u): Could not connect");
}

TEST(LayoutFirmware, WebLinkRules)
{
    struct Case {
        char const* name;
        std::string link;
        /// What the server is asked for, in order; empty for a refused link.
        std::vector<std::string> asked;
    };
    // The cases cover the accepted links and the refused ones. Accepted links have surrounding
    // white space, including U+00A0, and extra slashes trimmed, and "latest" triggers a look-up.
    // Characters such as ? and = in pasted ids are escaped (%3F, %3D), and an existing %2F becomes
    // %252F, so an id stays one path segment. Refused links differ from the expected form in
    // scheme, host, second piece or piece count.
    Case const cases[] = {
        { "white space and trailing slashes, newest skelmor build", " \t" + web_link("skelmor/layouts/aB3///") + "\u00a0\n",
            { "/firmware/latest/aB3", "/firmware/r9?collate=true" } },
        { "a given revision needs no look-up", web_link("corvane/layouts/aB3/r5"), { "/firmware/r5" } },
        { "\"latest\" asks for the newest, a fifth piece is ignored", web_link("corvane/layouts/aB3/latest/extra"),
            { "/firmware/latest/aB3", "/firmware/r9" } },
        { "a geometry only like skelmor takes no suffix", web_link("Skelmor/layouts/aB3/r5"), { "/firmware/r5" } },
        { "pasted ids stay one path segment", web_link("corvane/layouts/a?b#c/r5?x=1"), { "/firmware/r5%3Fx%3D1" } },
        { "the newest of a pasted id", web_link("corvane/layouts/..%2F"), { "/firmware/latest/..%252F", "/firmware/r9" } },
        { "plain http", fmt::format("http://{}/skelmor/layouts/aB3", tlx_pellum::client::WEB_HOST), {} },
        { "scheme in capitals", fmt::format("HTTPS://{}/skelmor/layouts/aB3", tlx_pellum::client::WEB_HOST), {} },
        { "another host", "https://example.com/skelmor/layouts/aB3", {} },
        { "the host as a prefix of another", fmt::format("https://{}.example.com/skelmor/layouts/aB3", tlx_pellum::client::WEB_HOST), {} },
        { "second piece not layouts", web_link("skelmor/layout/aB3"), {} },
        { "second piece in capitals", web_link("skelmor/Layouts/aB3"), {} },
        { "two pieces", web_link("skelmor/layouts/"), {} },
        { "nothing after the host", web_link(""), {} },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Servers servers;
        // The same routes are registered for every case, so a refused link must touch none of
        // them.
        for (auto const& path : { "/firmware/latest/aB3", "/firmware/latest/..%252F" })
            servers.production.on(path, Reply::json(R"({"latest":"r9"})"));
        for (auto const& path : { "/firmware/r9?collate=true", "/firmware/r5", "/firmware/r9", "/firmware/r5%3Fx%3D1" })
            servers.production.on(path, firmware_reply());
        servers.production.on("/graphql", title_reply("T"));
        auto got = fetch_layout_firmware_blocking(servers.both(), std::nullopt, pellum_source::Url { c.link });
        EXPECT_EQ(downloads(servers.production), c.asked);
        EXPECT_EQ(servers.staging.total_hits(), 0u);
        if (c.asked.empty()) {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error(), kRefusedLink);
            EXPECT_EQ(servers.production.total_hits(), 0u);
        } else {
            ASSERT_TRUE(got) << got.error();
            // "latest" is always resolved to a real revision id before download. A pasted link
            // carries no current revision, so the record is never up to date.
            EXPECT_NE(got->record.revision_id, "latest");
            EXPECT_FALSE(got->record.up_to_date);
            EXPECT_EQ(got->record.current_revision_id, std::nullopt);
            EXPECT_EQ(got->record.current_note, std::nullopt);
        }
    }
}

TEST(LayoutFirmware, QuerySuffix)
{
    struct Case {
        char const* name;
        PellumSource source;
        std::optional<LayoutIdentity> identity;
        std::vector<std::string> asked;
    };
    // Any link for product id 0x1972 gets alt=true, whatever the slug, and a link for skelmor gets
    // collate=true. A keyboard at hand with product id 0x1969 gets no suffix, while one with
    // 0x1972 gets alt=true.
    Case const cases[] = {
        { "link: skelmor on the alternative board", pellum_source::Link { "L", "r1", "skelmor", 0x1972 }, std::nullopt,
            { "/firmware/r1?alt=true" } },
        { "link: skelmor", pellum_source::Link { "L", "r1", "skelmor", 0x1969 }, std::nullopt, { "/firmware/r1?collate=true" } },
        { "link: corvane on the alternative board", pellum_source::Link { "L", "r1", "corvane", 0x1972 }, std::nullopt,
            { "/firmware/r1?alt=true" } },
        { "link: corvane", pellum_source::Link { "L", "r1", "corvane", 0x1978 }, std::nullopt, { "/firmware/r1" } },
        { "link: latest revision", pellum_source::Link { "L", "latest", "corvane", 0x1978 }, std::nullopt,
            { "/firmware/latest/L", "/firmware/r1" } },
        { "keyboard at hand: skelmor", pellum_source::LatestForConnected {}, LayoutIdentity { "L", "r0", 0x1969, KeyboardModel::Skelmor },
            { "/firmware/latest/L", "/firmware/r1" } },
        { "keyboard at hand: the alternative board", pellum_source::LatestForConnected {},
            LayoutIdentity { "L", "r0", 0x1972, KeyboardModel::Skelmor }, { "/firmware/latest/L", "/firmware/r1?alt=true" } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Servers servers;
        servers.production.on("/firmware/latest/L", Reply::json(R"({"latest":"r1"})"));
        for (auto const& path : { "/firmware/r1", "/firmware/r1?alt=true", "/firmware/r1?collate=true" })
            servers.production.on(path, firmware_reply("intelhex-crlf.hex"));
        servers.production.on("/graphql", title_reply("T"));
        auto got = fetch_layout_firmware_blocking(servers.both(), c.identity, c.source);
        ASSERT_TRUE(got) << got.error();
        EXPECT_EQ(downloads(servers.production), c.asked);
        EXPECT_EQ(got->record.revision_id, "r1");
        EXPECT_EQ(got->descriptor.format, FirmwareFormat::IntelHex);
    }
}

TEST(LayoutFirmware, StagingAnswersWhereProductionHasNoSuchLayout)
{
    auto& records = Records::start();
    Servers servers;
    servers.production.on("/graphql", title_reply("production title"));
    // Only staging serves the firmware, so production's default 404 sends the download on to
    // staging.
    servers.staging.on("/firmware/r1", firmware_reply());
    servers.staging.on("/graphql", title_reply("  staging title "));
    auto got = fetch_layout_firmware_blocking(servers.both(), std::nullopt, pellum_source::Link { "L", "r1", "corvane", 0x1978 });
    ASSERT_TRUE(got) << got.error();

    auto want_descriptor = firmware_descriptor_for_image(got->image, firmware_source::Pellum { "L", "r1" });
    EXPECT_EQ(got->descriptor, want_descriptor);
    // The note comes from the server that served the firmware, with its surrounding spaces
    // trimmed.
    EXPECT_EQ(got->record, (PellumFirmware { want_descriptor, "L", "r1", "staging title", std::nullopt, std::nullopt, false }));
    EXPECT_EQ(servers.production.hits("/firmware/r1"), 1u);
    // Production's title route is never asked, even though it is registered.
    EXPECT_EQ(servers.production.hits("/graphql"), 0u);
    EXPECT_EQ(records.lines(), (std::vector<std::string> {
        fmt::format("INFO {} has no such layout", servers.production.url()),
        fmt::format("INFO Pellum answered from {}", servers.staging.url()),
    }));

    auto json = to_json(got->record);
    // The record's JSON embeds the descriptor's own JSON under "firmware".
    EXPECT_EQ(json.dump(), fmt::format(R"({{"firmware":{},"layout_id":"L","revision_id":"r1","note":"staging title",)"
                                       R"("current_revision_id":null,"current_note":null,"up_to_date":false}})",
                               to_json(want_descriptor).dump()));
}

TEST(LayoutFirmware, KeyboardAtHand)
{
    {
        SCOPED_TRACE("already runs the newest revision: both notes from the server that answered");
        Servers servers;
        servers.staging.on("/firmware/latest/xK9Pq", Reply::json(R"({"latest":"7Yb2L"})"));
        servers.staging.on("/firmware/7Yb2L", firmware_reply("dual.dfu"));
        servers.staging.on("/graphql", title_reply("Thumb keys"));
        auto got = fetch_layout_firmware_blocking(servers.both(), identity(), pellum_source::LatestForConnected {});
        ASSERT_TRUE(got) << got.error();
        EXPECT_EQ(got->record.revision_id, "7Yb2L");
        EXPECT_EQ(got->record.current_revision_id, "7Yb2L");
        EXPECT_EQ(got->record.note, "Thumb keys");
        EXPECT_EQ(got->record.current_note, "Thumb keys");
        EXPECT_TRUE(got->record.up_to_date);
        // Both notes are looked up on staging, once for the newest revision and once for the
        // current one.
        EXPECT_EQ(servers.staging.hits("/graphql"), 2u);
        EXPECT_EQ(servers.production.hits("/firmware/7Yb2L"), 0u);
    }
    {
        SCOPED_TRACE("a newer revision, whose title look-up fails");
        auto& records = Records::start();
        Servers servers;
        servers.production.on("/firmware/latest/xK9Pq", Reply::json(R"({"latest":"new"})"));
        servers.production.on("/firmware/new", firmware_reply("wireless.dfu"));
        // A failing title look-up leaves both notes empty and logs a warning, but the firmware is
        // still returned.
        servers.production.on("/graphql", Reply::json("{}", 500));
        auto got = fetch_layout_firmware_blocking(servers.both(), identity(), pellum_source::LatestForConnected {});
        ASSERT_TRUE(got) << got.error();
        EXPECT_EQ(got->record.note, std::nullopt);
        EXPECT_EQ(got->record.current_note, std::nullopt);
        EXPECT_EQ(got->record.current_revision_id, "7Yb2L");
        EXPECT_FALSE(got->record.up_to_date);
        auto lines = records.lines();
        EXPECT_TRUE(std::ranges::any_of(lines, [](auto const& line) { return line.starts_with("WARN no note for revision new: Network error"); }));
    }
    {
        SCOPED_TRACE("no keyboard, no request");
        Servers servers;
        auto got = fetch_layout_firmware_blocking(servers.both(), std::nullopt, pellum_source::LatestForConnected {});
        EXPECT_EQ(got.error(), NO_KEYBOARD);
        EXPECT_EQ(servers.production.total_hits(), 0u);
    }
    {
        SCOPED_TRACE("both servers lack the layout");
        Servers servers;
        auto got = fetch_layout_firmware_blocking(servers.both(), identity(), pellum_source::LatestForConnected {});
        EXPECT_EQ(got.error(), NO_SUCH_LAYOUT);
    }
}

TEST(LayoutFirmware, FailuresEndThePass)
{
    struct Case {
        char const* name;
        Reply reply;
        std::string_view want;
        std::string_view logged;
    };
    // One byte over the library's limit.
    std::string oversize(vorn_pellum::MAX_FIRMWARE_BYTES + 1, ':');
    Case const cases[] = {
        { "production unavailable", Reply::json("", 503), CANNOT_REACH, "Network error: HTTP status server error (503" },
        { "production unreachable", Reply::dropped(), CANNOT_REACH, "Network error: error sending request" },
        { "not a firmware", Reply::typed("application/octet-stream", "hello"), UNREADABLE_FIRMWARE, "Firmware error: " },
        { "larger than any keyboard holds", Reply::typed("application/octet-stream", oversize), UNREADABLE_FIRMWARE,
            "Firmware error: the download is larger than 16 MiB" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto& records = Records::start();
        Servers servers;
        servers.production.on("/firmware/r1", c.reply);
        // Staging has good firmware, but these failures are not 404s, so it must not be asked.
        servers.staging.on("/firmware/r1", firmware_reply());
        auto got = fetch_layout_firmware_blocking(servers.both(), std::nullopt, pellum_source::Link { "L", "r1", "corvane", 0x1978 });
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error(), c.want);
        EXPECT_EQ(servers.staging.total_hits(), 0u);
        auto lines = records.lines();
        ASSERT_FALSE(lines.empty());
        // Each failure is logged as a warning, and the last line starts with the library's
        // message.
        EXPECT_TRUE(lines.back().starts_with(fmt::format("WARN could not download the firmware: {}", c.logged))) << lines.back();
    }
}
