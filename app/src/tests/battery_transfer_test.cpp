// Export of a stored session as CSV or JSON, and the import of the JSON export.
#include <tarnell_lib/battery.hpp>

#include <cstdio>
#include <fstream>
#include <limits>
#include <thread>

#include <gtest/gtest.h>

#include <tlx_core/json_file.hpp>

#include "battery_support.hpp"
#include "shell_fixture.hpp"

namespace tarnell_lib::battery {
namespace {

using tlx_core::Json;
namespace fs = std::filesystem;

using tarnell_lib::testing::stored;

// Builds a sample at time t whose halves default to empty.
Sample sample_at(std::uint64_t t, HalfSample left = {}, HalfSample right = {})
{
    Sample sample;
    sample.t = t;
    sample.left = left;
    sample.right = right;
    return sample;
}

// Builds a half holding only the charger status and USB power, the two inputs that choose the
// phase column.
HalfSample charger(std::optional<std::uint8_t> status, std::optional<bool> vbus)
{
    HalfSample half;
    half.chg_status = status;
    half.vbus = vbus;
    return half;
}

TEST(BatteryExport, CsvCellsByColumn)
{
    HalfSample only_soc;
    only_soc.soc = 87;
    HalfSample measured;
    measured.voltage_mv = 3901;
    measured.current_ma = -250;
    measured.temp_cdeg = 950;
    measured.tte_min = 300;
    measured.ttf_min = 0;
    // The left half has only SoC and the right half only measurements, so every cell can be told
    // apart by its column.
    auto with_errors = sample_at(1000, only_soc, measured);
    with_errors.combined_soc = 84;
    // Errors are joined with "; " into one cell. The comma and quotes in the second error force
    // the cell to be quoted, with its quotes doubled.
    with_errors.errors = { "telemetry: no reply", "charge: \"late\", twice" };
    auto with_return = sample_at(0);
    with_return.errors = { "a\rb" };

    struct Case {
        char const* name;
        Sample sample;
        std::string line;
    };
    // The first two cells are the time as UTC ISO 8601 with milliseconds and the raw milliseconds.
    // Each column without a value stays empty.
    std::vector<Case> cases {
        { "every cell", with_errors,
          R"(1970-01-01T00:00:01.000Z,1000,87,,,,,,,,3901,-250,950,,300,0,84,"telemetry: no reply; charge: ""late"", twice")" },
        { "a carriage return is no reason to quote", with_return, "1970-01-01T00:00:00.000Z,0,,,,,,,,,,,,,,,,a\rb" },
        { "status 1 with USB power is idle", sample_at(0, charger(1, true)), "1970-01-01T00:00:00.000Z,0,,,,,idle,,,,,,,,,,," },
        { "status 0 with USB power has no battery", sample_at(0, charger(0, true)), "1970-01-01T00:00:00.000Z,0,,,,,no battery detected,,,,,,,,,,," },
        { "status 0 without USB power is idle", sample_at(0, charger(0, std::nullopt)), "1970-01-01T00:00:00.000Z,0,,,,,idle,,,,,,,,,,," },
        { "the earliest set bit names the phase", sample_at(0, {}, charger(0xC1, false)), "1970-01-01T00:00:00.000Z,0,,,,,,,,,,,,paused (die temp),,,," },
        { "the latest day the clock reaches", sample_at(std::numeric_limits<std::uint64_t>::max()),
          "584556019-04-03T14:25:51.615Z,18446744073709551615,,,,,,,,,,,,,,,," },
        { "a leap day", sample_at(951'782'400'000 + 86'399'999), "2000-02-29T23:59:59.999Z,951868799999,,,,,,,,,,,,,,,," },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // The maximum uint64 in milliseconds reaches year 584556019. 951782400000 is the start of
        // 2000-02-29, and adding 86,399,999 ms gives that day's last millisecond.
        EXPECT_EQ(csv_line(c.sample), c.line);
    }
    // With no samples the export is the header alone. Each row follows a line feed, and the text
    // has no final line feed.
    EXPECT_EQ(export_csv({}), kCsvHeader);
    std::vector<Sample> two { sample_at(0), sample_at(1) };
    EXPECT_EQ(export_csv(two), std::string(kCsvHeader) + "\n" + csv_line(two[0]) + "\n" + csv_line(two[1]));
}

TEST(BatteryExport, JsonIndentedAsPythonIndentsIt)
{
    auto session = stored("1718000000000", 1'718'000'000'000, 2);
    session.note = "désk \"one\"\n";
    HalfSample left;
    left.soc = 80;
    left.source = Source::Esb;
    auto first = sample_at(1'718'000'001'000, left);
    // An empty charge policy is still written as "usb": {}, while a sample without one gets no usb
    // key.
    first.usb = ChargePolicy {};
    auto second = sample_at(1'718'000'002'000);
    second.errors = { "telemetry: no reply" };
    auto text = session_export_text(new_session_export(session, { first, second }));
    // Absent fields are left out, empty halves are written as {}, and keys follow a fixed order.
    // The note's accent is kept as is, while its quotes and line feed are escaped.
    EXPECT_EQ(text, R"({
  "format": "corvane-telemetry-session",
  "version": 1,
  "session": {
    "id": "1718000000000",
    "transport": "usb",
    "deviceName": "Wireless Corvane",
    "startedAt": 1718000000000,
    "sampleCount": 2,
    "note": "désk \"one\"\n"
  },
  "samples": [
    {
      "t": 1718000001000,
      "left": {
        "soc": 80,
        "source": "esb"
      },
      "right": {},
      "usb": {}
    },
    {
      "t": 1718000002000,
      "left": {},
      "right": {},
      "errors": [
        "telemetry: no reply"
      ]
    }
  ]
})");
    // A session without samples writes its samples as an empty array on one line.
    EXPECT_TRUE(session_export_text(new_session_export(session, {})).ends_with("\n  },\n  \"samples\": []\n}"));

    // The same bytes as Python's own indentation of the document.
    tlx_core::testing::TempDir dir;
    auto path = dir.path() / "export.json";
    std::ofstream(path, std::ios::binary) << text;
    // Python reads the file back, re-indents it with two spaces, and prints True only if the
    // result equals the text byte for byte. ensure_ascii=False keeps the accent unescaped, as the
    // export does.
    auto command = "python3 -c \"import json,sys; t=open(sys.argv[1],encoding='utf-8').read(); "
                   "print(json.dumps(json.loads(t), indent=2, ensure_ascii=False) == t)\" '" + path.string() + "'";
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    char answer[16] = {};
    // No pipe or no output means python3 could not run, so the comparison is skipped.
    if (!pipe || !std::fgets(answer, sizeof answer, pipe.get()))
        GTEST_SKIP() << "python3 is needed for the comparison";
    EXPECT_STREQ(answer, "True\n");
}

class TransferTest : public testing::ShellTest {
protected:
    TransferTest() { start(); }

    BatteryStore& store() { return *app->try_state<BatteryStore>(); }
    fs::path battery_dir() { return store().dir(); }
    // The headless dialogs answer with what a test queued and record each dialog they show.
    tarnell_platform::HeadlessDialogs& dialogs() { return app->headless_dialogs(); }

    void save(Session const& session, std::vector<Sample> const& samples)
    {
        ASSERT_TRUE(save_session(battery_dir(), session));
        std::ofstream out(samples_path(battery_dir(), session.id), std::ios::binary);
        for (auto const& sample : samples) {
            std::string line;
            serialize_sample(sample, line);
            out << line << '\n';
        }
    }

    tarnell_platform::Answer export_call(std::string const& id, bool csv)
    {
        // Invokes the command handler and waits for its answer.
        return app->invoke(invoke_handler, "battery_export", Json { { "id", id }, { "csv", csv } }).get();
    }

    tarnell_platform::Answer import_text(std::string_view text)
    {
        // Writes the text to a file, queues that file as the open dialog's answer, and runs the
        // import command.
        auto path = dir.path() / "chosen.json";
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
        dialogs().answer(std::optional<fs::path> { path });
        return app->invoke(invoke_handler, "battery_import", Json::object()).get();
    }

    std::set<std::string> stored_files()
    {
        std::set<std::string> names;
        std::error_code error;
        // The error_code overload makes a missing battery folder give an empty set instead of
        // throwing.
        for (auto const& entry : fs::directory_iterator(battery_dir(), error))
            names.insert(entry.path().filename().string());
        return names;
    }
};

TEST_F(TransferTest, ExportAsksForAFileAndReplacesItOnlyWhenWhole)
{
    auto session = stored("1718000000123", 1'000, 2);
    std::vector<Sample> samples { sample_at(1'000), sample_at(2'000) };
    save(session, samples);

    // An empty id, 65 characters, an underscore and an unknown id are all refused before any
    // dialog is shown.
    for (std::string id : { std::string(), std::string(65, '1'), std::string("a_b"), std::string("missing") }) {
        auto refused = export_call(id, false);
        EXPECT_FALSE(refused.ok);
        EXPECT_EQ(refused.value, "No such session") << id;
    }
    EXPECT_TRUE(dialogs().shown().empty());

    auto const chosen = dir.path() / "out.json";
    std::ofstream(chosen) << "the user's old file";
    // A cancelled save dialog answers false and leaves the existing file untouched.
    dialogs().answer(std::optional<fs::path> {});
    EXPECT_EQ(export_call(session.id, false).value, false);
    EXPECT_EQ(tlx_core::read_file_bytes(chosen).value(), "the user's old file");

    dialogs().answer(std::optional<fs::path> { chosen });
    // On success the file holds exactly the export text; the CSV export then replaces it with the
    // CSV text.
    EXPECT_EQ(export_call(session.id, false).value, true);
    EXPECT_EQ(tlx_core::read_file_bytes(chosen).value(), session_export_text(new_session_export(session, samples)));
    dialogs().answer(std::optional<fs::path> { chosen });
    EXPECT_EQ(export_call(session.id, true).value, true);
    EXPECT_EQ(tlx_core::read_file_bytes(chosen).value(), export_csv(samples));

    auto shown = dialogs().shown();
    // Three dialogs were shown: the cancelled one and the two that saved.
    ASSERT_EQ(shown.size(), 3u);
    EXPECT_EQ(shown[1].title, "Export session");
    // The suggested name comes from started_at = 1000 ms, which is 1970-01-01T00:00:01.000Z with
    // its colons and dot turned into hyphens, followed by the format's extension.
    EXPECT_EQ(shown[1].suggested_name, "corvane-session-1970-01-01T00-00-01-000Z.json");
    EXPECT_EQ(shown[1].filters[0].name, "JSON file");
    EXPECT_EQ(shown[1].filters[0].extensions, std::vector<std::string> { "json" });
    EXPECT_EQ(shown[2].suggested_name, "corvane-session-1970-01-01T00-00-01-000Z.csv");
    EXPECT_EQ(shown[2].filters[0].name, "CSV file");

    // A write that fails answers the system's text and leaves nothing of its own behind.
    auto const taken = dir.path() / "taken";
    // A chosen path that is a non-empty folder cannot be replaced. The failure answers
    // is_a_directory's text, the folder stays, and no .tmp file is left beside it.
    fs::create_directories(taken / "inside");
    dialogs().answer(std::optional<fs::path> { taken });
    auto failed = export_call(session.id, false);
    EXPECT_FALSE(failed.ok);
    EXPECT_EQ(failed.value, std::make_error_code(std::errc::is_a_directory).message());
    EXPECT_TRUE(fs::is_directory(taken / "inside"));
    for (auto const& entry : fs::directory_iterator(dir.path()))
        EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp")) << entry.path();
    // When the dialog itself fails, its error text is passed through as the answer.
    dialogs().answer(std::unexpected(std::string("no portal")));
    EXPECT_EQ(export_call(session.id, false).value, "no portal");
}

TEST_F(TransferTest, ExportOfASessionWithoutReadableSamplesHoldsNone)
{
    auto session = stored("s", 5);
    save(session, {});
    // The second line holds an invalid UTF-8 byte, so the whole file reads as none and the export
    // has no samples, even though its first line is valid.
    std::ofstream(samples_path(battery_dir(), "s"), std::ios::binary) << "{\"t\":1}\n{\"t\":2,\"errors\":[\"\xFF\"]}\n";
    auto const chosen = dir.path() / "out.json";
    dialogs().answer(std::optional<fs::path> { chosen });
    EXPECT_EQ(export_call("s", false).value, true);
    EXPECT_EQ(tlx_core::read_file_bytes(chosen).value(), session_export_text(new_session_export(session, {})));
}

TEST_F(TransferTest, ImportRefusesWithTheTextOfWhatIsWrong)
{
    std::string const session = R"({"id":"x","transport":"usb","deviceName":"W","startedAt":5})";
    // Builds an export from a version member, the samples text and, optionally, a different
    // session.
    auto document = [&](std::string_view version, std::string_view samples, std::string_view with_session = {}) {
        return fmt::format(R"({{"format":"corvane-telemetry-session",{}"session":{},"samples":{}}})", version,
                           with_session.empty() ? session : with_session, samples);
    };
    std::string const not_json = "Not a JSON file";
    std::string const not_export = "Not a Corvane telemetry session export";
    std::string const incomplete = "Export is missing its session or samples";
    struct Case {
        std::string text;
        std::string want;
    };
    // These texts count as not JSON: empty text, a leading byte order mark, text after the
    // document, an invalid byte, or 127 nested arrays. A missing, differently cased or non-string
    // format is not an export. A non-integer version, a null part, a float where an integer
    // belongs, an out-of-range value (SoC 256, current -40000), an unknown enum spelling or a
    // session given as an array counts as incomplete. An empty session id gets its own text.
    std::vector<Case> cases {
        { "", not_json },
        { "\xEF\xBB\xBF" + document("\"version\":1,", "[]"), not_json },
        { document("\"version\":1,", "[]") + "{}", not_json },
        { "{\"format\":\"corvane-telemetry-session\",\"x\":\"\xFF\"}", not_json },
        { "{\"format\":\"corvane-telemetry-session\",\"x\":" + std::string(127, '[') + std::string(127, ']') + "}", not_json },
        { "[]", not_export },
        { "{}", not_export },
        { R"({"format":"Corvane-Telemetry-Session","version":1})", not_export },
        { R"({"format":5})", not_export },
        { document("", "[]"), incomplete },
        { document("\"version\":1.0,", "[]"), incomplete },
        { document("\"version\":\"1\",", "[]"), incomplete },
        { document("\"version\":null,", "[]"), incomplete },
        { document("\"version\":1,", "null"), incomplete },
        { document("\"version\":1,", "[]", "null"), incomplete },
        { document("\"version\":1,", R"([{"errors":null}])"), incomplete },
        { document("\"version\":1,", R"([{"left":null}])"), incomplete },
        { document("\"version\":1,", R"([{"left":{"soc":100.0}}])"), incomplete },
        { document("\"version\":1,", R"([{"left":{"soc":256}}])"), incomplete },
        { document("\"version\":1,", R"([{"left":{"current_ma":-40000}}])"), incomplete },
        { document("\"version\":1,", R"([{"left":{"source":"NRF"}}])"), incomplete },
        { document("\"version\":1,", "[]", R"({"id":"x","transport":"USB","deviceName":"W","startedAt":5})"), incomplete },
        { document("\"version\":1,", "[]", R"(["x","usb","W"])"), incomplete },
        { document("\"version\":1,", "[]", R"({"id":"","transport":"usb","deviceName":"W","startedAt":5})"),
          "Export is missing its session" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        auto answer = import_text(c.text);
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.value, c.want);
    }
    // No refused import leaves any file in the store.
    EXPECT_TRUE(stored_files().empty());

    // A cancelled open dialog answers null with success, while choosing a folder answers
    // is_a_directory's text.
    dialogs().answer(std::optional<fs::path> {});
    auto cancelled = app->invoke(invoke_handler, "battery_import", Json::object()).get();
    EXPECT_TRUE(cancelled.ok);
    EXPECT_EQ(cancelled.value, nullptr);
    dialogs().answer(std::optional<fs::path> { dir.path() });
    EXPECT_EQ(app->invoke(invoke_handler, "battery_import", Json::object()).get().value,
              std::make_error_code(std::errc::is_a_directory).message());
    // Open dialogs are recorded separately from save dialogs.
    auto opened = dialogs().shown_open();
    ASSERT_FALSE(opened.empty());
    EXPECT_EQ(opened[0].title, "Import session");
    EXPECT_EQ(opened[0].filters[0].name, "JSON file");
    EXPECT_EQ(opened[0].filters[0].extensions, std::vector<std::string> { "json" });
}

TEST_F(TransferTest, ImportReadsWhatTheRulesAllowAndStoresItAsRead)
{
    // Unknown keys at any level are ignored, and a version of 7 is accepted. A duplicate key keeps
    // its last value, and an enum may be given as an object with one key. A null optional part
    // counts as absent, and a sample without t gets 0.
    auto answer = import_text(R"({"extra":{"a":[1,{}]},"version":7,"format":"corvane-telemetry-session",
        "session":{"id":"keep-me","transport":{"ble":null},"deviceName":"W","startedAt":5,"sampleCount":9,"note":"n","x":true,
                   "lastLeftSoc":1,"lastLeftSoc":2},
        "samples":[{"right":{"soc":5,"soc":6,"source":{"nrf":null},"temp_cdeg":-5,"x":[]},"usb":null,"y":{}},
                   {"t":3,"left":{"charging":null},"usb":{"charge_state":"full","z":1}},
                   {"t":2}]})");
    ASSERT_TRUE(answer.ok) << answer.value;
    // The answer is the summary as stored, with the known fields only.
    EXPECT_EQ(answer.value, Json::parse(R"({"id":"keep-me","transport":"ble","deviceName":"W","startedAt":5,"sampleCount":9,
        "note":"n","lastLeftSoc":2})"));
    // The summary file holds the answer in compact form.
    EXPECT_EQ(tlx_core::read_file_bytes(summary_path(battery_dir(), "keep-me")).value(), tlx_core::compact(answer.value));
    // Samples are stored in the order they were read, not sorted by time, each as a compact line
    // with its known fields only.
    EXPECT_EQ(tlx_core::read_file_bytes(samples_path(battery_dir(), "keep-me")).value(),
              "{\"t\":0,\"left\":{},\"right\":{\"soc\":6,\"temp_cdeg\":-5,\"source\":\"nrf\"}}\n"
              "{\"t\":3,\"left\":{},\"right\":{},\"usb\":{\"charge_state\":\"full\"}}\n"
              "{\"t\":2,\"left\":{},\"right\":{}}\n");
}

TEST_F(TransferTest, ImportKeepsTheExportedIdOnlyWhileItIsFree)
{
    // Builds an export with no samples whose session has the given id and a fixed start time.
    auto with_id = [](std::string_view id) {
        return fmt::format(R"({{"format":"corvane-telemetry-session","version":1,
            "session":{{"id":"{}","transport":"usb","deviceName":"W","startedAt":1718000000000}},"samples":[]}})", id);
    };
    // A valid, free id is kept. A taken or invalid one (a space, an underscore, 65 characters)
    // gets a new id from startedAt with the next free suffix.
    EXPECT_EQ(import_text(with_id("1718000000000")).value["id"], "1718000000000");
    EXPECT_EQ(import_text(with_id("1718000000000")).value["id"], "1718000000000-2");
    EXPECT_EQ(import_text(with_id("a b")).value["id"], "1718000000000-3");
    EXPECT_EQ(import_text(with_id("a_b")).value["id"], "1718000000000-4");
    EXPECT_EQ(import_text(with_id(std::string(65, 'x'))).value["id"], "1718000000000-5");
    // A samples file without its summary still holds its name.
    std::ofstream(samples_path(battery_dir(), "orphan"));
    EXPECT_EQ(import_text(with_id("orphan")).value["id"], "1718000000000-6");
    // The new session's samples file exists and is empty, because the export had no samples.
    EXPECT_EQ(tlx_core::read_file_bytes(samples_path(battery_dir(), "1718000000000-6")).value(), "");
    // Six summaries are listed, one per successful import.
    EXPECT_EQ(call("battery_sessions").value.size(), 6u);
}

TEST_F(TransferTest, ImportsAtTheSameTimeNeverShareAnId)
{
    std::vector<Sample> samples;
    for (std::uint64_t t = 0; t < 2000; ++t)
        samples.push_back(sample_at(t));
    auto document = new_session_export(stored("same", 77), samples);
    std::vector<std::thread> importers;
    // Every result starts as an error, so a thread that never assigned its result fails the check
    // below.
    std::vector<std::expected<Session, std::string>> results(8, std::unexpected(std::string("not run")));
    for (std::size_t i = 0; i < results.size(); ++i)
        importers.emplace_back([&, i] { results[i] = import_session(store(), document); });
    for (auto& importer : importers)
        importer.join();
    std::set<std::string> ids;
    for (auto const& result : results) {
        ASSERT_TRUE(result) << result.error();
        ids.insert(result->id);
        EXPECT_EQ(store().load_samples(result->id).size(), samples.size()) << result->id;
    }
    // Every import must succeed with an id of its own and its full set of samples.
    EXPECT_EQ(ids.size(), results.size());
}

TEST_F(TransferTest, AnExportImportsBackAsTheSameSession)
{
    auto session = stored("1718000000000", 1'718'000'000'000, 3);
    session.ended_at = 1'718'000'003'000;
    session.first_left_soc = 90;
    session.last_left_soc = 89;
    HalfSample left;
    left.soc = 90;
    left.current_ma = -120;
    left.source = Source::Wired;
    // The last sample's time is the largest uint64, which must survive export and import
    // unchanged.
    std::vector<Sample> samples { sample_at(1'718'000'001'000, left), sample_at(1'718'000'002'000), sample_at(std::numeric_limits<std::uint64_t>::max()) };
    samples[1].usb = ChargePolicy { 500, std::nullopt, "charging" };
    samples[1].errors = { "charge telemetry: no reply" };
    save(session, samples);

    auto const chosen = dir.path() / "round.json";
    dialogs().answer(std::optional<fs::path> { chosen });
    ASSERT_EQ(export_call(session.id, false).value, true);
    dialogs().answer(std::optional<fs::path> { chosen });
    auto imported = app->invoke(invoke_handler, "battery_import", Json::object()).get();
    ASSERT_TRUE(imported.ok) << imported.value;
    auto back = session;
    // The original session is still stored, so the import takes the next suffix; every other field
    // comes back unchanged.
    back.id = "1718000000000-2";
    EXPECT_EQ(imported.value, to_json(back));
    EXPECT_EQ(store().load_samples(back.id), samples);
}

TEST_F(TransferTest, AnImportedSampleOfAnyLengthIsListedCountedAndExportedAgain)
{
    std::vector<Sample> samples { sample_at(1'000), sample_at(2'000), sample_at(3'000) };
    // A 2 MiB error text makes the middle line longer than the store's 1 MiB read block.
    samples[1].errors = { std::string(std::size_t { 2 } << 20, 'x') };
    auto const text = session_export_text(new_session_export(stored("long", 1'000, 3), samples));
    auto imported = import_text(text);
    ASSERT_TRUE(imported.ok) << imported.value;
    auto const id = imported.value["id"].get<std::string>();

    // Opening, listing and counting must all get past the long line.
    auto const opened = call("battery_session", Json { { "id", id } }).value["samples"];
    EXPECT_EQ(opened.size(), samples.size());
    if (opened.size() == samples.size()) {
        EXPECT_EQ(opened[1]["errors"][0].get_ref<std::string const&>().size(), samples[1].errors[0].size());
    }
    EXPECT_EQ(call("battery_sessions").value[0]["stats"]["left"]["sample_count"], samples.size());
    auto const chosen = dir.path() / "again.json";
    dialogs().answer(std::optional<fs::path> { chosen });
    ASSERT_EQ(export_call(id, false).value, true);
    // Compared whole but not printed: the text is megabytes long.
    EXPECT_TRUE(tlx_core::read_file_bytes(chosen).value() == text);
}

TEST_F(TransferTest, AnExportWithItsFieldsOutOfOrderImportsInOnePass)
{
    // Each sample gives `right` before `left` and its source as an object, so every sample is read
    // again behind the place the reader has reached; a few megabytes of it once took minutes.
    HalfSample left;
    left.soc = 80;
    left.source = Source::Nrf;
    HalfSample right;
    right.soc = 70;
    right.source = Source::Esb;
    Json samples = Json::array();
    std::size_t const count = 20'000;
    for (std::size_t i = 0; i < count; ++i) {
        Json sample = Json::object();
        sample["t"] = i;
        sample["right"] = to_json(right);
        sample["left"] = to_json(left);
        // Both sources are replaced with their object form, and the reader must map them back to
        // the enum values.
        sample["right"]["source"] = Json { { "esb", nullptr } };
        sample["left"]["source"] = Json { { "nrf", nullptr } };
        samples.push_back(std::move(sample));
    }
    Json document { { "format", "corvane-telemetry-session" }, { "version", 1 }, { "session", to_json(stored("big", 5, count)) },
                    { "samples", std::move(samples) } };
    auto const text = document.dump(2);
    // The indented text must be over 3 MiB long.
    ASSERT_GT(text.size(), std::size_t { 3 } << 20);
    auto read = parse_session_export(text);
    ASSERT_TRUE(read) << read.error();
    ASSERT_EQ(read->samples.size(), count);
    // The last sample must come back with t = 19999 and with both halves, sources included,
    // exactly as built.
    EXPECT_EQ(read->samples.back(), sample_at(count - 1, left, right));
}

} // namespace
} // namespace tarnell_lib::battery
