// The battery recorder: one "tlx-battery" thread per recording asks the live keyboard for a sample
// once a second, appends it to the session's samples file and tells the page.
#include <tarnell_lib/battery.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <stop_token>
#include <thread>
#include <unistd.h>
#include <utility>

#include <fmt/format.h>

#include <tlx_core/event_fd.hpp>
#include <tlx_core/log.hpp>

#include <tarnell_lib/backends.hpp>
#include <tarnell_lib/connection.hpp>
#include <tarnell_lib/device.hpp>
#include <tarnell_lib/logs.hpp>
#include <tarnell_lib/session.hpp>

namespace tarnell_lib::battery {

namespace {

constexpr tlx_core::log::Target kLog { "tarnell_lib::battery" };
// Log target for the recording's start and stop entries, separate from kLog's target.
constexpr char kKeyboardTarget[] = "tarnell::keyboard";

using connection::ConnectionRecord;
using connection::ConnectionStatus;
using tlx_core::device::DeviceInfo;
using tlx_core::device::KeyboardModel;
using tlx_core::device::Transport;

/// The shared objects a recording works with, taken from the application once at its start, so
/// that its thread holds no reference to the application between events.
struct Parts {
    // Weak, so a recording thread never keeps the application alive; each use locks it and skips
    // the event if the application is gone.
    std::weak_ptr<tarnell_platform::AppHandle> app;
    // The recorder state shared with the Recorder; its token field tells a thread whether it still
    // owns the current recording.
    std::shared_ptr<tlx_core::Guarded<RecorderInner>> inner;
    std::shared_ptr<BatteryStore> store;
    std::shared_ptr<tlx_core::Clock> clock;
    // Null when the application manages no connection state; start_recording and run_tick then
    // find no keyboard.
    std::shared_ptr<connection::ConnectionState> connection;
    // Null when no device map is managed; same_keyboard then matches by id only, and a Bluetooth
    // sample gets no combined level.
    std::shared_ptr<device::DeviceMap> devices;
    // Copied once at start under the recorder's thread mutex, so a later set_sample_job reaches
    // only later recordings.
    SampleJobMaker sample_job;
};

RecorderStatus status_of(RecorderInner const& inner)
{
    return { inner.session, inner.recording, inner.error };
}

void push_keyboard_entry(std::string message, std::optional<std::string> detail = std::nullopt)
{
    auto entry = logs::LogEntry::make(logs::LogLevel::Info, kKeyboardTarget, std::move(message));
    entry.detail = std::move(detail);
    logs::push_log_entry(std::move(entry));
}

void emit_status(std::weak_ptr<tarnell_platform::AppHandle> const& app, RecorderStatus const& status)
{
    if (auto owner = app.lock())
        emit_recorder_status(*owner, status);
}

// Ends the recording that token owns. Only a caller whose token still equals inner.token clears
// it, stamps ended_at, saves the summary, logs and emits. A second call, or a call for a recording
// already replaced, only requests the stop.
void stop_with(Parts const& parts, std::shared_ptr<StopToken> const& token, std::optional<std::string> error)
{
    // The stop first and without a lock: a thread waiting between ticks wakes at once.
    token->request_stop();
    auto status = parts.inner->with_locked([&](RecorderInner& inner) -> std::optional<RecorderStatus> {
        if (inner.token != token)
            return std::nullopt;
        inner.token.reset();
        inner.recording = false;
        inner.error = error;
        if (inner.session) {
            inner.session->ended_at = parts.clock->unix_ms();
            // A failed save is only logged; the recording still ends in memory.
            if (auto saved = save_session(parts.store->dir(), *inner.session); !saved)
                kLog.warn("failed to save battery session {}: {}", inner.session->id, saved.error().message());
        }
        return status_of(inner);
    });
    // Logging and emitting happen after the lock is released, and only for the call that actually
    // ended the recording.
    if (!status)
        return;
    push_keyboard_entry("Battery recording stopped", error);
    emit_status(parts.app, *status);
}

// Recorder, BatteryStore and Backends are required; the connection state and device map may be
// null in the result.
std::optional<Parts> parts_of(tarnell_platform::AppHandle& app)
{
    auto recorder = app.try_state<Recorder>();
    auto store = app.try_state<BatteryStore>();
    auto backends = app.try_state<Backends>();
    if (!recorder || !store || !backends)
        return std::nullopt;
    return Parts { app.weak_from_this(), recorder->inner(), store, backends->clock, app.try_state<connection::ConnectionState>(),
                   app.try_state<device::DeviceMap>(), recorder->sample_job() };
}

/// Appends one line to the samples file: opened for appending, written whole, closed.
std::expected<void, std::error_code> append_sample(std::filesystem::path const& dir, std::string_view id, Sample const& sample)
{
    // The directory is created before every append, so the open below never fails only because the
    // folder is missing.
    std::error_code error;
    std::filesystem::create_directories(dir, error);
    if (error)
        return std::unexpected(error);
    std::string line;
    serialize_sample(sample, line);
    line += '\n';
    // O_APPEND puts each write at the file's end; O_CLOEXEC keeps the descriptor out of child
    // processes.
    int fd = ::open(samples_path(dir, id).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return std::unexpected(std::error_code(errno, std::system_category()));
    std::size_t written = 0;
    // write may take only part of the line, so the loop resumes from the count already written,
    // and EINTR retries the same remainder.
    while (written < line.size()) {
        auto count = ::write(fd, line.data() + written, line.size() - written);
        if (count < 0) {
            if (errno == EINTR)
                continue;
            // errno is kept before close, which may overwrite it.
            auto failure = std::error_code(errno, std::system_category());
            ::close(fd);
            return std::unexpected(failure);
        }
        written += static_cast<std::size_t>(count);
    }
    // A failing close is reported as well, since a delayed write error can show up there.
    if (::close(fd) != 0)
        return std::unexpected(std::error_code(errno, std::system_category()));
    return {};
}

/// The recorded keyboard, or the same keyboard on its other transport.
bool same_keyboard(device::DeviceMap const* devices, DeviceInfo const& recorded, DeviceInfo const& live)
{
    // Matches by id first; otherwise the device map's counterpart is looked up from both sides, so
    // the same keyboard on its other transport still counts.
    if (live.id == recorded.id)
        return true;
    if (!devices)
        return false;
    if (auto partner = devices->counterpart(recorded); partner && partner->id == live.id)
        return true;
    if (auto partner = devices->counterpart(live); partner && partner->id == recorded.id)
        return true;
    return false;
}

enum class Reply {
    Sample,
    None,    // the job ended without one, or the wait ran out
    Stopped, // the recording was stopped meanwhile
};

/// Waits for the job's one sample, at most kSampleReplyLimit on the recorder's clock: one wait for
/// the reply, the stop or the bound, whichever comes first.
Reply await_sample(Parts const& parts, StopToken const& token, tlx_core::Receiver<Sample>& reply, Sample& sample)
{
    auto& clock = *parts.clock;
    auto const stop = token.source.get_token();
    // The event fd turns a stop request into a readable descriptor, so one wait covers both the
    // reply and the stop; if it can't be created, bell is empty.
    auto const bell = tlx_core::EventFd::create();
    std::stop_callback on_stop(stop, [&bell] {
        if (bell)
            bell->ring();
    });
    // -1 marks a descriptor that could not be created.
    int const watched[] = { reply.descriptor(), bell ? bell->descriptor() : -1 };
    auto const deadline = clock.now() + kSampleReplyLimit;
    for (;;) {
        // A sample already in the channel wins over a stop requested at the same moment; the token
        // check when storing then decides whether it is kept.
        auto next = reply.try_recv();
        if (auto* got = std::get_if<Sample>(&next)) {
            sample = std::move(*got);
            return Reply::Sample;
        }
        // Disconnected means the request's only sender was dropped without a sample.
        if (std::get<tlx_core::RecvStatus>(next) == tlx_core::RecvStatus::Disconnected)
            return Reply::None;
        if (stop.stop_requested())
            return Reply::Stopped;
        auto const now = clock.now();
        if (now >= deadline) {
            kLog.debug("no battery sample within {} s; the tick is skipped", kSampleReplyLimit.count());
            return Reply::None;
        }
        // NOTE: a process out of descriptors has no wake-up for the reply or the stop; then they
        // are looked for as often as a stop between ticks is.
        auto const until = watched[0] >= 0 && watched[1] >= 0 ? deadline : std::min<tlx_core::Instant>(deadline, now + kStopPoll);
        // With both descriptors the wait runs to the deadline; otherwise it lasts at most
        // kStopPoll per pass, so a missed wake-up costs at most one poll step.
        clock.wait_readable(watched, until);
    }
}

enum class Tick {
    Next,
    End,
};

// Takes one sample. It checks the connected keyboard is still the recorded one, sends a sample job
// through the connection's command channel, awaits the reply, stores the sample under the recorder
// lock and emits it. Next keeps the thread ticking; End makes it return.
Tick run_tick(Parts const& parts, DeviceInfo& recorded, std::shared_ptr<StopToken> const& token, tlx_core::Instant& last_save)
{
    struct Live {
        DeviceInfo device;
        tlx_core::Sender<connection::SessionCommand> commands;
    };
    // The device and command sender are copied out under the connection lock, so no lock is held
    // while the job runs.
    auto live = parts.connection ? parts.connection->with_locked([](ConnectionRecord const& record) -> std::optional<Live> {
        if (record.snapshot.status != ConnectionStatus::Ready || !record.live || !record.live->device || !record.live->commands)
            return std::nullopt;
        return Live { *record.live->device, *record.live->commands };
    })
                                 : std::nullopt;
    // Without a ready connection the tick is skipped and the recording keeps going; only
    // stop_on_disconnect ends it for a disconnect.
    if (!live)
        return Tick::Next;

    if (!same_keyboard(parts.devices.get(), recorded, live->device)) {
        stop_with(parts, token, "Connected to another keyboard");
        return Tick::End;
    }
    // Taking the live device keeps later ticks matching by id after a transport switch.
    recorded = live->device;

    auto readiness = tlx_core::EventFd::create();
    // Without an event fd the channel is made without one, and await_sample then falls back to
    // polling.
    auto [sender, receiver] = readiness ? tlx_core::make_channel<Sample>(std::move(*readiness)) : tlx_core::make_channel<Sample>();
    auto const t = parts.clock->unix_ms();
    // The request carries the only sender: a job that ends without answering closes the channel.
    if (!live->commands.send(parts.sample_job(SampleRequest { std::move(sender), t })))
        return Tick::Next;
    Sample sample;
    switch (await_sample(parts, *token, receiver, sample)) {
    case Reply::Sample: break;
    case Reply::None: return Tick::Next;
    case Reply::Stopped: return Tick::End;
    }

    // Over Bluetooth, the sample's combined level is replaced by the device map's keyboard battery
    // value, or left empty when the map has no entry.
    if (live->device.transport == Transport::Ble) {
        sample.combined_soc.reset();
        if (parts.devices) {
            if (auto entry = parts.devices->get(live->device.id))
                sample.combined_soc = entry->battery.keyboard;
        }
    }

    struct Stored {
        std::string id;
        bool failed { false };
    };
    auto stored = parts.inner->with_locked([&](RecorderInner& inner) -> std::optional<Stored> {
        // A stop or a newer recording since the request: the sample is dropped and the thread
        // ends.
        if (inner.token != token || !inner.session)
            return std::nullopt;
        auto& session = *inner.session;
        // The append happens under the lock, so stop_with cannot stamp and save the session
        // between the file write and the count update.
        if (auto appended = append_sample(parts.store->dir(), session.id, sample); !appended) {
            kLog.warn("failed to save a battery sample for {}: {}", session.id, appended.error().message());
            return Stored { session.id, true };
        }
        // Counted only after a successful append, so sample_count matches the lines in the file.
        ++session.sample_count;
        // first is set once, from the first sample that carries a level; last follows every such
        // sample; samples without a level change neither.
        auto track = [](std::optional<std::uint8_t> soc, std::optional<std::uint8_t>& first, std::optional<std::uint8_t>& last) {
            if (!soc)
                return;
            last = soc;
            if (!first)
                first = soc;
        };
        track(sample.left.soc, session.first_left_soc, session.last_left_soc);
        track(sample.right.soc, session.first_right_soc, session.last_right_soc);
        auto const now = parts.clock->now();
        // Whole seconds are compared: 29.9 s since the last save floors to 29 s.
        if (std::chrono::floor<std::chrono::seconds>(now - last_save) >= kSummarySavePeriod) {
            if (auto saved = save_session(parts.store->dir(), session); !saved)
                kLog.warn("failed to save battery session {}: {}", session.id, saved.error().message());
            // last_save moves even after a failed save, so the retry comes a period later rather
            // than on every tick.
            last_save = now;
        }
        inner.samples.push_back(sample);
        return Stored { session.id, false };
    });
    if (!stored)
        return Tick::End;
    // A failed append ends the recording instead of continuing with a gap in the file.
    if (stored->failed) {
        stop_with(parts, token, "Couldn't save the recording");
        return Tick::End;
    }
    if (auto owner = parts.app.lock()) {
        tlx_core::Json event = tlx_core::Json::object();
        event["session_id"] = stored->id;
        event["sample"] = to_json(sample);
        owner->emit("battery-sample", std::move(event));
    }
    return Tick::Next;
}

/// The body of "tlx-battery": ticks anchored at its start, one a second; a late tick runs once at
/// once and the ones it missed are skipped.
void run_recorder(Parts const& parts, DeviceInfo recorded, std::shared_ptr<StopToken> const& token)
{
    auto& clock = *parts.clock;
    auto const stop = token->source.get_token();
    auto const start = clock.now();
    auto last_save = start;
    std::uint32_t n = 0;
    for (;;) {
        ++n;
        // Deadlines are counted from start, so a tick's own run time does not push back later
        // ticks.
        auto const deadline = start + n * kTickPeriod;
        for (;;) {
            if (stop.stop_requested())
                return;
            auto const now = clock.now();
            if (now >= deadline)
                break;
            // Sleeps in slices of at most kStopPoll; false from sleep_for_or_stop means the stop
            // arrived.
            if (!clock.sleep_for_or_stop(std::min<tlx_core::Duration>(deadline - now, kStopPoll), stop))
                return;
        }
        auto const elapsed = std::chrono::floor<std::chrono::seconds>(clock.now() - start).count();
        // n skips to the whole seconds elapsed: if the previous tick ran until 5.4 s, the pass
        // with n = 2 finds its deadline passed, sets n to 5 and runs at once, and the next
        // deadline is start + 6 periods.
        n = std::max<std::uint32_t>(n, static_cast<std::uint32_t>(elapsed));
        if (run_tick(parts, recorded, token, last_save) == Tick::End)
            return;
    }
}

} // namespace

// ---- the managed recorder

Recorder::Recorder()
    : m_inner(std::make_shared<tlx_core::Guarded<RecorderInner>>())
    , m_sample_job(session::battery_sample_job)
{
}

Recorder::~Recorder()
{
    // close joins every thread except the calling one, so a non-empty list here can only be the
    // calling thread's own entry.
    close();
    if (std::lock_guard lock(m_threads_mutex); !m_threads.empty()) {
        // Only the calling thread's own is left: a recording thread held the last reference to the
        // application, which its owner let go without closing the recorder. Nothing can wait for
        // that thread any more; better a loud end than a thread nobody owns.
        kLog.error("a battery recording thread outlived the application's owner");
        std::abort();
    }
}

void Recorder::close()
{
    {
        std::lock_guard lock(m_threads_mutex);
        // m_closed is set under the same mutex adopt checks, so a thread started at the same time
        // is either listed and stopped here or refused by adopt.
        m_closed = true;
        for (auto& owned : m_threads) {
            owned.token->request_stop();
            owned.thread.request_stop();
        }
    }
    join_where([](Owned const&) { return true; });
}

template <typename Pick>
void Recorder::join_where(Pick&& pick)
{
    // Chosen entries are moved out under the mutex and joined after it is released, so other
    // Recorder calls are not blocked while threads finish.
    std::vector<Owned> leaving;
    {
        std::lock_guard lock(m_threads_mutex);
        auto const self = std::this_thread::get_id();
        for (auto it = m_threads.begin(); it != m_threads.end();) {
            // NOTE: a recording thread never waits for itself; its owner does, later.
            if (it->thread.get_id() != self && pick(std::as_const(*it))) {
                leaving.push_back(std::move(*it));
                it = m_threads.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Each was asked to stop (or has ended); every wait of a recording ends at a stop, so these
    // are short.
    for (auto& owned : leaving) {
        owned.token->request_stop();
        owned.thread.request_stop();
        if (owned.thread.joinable())
            owned.thread.join();
    }
}

bool Recorder::recording() const
{
    return with_locked([](RecorderInner const& inner) { return inner.recording; });
}

RecorderStatus Recorder::status() const
{
    return with_locked([](RecorderInner const& inner) { return status_of(inner); });
}

void Recorder::set_sample_job(SampleJobMaker maker)
{
    std::lock_guard lock(m_threads_mutex);
    m_sample_job = std::move(maker);
}

SampleJobMaker Recorder::sample_job() const
{
    std::lock_guard lock(m_threads_mutex);
    return m_sample_job;
}

std::size_t Recorder::threads() const
{
    std::lock_guard lock(m_threads_mutex);
    return m_threads.size();
}

std::size_t Recorder::running() const
{
    std::lock_guard lock(m_threads_mutex);
    // Counts threads whose body has not returned; threads() also counts finished ones not yet
    // joined.
    return static_cast<std::size_t>(std::ranges::count_if(m_threads, [](Owned const& owned) { return !owned.finished->load(); }));
}

// After close, the thread is stopped and joined here and false is returned, so no thread is left
// without an owner.
bool Recorder::adopt(std::jthread thread, std::shared_ptr<std::atomic<bool>> finished, std::shared_ptr<StopToken> token)
{
    {
        std::lock_guard lock(m_threads_mutex);
        if (!m_closed) {
            m_threads.push_back({ std::move(thread), std::move(finished), std::move(token) });
            return true;
        }
    }
    token->request_stop();
    thread.request_stop();
    thread.join();
    return false;
}

void Recorder::collect_finished()
{
    // Joins threads whose body returned or whose recording was asked to stop; a stopped thread
    // that is still running is waited for here.
    join_where([](Owned const& owned) { return owned.finished->load() || owned.token->stop_requested(); });
}

std::expected<void, std::string> manage_battery_state(tarnell_platform::AppHandle& app)
{
    auto data = app.paths().data_dir();
    if (!data)
        return std::unexpected(data.error());
    // The store's folder is "battery" under the data directory; without a data directory, neither
    // state is managed.
    app.manage(std::make_shared<BatteryStore>(*data / "battery"));
    app.manage(std::make_shared<Recorder>());
    return {};
}

tlx_core::Json to_json(RecorderStatus const& status)
{
    tlx_core::Json json = tlx_core::Json::object();
    json["session"] = status.session ? to_json(*status.session) : tlx_core::Json(nullptr);
    json["recording"] = status.recording;
    json["error"] = tlx_core::optional_json(status.error);
    return json;
}

void emit_recorder_status(tarnell_platform::AppHandle& app, RecorderStatus const& status)
{
    app.emit("battery-recorder", to_json(status));
}

// ---- starting and stopping

std::expected<RecorderStatus, std::string> start_recording(tarnell_platform::AppHandle& app)
{
    auto parts = parts_of(app);
    auto recorder = app.try_state<Recorder>();
    auto backends = app.try_state<Backends>();
    if (!parts || !recorder || !backends)
        return std::unexpected(std::string("the battery recorder is not set up"));

    auto device = parts->connection ? parts->connection->with_locked([](ConnectionRecord const& record) -> std::optional<DeviceInfo> {
        if (record.snapshot.status != ConnectionStatus::Ready || !record.live)
            return std::nullopt;
        return record.live->device;
    })
                                    : std::nullopt;
    if (!device)
        return std::unexpected(std::string("No keyboard connected"));
    // Only this model is recorded; any other connected keyboard is refused before any state
    // changes.
    if (device->model != KeyboardModel::WirelessCorvane)
        return std::unexpected(std::string("Battery telemetry needs a Wireless Corvane"));

    auto token = std::make_shared<StopToken>();
    struct Started {
        RecorderStatus status;
        bool fresh { false };
    };
    // Under the lock, a running recording is returned as it is. Otherwise a new session is made,
    // saved once so its summary exists before any sample, and installed with the new token.
    auto started = parts->inner->with_locked([&](RecorderInner& inner) -> std::expected<Started, std::string> {
        if (inner.recording)
            return Started { status_of(inner), false };
        auto const now = parts->clock->unix_ms();
        Session session;
        session.id = parts->store->new_session_id(now);
        session.transport = device->transport == Transport::Ble ? SessionTransport::Ble : SessionTransport::Usb;
        session.device_name = device::device_display_name(*device);
        session.started_at = now;
        if (auto saved = save_session(parts->store->dir(), session); !saved) {
            kLog.warn("failed to save battery session {}: {}", session.id, saved.error().message());
            // When the first save fails, inner is left untouched and nothing starts.
            return std::unexpected(std::string("Couldn't save the recording"));
        }
        inner.session = std::move(session);
        inner.error.reset();
        inner.recording = true;
        inner.samples.clear();
        inner.token = token;
        return Started { status_of(inner), true };
    });
    if (!started)
        return std::unexpected(started.error());
    if (!started->fresh)
        return started->status;

    // Threads left from earlier recordings are joined before a new one is added.
    recorder->collect_finished();
    auto finished = std::make_shared<std::atomic<bool>>(false);
    // The thread gets its own copies of Parts, the device and the token; finished is set when
    // run_recorder returns, for running() and collect_finished.
    auto thread = backends->start_thread("tlx-battery", [parts = *parts, recorded = *device, token, finished](std::stop_token stop) {
        // The owner's stop (a close) ends the recording's waits as its own stop does.
        std::stop_callback forward(stop, [&token] { token->request_stop(); });
        run_recorder(parts, recorded, token);
        finished->store(true);
    });
    // A failed thread start is undone through stop_with, which records the error and ended_at; the
    // call still succeeds and returns that stopped status.
    if (!thread) {
        kLog.warn("could not start the battery recording: {}", thread.error());
        stop_with(*parts, token, "Couldn't start the recording");
        return recorder->status();
    }
    if (!recorder->adopt(std::move(*thread), std::move(finished), token)) {
        // The application is closing: the recording ends as one that never started.
        stop_with(*parts, token, "Couldn't start the recording");
        return recorder->status();
    }
    push_keyboard_entry("Battery recording started");
    // The status emitted and returned is the one captured under the lock when the session was
    // installed.
    emit_recorder_status(app, started->status);
    return started->status;
}

RecorderStatus stop_by_request(tarnell_platform::AppHandle& app)
{
    auto recorder = app.try_state<Recorder>();
    if (!recorder)
        return {};
    // The token is read under the lock, but the stop itself runs outside it, since stop_with takes
    // the same lock.
    auto token = recorder->with_locked([](RecorderInner const& inner) { return inner.token; });
    if (token)
        stop_recording(app, token, std::nullopt);
    return recorder->status();
}

void stop_recording(tarnell_platform::AppHandle& app, std::shared_ptr<StopToken> const& token, std::optional<std::string> error)
{
    // Requested before any lock is taken, so the thread leaves its waits at once.
    token->request_stop();
    if (auto parts = parts_of(app))
        stop_with(*parts, token, std::move(error));
    // The stopped thread is waited for here, outside every lock, so that nothing it would still
    // do can come after the stop (clearing the data removes its folder next).
    if (auto recorder = app.try_state<Recorder>())
        recorder->collect_finished();
}

void stop_on_disconnect(tarnell_platform::AppHandle& app)
{
    auto recorder = app.try_state<Recorder>();
    if (!recorder)
        return;
    auto token = recorder->with_locked([](RecorderInner const& inner) { return inner.token; });
    // Ends the current recording with "Keyboard disconnected" as its error; with nothing recording
    // it does nothing.
    if (token)
        stop_recording(app, token, std::string("Keyboard disconnected"));
}

} // namespace tarnell_lib::battery
