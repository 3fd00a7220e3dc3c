// The battery recorder on virtual time: its start and stop, its ticks anchored at the start, what
// it keeps of each sample, and every way a recording ends.
#include <tarnell_lib/battery.hpp>

#include <condition_variable>
#include <deque>
#include <fstream>
#include <stop_token>
#include <thread>

#include <gtest/gtest.h>

#include <tlx_core/json_file.hpp>

#include <tarnell_lib/connection.hpp>
#include <tarnell_lib/device.hpp>

#include "shell_fixture.hpp"

namespace tarnell_lib::battery {
namespace {

using connection::ConnectionRecord;
using connection::ConnectionStatus;
using testing::eventually;
using tlx_core::Json;
using tlx_core::device::DeviceInfo;
using tlx_core::device::KeyboardModel;
using tlx_core::device::Transport;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Session ids are this value plus the milliseconds since the start, so a start at 1600 ms gives
// 1700000001600.
constexpr std::uint64_t kEpoch = 1'700'000'000'000; // the stepping clock's wall time at its start

// A keyboard on the given transport with fixed ids; the model defaults to the one a recording
// accepts.
DeviceInfo keyboard(std::string id, Transport transport, KeyboardModel model = KeyboardModel::WirelessCorvane)
{
    DeviceInfo device;
    device.id = std::move(id);
    device.model = model;
    device.friendly_name = "Corvane";
    device.vid = 0x3297;
    device.pid = 0x1978;
    device.transport = transport;
    return device;
}

// A sample with only each half's charge set; tick fills in t.
Sample left_soc(std::optional<std::uint8_t> left, std::optional<std::uint8_t> right = std::nullopt)
{
    Sample sample;
    sample.left.soc = left;
    sample.right.soc = right;
    return sample;
}

// Runs the recorder on one shared stepping clock and catches its sample requests in a queue
// instead of sending them to a keyboard session.
class RecorderTest : public testing::ShellTest {
protected:
    RecorderTest()
    {
        // The recording thread and the test's own thread, where the commands run, share one
        // virtual time: start and stop times follow it too.
        clocks->route("tlx-battery", battery_clock);
        // Refuses every thread while refuse_threads is set, so a start can be made to fail.
        backends.start_thread = [this](std::string name, std::function<void(std::stop_token)> body) -> std::expected<std::jthread, std::string> {
            if (refuse_threads)
                return std::unexpected(std::string("no more threads"));
            return start_named_thread(std::move(name), std::move(body));
        };
        // Setup's own bounded waits (the application catalogue) run on real time before that.
        start();
        // From here every clock lookup, not just the recording thread's, follows the stepping
        // clock.
        clocks->route("", battery_clock);
        // Each request is queued for take_request and the returned job does nothing, so a sample
        // reaches the recorder only through the request's reply. The lambda holds its own copy of
        // the queue pointer.
        recorder().set_sample_job([requests = requests](SampleRequest request) {
            requests->with_locked([&](auto& queue) { queue.push_back(std::move(request)); });
            return connection::SessionCommand { connection::SessionCommand::Job { [](connection::JobContext&) {} } };
        });
    }
    ~RecorderTest() override
    {
        // As on quitting: the recording threads end and are waited for while the application is
        // still held here.
        if (auto owned = app->try_state<Recorder>())
            owned->close();
        battery_clock->stop();
    }

    // Assumes start registered the Recorder; the pointer is not checked.
    Recorder& recorder() { return *app->try_state<Recorder>(); }
    fs::path battery_dir() { return app->try_state<BatteryStore>()->dir(); }

