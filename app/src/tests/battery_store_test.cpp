// The session store: new ids, the listing and its statistics cache, opening and deleting sessions.
#include <tarnell_lib/battery.hpp>

#include <fstream>

#include <gtest/gtest.h>

#include "battery_support.hpp"
#include "shell_fixture.hpp"

namespace tarnell_lib::battery {
namespace {

using tlx_core::Json;
namespace fs = std::filesystem;

using tarnell_lib::testing::stored;

// Creates the parent folders first, so tests can write into a battery folder that does not exist
// yet. The temporary stream is flushed and closed at the end of the statement.
void write(fs::path const& path, std::string_view text)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Returns one stored line holding only the left SoC. It ends in a line feed, so lines can be
// concatenated into a file.
std::string sample_line(std::uint64_t t, std::uint8_t soc)
{
    Sample sample;
    sample.t = t;
    sample.left.soc = soc;
    std::string line;
    serialize_sample(sample, line);
    return line + "\n";
}

class BatteryStoreTest : public testing::ShellTest {
protected:
    BatteryStoreTest() { start(); }

    BatteryStore& store() { return *app->try_state<BatteryStore>(); }
    fs::path battery_dir() { return store().dir(); }

    void save(Session const& session, std::string_view samples = {})
    {
        ASSERT_TRUE(save_session(battery_dir(), session));
        if (!samples.empty())
            write(samples_path(battery_dir(), session.id), samples);
    }

    /// What a recording holds in memory, as the recorder keeps it.
    void recording(Session const& session)
    {
        // Sets the recorder's state under its lock the way a running recording holds it, so the
        // store treats this session as live.
        app->try_state<Recorder>()->with_locked([&](RecorderInner& inner) {
            inner.session = session;
            inner.recording = true;
            inner.token = std::make_shared<StopToken>();
        });
    }

    std::vector<std::string> listed_ids()
    {
        std::vector<std::string> ids;
        for (auto const& row : call("battery_sessions").value)
            ids.push_back(row["session"]["id"].get<std::string>());
        return ids;
    }
};

// A new id is the start time in milliseconds. If either the summary or the samples file of that
// name exists, the next free suffix is appended: -2, then -3.
TEST_F(BatteryStoreTest, NewIdsPassOverEitherFileOfAName)
{
    constexpr std::uint64_t T = 1'718'000'000'000;
    EXPECT_EQ(store().new_session_id(T), "1718000000000");
    write(battery_dir() / "1718000000000.jsonl", "");
    EXPECT_EQ(store().new_session_id(T), "1718000000000-2");
    save(stored("1718000000000", T));
    save(stored("1718000000000-2", T));
    EXPECT_EQ(store().new_session_id(T), "1718000000000-3");
}

TEST_F(BatteryStoreTest, WithoutABatteryFolderNothingIsStoredAndNothingFails)
{
    // With no battery folder every call succeeds: the listing is empty, opening gives null, and
    // deleting answers null.
    EXPECT_EQ(call("battery_sessions").value, Json::array());
    EXPECT_EQ(call("battery_session", Json { { "id", "1" } }).value, Json(nullptr));
    auto deleted = call("battery_delete", Json { { "id", "1" } });
    EXPECT_TRUE(deleted.ok);
    EXPECT_EQ(deleted.value, Json(nullptr));
}

TEST_F(BatteryStoreTest, ListsReadableSummariesNewestFirst)
{
    save(stored("a", 1));
    save(stored("c", 3));
    save(stored("b", 2));
    // Listed under the id it holds, not the file's name.
    write(battery_dir() / "d.json", R"({"id":"other","transport":"ble","deviceName":"W","startedAt":4})");
    // None of these is a readable summary of a valid id.
    write(battery_dir() / "bad_id.json", R"({"id":"x","transport":"usb","deviceName":"W","startedAt":9})");
    write(battery_dir() / "UP.JSON", R"({"id":"UP","transport":"usb","deviceName":"W","startedAt":9})");
    write(battery_dir() / ".json", R"({"id":"x","transport":"usb","deviceName":"W","startedAt":9})");
    write(battery_dir() / "e.json.tmp", R"({"id":"e","transport":"usb","deviceName":"W","startedAt":9})");
    write(battery_dir() / "f.jsonl", sample_line(1, 50));
    fs::create_directories(battery_dir() / "g.json");
    write(battery_dir() / "h.json", R"({"id":"h","transport":"usb"})");

    // Rows are ordered by startedAt, newest first: other (4), c, b, a. Every other entry is
    // skipped.
    EXPECT_EQ(listed_ids(), (std::vector<std::string> { "other", "c", "b", "a" }));
    // A second listing gives the same rows. Only the summary missing deviceName produces a
    // warning, once per listing, so there are two warnings in all.
    EXPECT_EQ(listed_ids(), (std::vector<std::string> { "other", "c", "b", "a" }));
    auto warnings = log.with_target("tarnell_lib::battery");
    ASSERT_EQ(warnings.size(), 2u) << "one warning per listing";
    EXPECT_EQ(warnings[0].message,
              fmt::format("ignoring unreadable {}: missing field `deviceName` at line 1 column 28", (battery_dir() / "h.json").string()));

    // Opening the listed id reads the summary named after it.
    EXPECT_EQ(call("battery_session", Json { { "id", "other" } }).value, Json(nullptr));
    // Ids that are empty or contain a separator or a dot open nothing.
    for (auto const* id : { "", "a/b", "a.b", "d.json" })
        EXPECT_EQ(call("battery_session", Json { { "id", id } }).value, Json(nullptr)) << id;
}

TEST_F(BatteryStoreTest, AnEntryThatCannotBeReadIsPassedOver)
{
    save(stored("a", 1));
    save(stored("b", 2));
    save(stored("c", 3));
    // A dangling link still appears as a folder entry, giving four entries together with the three
    // summaries.
    fs::create_symlink(battery_dir() / "nowhere.json", battery_dir() / "dangling.json");
    auto listed = list_folder(battery_dir());
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->size(), 4u);
    // The platform fails to read an entry between the first and the others.
    store().set_list_folder([](fs::path const& folder) {
        auto entries = list_folder(folder);
        if (entries)
            entries->insert(entries->begin() + 1, std::unexpected(std::make_error_code(std::errc::io_error)));
        return entries;
    });
    EXPECT_EQ(listed_ids(), (std::vector<std::string> { "c", "b", "a" }));
    EXPECT_TRUE(log.with_target("tarnell_lib::battery").empty());
}

TEST_F(BatteryStoreTest, ARecordingShowsItsLiveSummaryWithTheSamplesStoredSoFar)
{
    // The saved summary has a count of 0, while the recorder's copy has two samples and their
    // SoCs. Listing and opening must show the live copy, with statistics read from the two samples
    // in the file.
    auto session = stored("live", 10, 0);
    save(session);
    write(samples_path(battery_dir(), "live"), sample_line(1000, 80) + sample_line(2000, 79));
    auto live = session;
    live.sample_count = 2;
    live.first_left_soc = 80;
    live.last_left_soc = 79;
    recording(live);

    auto rows = call("battery_sessions").value;
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["session"], to_json(live));
    EXPECT_EQ(rows[0]["stats"]["left"]["sample_count"], 2);
    auto opened = call("battery_session", Json { { "id", "live" } }).value;
    EXPECT_EQ(opened["session"], to_json(live));
    EXPECT_EQ(opened["samples"].size(), 2u);

