/*
 * Covers the settings file. Loading gives defaults silently when the file is missing, and with
 * exactly one warning when it is unreadable. Parsing accepts several lenient forms, and saving
 * writes every field in a fixed order with nulls for unset options. SettingsStore saves on each
 * change, keeps a change when its save fails, leaves a parsable file under concurrent writers, and
 * on reset deletes the file with its temporary sibling. Warnings are read back from the
 * process-wide log buffer after a sequence mark, so each test sees only what it caused.
 */
#include <tarnell_lib/logs.hpp>
#include <tarnell_lib/settings.hpp>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>

#include <tlx_core/json_file.hpp>
#include <tlx_core/testing/temp_dir.hpp>

using namespace tarnell_lib::settings;
using tarnell_lib::logs::LogBuffer;
using tlx_core::testing::read_text_file;
using tlx_core::testing::TempDir;
using tlx_core::testing::write_text_file;

namespace {

// Settings warnings go through the facade into the process's log buffer.
std::vector<tarnell_lib::logs::LogEntry> warnings_since(std::uint64_t seq)
{
    // Keeps entries numbered strictly after `seq` under the settings target, at every level.
    // Callers check the level themselves.
    std::vector<tarnell_lib::logs::LogEntry> found;
    for (auto const& entry : LogBuffer::global().snapshot().entries) {
        if (entry.seq > seq && entry.target == "tarnell_lib::settings")
            found.push_back(entry);
    }
    return found;
}

std::uint64_t last_seq()
{
    // An empty buffer gives 0, so every entry logged afterwards counts.
    auto entries = LogBuffer::global().snapshot().entries;
    return entries.empty() ? 0 : entries.back().seq;
}

Settings full_settings()
{
    // Sets every field away from its default. This includes a BLE name with a non-ASCII letter,
    // quote, backslash and newline to exercise escaping, and a link on layer 255 with no name.
    Settings s;
    s.pinned = PinKey { 0x1977, "abcd", "00112233445566778899aabbccddeeff" };
    s.update_check = true;
    s.key_type_colors = false;
    s.theme = Theme::Dark;
    s.smart_layers = { true, { { 2, "steam:570", "Dota 2" }, { 255, "/usr/bin/gimp", std::nullopt } } };
    s.known_ble = { "AA:BB", "é\"\\\n" };
    s.start_minimized = true;
    s.pellum_staging = true;
    s.dismissed_radio = "1.2.3";
    s.tray = false;
    return s;
}

class SettingsFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Installs the logger so settings warnings land in the global buffer that warnings_since
        // reads.
        tarnell_lib::logs::install_logger();
        LogBuffer::global().set_line_writer(nullptr);
    }
    TempDir dir;
};

} // namespace

TEST_F(SettingsFile, MissingFileGivesDefaultsSilently)
{
    auto before = last_seq();
    // A missing file is the normal first run, so it gives defaults and no warning.
    EXPECT_EQ(Settings::load(dir / "settings.json"), Settings {});
    EXPECT_TRUE(warnings_since(before).empty());
}