    /// Makes the device the live connection, as a connect would.
    void connect(DeviceInfo const& device, ConnectionStatus status = ConnectionStatus::Ready)
    {
        // Each connect keeps its receiver for the rest of the test.
        auto [sender, receiver] = tlx_core::make_channel<connection::SessionCommand>();
        session_commands.push_back(std::move(receiver));
        // A second connect replaces the live session and the snapshot device, so the recorder sees
        // a different keyboard.
        app->try_state<connection::ConnectionState>()->with_locked([&](ConnectionRecord& record) {
            connection::LiveSession live;
            live.commands.emplace(std::move(sender));
            live.device = device;
            record.live = std::move(live);
            record.snapshot.status = status;
            record.snapshot.device = device;
        });
    }
    // Changes only the snapshot status; the live session and its device stay.
    void set_status(ConnectionStatus status)
    {
        app->try_state<connection::ConnectionState>()->with_locked([&](ConnectionRecord& record) { record.snapshot.status = status; });
    }

    /// Runs the recorder's clock to `ms` after its start; then it has done everything due by then.
    void run_to(std::uint64_t ms)
    {
        battery_clock->run_until(tlx_core::Instant {} + std::chrono::milliseconds(ms), [this] { return recorder().running() == 0; });
    }

    // Pops the oldest request, or returns nothing when none was made.
    std::optional<SampleRequest> take_request()
    {
        return requests->with_locked([](auto& queue) -> std::optional<SampleRequest> {
            if (queue.empty())
                return std::nullopt;
            auto request = std::move(queue.front());
            queue.pop_front();
            return request;
        });
    }
    /// Answers the tick due at `ms` with the sample, and lets the recorder store it.
    void tick(std::uint64_t ms, Sample sample = {})
    {
        run_to(ms);
        auto request = take_request();
        ASSERT_TRUE(request) << "no request at " << ms;
        // Records when the request was made, relative to kEpoch: an on-time tick(1000) adds 1000.
        request_times.push_back(request->t - kEpoch);
        sample.t = request->t;
        request->reply.send(sample);
        // Five more milliseconds let the recording thread take the reply and store it.
        run_to(ms + 5);
    }

    Json start_answer() { return call("battery_start").value; }

    // Entries for the keyboard log go under tarnell::keyboard; the recorder's own warnings go
    // under tarnell_lib::battery.
    std::vector<logs::LogEntry> keyboard_log() { return log.with_target("tarnell::keyboard"); }
    std::vector<logs::LogEntry> warnings() { return log.with_target("tarnell_lib::battery"); }

    // Shared with the recorder through the clock routes set in the constructor.
    std::shared_ptr<testing::SteppingClock> battery_clock { std::make_shared<testing::SteppingClock>() };
    std::shared_ptr<tlx_core::Guarded<std::deque<SampleRequest>>> requests { std::make_shared<tlx_core::Guarded<std::deque<SampleRequest>>>() };
    std::vector<tlx_core::Receiver<connection::SessionCommand>> session_commands;
    std::vector<std::uint64_t> request_times;
    bool refuse_threads { false };
};

// Refusals come first: no connection or one still connecting, a model other than WirelessCorvane,
// and a file where the battery folder should be, which also logs one warning and leaves no status
// and no event. Then a start at clock 0 writes the summary with id kEpoch and no samples file yet.
TEST_F(RecorderTest, AStartNeedsAReadyWirelessCorvaneAndAWritableFolder)
{
    auto refused = [&] { return call("battery_start").value; };
    EXPECT_EQ(refused(), "No keyboard connected");
    connect(keyboard("usb:0", Transport::Usb), ConnectionStatus::Connecting);
    EXPECT_EQ(refused(), "No keyboard connected");
    connect(keyboard("usb:0", Transport::Usb, KeyboardModel::Corvane));
    EXPECT_EQ(refused(), "Battery telemetry needs a Wireless Corvane");
    connect(keyboard("usb:0", Transport::Usb));
    // A plain file at the folder's path makes the save fail.
    fs::create_directories(battery_dir().parent_path());
    std::ofstream(battery_dir()) << "in the way";
    EXPECT_EQ(refused(), "Couldn't save the recording");
    ASSERT_EQ(warnings().size(), 1u);
    EXPECT_TRUE(warnings()[0].message.starts_with("failed to save battery session 1700000000000: ")) << warnings()[0].message;
    EXPECT_EQ(recorder().status(), RecorderStatus {});
    EXPECT_TRUE(payloads("battery-recorder").empty());
    fs::remove(battery_dir());

    // The same answer is stored as the summary and told as the one recorder event.
    auto const want = Json::parse(R"({"session":{"id":"1700000000000","transport":"usb","deviceName":"Wireless Corvane",
        "startedAt":1700000000000,"sampleCount":0},"recording":true,"error":null})");
    EXPECT_EQ(start_answer(), want);
    EXPECT_EQ(tlx_core::read_file_bytes(summary_path(battery_dir(), "1700000000000")).value(), tlx_core::compact(want["session"]));
    EXPECT_FALSE(fs::exists(samples_path(battery_dir(), "1700000000000")));
    EXPECT_EQ(payloads("battery-recorder"), std::vector<Json> { want });
    ASSERT_EQ(keyboard_log().size(), 1u);
    EXPECT_EQ(keyboard_log()[0].message, "Battery recording started");

