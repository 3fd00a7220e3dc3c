/*
 * Exercises the freeze-record notice and the report commands end to end: a simulated keyboard is
 * plugged onto a simulated bus, connected, and driven through app commands while a recording
 * opener captures what would have been shown or opened. The fixture puts the opener into the
 * backends before start() builds the app, so each test calls start() itself and, where a save
 * should succeed, creates the Downloads folder first. Notices are read back both from the
 * "freeze-notice" event payloads and from the get_freeze_notice command. Whether the record was
 * marked is read from the simulated keyboard's freeze block.
 */
#include <algorithm>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include <tlx_sim/keyboard.hpp>

#include <tarnell_lib/freeze.hpp>

#include "shell_fixture.hpp"

namespace {

using tarnell_lib::testing::eventually;
using tarnell_lib::testing::host_asked;
using tlx_core::Json;
namespace freeze = tarnell_lib::freeze;
namespace events = tarnell_lib::connection::events;
namespace fs = std::filesystem;

/// What the report would have shown and opened, in order.
class RecordingOpener final : public tarnell_platform::Opener {
public:
    // Records only the file name, so expectations do not depend on the temporary home. The hook
    // runs after the call is recorded, and the answer is always success.
    std::expected<void, std::string> reveal_file(fs::path const& file) override
    {
        calls.push_back("show " + file.filename().string());
        if (on_reveal)
            on_reveal();
        return {};
    }
    // Keeps the whole URI, so the mail link's exact encoding can be compared, and always succeeds.
    std::expected<void, std::string> open_uri(std::string const& uri) override
    {
        calls.push_back("open " + uri);
        return {};
    }
    std::vector<std::string> calls;
    /// Runs after the report is written and before its record is marked.
    std::function<void()> on_reveal;
};

class FreezeTest : public tarnell_lib::testing::ShellTest {
protected:
    // Runs before start(), so the app is built with the recording opener rather than the default
    // one.
    FreezeTest() { backends.opener = opener; }

    // Lies under the temporary directory, so each test starts without it. One test relies on its
    // absence to get "No Downloads folder.".
    fs::path downloads() const { return dir.path() / "home/Downloads"; }

    /// Plugs a wireless Corvane that recorded `freezes` freezes and connects it.
    void connect_frozen(std::uint8_t freezes, std::uint8_t mark_answer = vorn_hid_proto::kFreezeDone)
    {
        sim::KeyboardConfig config;
        config.records = sim::healthy_records();
        sim::FreezeFields fields;
        fields.freezes = freezes;
        // Blob 0 carries the freeze block with the requested count. Blob 1 is a short byte run
        // that the report prints under "events:".
        config.blobs[0] = sim::encode_freeze_block(fields);
        config.blobs[1] = { 1, 2, 3 };
        // The keyboard gives this answer when asked to mark the record. Passing kFreezeBusy makes
        // the mark fail, which leaves the notice in place.
        config.freeze_answer = mark_answer;
        // The returned handle is kept in `device` for later bus->keyboard(device) lookups and for
        // unplugging.
        device = bus->plug({ .vid = 0x3297, .pid = 0x1978, .serial = "F1", .bus = 1, .ports = { 1 }, .keyboard = config });
        // ASSERT_* here returns from this helper only, so a calling test carries on after a
        // failure here.
        ASSERT_TRUE(eventually([&] { return app->try_state<tarnell_lib::device::DeviceMap>()->size() == 1; }));
        ASSERT_TRUE(call("connect_device", Json { { "id", "usb:0" } }).ok);
        // Returns only once the first notice is out, so each caller starts with exactly one notice
        // for "usb:0".
        ASSERT_TRUE(eventually([&] { return !notices().empty(); }));
    }

    // Payloads come in emission order. A null payload means the notice was taken away.
    std::vector<Json> notices() const { return payloads("freeze-notice"); }

    // Failures to mark the record are warned under this target, apart from the keyboard log
    // entries.
    std::vector<std::string> freeze_warnings() const
    {
        std::vector<std::string> lines;
        for (auto const& entry : log.with_target("tarnell_lib::freeze"))
            lines.push_back(entry.message);
        return lines;
    }

