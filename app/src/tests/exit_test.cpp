/*
 * Tests `shut_down`: how long it waits for a cable update run and for a live connection session
 * thread, what it logs, and that it ends within its bound while a Bluetooth bus call and a freeze
 * report are both stuck. Most tests pass a fake clock and a Wait from `run_ends_after`, which
 * replaces the condition wait on the cable update and moves the clock forward instead of sleeping.
 * One test uses the system clock and a real thread. `add_session` puts a session thread into
 * ConnectionState, giving exit a thread to stop and join.
 */
#include <tarnell_lib/lib.hpp>

#include <condition_variable>
#include <filesystem>
#include <future>

#include <tlx_sim/keyboard.hpp>
#include <vorn_ble/bluez.hpp>
#include <vorn_ble/uuid.hpp>

#include <tarnell_lib/connection.hpp>
#include <tarnell_lib/flash.hpp>

#include "fake_bluez.hpp"
#include "shell_fixture.hpp"

namespace tarnell_lib {
namespace {

using namespace std::chrono_literals;

class ExitTest : public testing::ShellTest {
protected:
    void SetUp() override { start(); }

    /// A cable update run that ends `after` its start on the fake clock, or never.
    flash::CableUpdate::Wait run_ends_after(std::optional<tlx_core::Duration> after)
    {
        auto started = clock.now();
        // Each call stands for one wait of up to `limit`. With after=2s and limit=15s, left is 2s,
        // so the clock moves 2s and the run finishes. With no `after`, each call moves the full
        // limit and the run never finishes.
        return [this, after, started](std::unique_lock<std::mutex>& lock, tlx_core::Duration limit) {
            // Counted so a test can show that exit never waited at all.
            ++wakeups;
            if (!after) {
                clock.advance(limit);
                return;
            }
            auto left = *after - (clock.now() - started);
            clock.advance(std::min(limit, left));
            if (left <= limit) {
                // The lock is released around `finish` and taken again before returning, because
                // the caller expects it held, as after a condition wait.
                lock.unlock();
                app->try_state<flash::CableUpdate>()->finish();
                lock.lock();
            }
        };
    }

    // Only entries logged under the flash target, where exit's warning about the cable update
    // goes.
    std::vector<logs::LogEntry> flash_warnings() const { return log.with_target("tarnell_lib::flash"); }

    tlx_core::FakeClock clock;
    int wakeups { 0 };
};

TEST_F(ExitTest, NothingRunningMeansNoWaitAndNoLog)
{
    auto before = clock.now();
    // Nothing is armed, so shut_down must not call the Wait at all: the clock stays put and
    // `wakeups` stays zero.
    shut_down(*app, { clock, run_ends_after(std::nullopt) });
    EXPECT_EQ(clock.now(), before);
    EXPECT_EQ(wakeups, 0);
    EXPECT_TRUE(flash_warnings().empty());
}

TEST_F(ExitTest, ACableUpdateThatStopsInTwoSecondsIsWaitedForQuietly)
{
    // `arm` starts a run and returns the stop flag that exit is expected to set.
    auto flag = app->try_state<flash::CableUpdate>()->arm();
    auto before = clock.now();
    shut_down(*app, { clock, run_ends_after(2s) });
    EXPECT_TRUE(flag->load()) << "the run was asked to stop";
    // Exactly 2s, so exit stopped waiting when the run finished, well inside its 15 s bound.
    EXPECT_EQ(clock.now() - before, 2s);
    EXPECT_FALSE(app->try_state<flash::CableUpdate>()->running());
    EXPECT_TRUE(flash_warnings().empty());
}

TEST_F(ExitTest, ACableUpdateThatNeverStopsIsLeftAfterFifteenSeconds)
{
    app->try_state<flash::CableUpdate>()->arm();
    auto before = clock.now();
    shut_down(*app, { clock, run_ends_after(std::nullopt) });
    // The run never finishes, so exit waits the full 15 s, then gives up with one warning.
    EXPECT_EQ(clock.now() - before, 15s);
    auto warnings = flash_warnings();
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].level, logs::LogLevel::Warn);
    EXPECT_EQ(warnings[0].message, "the cable update did not stop within 15s of quitting");
}

TEST_F(ExitTest, ARealConditionWaitSeesTheRunEnd)
{
    auto cable = app->try_state<flash::CableUpdate>();
    auto flag = cable->arm();
    // A real thread spins until exit sets the stop flag, then finishes. The real condition wait in
    // shut_down must be woken by that `finish`.
    auto run = std::async(std::launch::async, [&] {
        while (!flag->load())
            std::this_thread::yield();
        cable->finish();
    });
    // No Wait is given, so shut_down uses its own real wait.
    shut_down(*app, { tlx_core::system_clock() });
    run.get();
    EXPECT_FALSE(cable->running());
    EXPECT_TRUE(flash_warnings().empty());
}