    // A start while recording answers the recording and starts nothing.
    tick(1000, left_soc(80));
    auto again = start_answer();
    EXPECT_EQ(again["recording"], true);
    EXPECT_EQ(again["session"]["sampleCount"], 1);
    EXPECT_EQ(payloads("battery-recorder").size(), 1u);
    EXPECT_EQ(recorder().threads(), 1u);
    // Even while recording, a start is refused once the connection is no longer ready.
    set_status(ConnectionStatus::Connecting);
    EXPECT_EQ(refused(), "No keyboard connected");
}

// Ticks fall on whole seconds after the start. The request at 3000 is answered only at 6500: that
// sample keeps its own t of 3000, no requests are made at 4000, 5000 or 6000, one late tick runs
// at 6500, and the next is back on the grid at 7000.
TEST_F(RecorderTest, TicksStayAnchoredAndALateTickSkipsTheOnesItMissed)
{
    connect(keyboard("usb:0", Transport::Usb));
    start_answer();
    run_to(999);
    EXPECT_FALSE(take_request()) << "the first tick is due a second after the start";
    tick(1000);
    tick(2000);
    // The third sample takes 3.5 s: the late tick runs once, at once, and the schedule goes on
    // from the next whole second after the start.
    run_to(3000);
    auto slow = take_request();
    ASSERT_TRUE(slow);
    request_times.push_back(slow->t - kEpoch);
    // While a sample is awaited no other request is made.
    run_to(6500);
    EXPECT_FALSE(take_request());
    auto late = left_soc(50);
    late.t = slow->t;
    slow->reply.send(late); // taken as it comes, with the clock at 6.5 s
    tick(6500);
    tick(7000);
    tick(8000);
    EXPECT_EQ(request_times, (std::vector<std::uint64_t> { 1000, 2000, 3000, 6500, 7000, 8000 }));
    EXPECT_EQ(payloads("battery-sample").size(), 6u);
    // The third sample is the late one, stored with its request time.
    EXPECT_EQ(payloads("battery-sample")[2], Json::parse(R"({"session_id":"1700000000000",
        "sample":{"t":1700000003000,"left":{"soc":50},"right":{}}})"));
}