    // Deleting a live session is refused with a message. Once the recording stops, deleting
    // removes both the summary and the samples file.
    auto deleted = call("battery_delete", Json { { "id", "live" } });
    EXPECT_FALSE(deleted.ok);
    EXPECT_EQ(deleted.value, "Stop the recording first");
    stop_by_request(*app);
    EXPECT_TRUE(call("battery_delete", Json { { "id", "live" } }).ok);
    EXPECT_FALSE(fs::exists(summary_path(battery_dir(), "live")));
    EXPECT_FALSE(fs::exists(samples_path(battery_dir(), "live")));
}

TEST_F(BatteryStoreTest, StatisticsAreComputedAgainOnlyWhenTheSampleCountChanges)
{
    // Cached statistics are keyed on the summary's sample count, not on the file's contents. Here
    // 90 to 80 gives -10 and one cached entry.
    save(stored("s", 1, 2), sample_line(0, 90) + sample_line(3'600'000, 80));
    auto left_delta = [&] { return call("battery_sessions").value[0]["stats"]["left"]["soc_delta"]; };
    EXPECT_EQ(left_delta(), -10);
    EXPECT_EQ(store().cached_stats(), 1u);

    // More samples under the same count: the cached figures stand.
    std::ofstream(samples_path(battery_dir(), "s"), std::ios::app) << sample_line(7'200'000, 60);
    // The file now holds a third sample, but the summary still says two, so the cached -10 is
    // returned.
    EXPECT_EQ(left_delta(), -10);
    save(stored("s", 1, 3));
    // Saving a count of three invalidates the entry, and the figures are recomputed from 90 to 60.
    EXPECT_EQ(left_delta(), -30);

    EXPECT_TRUE(call("battery_delete", Json { { "id", "s" } }).ok);
    // Deleting the session drops its cache entry.
    EXPECT_EQ(store().cached_stats(), 0u);
}

TEST_F(BatteryStoreTest, DeleteRefusesBadIdsAndStopsAtTheFirstFailure)
{
    // Empty ids and ids containing an underscore, a dot or a path are refused with the same text.
    for (auto const* id : { "", "a_b", "a.b", "../x" }) {
        auto refused = call("battery_delete", Json { { "id", id } });
        EXPECT_FALSE(refused.ok) << id;
        EXPECT_EQ(refused.value, "No such session") << id;
    }
    // A 65-character id is refused the same way.
    auto long_id = call("battery_delete", Json { { "id", std::string(65, 'a') } });
    EXPECT_EQ(long_id.value, "No such session");

    // The samples go first: when they cannot, the summary stays and the system's text is answered.
    save(stored("s", 1));
    // Turning the samples path into a non-empty folder makes its removal fail with
    // directory_not_empty's text. The summary is removed only after the samples, so it remains.
    write(samples_path(battery_dir(), "s") / "in-the-way", "x");
    auto failed = call("battery_delete", Json { { "id", "s" } });
    EXPECT_FALSE(failed.ok);
    EXPECT_EQ(failed.value, std::make_error_code(std::errc::directory_not_empty).message());
    EXPECT_TRUE(fs::exists(summary_path(battery_dir(), "s")));
}