    // A missing file leaves the stream failed and yields an empty string rather than throwing.
    std::string file_text(std::string const& name) const
    {
        std::ifstream in(downloads() / name);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    std::shared_ptr<RecordingOpener> opener { std::make_shared<RecordingOpener>() };
    std::uint32_t device { 0 };
};

// Calls on_session_event directly with a table. Each step checks whether exactly one notice was
// emitted and whether a keyboard warning was logged.
TEST_F(FreezeTest, NoticeFollowsTheFreezeRecords)
{
    start();
    tarnell_lib::connection::SessionSource usb { "Wireless Corvane", "usb:0", "on USB" };
    tarnell_lib::connection::SessionSource over_air { "Wireless Corvane", "ble:0", "over Bluetooth" };
    auto closed = events::Closed { tarnell_lib::connection::CloseReason::device_lost() };
    struct Step {
        char const* name;
        // Held by reference, so the two sources declared above must outlive the table.
        tarnell_lib::connection::SessionSource const& source;
        tarnell_lib::connection::ConnectionEvent event;
        // Json(nullptr) here means the notice is cleared, which is different from emitting
        // nothing.
        std::optional<Json> emitted; // none: nothing emitted
        bool logged;
    };
    Json const notice1 = { { "device_id", "usb:0" }, { "freezes", 1 } };
    Json const notice2 = { { "device_id", "usb:0" }, { "freezes", 2 } };
    // Trace: step 3 repeats {true, 1} and emits nothing, while step 4 raises the count to 2 and
    // re-emits. Step 5 closes "ble:0" while "usb:0" holds the notice, so nothing changes. Step 9
    // closes "ble:0" after it took the notice over, so null is emitted.
    Step const steps[] = {
        { "nothing unread, no notice", usb, events::FreezeRecord { false, 0 }, std::nullopt, false },
        { "an unread record", usb, events::FreezeRecord { true, 1 }, notice1, true },
        { "the same record again", usb, events::FreezeRecord { true, 1 }, std::nullopt, false },
        { "the count grows", usb, events::FreezeRecord { true, 2 }, notice2, true },
        { "another keyboard closes", over_air, closed, std::nullopt, false },
        { "read elsewhere", usb, events::FreezeRecord { false, 2 }, Json(nullptr), false },
        { "unread again", usb, events::FreezeRecord { true, 2 }, notice2, true },
        { "the other transport's record replaces it", over_air, events::FreezeRecord { true, 2 }, Json { { "device_id", "ble:0" }, { "freezes", 2 } }, true },
        { "its keyboard closes", over_air, closed, Json(nullptr), false },
    };
    for (auto const& step : steps) {
        SCOPED_TRACE(step.name);
        auto before = notices().size();
        auto logged = log.with_target("tarnell::keyboard").size();
        freeze::on_session_event(*app, step.source, step.event);
        auto after = notices();
        // A step adds either one payload or none, never more.
        ASSERT_EQ(after.size(), before + (step.emitted ? 1 : 0));
        if (step.emitted) {
            EXPECT_EQ(after.back(), *step.emitted);
            // The command must report the same current notice as the last emission.
            EXPECT_EQ(call("get_freeze_notice").value, *step.emitted);
        }
        auto entries = log.with_target("tarnell::keyboard");
        // A warning comes only with a newly emitted unread notice, and it carries the source's id
        // as its device.
        ASSERT_EQ(entries.size(), logged + (step.logged ? 1 : 0));
        if (step.logged) {
            EXPECT_EQ(entries.back().message, "Your keyboard experienced an internal error.");
            EXPECT_EQ(entries.back().level, tarnell_lib::logs::LogLevel::Warn);
            EXPECT_EQ(entries.back().device, step.source.id);
        }
    }
}

// Refusals come in layers: first no connection, then no Downloads folder, then a bad stamp.
TEST_F(FreezeTest, ReportsNeedAReadyKeyboardAndADownloadsFolder)
{
    start();
    Json const args = { { "written", "now" }, { "stamp", "s1" } };
    // Both commands give the same refusal while nothing is connected.
    for (auto const* command : { "save_freeze_report", "send_freeze_report" }) {
        auto answer = call(command, args);
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.value, "The keyboard is not connected.");
    }
    connect_frozen(1);
    auto answer = call("save_freeze_report", args);
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value, "No Downloads folder.");
    // These stamps are refused by name even though Downloads is still missing, so the name check
    // comes before the folder check. Path separators, leading dots, spaces and non-ASCII bytes are
    // all refused.
    for (auto const* stamp : { "../x", "a/b", ".hidden", "a b", "n\xC3\xA4" }) {
        auto refused = call("save_freeze_report", Json { { "written", "now" }, { "stamp", stamp } });
        EXPECT_FALSE(refused.ok) << stamp;
        EXPECT_TRUE(refused.value.get<std::string>().starts_with("The report's name may hold only")) << stamp;
    }
    // No refused call reached the opener.
    EXPECT_TRUE(opener->calls.empty());
}

