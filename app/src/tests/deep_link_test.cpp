#include <tarnell_lib/deep_link.hpp>
#include <tarnell_lib/logs.hpp>

#include <gtest/gtest.h>

using namespace tarnell_lib::deep_link;
using tarnell_lib::logs::LogBuffer;

namespace {

// Gives "ok" on success, or else the error's message, so one string comparison covers both
// outcomes.
std::string parse_error(std::string const& text)
{
    auto link = FlashLink::parse(text);
    return link ? "ok" : message(link.error());
}

// Keeps only entries newer than `seq` whose target is "tarnell::app", so lines logged earlier or
// under other targets don't count.
std::vector<tarnell_lib::logs::LogEntry> entries_after(std::uint64_t seq)
{
    std::vector<tarnell_lib::logs::LogEntry> found;
    for (auto const& entry : LogBuffer::global().snapshot().entries) {
        if (entry.seq > seq && entry.target == "tarnell::app")
            found.push_back(entry);
    }
    return found;
}

// Gives the sequence number of the newest entry, or 0 for an empty buffer, as the mark
// entries_after counts from.
std::uint64_t last_seq()
{
    auto entries = LogBuffer::global().snapshot().entries;
    return entries.empty() ? 0 : entries.back().seq;
}

} // namespace

TEST(FlashLink, ParseTable)
{
    std::string const good = "tarnell://flash?geometry=corvane&layout=AbC_1-z&revision=r1";
    // The good link is 59 characters, so the filler is 512 - 59 - 5 = 448 characters and the whole
    // text is exactly 512; adding one more character must fail.
    std::string at_limit = good + "&pad=" + std::string(512 - good.size() - 5, 'x');
    ASSERT_EQ(at_limit.size(), 512u);
    struct Case {
        std::string text;
        std::string want;
    };
    // The table shows that the scheme and host ignore case and allow a single trailing slash but
    // not "//". Empty pairs and unknown keys such as "Layout" are skipped, while a pair with no
    // "=" is malformed. Geometry values are case-sensitive. A layout fails when it is empty,
    // percent-escaped or 65 characters long, and a revision fails when it holds "=". A fragment
    // fails as a malformed query before the host is checked.
    Case cases[] {
        { good, "ok" },
        { at_limit, "ok" },
        { at_limit + "x", "link is longer than 512 characters" },
        { "TARNELL://FLASH/?geometry=skelmor&layout=a&revision=b", "ok" },
        { "https://flash?geometry=skelmor&layout=a&revision=b", "not a tarnell:// link" },
        { "xtarnell://flash", "not a tarnell:// link" },
        { "tarnell:flash", "not a tarnell:// link" },
        { "tarnell://other#frag", "malformed query" },
        { "tarnell://other?geometry=skelmor", "not a tarnell://flash link" },
        { "tarnell://?geometry=skelmor", "not a tarnell://flash link" },
        { "tarnell://flash//?geometry=skelmor", "not a tarnell://flash link" },
        { "tarnell://flash", "no geometry" },
        { "tarnell://flash?layout=a&revision=b", "no geometry" },
        { "tarnell://flash?geometry=skelmor&&Layout=x&x=y&layout=a&revision=b", "ok" },
        { "tarnell://flash?geometry=skelmor&bare&layout=a&revision=b", "malformed query" },
        { "tarnell://flash?geometry=skelmor&geometry=skelmor", "geometry given more than once" },
        { "tarnell://flash?geometry=Skelmor&layout=a&revision=b", "unknown geometry" },
        { "tarnell://flash?geometry=skelmor&revision=b", "no layout" },
        { "tarnell://flash?geometry=skelmor&layout=&revision=b", "invalid layout" },
        { "tarnell://flash?geometry=skelmor&layout=a%20b&revision=b", "invalid layout" },
        { "tarnell://flash?geometry=skelmor&layout=" + std::string(65, 'a') + "&revision=b", "invalid layout" },
        { "tarnell://flash?geometry=skelmor&layout=a", "no revision" },
        { "tarnell://flash?geometry=skelmor&layout=a&revision=b=c", "invalid revision" },
    };
    for (auto const& c : cases) {
        // On a failure this prints the case's text, so the failing row can be found.
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_error(c.text), c.want);
    }
}

TEST(FlashLink, CanonicalTextParsesBack)
{
    // The keys come out of order and the scheme and host are mixed case; the canonical form
    // lowercases them and writes geometry, layout, revision.
    auto link = FlashLink::parse("Tarnell://Flash?revision=r&geometry=wireless-corvane&layout=L").value();
    EXPECT_EQ(link.canonical(), "tarnell://flash?geometry=wireless-corvane&layout=L&revision=r");
    EXPECT_EQ(FlashLink::parse(link.canonical()).value(), link);
}

TEST(FlashLink, HandleLinksKeepsTheLastGoodLinkOnce)
{
    LogBuffer::global().set_line_writer(nullptr);
    PendingLink pending;
    int emitted = 0;
    int fronted = 0;
    // The first callback counts emits, the second counts bringing the window to the front.
    LinkShell shell { [&] { ++emitted; }, [&] { ++fronted; } };
    auto before = last_seq();
    // Of the two good links only the last one (layout b) is kept, and it is logged after the
    // ignored link; one batch gives one emit and one front.
    handle_links(pending,
                 { "tarnell://flash?geometry=corvane&layout=a&revision=1", "tarnell://flash?geometry=corvane&layout=b&revision=2",
                   "tarnell://nope" },
                 shell);
    auto logged = entries_after(before);
    ASSERT_EQ(logged.size(), 2u);
    EXPECT_EQ(logged[0].message, "Ignored a tarnell:// link");
    EXPECT_EQ(logged[0].detail, "not a tarnell://flash link");
    EXPECT_EQ(logged[1].message, "Opened a flash link from Pellum");
    EXPECT_EQ(logged[1].detail, "geometry corvane, layout b, revision 2");
    EXPECT_EQ(emitted, 1);
    EXPECT_EQ(fronted, 1);

    // The payload is a JSON list of link texts, and the surrounding spaces are trimmed from this
    // one. The next two payloads (trailing text after the list, and an object) change nothing, so
    // link c stays pending and emits stays at 2.
    on_deep_link(pending, R"([" tarnell://flash?geometry=skelmor&layout=c&revision=3 "])", shell);
    on_deep_link(pending, R"(["tarnell://flash?geometry=skelmor&layout=d&revision=4"] x)", shell);
    on_deep_link(pending, R"({"not": "a list"})", shell);
    // Taking the link clears it, so a second take gives nothing.
    EXPECT_EQ(take_flash_link(pending), "tarnell://flash?geometry=skelmor&layout=c&revision=3");
    EXPECT_EQ(take_flash_link(pending), std::nullopt);
    EXPECT_EQ(emitted, 2);
}

TEST(FlashLink, OnlyInvalidLinksChangeNothing)
{
    PendingLink pending;
    int emitted = 0;
    // The front callback is null here; a batch with no valid link neither emits nor leaves
    // anything pending.
    handle_links(pending, { "tarnell://flash?geometry=nope" }, { [&] { ++emitted; }, nullptr });
    EXPECT_EQ(emitted, 0);
    EXPECT_EQ(take_flash_link(pending), std::nullopt);
}