// Samples (none, 70), (80, none), (none, none), (78, 69): the first charge of each half is its
// first present value, 80 left and 70 right, and the last is 78 and 69.
TEST_F(RecorderTest, FirstAndLastChargeFollowTheHalvesThatCarryOne)
{
    connect(keyboard("usb:0", Transport::Usb));
    start_answer();
    std::vector<Sample> const samples { left_soc({}, 70), left_soc(80), left_soc({}), left_soc(78, 69) };
    for (std::size_t i = 0; i < samples.size(); ++i)
        tick(1000 * (i + 1), samples[i]);
    auto live = call("battery_live").value;
    EXPECT_EQ(live["status"]["session"], Json::parse(R"({"id":"1700000000000","transport":"usb","deviceName":"Wireless Corvane",
        "startedAt":1700000000000,"sampleCount":4,"lastLeftSoc":78,"lastRightSoc":69,"firstLeftSoc":80,"firstRightSoc":70})"));
    EXPECT_EQ(live["samples"].size(), 4u);
    EXPECT_EQ(live["samples"][3]["t"], kEpoch + 4000);

    // The summary on disk follows at most every 10 s; the samples file line by line.
    auto stored = [&] { return deserialize_session_file(tlx_core::read_file_bytes(summary_path(battery_dir(), "1700000000000")).value()); };
    // After four seconds the summary on disk still shows no samples.
    EXPECT_EQ(stored()->sample_count, 0u);
    for (std::uint64_t ms = 5000; ms <= 10'000; ms += 1000)
        tick(ms);
    // At ten seconds it is rewritten with all ten; the samples file had every one of them already.
    EXPECT_EQ(stored()->sample_count, 10u);
    EXPECT_EQ(app->try_state<BatteryStore>()->load_samples("1700000000000").size(), 10u);
}

// Both keyboards are in the device map, and the session keeps its usb transport. The cable
// sample's combined charge of 12 is kept, while the sample over Bluetooth gets 77 from the air
// keyboard's battery in the map.
TEST_F(RecorderTest, AMoveToBluetoothKeepsTheSessionAndAddsTheCombinedCharge)
{
    auto cable = keyboard("usb:0", Transport::Usb);
    auto air = keyboard("ble:0", Transport::Ble);
    air.battery.keyboard = 77;
    auto devices = app->try_state<device::DeviceMap>();
    devices->apply(tlx_core::device::DeviceEvent::connected(cable));
    devices->apply(tlx_core::device::DeviceEvent::connected(air));
    connect(cable);
    start_answer();
    auto over_cable = left_soc(90);
    over_cable.combined_soc = 12; // what the job gives stays over USB
    tick(1000, over_cable);

    // While the keyboard moves the connection is not ready: ticks pass without a request.
    set_status(ConnectionStatus::Connecting);
    // The ticks at 2000 and 3000 pass without a request.
    run_to(3005);
    EXPECT_FALSE(take_request());
    connect(air);
    tick(4000, left_soc(89));

    auto live = call("battery_live").value;
    EXPECT_EQ(live["status"]["recording"], true);
    EXPECT_EQ(live["status"]["session"]["transport"], "usb");
    EXPECT_EQ(live["status"]["session"]["sampleCount"], 2);
    EXPECT_EQ(live["samples"][0]["combinedSoc"], 12);
    EXPECT_EQ(live["samples"][1]["combinedSoc"], 77);
}

// Connecting a different keyboard, usb:5, ends the recording at the next tick with an error, a
// stop log entry whose detail is that error and a recorder event; then the thread ends.
TEST_F(RecorderTest, AnotherKeyboardEndsTheRecordingWithoutARequest)
{
    connect(keyboard("usb:0", Transport::Usb));
    start_answer();
    tick(1000);
    connect(keyboard("usb:5", Transport::Usb));
    run_to(2005);
    EXPECT_FALSE(take_request());
    auto status = recorder().status();
    EXPECT_FALSE(status.recording);
    EXPECT_EQ(status.error, "Connected to another keyboard");
    EXPECT_TRUE(status.session->ended_at.has_value());
    auto entries = keyboard_log();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[1].message, "Battery recording stopped");
    EXPECT_EQ(entries[1].detail, "Connected to another keyboard");
    EXPECT_EQ(payloads("battery-recorder").back()["error"], "Connected to another keyboard");
    EXPECT_TRUE(eventually([&] { return recorder().running() == 0; }));
}