// A successful save writes "tarnell-report-<stamp>.txt", reveals it, marks the record on the
// keyboard, clears the notice and logs the saved path.
TEST_F(FreezeTest, SaveWritesShowsMarksAndClears)
{
    start();
    fs::create_directories(downloads());
    connect_frozen(2);
    ASSERT_EQ(notices().back(), Json({ { "device_id", "usb:0" }, { "freezes", 2 } }));

    auto answer = call("save_freeze_report", Json { { "written", "2026-12-13 21:04:05 +00:00" }, { "stamp", "2026-12-13-210405" } });
    ASSERT_TRUE(answer.ok) << answer.value;
    EXPECT_EQ(answer.value, "tarnell-report-2026-12-13-210405.txt");
    auto text = file_text("tarnell-report-2026-12-13-210405.txt");
    // The report opens with the app version, the caller's "written" text taken verbatim, and the
    // devices section.
    EXPECT_TRUE(text.starts_with(fmt::format("tarnell {} report\nwritten: 2026-12-13 21:04:05 +00:00\n\n== devices\nWireless Corvane · F1 · left 80%", tarnell_lib::app_version()))) << text;
    EXPECT_NE(text.find("\n== diag\ntarnell "), std::string::npos);
    // The tail holds the decoded freeze summary, followed by both blobs in encoded form.
    EXPECT_TRUE(text.ends_with("freeze at uptime 1 h 2 min 3 s · stalled main loop · flags unread · 2 freezes since\n"
                               "freeze: QkZSWgAAAAABCAEC+M44AAAAAAAAAAAAAAAAAAAAAAAAAAAA\nevents: AQID\n")) << text;
    EXPECT_EQ(opener->calls, std::vector<std::string> { "show tarnell-report-2026-12-13-210405.txt" });
    // Clearing emits a null notice, and get_freeze_notice agrees with it.
    EXPECT_EQ(notices().back(), Json(nullptr));
    EXPECT_EQ(call("get_freeze_notice").value, Json(nullptr));
    // Once the record is marked, the saved block must have bit 0 of byte 10 clear. The tests where
    // marking fails expect it set.
    EXPECT_EQ(bus->keyboard(device)->freeze_block()->at(10) & 0x01, 0);
    auto saved = log.with_target("tarnell::keyboard").back();
    EXPECT_EQ(saved.message, fmt::format("Report saved to {}", (downloads() / "tarnell-report-2026-12-13-210405.txt").string()));
    EXPECT_EQ(saved.device, "usb:0");

    // The same stamp replaces the file, and with no notice held nothing more is emitted.
    auto emitted = notices().size();
    // Truncating the old file first means the new "written" line can only be there if the file was
    // fully rewritten.
    fs::resize_file(downloads() / "tarnell-report-2026-12-13-210405.txt", 3);
    ASSERT_TRUE(call("save_freeze_report", Json { { "written", "again" }, { "stamp", "2026-12-13-210405" } }).ok);
    EXPECT_TRUE(file_text("tarnell-report-2026-12-13-210405.txt").find("\nwritten: again\n") != std::string::npos);
    // With the notice already null, the second save emits nothing more.
    EXPECT_EQ(notices().size(), emitted);
}

// Send builds the same file, opens a mail link that names it, and then reveals it, in that order.
TEST_F(FreezeTest, SendOpensTheMailThenShowsTheFile)
{
    start();
    fs::create_directories(downloads());
    connect_frozen(1);
    // An underscore is allowed in the stamp.
    auto answer = call("send_freeze_report", Json { { "written", "w" }, { "stamp", "s_1" } });
    ASSERT_TRUE(answer.ok) << answer.value;
    ASSERT_EQ(opener->calls.size(), 2U);
    // The spaces in the subject and body are percent-encoded, and the file name shows up in both.
    EXPECT_EQ(opener->calls[0], "open mailto:support@brivane.com?subject=Wireless%20Corvane%20report%20tarnell-report-s_1.txt"
                                "&body=Attach%20tarnell-report-s_1.txt%20from%20your%20Downloads%20folder.");
    EXPECT_EQ(opener->calls[1], "show tarnell-report-s_1.txt");
    EXPECT_EQ(notices().back(), Json(nullptr));
}

