// The battery records: their exact JSON forms, the strict reading of samples lines and summary
// files, the samples stream and the summary save.
#include <tarnell_lib/battery.hpp>

#include <fstream>
#include <limits>

#include <gtest/gtest.h>

#include <tlx_core/json_file.hpp>
#include <tlx_core/testing/temp_dir.hpp>

namespace tarnell_lib::battery {
namespace {

// Serializes through serialize_sample into a fresh string, so the tests compare the exact text,
// member order and spacing included, rather than a parsed value.
std::string compact(Sample const& sample)
{
    std::string out;
    serialize_sample(sample, out);
    return out;
}

// Same as the Sample overload, through serialize_session, so the session tests also pin down the
// exact written text.
std::string compact(Session const& session)
{
    std::string out;
    serialize_session(session, out);
    return out;
}

// Sets only the four members a new session needs and leaves the rest at their defaults, so
// sample_count is 0 and the optional members are absent.
Session new_session(std::string id, SessionTransport transport, std::string name, std::uint64_t started_at)
{
    Session session;
    session.id = std::move(id);
    session.transport = transport;
    session.device_name = std::move(name);
    session.started_at = started_at;
    return session;
}

// Fills every member at or near the limits of its type (t at the largest uint64, soc 255, voltage
// 65535, current -32768) so that widths and signs are checked at their edges. The errors include a
// quote, a comma, a newline and a control byte to exercise string escaping.
Sample full_sample()
{
    Sample sample;
    sample.t = std::numeric_limits<std::uint64_t>::max();
    // The aggregate's positions follow the written key order, soc through vbus, and 0x0B is
    // written in decimal as 11. The right half leaves five members as nullopt, so their keys are
    // omitted from its written form.
    sample.left = { 255, 65535, -32768, -5, 600, 0, 0x0B, 1, 2, Source::Nrf, true, false };
    sample.right = { 0, 0, 32767, 2450, std::nullopt, 90, std::nullopt, std::nullopt, std::nullopt, Source::Wired, std::nullopt, true };
    sample.combined_soc = 78;
    sample.usb = ChargePolicy { 500, 0, "state 9" };
    sample.errors = { "telemetry: no reply", "a \"quoted\", line\nend\x01 \xC3\xA9" };
    return sample;
}

TEST(BatteryRecords, WrittenCompactWithAbsentMembersLeftOut)
{
    Sample with_empty_usb;
    with_empty_usb.usb = ChargePolicy {};
    auto started = new_session("1700000000000", SessionTransport::Usb, "Wireless Corvane", 1'700'000'000'000);
    Session ended = started;
    ended.transport = SessionTransport::Ble;
    ended.ended_at = 1'700'000'005'000;
    ended.sample_count = 5;
    ended.note = "desk";
    ended.last_left_soc = 79;
    ended.first_right_soc = 90;

    struct Case {
        char const* name;
        std::string written;
        std::string want;
    };
    // Absent optional members are left out, but "t", "left" and "right" are always written. An
    // empty policy is written as {}, and a just-started session still writes "sampleCount":0.
    std::vector<Case> cases {
        { "halves that report nothing", compact(Sample {}), R"({"t":0,"left":{},"right":{}})" },
        { "a policy with no field", compact(with_empty_usb), R"({"t":0,"left":{},"right":{},"usb":{}})" },
        { "every member",
          compact(full_sample()),
          R"({"t":18446744073709551615,"left":{"soc":255,"voltage_mv":65535,"current_ma":-32768,"temp_cdeg":-5,"tte_min":600,)"
          R"("ttf_min":0,"chg_status":11,"chg_error":1,"chg_sensor":2,"source":"nrf","charging":true,"vbus":false},)"
          R"("right":{"soc":0,"voltage_mv":0,"current_ma":32767,"temp_cdeg":2450,"ttf_min":90,"source":"wired","vbus":true},)"
          R"("combinedSoc":78,"usb":{"charge_limit_ma":500,"charge_current_ma":0,"charge_state":"state 9"},)"
          R"("errors":["telemetry: no reply","a \"quoted\", line\nend\u0001 é"]})" },
        { "a session just started", compact(started),
          R"({"id":"1700000000000","transport":"usb","deviceName":"Wireless Corvane","startedAt":1700000000000,"sampleCount":0})" },
        { "a session with every member", compact(ended),
          R"({"id":"1700000000000","transport":"ble","deviceName":"Wireless Corvane","startedAt":1700000000000,)"
          R"("endedAt":1700000005000,"sampleCount":5,"note":"desk","lastLeftSoc":79,"firstRightSoc":90})" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.written, c.want);
    }
}