// A folder where the samples file goes makes the first write fail: one warning, the error on the
// status, no count and no sample event.
TEST_F(RecorderTest, ASampleThatCannotBeWrittenStopsWithOneWarning)
{
    connect(keyboard("usb:0", Transport::Usb));
    start_answer();
    fs::create_directories(samples_path(battery_dir(), "1700000000000"));
    tick(1000, left_soc(80));
    ASSERT_EQ(warnings().size(), 1u);
    EXPECT_EQ(warnings()[0].message, "failed to save a battery sample for 1700000000000: Is a directory");
    EXPECT_EQ(recorder().status().error, "Couldn't save the recording");
    EXPECT_EQ(recorder().status().session->sample_count, 0u);
    EXPECT_TRUE(payloads("battery-sample").empty());
    EXPECT_TRUE(eventually([&] { return recorder().running() == 0; }));
}

// A stop at 1500 ms ends the session there, keeps its one sample and logs a stop with no detail;
// by 1600 ms the thread has ended.
TEST_F(RecorderTest, AStopBetweenTicksEndsTheThreadWithinATenthOfASecond)
{
    connect(keyboard("usb:0", Transport::Usb));
    start_answer();
    tick(1000, left_soc(80));
    run_to(1500);
    auto stopped = call("battery_stop").value;
    EXPECT_EQ(stopped["recording"], false);
    EXPECT_EQ(stopped["error"], nullptr);
    EXPECT_EQ(stopped["session"]["endedAt"], kEpoch + 1500);
    EXPECT_EQ(stopped["session"]["sampleCount"], 1);
    EXPECT_EQ(keyboard_log().back().message, "Battery recording stopped");
    EXPECT_EQ(keyboard_log().back().detail, std::nullopt);
    run_to(1600);
    EXPECT_TRUE(eventually([&] { return recorder().running() == 0; }));
    EXPECT_FALSE(take_request());
    // Stopping again changes nothing.
    EXPECT_EQ(call("battery_stop").value, stopped);
    // Only the start and the first stop were told.
    EXPECT_EQ(payloads("battery-recorder").size(), 2u);

    // The samples stay for the page until the next start.
    EXPECT_EQ(call("battery_live").value["samples"].size(), 1u);
    // Started at 1600 ms, so the id is kEpoch plus 1600.
    EXPECT_EQ(start_answer()["session"]["id"], "1700000001600");
    EXPECT_EQ(recorder().threads(), 1u) << "the ended thread was waited for";
    EXPECT_EQ(call("battery_live").value["samples"], Json::array());
}