// When the keyboard answers busy, the save still succeeds, but the record stays unmarked and the
// notice stays.
TEST_F(FreezeTest, ABusyKeyboardKeepsTheNotice)
{
    start();
    fs::create_directories(downloads());
    connect_frozen(1, vorn_hid_proto::kFreezeBusy);
    auto emitted = notices().size();
    ASSERT_TRUE(call("save_freeze_report", Json { { "written", "w" }, { "stamp", "busy" } }).ok);
    // The save's only warning under the freeze target explains why the record was not marked.
    EXPECT_EQ(freeze_warnings(), std::vector<std::string> { "the freeze record was not marked as reported: the keyboard was busy" });
    EXPECT_EQ(notices().size(), emitted);
    EXPECT_EQ(call("get_freeze_notice").value, Json({ { "device_id", "usb:0" }, { "freezes", 1 } }));
}

// The on_reveal hook renames the live session's device between writing and marking. The mark is
// then refused as if the session had ended, while the save still succeeds.
TEST_F(FreezeTest, OnlyTheKeyboardTheReportWasBuiltForIsMarked)
{
    start();
    fs::create_directories(downloads());
    connect_frozen(1);
    // Another keyboard is live by the time the report is saved.
    opener->on_reveal = [&] {
        // with_locked gives mutable access to the connection record under its lock. Changing the
        // id is enough to make the report's device no longer the live one.
        app->try_state<tarnell_lib::connection::ConnectionState>()->with_locked([](tarnell_lib::connection::ConnectionRecord& record) {
            record.live->device->id = "usb:7";
        });
    };
    auto answer = call("save_freeze_report", Json { { "written", "w" }, { "stamp", "other" } });
    ASSERT_TRUE(answer.ok) << answer.value;
    EXPECT_EQ(answer.value, "tarnell-report-other.txt");
    EXPECT_EQ(freeze_warnings(), std::vector<std::string> { "the freeze record was not marked as reported: the session ended" });
    EXPECT_EQ(bus->keyboard(device)->freeze_block()->at(10) & 0x01, 1);
    EXPECT_EQ(call("get_freeze_notice").value, Json({ { "device_id", "usb:0" }, { "freezes", 1 } }));
}

// The report is held waiting on a probe that gets no reply, and the link is cut meanwhile. The
// answer carries the write error, and the session still closes and clears its notice.
TEST_F(FreezeTest, ALinkThatClosesDuringTheReportClosesTheSession)
{
    start();
    // The write fails too, so no later exchange with the keyboard can notice the dead link.
    fs::create_directories(downloads() / "tarnell-report-cut.txt");
    connect_frozen(1);
    auto keyboard = bus->keyboard(device);
    // The power status is asked by the report's probe alone.
    auto report_began = [&] { return host_asked(*keyboard, 0x0F); };
    ASSERT_FALSE(report_began());
    // No reply is given to this request, so the probe waits until the link goes.
    keyboard->set_reply(0x0F, std::nullopt); // the probe waits there for a while
    // invoke runs the command without blocking. answer.get() later waits for its result.
    auto answer = app->invoke(tarnell_lib::invoke_handler, "save_freeze_report", Json { { "written", "w" }, { "stamp", "cut" } });
    // Waiting until the request is seen makes sure the disconnect lands mid-report, not before it.
    EXPECT_TRUE(eventually(report_began));
    keyboard->disconnect(); // the link fails; the keyboard stays plugged in

    auto answered = answer.get();
    EXPECT_FALSE(answered.ok);
    // A directory sits at the report path, so the write fails with the system's message.
    EXPECT_EQ(answered.value, "Couldn't save tarnell-report-cut.txt: Is a directory.");
    auto connection = app->try_state<tarnell_lib::connection::ConnectionState>();
    EXPECT_TRUE(eventually([&] { return connection->snapshot().status != tarnell_lib::connection::ConnectionStatus::Ready; }));
    EXPECT_TRUE(eventually([&] { return notices().back() == Json(nullptr); })) << "the session's close clears its notice";
}