TEST(BatteryRecords, WhatIsWrittenReadsBackTheSame)
{
    auto sample = full_sample();
    // The full sample and a session at its limits (endedAt at the largest uint64, sampleCount
    // 0xFFFFFFFF, a quote in the name) must compare equal after being written and read back.
    EXPECT_EQ(deserialize_sample_line(compact(sample)).value(), sample);
    Session session { "x-1", SessionTransport::Ble, "Wire\"less", 0, std::numeric_limits<std::uint64_t>::max(), 0xFFFF'FFFF, "", 0, 255, 1, 2 };
    EXPECT_EQ(deserialize_session_file(compact(session)).value(), session);
}

TEST(BatteryRecords, SamplesLinesReadByTheStrictRules)
{
    struct Case {
        char const* line;
        std::optional<std::string> reads_as; // the sample written back, or nothing when the line is unreadable
    };
    std::string const empty = R"({"t":0,"left":{},"right":{}})";
    // A missing member reads as its default, and null counts as absent for optional members.
    // Unknown keys are skipped whatever they nest. The array form maps positions in the order t,
    // left, right, combinedSoc, usb, errors, so a seventh element is refused. Non-integer numbers,
    // including 1e2 and -0, are refused, as are values past 2^64-1, duplicate keys even when the
    // first is null, out-of-range values, wrong-case names, wrong types and trailing text.
    std::vector<Case> cases {
        { "{}", empty },
        { " \t{}\r ", empty },
        { R"({"t":5,"left":{"soc":80}})", R"({"t":5,"left":{"soc":80},"right":{}})" },
        { R"({"left":{"current_ma":-32768,"voltage_mv":65535,"temp_cdeg":-5}})", R"({"t":0,"left":{"voltage_mv":65535,"current_ma":-32768,"temp_cdeg":-5},"right":{}})" },
        { R"({"left":{"source":{"esb":null}}})", R"({"t":0,"left":{"source":"esb"},"right":{}})" },
        { R"({"left":{"source":null,"charging":null}})", empty },
        { R"({"combinedSoc":null,"usb":null,"errors":[]})", empty },
        { R"({"usb":{}})", R"({"t":0,"left":{},"right":{},"usb":{}})" },
        { R"({"usb":{"charge_current_m":5}})", R"({"t":0,"left":{},"right":{},"usb":{}})" },
        { R"({"extra":{"a":[1,-0,2.5e3,{"b":null}],"c":"d"},"t":3})", R"({"t":3,"left":{},"right":{}})" },
        { R"({"\u0074":9})", R"({"t":9,"left":{},"right":{}})" },
        { R"([7,{"soc":1},{},null,null,[]])", R"({"t":7,"left":{"soc":1},"right":{}})" },
        { "[7]", R"({"t":7,"left":{},"right":{}})" },
        { R"({"t":18446744073709551615})", R"({"t":18446744073709551615,"left":{},"right":{}})" },
        { R"({"t":1.5})", std::nullopt },
        { R"({"t":1e2})", std::nullopt },
        { R"({"t":-0})", std::nullopt },
        { R"({"t":18446744073709551616})", std::nullopt },
        { R"({"t":null})", std::nullopt },
        { R"({"t":1,"t":1})", std::nullopt },
        { R"({"t":null,"t":1})", std::nullopt },
        { R"({"left":null})", std::nullopt },
        { R"({"left":{"soc":300}})", std::nullopt },
        { R"({"left":{"soc":50.0}})", std::nullopt },
        { R"({"left":{"soc":"50"}})", std::nullopt },
        { R"({"combinedSoc":256})", std::nullopt },
        { R"({"left":{"voltage_mv":65536}})", std::nullopt },
        { R"({"left":{"voltage_mv":-1}})", std::nullopt },
        { R"({"left":{"current_ma":-32769}})", std::nullopt },
        { R"({"left":{"source":"NRF"}})", std::nullopt },
        { R"({"left":{"source":{"nrf":1}}})", std::nullopt },
        { R"({"left":{"source":{"nrf":null,"esb":null}}})", std::nullopt },
        { R"({"left":{"charging":1}})", std::nullopt },
        { R"({"errors":null})", std::nullopt },
        { R"({"errors":[1]})", std::nullopt },
        { R"({"t":1}{"t":2})", std::nullopt },
        { R"({"t":1)", std::nullopt },
        { R"([1,{},{},null,null,[],5])", std::nullopt },
        { R"("sample")", std::nullopt },
        { "null", std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.line);
        auto read = deserialize_sample_line(c.line);
        // Comparing the written-back form lets one string state both that the line was accepted
        // and exactly what was kept from it.
        EXPECT_EQ(read ? std::optional(compact(*read)) : std::nullopt, c.reads_as);
    }
    // Nesting inside a key nobody reads is refused past its limit, like any other fault.
    auto nested = [](std::size_t depth) { return "{\"x\":" + std::string(depth, '[') + std::string(depth, ']') + "}"; };
    // Key "x" is never read, yet one array more than the accepted depth makes the whole line fail.
    EXPECT_TRUE(deserialize_sample_line(nested(kMaxNesting - 1)));
    EXPECT_FALSE(deserialize_sample_line(nested(kMaxNesting)));
}

TEST(BatteryRecords, SummaryFilesReadByTheStrictRules)
{
    struct Case {
        char const* text;
        std::optional<std::string> reads_as;
    };
    // The id, transport, deviceName and startedAt members are required. sampleCount defaults to 0
    // and is always written back.
    std::string const least = R"({"id":"a","transport":"usb","deviceName":"W","startedAt":1,"sampleCount":0})";
    // endedAt, note and lastLeftSoc accept null as absent, but sampleCount may only be left out,
    // never null. The array form follows id, transport, deviceName, startedAt, endedAt,
    // sampleCount, so three elements are too few. A 0xFF byte inside a string is refused, and so
    // is empty text.
    std::vector<Case> cases {
        { R"({"id":"a","transport":"usb","deviceName":"W","startedAt":1})", least },
        { R"( {"startedAt":1,"deviceName":"W","transport":"usb","id":"a","extra":[{}]} )", least },
        { R"({"id":"a","transport":"usb","deviceName":"W","startedAt":1,"endedAt":null,"note":null,"lastLeftSoc":null})", least },
        { R"({"id":"a","transport":{"ble":null},"deviceName":"W","startedAt":1,"sampleCount":3})",
          R"({"id":"a","transport":"ble","deviceName":"W","startedAt":1,"sampleCount":3})" },
        { R"(["a","usb","W",1])", least },
        { R"(["a","usb","W",1,2,3])", R"({"id":"a","transport":"usb","deviceName":"W","startedAt":1,"endedAt":2,"sampleCount":3})" },
        { R"(["a","usb","W"])", std::nullopt },
        { R"({"id":"a","transport":"usb","deviceName":"W","startedAt":1,"sampleCount":null})", std::nullopt },
        { R"({"id":"a","transport":"usb","deviceName":"W"})", std::nullopt },
        { R"({"id":"a","transport":"USB","deviceName":"W","startedAt":1})", std::nullopt },
        { R"({"id":null,"transport":"usb","deviceName":"W","startedAt":1})", std::nullopt },
        { R"({"id":"a","transport":"usb","deviceName":"W","startedAt":1,"lastLeftSoc":256})", std::nullopt },
        { R"({"id":"a","transport":"usb","deviceName":"W","startedAt":1}x)", std::nullopt },
        { "{\"id\":\"a\xFF\",\"transport\":\"usb\",\"deviceName\":\"W\",\"startedAt\":1}", std::nullopt },
        { "", std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        auto read = deserialize_session_file(c.text);
        EXPECT_EQ(read ? std::optional(compact(*read)) : std::nullopt, c.reads_as);
    }
    // The fault says what failed and where, for the warning that names the file.
    EXPECT_EQ(deserialize_session_file("{\"id\":\"a\",\n\"transport\":\"usb\",\"deviceName\":\"W\"}").error().text(),
              "missing field `startedAt` at line 2 column 35");
}

TEST(BatteryRecords, TheStreamPassesOverLinesThatDoNotRead)
{
    // Gathers the t of every line the stream accepts, then checks that next() keeps returning
    // nothing once the stream is used up.
    auto ts = [](std::string_view text) {
        std::vector<std::uint64_t> found;
        SampleStream stream(text);
        while (auto sample = stream.next())
            found.push_back(sample->t);
        EXPECT_FALSE(stream.next());
        return found;
    };
    // CRLF endings must give the same results as LF endings.
    EXPECT_EQ(ts("{\"t\":1}\r\n{\"t\":2}\r\n"), ts("{\"t\":1}\n{\"t\":2}\n"));
    EXPECT_EQ(ts("{\"t\":1}\r\n{\"t\":2}\r\n"), (std::vector<std::uint64_t> { 1, 2 }));
    // Blank and whitespace-only lines are skipped and do not stop the stream.
    EXPECT_EQ(ts("\n  \t\n{\"t\":1}\n\n{\"t\":2}\n \n"), (std::vector<std::uint64_t> { 1, 2 }));
    EXPECT_EQ(ts("{\"t\":1}\n{\"t\":2,\"t\":2}\n{\"t\":3}{}\n{\"t\":4}\n{\"t\":5,\"le"), (std::vector<std::uint64_t> { 1, 4 }));
    // A final line with no newline is still read.
    EXPECT_EQ(ts("{\"t\":1}"), (std::vector<std::uint64_t> { 1 }));
    EXPECT_EQ(ts(""), (std::vector<std::uint64_t> {}));
}

TEST(BatteryRecords, SavingCreatesTheFolderAndReplacesTheSummaryWhole)
{
    tlx_core::testing::TempDir dir;
    auto const battery = dir.path() / "data/app/battery";
    auto session = new_session("17", SessionTransport::Usb, "Wireless Corvane", 17);
    // The nested battery folder does not exist inside the fresh temp dir, so the first save must
    // create it.
    ASSERT_TRUE(save_session(battery, session));
    session.sample_count = 4;
    ASSERT_TRUE(save_session(battery, session));
    // The second save replaces the whole file: it holds exactly the latest session's text, with
    // sampleCount 4. No .tmp file is left behind, and saving never creates a samples file.
    EXPECT_EQ(tlx_core::read_file_bytes(battery / "17.json").value(), compact(session));
    EXPECT_FALSE(std::filesystem::exists(battery / "17.json.tmp"));
    EXPECT_FALSE(std::filesystem::exists(battery / "17.jsonl"));
    // A file name is only ever built from an id of the allowed characters.
    session.id = "../17";
    // An id containing a slash and dots fails validation, so nothing is written outside the
    // battery folder.
    EXPECT_FALSE(save_session(battery, session));
}

TEST(BatteryRecords, SessionIdsOfOneToSixtyFourLettersDigitsAndDashes)
{
    // Valid ids are 1 to 64 ASCII letters, digits or dashes, so 64 characters pass and 65 fail. An
    // underscore, dot, space, slash or any non-ASCII byte makes an id fail.
    for (std::string const& id : std::vector<std::string> { "1", "1700000000000-2", "Ab-9", std::string(64, 'x') })
        EXPECT_TRUE(is_valid_session_id(id)) << id;
    for (std::string const& id : std::vector<std::string> { "", std::string(65, 'x'), "a_b", "a.b", "a b", "../a", "a/b", "\xC3\xA9" })
        EXPECT_FALSE(is_valid_session_id(id)) << id;
}

} // namespace
} // namespace tarnell_lib::battery