TEST_F(SettingsFile, UnreadableFilesGiveOneWarningAndDefaults)
{
    struct Case {
        char const* name;
        std::string text;
    };
    // Each text must give defaults with exactly one warning that names the path. Duplicate keys
    // are refused even when unknown, and so are a byte-order mark, text after the value and a
    // trailing comma. A layer of 256 and a pid of 65536 are out of range.
    Case cases[] {
        { "garbage", "garbage" },
        { "empty", "" },
        { "byte-order mark", "\xEF\xBB\xBF{}" },
        { "unknown theme", R"({"pinned": {"pid": 1, "layout_id": "x"}, "theme": "blue"})" },
        { "null for a required member", R"({"start_minimized": null})" },
        { "link without app", R"({"smart_layers": {"enabled": true, "links": [{"layer": 1}]}})" },
        { "layer out of range", R"({"smart_layers": {"links": [{"layer": 256, "app": "a"}]}})" },
        { "pid out of range", R"({"pinned": {"pid": 65536}})" },
        { "duplicate key", R"({"tray": true, "tray": false})" },
        { "duplicate unknown key", R"({"x": 1, "x": 2})" },
        { "text after the value", "{} x" },
        { "trailing comma", R"({"tray": true,})" },
        { "text that is not UTF-8", "{\"dismissed_radio\": \"1.2\xFF\", \"theme\": \"dark\"}" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto path = dir / "settings.json";
        write_text_file(path, c.text);
        auto before = last_seq();
        // One write and one load per case. The sequence mark is taken after the write, so only the
        // load's warnings are counted.
        EXPECT_EQ(Settings::load(path), Settings {});
        auto warnings = warnings_since(before);
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_EQ(warnings[0].level, tarnell_lib::logs::LogLevel::Warn);
        EXPECT_TRUE(warnings[0].message.starts_with("ignoring unreadable " + path.string() + ": ")) << warnings[0].message;
    }
}

TEST_F(SettingsFile, LenientReadingRules)
{
    struct Case {
        char const* name;
        std::string text;
        std::function<void(Settings const&)> check;
    };
    // Missing members take defaults, and an empty pin object is a pin with pid 0 and an empty
    // layout. Unknown keys are ignored, records may be positional arrays, null stands for an
    // absent optional, whitespace around the value is allowed and two links for one app are both
    // kept.
    Case cases[] {
        { "empty object", "{}", [](Settings const& s) { EXPECT_EQ(s, Settings {}); } },
        { "empty pin is a pin", R"({"pinned": {}})", [](Settings const& s) { EXPECT_EQ(s.pinned, (PinKey { 0, "", std::nullopt })); } },
        { "unknown keys", R"({"future": [1, {"a": 2}], "tray": false})", [](Settings const& s) { EXPECT_EQ(s.tray, false); } },
        { "records as arrays", R"({"pinned": [7, "lay"], "smart_layers": [true, [[3, "app"]]]})",
          [](Settings const& s) {
              EXPECT_EQ(s.pinned, (PinKey { 7, "lay", std::nullopt }));
              EXPECT_EQ(s.smart_layers, (SmartLayers { true, { { 3, "app", std::nullopt } } }));
          } },
        { "null optionals", R"({"pinned": {"pid": 1, "layout_id": "x", "bond": null}, "theme": null})",
          [](Settings const& s) { EXPECT_EQ(s.pinned->bond, std::nullopt); } },
        { "whitespace around", " \t\r\n{\"theme\": \"light\"}\n ", [](Settings const& s) { EXPECT_EQ(s.theme, Theme::Light); } },
        { "two links for one app kept", R"({"smart_layers": {"links": [{"layer": 1, "app": "a"}, {"layer": 2, "app": "a"}]}})",
          [](Settings const& s) { EXPECT_EQ(s.smart_layers.links.size(), 2u); } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto parsed = parse_settings(c.text);
        // On failure, the error's text is printed to show why the case was refused.
        ASSERT_TRUE(parsed) << parsed.error().text();
        c.check(*parsed);
    }
}

TEST_F(SettingsFile, RoundTripsEveryFieldInOrder)
{
    // The nested directory does not exist yet, so save has to create it.
    auto path = dir / "nested" / "settings.json";
    auto settings = full_settings();
    ASSERT_TRUE(Settings::save(path, settings));
    EXPECT_EQ(Settings::load(path), settings);
    auto text = read_text_file(path);
    // The file ends at the closing brace, with no newline after it.
    EXPECT_EQ(text.back(), '}');
    std::vector<std::string> keys { "pinned", "update_check", "key_type_colors", "theme", "smart_layers", "known_ble",
                                    "start_minimized", "pellum_staging", "dismissed_radio", "tray" };
    // Each key is searched from where the previous one was found, so a missing or reordered key
    // fails. Every key must sit at two-space indentation on its own line.
    std::size_t at = 0;
    for (auto const& key : keys) {
        auto found = text.find("\n  \"" + key + "\": ", at);
        ASSERT_NE(found, std::string::npos) << key;
        at = found;
    }
}

TEST_F(SettingsFile, DefaultsFileTextExactly)
{
    Settings settings;
    settings.pinned = PinKey { 5, "x", std::nullopt };
    // Unset options are written as null, a bond of nullopt is left out of the pin, and empty
    // collections appear as [] with enabled false.
    EXPECT_EQ(settings_file_text(settings),
              "{\n"
              "  \"pinned\": {\n"
              "    \"pid\": 5,\n"
              "    \"layout_id\": \"x\"\n"
              "  },\n"
              "  \"update_check\": null,\n"
              "  \"key_type_colors\": null,\n"
              "  \"theme\": null,\n"
              "  \"smart_layers\": {\n"
              "    \"enabled\": false,\n"
              "    \"links\": []\n"
              "  },\n"
              "  \"known_ble\": [],\n"
              "  \"start_minimized\": false,\n"
              "  \"pellum_staging\": false,\n"
              "  \"dismissed_radio\": null,\n"
              "  \"tray\": null\n"
              "}");
}

TEST_F(SettingsFile, StoreSavesEachChangeAndSurvivesStaleTemporary)
{
    auto path = dir / "cfg" / "settings.json";
    SettingsStore store(path, Settings {});
    store.set_pinned(PinKey { 1, "a", std::nullopt });
    // A torn temporary left beside the file must neither block the next save nor be read in its
    // place.
    write_text_file(tlx_core::json_temp_path(path), "{\"torn");
    // The setter returns the whole settings after the change, still holding the pin saved earlier.
    auto changed = store.set_smart_layers_enabled(true);
    EXPECT_TRUE(changed.smart_layers.enabled);
    EXPECT_EQ(changed.pinned->layout_id, "a");
    EXPECT_EQ(Settings::load(path), changed);
    EXPECT_EQ(store.pinned(), changed.pinned);
}

TEST_F(SettingsFile, FailedSaveIsLoggedAndChangeKept)
{
    // A plain file where the parent directory should be makes the save fail.
    write_text_file(dir / "blocker", "x");
    SettingsStore store(dir / "blocker" / "settings.json", Settings {});
    auto before = last_seq();
    // The change stays in memory and is returned, while the failure gives one warning starting
    // "failed to save ".
    auto changed = store.update([](Settings& s) { s.tray = false; });
    EXPECT_EQ(changed.tray, false);
    EXPECT_EQ(store.get().tray, false);
    auto warnings = warnings_since(before);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_TRUE(warnings[0].message.starts_with("failed to save ")) << warnings[0].message;
}

TEST_F(SettingsFile, AFolderInThePlaceOfTheFileIsNamedAndLeavesNoTemporary)
{
    auto path = dir / "settings.json";
    // A directory at the settings path is unreadable. The warning ends with the system's error
    // text.
    std::filesystem::create_directory(path);
    auto before = last_seq();
    EXPECT_EQ(Settings::load(path), Settings {});
    auto warnings = warnings_since(before);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].message, "ignoring unreadable " + path.string() + ": Is a directory");

    SettingsStore store(path, Settings {});
    // Saving over the directory keeps the change in memory, leaves no temporary file and leaves
    // the directory in place.
    EXPECT_EQ(store.update([](Settings& s) { s.tray = false; }).tray, false);
    EXPECT_FALSE(std::filesystem::exists(tlx_core::json_temp_path(path)));
    EXPECT_TRUE(std::filesystem::is_directory(path));
}

