/*
 * Unit tests for the logs module. Entries enter a LogBuffer either directly or through Logger,
 * which drops records the directives reject, converts the level and stamps at_ms from its clock.
 * LogBuffer numbers each entry from 1, cuts oversized fields, keeps only the newest 5000, and
 * hands every stored entry to an optional line writer and to a single sink. Formatting helpers
 * turn entries into text lines, JSON and a whole export document. The directive helpers parse and
 * apply per-target level filters.
 */
#include <tarnell_lib/logs.hpp>

#include <gtest/gtest.h>

using namespace tarnell_lib::logs;
using tlx_core::log::Level;

namespace {

// Uses a fixed at_ms so formatted lines can be compared exactly, and leaves seq for the buffer to
// assign.
LogEntry entry(LogLevel level, std::string target, std::string message)
{
    LogEntry e;
    e.level = level;
    e.target = std::move(target);
    e.message = std::move(message);
    e.at_ms = 1700000000123;
    return e;
}

} // namespace

// 5001 pushes into a 5000-entry buffer drop only the first entry (seq 1), so seq 2 is the oldest
// kept and seq 5001 the newest.
TEST(LogBuffer, KeepsTheNewest5000NumberedFromOne)
{
    tlx_core::FakeClock clock;
    LogBuffer buffer(clock);
    buffer.set_line_writer(nullptr);
    for (int i = 0; i < 5001; ++i)
        buffer.push(entry(LogLevel::Info, "tarnell::app", std::to_string(i)));
    auto snapshot = buffer.snapshot();
    ASSERT_EQ(snapshot.entries.size(), 5000u);
    EXPECT_EQ(snapshot.entries.front().seq, 2u);
    EXPECT_EQ(snapshot.entries.back().seq, 5001u);
    // started_ms comes from the clock given to the constructor, not from the first entry.
    EXPECT_EQ(snapshot.started_ms, clock.unix_ms());
}

// The first sink is installed after "before", so it sees only "after" (seq 2). The second
// install_sink is refused and its sink never runs. The line writer sees both entries.
TEST(LogBuffer, LinesAndSinkSeeTheNumberedEntryOnlyAfterInstall)
{
    LogBuffer buffer;
    std::vector<std::string> lines;
    std::vector<std::uint64_t> sunk;
    buffer.set_line_writer([&](std::string const& line) { lines.push_back(line); });
    buffer.push(entry(LogLevel::Info, "tarnell::app", "before"));
    EXPECT_TRUE(buffer.install_sink([&](LogEntry const& e) { sunk.push_back(e.seq); }));
    EXPECT_FALSE(buffer.install_sink([&](LogEntry const&) { sunk.push_back(999); }));
    buffer.push(entry(LogLevel::Info, "tarnell::app", "after"));
    EXPECT_EQ(sunk, std::vector<std::uint64_t> { 2 });
    EXPECT_EQ(lines.size(), 2u);
    EXPECT_EQ(buffer.snapshot().entries.size(), 2u);
}

// The test only completes if a push made from inside the sink returns, and it then expects both
// entries stored.
TEST(LogBuffer, SinkMayLogWithoutDeadlock)
{
    LogBuffer buffer;
    buffer.set_line_writer(nullptr);
    buffer.install_sink([&](LogEntry const& e) {
        if (e.message == "first")
            buffer.push(entry(LogLevel::Info, "t", "second"));
    });
    buffer.push(entry(LogLevel::Info, "t", "first"));
    EXPECT_EQ(buffer.snapshot().entries.size(), 2u);
}

// Both 10,000,000-byte fields are cut to kFieldLimit bytes plus "…" (three UTF-8 bytes). The sink
// receives the cut message, and the line stays under three limits, so the line writer got the cut
// fields too.
TEST(LogBuffer, CutsLongMessagesAndDetailsEverywhereTheEntryGoes)
{
    LogBuffer buffer;
    std::string line;
    std::size_t sunk_message = 0;
    buffer.set_line_writer([&](std::string const& l) { line = l; });
    buffer.install_sink([&](LogEntry const& e) { sunk_message = e.message.size(); });
    auto big = entry(LogLevel::Error, "tarnell_lib::pellum", std::string(10'000'000, 'm'));
    big.detail = std::string(10'000'000, 'd');
    buffer.push(std::move(big));
    auto kept = buffer.snapshot().entries.back();
    std::string const ellipsis = "…";
    EXPECT_EQ(kept.message, std::string(LogBuffer::kFieldLimit, 'm') + ellipsis);
    EXPECT_EQ(kept.detail, std::string(LogBuffer::kFieldLimit, 'd') + ellipsis);
    EXPECT_EQ(sunk_message, kept.message.size());
    EXPECT_LT(line.size(), 3 * LogBuffer::kFieldLimit);
}