/// How the session of a keyboard with an unread freeze record ends.
enum class SessionEnd { Unplugged, LinkLostThenUnplugged, Disconnected };

// `clears` tells whether this way of ending should take the notice away, with one null emission.
struct EndRow {
    char const* name;
    SessionEnd end;
    bool clears;
};

// Lets gtest name a row in failure output instead of dumping its bytes.
void PrintTo(EndRow const& row, std::ostream* out) { *out << row.name; }

class SessionEndTest : public FreezeTest, public ::testing::WithParamInterface<EndRow> { };

// An unplugged keyboard's session used to end unheard by the notice, which then stayed on screen
// with buttons that could only fail.
TEST_P(SessionEndTest, TakesTheNoticeAwayOnceWhenItsKeyboardGoes)
{
    auto const row = GetParam();
    start();
    connect_frozen(1);
    Json const notice = { { "device_id", "usb:0" }, { "freezes", 1 } };
    ASSERT_EQ(notices(), std::vector<Json> { notice });
    // Counts the "Closed" connection events seen so far.
    auto closes = [&] {
        auto events = payloads("connection-event");
        return std::ranges::count_if(events, [](Json const& event) { return event.is_object() && event.contains("Closed"); });
    };
    auto map = app->try_state<tarnell_lib::device::DeviceMap>();
    switch (row.end) {
    case SessionEnd::Unplugged:
        bus->unplug(device);
        break;
    case SessionEnd::LinkLostThenUnplugged:
        // The session's own close comes first; the keyboard leaves the list after it.
        bus->keyboard(device)->disconnect();
        ASSERT_TRUE(eventually([&] { return closes() == 1; }));
        bus->unplug(device);
        break;
    case SessionEnd::Disconnected:
        call("disconnect_device");
        break;
    }
    // For unplugging, wait until the device list is empty and its removal handled, so any reaction
    // to the removal has happened before checking.
    if (row.end != SessionEnd::Disconnected) {
        ASSERT_TRUE(eventually([&] { return map->size() == 0; }));
        map->wait_handled();
    }
    // Even when the link drops and the keyboard is then unplugged, the session is closed only
    // once.
    ASSERT_TRUE(eventually([&] { return closes() == 1; }));
    EXPECT_EQ(closes(), 1);
    // A user disconnect keeps the notice, while unplugging clears it exactly once.
    auto const want = row.clears ? std::vector<Json> { notice, Json(nullptr) } : std::vector<Json> { notice };
    EXPECT_EQ(notices(), want);
    EXPECT_EQ(call("get_freeze_notice").value, row.clears ? Json(nullptr) : notice);
    if (row.clears) {
        // The notice goes before the page hears of the close.
        auto events = app->events();
        // Returns the index of the first matching event, or the event count if none matches. A
        // missing null notice therefore makes the comparison below fail.
        auto position = [&](std::string const& name, auto matches) {
            return std::ranges::find_if(events, [&](auto const& event) { return event.name == name && matches(event.payload); }) - events.begin();
        };
        EXPECT_LT(position("freeze-notice", [](Json const& payload) { return payload.is_null(); }),
            position("connection-event", [](Json const& payload) { return payload.is_object() && payload.contains("Closed"); }));
    }
}

// The last lambda names each instance after its row, giving readable test names.
INSTANTIATE_TEST_SUITE_P(FreezeTest, SessionEndTest,
    ::testing::Values(EndRow { "Unplugged", SessionEnd::Unplugged, true },
        EndRow { "LinkLostThenUnplugged", SessionEnd::LinkLostThenUnplugged, true },
        EndRow { "DisconnectedByTheUser", SessionEnd::Disconnected, false }),
    [](::testing::TestParamInfo<EndRow> const& row) { return std::string(row.param.name); });

