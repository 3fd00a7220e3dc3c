/*
 * Tests how heatmap records are written to JSON and read back, how file names are built from the
 * two ids, and how a store keeps one JSON file per id pair under a directory. Warnings are taken
 * from the process-wide log buffer, filtered by sequence number and target, so a check counts only
 * the entries logged after a mark taken before it. A missing, unreadable or blocked file gives a
 * default record from get, and only an unparsable one is warned about.
 */
#include <tarnell_lib/heatmap.hpp>
#include <tarnell_lib/logs.hpp>

#include <gtest/gtest.h>

#include <tlx_core/testing/temp_dir.hpp>

using namespace tarnell_lib::heatmap;
using tarnell_lib::logs::LogBuffer;
using tlx_core::testing::TempDir;
using tlx_core::testing::write_text_file;

namespace {

// Only entries newer than `seq` from the heatmap target count, which keeps out entries left by
// earlier tests.
std::vector<std::string> heatmap_warnings_after(std::uint64_t seq)
{
    std::vector<std::string> found;
    for (auto const& entry : LogBuffer::global().snapshot().entries) {
        if (entry.seq > seq && entry.target == "tarnell_lib::heatmap")
            found.push_back(entry.message);
    }
    return found;
}

// An empty buffer gives 0, so every later entry counts as new.
std::uint64_t last_seq()
{
    auto entries = LogBuffer::global().snapshot().entries;
    return entries.empty() ? 0 : entries.back().seq;
}

} // namespace

TEST(Heatmap, WrittenForm)
{
    // The default record writes enabled as false with an empty layer list. Each layer is an array
    // of counts, and an empty layer stays [].
    EXPECT_EQ(heatmap_record_to_json({}), R"({"enabled":false,"heatmap":{"layers":[]}})");
    EXPECT_EQ(heatmap_record_to_json({ true, { { { 0, 3, 12 }, {} } } }), R"({"enabled":true,"heatmap":{"layers":[[0,3,12],[]]}})");
}

TEST(Heatmap, ReaderTable)
{
    struct Case {
        char const* text;
        std::optional<HeatmapRecord> want; // nothing: refused
    };
    // The object form fills missing keys with defaults and skips unknown ones. The array form is
    // [enabled, layers] and may stop early. Refused inputs include an extra array element,
    // 4294967296 (one past the 32-bit maximum), negative, fractional and exponent numbers (even
    // 1e3), strings, a non-bool enabled, nulls, duplicate keys and a top-level null.
    Case cases[] {
        { "{}", HeatmapRecord {} },
        { R"({"enabled":true})", HeatmapRecord { true, {} } },
        { R"({"heatmap":{}})", HeatmapRecord {} },
        { R"({"x":[1],"heatmap":{"layers":[[1,2],[],[3]],"y":0}})", HeatmapRecord { false, { { { 1, 2 }, {}, { 3 } } } } },
        { R"({"heatmap":{"layers":[[4294967295]]}})", HeatmapRecord { false, { { { 4294967295u } } } } },
        { "[true,[[[1]]]]", HeatmapRecord { true, { { { 1 } } } } },
        { "[true]", HeatmapRecord { true, {} } },
        { "[true,[[[1]]],0]", std::nullopt },
        { R"({"heatmap":{"layers":[[4294967296]]}})", std::nullopt },
        { R"({"heatmap":{"layers":[[-1]]}})", std::nullopt },
        { R"({"heatmap":{"layers":[[1.5]]}})", std::nullopt },
        { R"({"heatmap":{"layers":[[1e3]]}})", std::nullopt },
        { R"({"heatmap":{"layers":[["7"]]}})", std::nullopt },
        { R"({"enabled":1})", std::nullopt },
        { R"({"enabled":"true"})", std::nullopt },
        { R"({"heatmap":null})", std::nullopt },
        { R"({"heatmap":{"layers":null}})", std::nullopt },
        { R"({"heatmap":{"layers":[null]}})", std::nullopt },
        { R"({"enabled":true,"enabled":false})", std::nullopt },
        { "null", std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        auto from_text = parse_heatmap_record(c.text);
        EXPECT_EQ(from_text ? std::optional(*from_text) : std::nullopt, c.want);
    }
}

TEST(Heatmap, FileNamesShareSanitisedIds)
{
    TempDir dir;
    // Each of "-", ".", "/" and space becomes "_", the two-byte "é" becomes a single "_", and a
    // "-" joins the two ids. An empty first id leaves the name starting with "-".
    EXPECT_EQ(heatmap_path(dir.path(), "a-b.c/d e", "r\xC3\xA9v").filename(), "a_b_c_d_e-r_v.json");
    EXPECT_EQ(heatmap_path(dir.path(), "", "r").filename(), "-r.json");
    // Even "../x" stays inside the "heatmaps" subdirectory.
    EXPECT_EQ(heatmap_path(dir.path(), "../x", "y").parent_path(), dir.path() / "heatmaps");
}

TEST(Heatmap, StoreRoundTripsAndFallsBackToDefault)
{
    // The logger is installed so that the store's warnings reach the global buffer that the
    // helpers read.
    LogBuffer::global().set_line_writer(nullptr);
    tarnell_lib::logs::install_logger();
    TempDir dir;
    HeatmapStore store(dir.path());
    auto before = last_seq();
    // A record that was never stored comes back as the default, with no warning.
    EXPECT_EQ(store.get("L", "R"), HeatmapRecord {});
    HeatmapRecord record { true, { { { 5, 0, 7 }, {} } } };
    EXPECT_TRUE(store.put("L", "R", record));
    EXPECT_EQ(store.get("L", "R"), record);
    EXPECT_TRUE(heatmap_warnings_after(before).empty());

    // A file that parses as JSON but is refused by the reader gives the default and exactly one
    // warning.
    write_text_file(heatmap_path(dir.path(), "L", "R"), R"({"heatmap":{"layers":[[-1]]}})");
    EXPECT_EQ(store.get("L", "R"), HeatmapRecord {});
    auto warnings = heatmap_warnings_after(before);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_TRUE(warnings[0].starts_with("ignoring unreadable ")) << warnings[0];

    // A file that is there but cannot be read is no heatmap either, and says nothing.
    write_text_file(dir / "blocked", "x");
    // Rooted at a regular file, so no path under it can be opened or created.
    HeatmapStore blocked(dir / "blocked");
    // A directory at the record's path can't be read as a file, and it gives the default silently.
    std::filesystem::create_directories(heatmap_path(dir.path(), "L", "folder"));
    EXPECT_EQ(store.get("L", "folder"), HeatmapRecord {});
    EXPECT_EQ(blocked.get("L", "R"), HeatmapRecord {});
    EXPECT_EQ(heatmap_warnings_after(before).size(), 1u);

    auto failed = blocked.put("L", "R", record);
    ASSERT_FALSE(failed);
    // The error text is the system's message, without the path.
    EXPECT_EQ(failed.error(), "Not a directory");
    warnings = heatmap_warnings_after(before);
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_TRUE(warnings[1].starts_with("failed to save ")) << warnings[1];
}