TEST_F(BatteryStoreTest, ASamplesFileThatIsNotUtf8CountsAsNoSamples)
{
    // One invalid UTF-8 byte on any line makes the whole file read as no samples, including the
    // valid lines around it. This holds for loading, streaming and opening alike.
    save(stored("s", 1, 2), sample_line(0, 90) + "{\"t\":1,\"errors\":[\"\xFF\"]}\n" + sample_line(1000, 80));
    EXPECT_TRUE(store().load_samples("s").empty());
    EXPECT_EQ(store().stream_stats("s"), compute_session_stats("s", {}));
    EXPECT_EQ(call("battery_session", Json { { "id", "s" } }).value["samples"], Json::array());
}

TEST_F(BatteryStoreTest, ALineLongerThanAReadBlockReadsAndAStrayByteInItStillCounts)
{
    // The store reads a samples file in blocks of this size.
    constexpr std::size_t block = std::size_t { 1 } << 20;
    // A sample whose one error text makes its line `length` bytes long, line feed included.
    auto long_line = [](std::uint64_t t, std::size_t length) {
        // frame is the length of the same line with an empty error text, so padding with length -
        // frame characters makes the line exactly length bytes long.
        auto const frame = sample_line(t, 1).size() + std::string_view(R"(,"errors":[""])").size();
        Sample sample;
        sample.t = t;
        sample.left.soc = 1;
        sample.errors.push_back(std::string(length - frame, 'x'));
        std::string line;
        serialize_sample(sample, line);
        return line + "\n";
    };
    auto const long_sample = long_line(2, 3 * block);
    auto last_without_feed = long_sample;
    last_without_feed.pop_back();
    // Its carriage return is the last byte of the second block, its line feed the first of the third.
    auto with_return = long_line(2, 2 * block - sample_line(1, 90).size());
    // The first line plus this one end at exactly 2 MiB. Inserting the carriage return before the
    // line feed moves the feed to offset 2 MiB, the first byte of the third block, and leaves the
    // return as the last byte of the second.
    with_return.insert(with_return.size() - 1, "\r");
    auto stray = long_sample;
    // The line starts in the first block, while this 0xFF lies about 1.5 MiB in, in the second, so
    // the check must carry across blocks.
    stray[stray.size() / 2] = '\xFF';
    // A three-byte sign whose first byte is the last one of the first block read.
    Sample euro;
    euro.t = 3;
    euro.errors.push_back("\xE2\x82\xAC");
    std::string straddling;
    serialize_sample(euro, straddling);
    // The first line is block - 1 - p bytes long, where p is the offset of 0xE2 in the euro line.
    // That byte therefore lands at offset block - 1, the last byte of the first block.
    straddling = long_line(1, block - 1 - straddling.find('\xE2')) + straddling + "\n";
    struct Case {
        char const* name;
        std::string text;
        std::vector<std::uint64_t> want; // the samples' times; none for a file that counts as none
    };
    Case const cases[] {
        { "a sample line three blocks long", sample_line(1, 90) + long_sample + sample_line(3, 80), { 1, 2, 3 } },
        { "a long line whose carriage return ends a block", sample_line(1, 90) + with_return + sample_line(3, 80), { 1, 2, 3 } },
        { "a long last sample without a line feed", sample_line(1, 90) + last_without_feed, { 1, 2 } },
        { "a long last line that is no sample", sample_line(1, 90) + std::string(3 * block, 'x'), { 1 } },
        { "a sign cut by the end of a block", straddling + sample_line(4, 80), { 1, 3, 4 } },
        { "a stray byte inside a long line", sample_line(1, 90) + stray + sample_line(3, 80), {} },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        save(stored("s", 1, 2), c.text);
        std::vector<std::uint64_t> streamed;
        // The callback returns true to keep the reading going.
        store().for_each_sample("s", [&](Sample const& sample) {
            streamed.push_back(sample.t);
            return true;
        });
        // For a file that counts as holding none, only the statistics are held to an empty
        // session's; the times streamed are not compared.
        if (c.want.empty()) {
            EXPECT_EQ(store().stream_stats("s"), compute_session_stats("s", {}));
        } else {
            EXPECT_EQ(streamed, c.want);
        }
        std::vector<std::uint64_t> loaded;
        // The whole-file reader must reach the same result as the block reader in every case.
        for (auto const& sample : store().load_samples("s"))
            loaded.push_back(sample.t);
        EXPECT_EQ(loaded, c.want) << "the whole-file reader agrees";
    }
}

} // namespace
} // namespace tarnell_lib::battery