// The request at 1000 ms is never answered: nothing is requested through 5995 ms, and the next
// request comes at 6000.
TEST_F(RecorderTest, TheWaitForASampleHasABound)
{
    connect(keyboard("usb:0", Transport::Usb));
    start_answer();
    // A keyboard that never answers costs the tick at the bound; the schedule goes on.
    run_to(1000);
    auto unanswered = take_request();
    ASSERT_TRUE(unanswered);
    run_to(5995);
    EXPECT_FALSE(take_request());
    tick(6000, left_soc(5)); // the tick that ran late, at once
    tick(7000, left_soc(6));
    // A job that ends without a sample costs its tick at once.
    run_to(8000);
    // Dropping the request drops its reply, which the recorder takes as a job ended without a
    // sample.
    take_request();
    run_to(8005);
    tick(9000, left_soc(7));
    // The unanswered and the dropped requests never went through tick, so only three times are
    // recorded.
    EXPECT_EQ(request_times, (std::vector<std::uint64_t> { 6000, 7000, 9000 }));
    EXPECT_EQ(call("battery_live").value["samples"].size(), 3u);

    // A stop while a sample is awaited ends the thread by the wait's next look; a late reply is
    // never written.
    run_to(10'000);
    auto pending = take_request();
    ASSERT_TRUE(pending);
    call("battery_stop");
    run_to(10'010);
    EXPECT_TRUE(eventually([&] { return recorder().running() == 0; }));
    // Sent after the thread ended, so the count on disk and in the status stays at three.
    pending->reply.send(left_soc(8));
    EXPECT_EQ(app->try_state<BatteryStore>()->load_samples("1700000000000").size(), 3u);
    EXPECT_EQ(recorder().status().session->sample_count, 3u);
}

TEST_F(RecorderTest, ASampleIsTakenTheMomentItComes)
{
    connect(keyboard("usb:0", Transport::Usb));
    start_answer();
    run_to(1000);
    auto request = take_request();
    ASSERT_TRUE(request);
    // The clock stands still from here: only the reply itself can end the wait.
    request->reply.send(left_soc(42));
    EXPECT_TRUE(eventually([&] { return payloads("battery-sample").size() == 1; }));
    // The clock never moved, so the sample was taken without any time passing.
    EXPECT_EQ(battery_clock->now(), tlx_core::Instant {} + 1000ms);
}

// A Closed event on another thread races a battery_stop: whichever wins, exactly one stop is
// logged and told, and the event's error matches the log entry's detail.
TEST_F(RecorderTest, AClosedConnectionStopsTheRecordingOnceWhoeverComesFirst)
{
    connect(keyboard("usb:0", Transport::Usb));
    start_answer();
    tick(1000);
    std::thread disconnect([&] { connection::emit_connection_event(*app, connection::events::Closed { connection::CloseReason::device_lost() }); });
    call("battery_stop");
    disconnect.join();
    auto stops = keyboard_log();
    std::erase_if(stops, [](auto const& entry) { return entry.message != "Battery recording stopped"; });
    EXPECT_EQ(stops.size(), 1u);
    EXPECT_EQ(payloads("battery-recorder").size(), 2u);
    EXPECT_EQ(payloads("battery-recorder").back()["error"], stops[0].detail ? Json(*stops[0].detail) : Json(nullptr));

    // A close alone stops a recording with its own text.
    run_to(1200);
    start_answer();
    connection::emit_connection_event(*app, connection::events::Closed { connection::CloseReason::requested() });
    EXPECT_EQ(recorder().status().error, "Keyboard disconnected");
}

// With threads refused the call still succeeds, but the new session is ended at once at kEpoch,
// with a warning and a stop log entry carrying the error.
TEST_F(RecorderTest, AThreadThatCannotStartEndsTheNewRecordingAtOnce)
{
    refuse_threads = true;
    connect(keyboard("usb:0", Transport::Usb));
    auto answer = call("battery_start");
    EXPECT_TRUE(answer.ok);
    EXPECT_EQ(answer.value["recording"], false);
    EXPECT_EQ(answer.value["error"], "Couldn't start the recording");
    EXPECT_EQ(answer.value["session"]["endedAt"], kEpoch);
    ASSERT_EQ(warnings().size(), 1u);
    EXPECT_EQ(warnings()[0].message, "could not start the battery recording: no more threads");
    EXPECT_EQ(keyboard_log().back().detail, "Couldn't start the recording");
}

// clear_app_data restarts the program, so its future never gets a value; by then the recording is
// stopped, later ticks request nothing, and the battery folder stays removed.
TEST_F(RecorderTest, ClearingTheDataStopsARunningRecordingFirst)
{
    connect(keyboard("usb:0", Transport::Usb));
    start_answer();
    tick(1000);
    auto cleared = app->invoke(invoke_handler, "clear_app_data", Json::object());
    EXPECT_THROW(cleared.get(), std::future_error) << "a restart is never answered";
    EXPECT_FALSE(recorder().recording());
    run_to(3000);
    EXPECT_FALSE(take_request());
    EXPECT_FALSE(fs::exists(battery_dir())) << "a stopped recording writes nothing more";
}

} // namespace
} // namespace tarnell_lib::battery