TEST_F(SettingsFile, ConcurrentSavesLeaveAParsableFile)
{
    auto path = dir / "settings.json";
    SettingsStore store(path, Settings {});
    // Two threads save alternately, with known_ble lists of 0 to 6 entries of up to 49 characters.
    // Whatever save lands last, the file must still parse.
    auto writer = [&](bool value) {
        for (int i = 0; i < 1000; ++i)
            store.update([&](Settings& s) {
                s.start_minimized = value;
                s.known_ble.assign(static_cast<std::size_t>(i % 7), std::string(static_cast<std::size_t>(i % 50), 'k'));
            });
    };
    std::thread a(writer, true);
    std::thread b(writer, false);
    a.join();
    b.join();
    EXPECT_TRUE(parse_settings(read_text_file(path)));
}

TEST_F(SettingsFile, ResetDeletesFileAndSibling)
{
    auto path = dir / "settings.json";
    SettingsStore store(path, full_settings());
    // The update writes the file, and a stale temporary is then added beside it. Reset must
    // succeed, restore defaults in memory and delete both files.
    store.update([](Settings&) { });
    write_text_file(tlx_core::json_temp_path(path), "x");
    ASSERT_TRUE(store.reset());
    EXPECT_EQ(store.get(), Settings {});
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_FALSE(std::filesystem::exists(tlx_core::json_temp_path(path)));
}