/// Puts a live session into the connection state whose thread ends when its channel closes, or never.
std::shared_ptr<std::promise<void>> add_session(tarnell_platform::AppHandle& app, bool ends_on_close)
{
    // The thread loops on `recv` until the channel closes, which happens when the sender stored in
    // the record is dropped.
    auto [sender, receiver] = tlx_core::make_channel<connection::SessionCommand>();
    auto release = std::make_shared<std::promise<void>>();
    auto shared_receiver = std::make_shared<tlx_core::Receiver<connection::SessionCommand>>(std::move(receiver));
    // Shared so the thread's lambda can hold a copy of the future.
    auto released = release->get_future().share();
    // The stop token is ignored, so only closing the channel, and the release promise when
    // `ends_on_close` is false, ends this thread.
    auto thread = connection::SessionThread::spawn("tlx-hid-session", [shared_receiver, released, ends_on_close](std::stop_token) {
        while (shared_receiver->recv()) { }
        if (!ends_on_close)
            released.wait();
    });
    // A live record with status Ready, so exit finds a connected session to close.
    app.try_state<connection::ConnectionState>()->with_locked([&](connection::ConnectionRecord& record) {
        record.live.emplace();
        record.live->commands.emplace(std::move(sender));
        record.live->thread = std::move(thread);
        record.snapshot.status = connection::ConnectionStatus::Ready;
    });
    return release;
}

TEST_F(ExitTest, ASessionThreadThatHasEndedIsNotSleptOn)
{
    add_session(*app, true);
    // Let the thread finish on its own first: exit then finds it finished at the first check.
    auto connection_state = app->try_state<connection::ConnectionState>();
    // Dropping the sender closes the channel, which lets the thread return.
    connection_state->with_locked([](connection::ConnectionRecord& record) { record.live->commands.reset(); });
    while (!connection_state->with_locked([](auto const& record) { return record.live->thread.finished(); }))
        std::this_thread::yield();
    shut_down(*app, { clock });
    // The thread was already finished at the first check, so exit never slept.
    EXPECT_EQ(clock.slept(), 0ns);
    auto connection = app->try_state<connection::ConnectionState>();
    // Exit marks the connection Disconnected and clears the live session.
    EXPECT_EQ(connection->snapshot().status, connection::ConnectionStatus::Disconnected);
    EXPECT_FALSE(connection->with_locked([](auto const& record) { return record.live.has_value(); }));
}

TEST_F(ExitTest, ASessionThreadLateToEndIsWaitedForAfterFiveHundredMilliseconds)
{
    auto release = add_session(*app, false);
    // The thread ends only once the exit has waited its 500 ms; it must then still be joined.
    auto late = std::async(std::launch::async, [&] {
        // Waits until exit has slept its 500 ms on the fake clock, and only then releases the
        // thread.
        while (clock.slept() < 500ms)
            std::this_thread::yield();
        release->set_value();
    });
    shut_down(*app, { clock });
    late.get();
    // Exactly 500 ms was slept. The live session is cleared below, so the late thread was still
    // joined.
    EXPECT_EQ(clock.slept(), 500ms);
    auto connection = app->try_state<connection::ConnectionState>();
    EXPECT_FALSE(connection->with_locked([](auto const& record) { return record.live.has_value(); }));
}

TEST_F(ExitTest, ASessionLetGoIsAskedToStopAndWaitedForByTheState)
{
    // A state owned only by this test, so its destruction can be checked directly.
    auto state = std::make_shared<connection::ConnectionState>();
    std::atomic<bool> ended { false };
    auto thread = connection::SessionThread::spawn("tlx-hid-session", [&ended](std::stop_token stop) {
        std::mutex mutex;
        std::condition_variable_any wake;
        std::unique_lock lock(mutex);
        // The predicate is always false, so only a stop request ends the wait.
        wake.wait(lock, stop, [] { return false; });
        ended = true;
    });
    state->with_locked([&](connection::ConnectionRecord& record) {
        record.live.emplace();
        record.live->thread = std::move(thread);
        // `reset` lets the running session go while the state keeps its thread.
        record.reset();
    });
    // Still running: collecting takes only threads that have finished, so it returns at once.
    state->collect_retired();
    // Destroying the state must request a stop and join the thread, so `ended` is true on the next
    // line.
    state.reset();
    EXPECT_TRUE(ended);
}