// Layout: at_ms, the level name padded to five characters, target, ": ", message, then the detail
// in parentheses whenever it is set, even when empty. The device is never written.
TEST(LogLine, Format)
{
    struct Case {
        char const* name;
        LogEntry entry;
        std::string want;
    };
    auto with_detail = entry(LogLevel::Warn, "tarnell::app", "Couldn't bring the window to the front");
    with_detail.detail = "no window";
    auto with_device = entry(LogLevel::Info, "tarnell::keyboard", "Connected");
    with_device.device = "usb:1";
    auto empty_detail = entry(LogLevel::Debug, "vorn_core::hid", "x");
    empty_detail.detail = "";
    std::vector<Case> cases {
        { "warn with detail", with_detail, "1700000000123 WARN  tarnell::app: Couldn't bring the window to the front (no window)" },
        { "error fills five", entry(LogLevel::Error, "a", "m"), "1700000000123 ERROR a: m" },
        { "device is not written", with_device, "1700000000123 INFO  tarnell::keyboard: Connected" },
        { "empty detail keeps brackets", empty_detail, "1700000000123 DEBUG vorn_core::hid: x ()" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(format_log_line(c.entry), c.want);
    }
}

// Keys follow field order, unset optionals appear as null, and the level is spelled as its enum
// name.
TEST(LogEntryJson, KeepsKeyOrderAndNulls)
{
    auto e = entry(LogLevel::Trace, "t", "m");
    e.seq = 7;
    EXPECT_EQ(tlx_core::compact(to_json(e)),
              R"({"seq":7,"at_ms":1700000000123,"level":"Trace","target":"t","message":"m","detail":null,"device":null})");
}

// The fixed list has nine directives, and the first, with an empty prefix and filter 3, applies to
// every target.
TEST(LogDirectives, FixedListAndPrefixRules)
{
    auto const& directives = log_directives();
    ASSERT_EQ(directives.size(), 9u);
    // A record passes when its level number does not exceed the matching filter.
    EXPECT_EQ(directives[0].prefix, "");
    EXPECT_EQ(directives[0].filter, 3);

    struct Case {
        Level level;
        char const* target;
        bool want;
    };
    // "vorn_core_extra" and "vornx" fail while "vorn_core" and "vorn_core::hid" pass, so a prefix
    // matches only a whole target or a part ending at "::".
    Case cases[] {
        { Level::Debug, "vorn_core::hid", true },
        { Level::Trace, "vorn_core::hid", false },
        { Level::Debug, "vorn_core", true },
        { Level::Debug, "vorn_core_extra", false },
        { Level::Debug, "vornx", false },
        { Level::Debug, "vorn::x", true },
        { Level::Debug, "tarnell_lib::settings", false },
        { Level::Warn, "tarnell_lib::settings", true },
        { Level::Info, "anything", true },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.target);
        EXPECT_EQ(directives_enable(directives, static_cast<std::uint8_t>(c.level), c.target), c.want);
    }
}

TEST(LogDirectives, ParseRules)
{
    // "WARN" has no '=' and becomes the catch-all with filter 2. "a=bogus" is dropped, leaving
    // four directives: WARN, a=debug, a=error and b=off.
    auto parsed = parse_log_directives("WARN,a=bogus,a=debug,a=error,b=off");
    ASSERT_EQ(parsed.size(), 4u);
    EXPECT_EQ(parsed[0].filter, 2);
    // Equal prefixes: the later one wins.
    EXPECT_FALSE(directives_enable(parsed, 4, "a::x"));
    EXPECT_TRUE(directives_enable(parsed, 1, "a"));
    // "off" stops even level 1 for b.
    EXPECT_FALSE(directives_enable(parsed, 1, "b"));
    // Nothing valid: error, warn and info pass everywhere.
    auto none = parse_log_directives("nonsense");
    EXPECT_TRUE(none.empty());
    // With no directives, the fallback filter 3 lets level 3 through and stops level 4.
    EXPECT_TRUE(directives_enable(none, 3, "x"));
    EXPECT_FALSE(directives_enable(none, 4, "x"));
}

// FakeClock(42) makes at_ms exactly 42. The fixed directives keep hid Debug, drop its Trace, and
// hold settings to Warn.
TEST(Logger, StoresPassingRecordsWithShiftedLevel)
{
    tlx_core::FakeClock clock(42);
    LogBuffer buffer(clock);
    buffer.set_line_writer(nullptr);
    Logger logger(buffer, clock);
    logger.log({ Level::Debug, "vorn_core::hid", "kept" });
    logger.log({ Level::Trace, "vorn_core::hid", "dropped" });
    logger.log({ Level::Debug, "tarnell_lib::settings", "dropped" });
    logger.log({ Level::Warn, "tarnell_lib::settings", "warned" });
    auto entries = buffer.snapshot().entries;
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].level, LogLevel::Debug);
    EXPECT_EQ(entries[1].level, LogLevel::Warn);
    EXPECT_EQ(entries[1].message, "warned");
    EXPECT_EQ(entries[1].at_ms, 42u);
    // A Logger record carries no detail.
    EXPECT_FALSE(entries[1].detail);
}

// An empty snapshot yields only the header, the Started line and a blank line. An empty exportedAt
// leaves "· " at the end of the header, the start text is copied unparsed, and started_ms does not
// appear.
TEST(LogExport, HeaderStartedLineAndOneLinePerEntry)
{
    LogSnapshot empty { 5, {} };
    EXPECT_EQ(format_log_export(empty, "2.1.1", "", "not a time"), "Tarnell 2.1.1 \u00B7 Linux \u00B7 \nStarted not a time\n\n");

    auto warn = entry(LogLevel::Warn, "tarnell::app", "w");
    warn.detail = "why";
    LogSnapshot two { 5, { entry(LogLevel::Error, "a", "e"), warn } };
    EXPECT_EQ(format_log_export(two, "2.1.1", "today", "earlier"),
              "Tarnell 2.1.1 \u00B7 Linux \u00B7 today\nStarted earlier\n\n"
              "1700000000123 ERROR a: e\n"
              "1700000000123 WARN  tarnell::app: w (why)\n");
}