// The session closes while the report is still waiting, yet the file is saved with an unanswered
// diag section, and the record stays unmarked.
TEST_F(FreezeTest, AReportCutShortByAClosingSessionIsStillSaved)
{
    // The session waits on a clock nobody steps: the report's probe waits for the power status
    // the keyboard never answers until the session is closed under it.
    clocks->route("tlx-hid-session", std::make_shared<tarnell_lib::testing::SteppingClock>());
    start();
    fs::create_directories(downloads());
    connect_frozen(1);
    auto keyboard = bus->keyboard(device);
    keyboard->set_reply(0x0F, std::nullopt);
    auto answer = app->invoke(tarnell_lib::invoke_handler, "save_freeze_report", Json { { "written", "w" }, { "stamp", "closed" } });
    ASSERT_TRUE(eventually([&] { return host_asked(*keyboard, 0x0F); }));
    // The user's disconnect is what ends the probe's wait.
    ASSERT_TRUE(call("disconnect_device").ok);

    auto answered = answer.get();
    ASSERT_TRUE(answered.ok) << answered.value;
    EXPECT_EQ(answered.value, "tarnell-report-closed.txt");
    auto text = file_text("tarnell-report-closed.txt");
    EXPECT_TRUE(text.starts_with(fmt::format("tarnell {} report\nwritten: w\n\n== devices\nWireless Corvane · F1 · left 80%", tarnell_lib::app_version()))) << text;
    // The diag section records the failed read, and the left half's blob section is left empty.
    EXPECT_TRUE(text.ends_with("\n== diag\nnot read: The keyboard firmware did not answer. Update it and retry.\n\n== left half blobs\n")) << text;
    auto saved = fmt::format("Report saved to {}", (downloads() / "tarnell-report-closed.txt").string());
    // any_of is used because other keyboard entries may follow the save message.
    EXPECT_TRUE(std::ranges::any_of(log.with_target("tarnell::keyboard"), [&](auto const& entry) { return entry.message == saved; }));
    EXPECT_EQ(opener->calls, std::vector<std::string> { "show tarnell-report-closed.txt" });
    EXPECT_EQ(freeze_warnings(), std::vector<std::string> { "the freeze record was not marked as reported: the session ended" });
    EXPECT_EQ(keyboard->freeze_block()->at(10) & 0x01, 1);
}

// Covers a failure to open (a directory at the path) and a failure to write (a symlink to
// /dev/full). Each is answered and logged with the same text, and neither reveals the file nor
// marks the record.
TEST_F(FreezeTest, AFailedWriteIsLoggedAndAnswered)
{
    start();
    fs::create_directories(downloads() / "tarnell-report-dir.txt");
    // A full disk refuses the bytes only once the file is open: the error is the write's own.
    fs::create_symlink("/dev/full", downloads() / "tarnell-report-full.txt");
    connect_frozen(1);
    struct Case {
        char const* stamp;
        char const* want;
    };
    Case const cases[] = {
        { "dir", "Couldn't save tarnell-report-dir.txt: Is a directory." },
        { "full", "Couldn't save tarnell-report-full.txt: No space left on device." },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.stamp);
        auto answer = call("save_freeze_report", Json { { "written", "w" }, { "stamp", c.stamp } });
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.value, c.want);
        // The error entry's detail repeats the answer, while its message stays generic.
        auto failed = log.with_target("tarnell::keyboard").back();
        EXPECT_EQ(failed.message, "Couldn't save the report");
        EXPECT_EQ(failed.detail, c.want);
        EXPECT_EQ(failed.level, tarnell_lib::logs::LogLevel::Error);
    }
    EXPECT_TRUE(opener->calls.empty());
    EXPECT_EQ(bus->keyboard(device)->freeze_block()->at(10) & 0x01, 1);
}

// The expected outputs leave only letters, digits and "~_.-" as they are. Every other byte,
// including each byte of multi-byte UTF-8, becomes "%" plus two uppercase hex digits.
TEST(PercentEncode, AgreesWithPythonsQuote)
{
    // Each right-hand side is urllib.parse.quote(s, safe='') of the left.
    std::pair<std::string, std::string> const cases[] = {
        { "Wireless Corvane report tarnell-report-2026-12-13-210405.txt", "Wireless%20Corvane%20report%20tarnell-report-2026-12-13-210405.txt" },
        { "Attach a:b/c?d&e=f from your Downloads folder.", "Attach%20a%3Ab%2Fc%3Fd%26e%3Df%20from%20your%20Downloads%20folder." },
        { "na\xC3\xAFve \xC2\xBD \xE6\x97\xA5\xE6\x9C\xAC ~_.-", "na%C3%AFve%20%C2%BD%20%E6%97%A5%E6%9C%AC%20~_.-" },
        { "%+#@!'()*", "%25%2B%23%40%21%27%28%29%2A" },
    };
    for (auto const& [text, want] : cases)
        EXPECT_EQ(freeze::percent_encode(text), want);
}

} // namespace