/// The program on a Bluetooth stack whose board profiling never gets its battery level read.
class StuckBluetoothExitTest : public testing::ShellTest {
protected:
    // Sets up a fake Bluetooth stack with one paired, connected board whose battery level read
    // never answers.
    StuckBluetoothExitTest()
    {
        namespace uuids = vorn_ble::uuids;
        using vorn_ble::testing::Props;
        bluez.add_adapter();
        auto board = bluez.add_device("C0:FF:EE:00:00:01", "Corvane Desk");
        bluez.pair("C0:FF:EE:00:00:01");
        bluez.update(board, "org.bluez.Device1",
            Props { { "UUIDs", sdbus::Variant(std::vector<std::string> { uuids::kDfuService.text() }) } });
        bluez.connect("C0:FF:EE:00:00:01");
        auto battery = bluez.add_service(board, 0x20, uuids::kBatteryService.text());
        level = bluez.add_characteristic(battery, 0x21, uuids::kBatteryLevel.text(), { 80 });
        bluez.add_descriptor(level, 0x22, uuids::kPresentationFormat.text(), { 0x04, 0x00, 0xAD, 0x27, 0x01, 0x0D, 0x01 });
        // ReadValue on the level characteristic hangs, so the board watch stays stuck in that
        // call.
        bluez.hang(level, "org.bluez.GattCharacteristic1", "ReadValue");
        auto context = vorn_ble::backend::create_context(tlx_core::system_clock());
        EXPECT_TRUE(context) << context.error();
        // The program's Bluetooth backend is built on the fake bus context.
        backends.ble = [context] { return vorn_ble::backend::make_backend(context); };
    }

    vorn_ble::testing::FakeBluez bluez;
    std::string level;
};

TEST_F(StuckBluetoothExitTest, QuittingEndsWithinItsBoundWhileABusCallHangsAndAReportIsInFlight)
{
    start();
    // The board watch is profiling the board, waiting on a read that bluetoothd never answers.
    ASSERT_TRUE(testing::eventually([&] { return bluez.calls(level, "ReadValue").size() == 1; }));

    // A wireless Corvane on the cable is live and freezes while its report is being read.
    sim::KeyboardConfig config;
    config.records = sim::healthy_records();
    // A simulated keyboard plugged into the fake USB bus.
    auto device = bus->plug({ .vid = 0x3297, .pid = 0x1978, .serial = "F1", .bus = 1, .ports = { 1 }, .keyboard = config });
    ASSERT_TRUE(testing::eventually([&] { return !app->try_state<device::DeviceMap>()->snapshot().empty(); }));
    auto usb = app->try_state<device::DeviceMap>()->snapshot();
    auto id = std::ranges::find_if(usb, [](auto const& info) { return info.id.starts_with("usb:"); });
    ASSERT_NE(id, usb.end());
    // Connects to the USB entry found above, so a session thread is live when exit begins.
    ASSERT_TRUE(call("connect_device", tlx_core::Json { { "id", id->id } }).ok);
    auto connection = app->try_state<connection::ConnectionState>();
    ASSERT_TRUE(testing::eventually([&] { return connection->snapshot().status == connection::ConnectionStatus::Ready; }));
    auto keyboard = bus->keyboard(device);
    // From here on the keyboard stops answering, so the report's reads hang.
    keyboard->set_silent(true);
    // The report is saved under this directory, so it must exist first.
    std::filesystem::create_directories(dir.path() / "home/Downloads");
    auto report = app->invoke(invoke_handler, "save_freeze_report", tlx_core::Json { { "written", "" }, { "stamp", "exit" } });
    // The diagnostic pages are asked by the report alone, once its probe went unanswered.
    ASSERT_TRUE(testing::eventually([&] { return testing::host_asked(*keyboard, 0x11); })) << "the report asks the keyboard";

    auto const quitting = std::chrono::steady_clock::now();
    shut_down(*app, { tlx_core::system_clock() });
    auto const took = std::chrono::steady_clock::now() - quitting;
    // No cable update runs: the session's half second is all the exit may wait, well within the
    // 15.5 s a cable update and the session may take together.
    EXPECT_LT(took, 15500ms);
    // Records the measured exit time in the test output.
    RecordProperty("exit_ms", std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));

    auto answer = report.get();
    EXPECT_TRUE(answer.ok) << "a report cut short by quitting is still saved: " << answer.value;
    // The file name is built from the `stamp` argument "exit".
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "home/Downloads/tarnell-report-exit.txt"));
}

} // namespace
} // namespace tarnell_lib
