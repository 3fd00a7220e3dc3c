// From a key report offered to a keyboard's link to its `connection-event` leaving the program.
// The simulated keyboard's link keeps 64 reports and drops the rest, as hidraw does, and is read
// the way a hidraw node is. Every report carries a sequence number (after the frame's end mark,
// where the codec ignores it), so each one is followed through the stages:
//   read           offered to the link until the link worker has read it
//   session        until the session thread's event is taken by the application
//   page hand-off  until the application emits it for the page
// Two pipelines are measured: the staged one is the program's link worker and session with the
// application's drain written out here as the connection code runs it, so the session's output
// can be stamped; the whole program is `connection::connect`, stamped at the read and the emit.
// Paced runs at 1,000 and 10,000 reports per second count the reports the full link dropped;
// bursts of 64 reports give the drain throughput. Every thread wake-up on a shared machine has a
// tail of its own, so each run also times the floor, a bare chain of the pipeline's three hops
// with no work between them, at the same rates: the report offered to the same kind of 64-report
// pipe and read by a thread woken by poll, passed through a channel whose eventfd wakes a second
// thread, which posts it to a runtime like the application's. The goal is stated over that floor.
// Prints every run and the spread across runs.
// Built with everything, run by hand (never by the tests):
//   build/bench/session_latency [runs, default 5]
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <tarnell_platform/headless.hpp>
#include <tlx_sim/bus.hpp>
#include <vorn_core/hid/link.hpp>

#include <poll.h>

#include <tlx_core/channel.hpp>
#include <tlx_core/event_fd.hpp>
#include <tlx_core/thread.hpp>
#include <tlx_sim/report_pipe.hpp>

#include <tarnell_lib/connection.hpp>
#include <tarnell_lib/device.hpp>
#include <tarnell_lib/key_tables.hpp>
#include <tarnell_lib/session.hpp>
#include <tarnell_platform/app.hpp>
#include <tarnell_platform/runtime.hpp>

namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;
using tarnell_lib::connection::ConnectionEvent;

constexpr std::uint16_t kPid = 0x1977; // a Corvane: column 2, row 10 is key 44
constexpr std::uint8_t kColumn = 2;
constexpr std::uint8_t kRow = 10;
constexpr std::size_t kBurst = sim::kHostReportLimit;

std::int64_t now_ns()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now().time_since_epoch()).count();
}

/// Stamps appended by one thread and read once the stretch is over; taking no lock, they never
/// make the thread they stamp wait.
template <typename T>
class Column {
public:
    void reset(std::size_t capacity)
    {
        m_values = std::vector<T>(capacity);
        m_size.store(0);
    }
    void push(T value)
    {
        auto at = m_size.load(std::memory_order_relaxed);
        if (at < m_values.size()) {
            m_values[at] = value;
            m_size.store(at + 1, std::memory_order_release);
        }
    }
    std::size_t size() const { return m_size.load(std::memory_order_acquire); }
    T const& operator[](std::size_t at) const { return m_values[at]; }

private:
    std::vector<T> m_values;
    std::atomic<std::size_t> m_size { 0 };
};

/// What one measured stretch recorded: when each report was offered (by sequence number), and in
/// the order the pipeline passed them on, when each was read, left the session and was emitted.
struct Trace {
    std::vector<std::int64_t> offered;                // the producer's own
    Column<std::pair<std::uint32_t, std::int64_t>> read; // sequence number, time
    Column<std::int64_t> session;
    Column<std::pair<bool, std::int64_t>> emitted;      // pressed, time
    std::atomic<bool> ready { false };

    void reset(std::size_t count)
    {
        offered.assign(count, 0);
        read.reset(count);
        session.reset(count);
        emitted.reset(count);
    }

    /// Waits (at most `limit`) until `count` key events were emitted; answers whether they were.
    bool wait_emitted(std::size_t count, std::chrono::nanoseconds limit) const
    {
        // NOTE: looked at every millisecond by the bench's own thread, so that no stamping thread
        // ever takes a lock or wakes anyone for the bench.
        auto deadline = SteadyClock::now() + limit;
        while (emitted.size() < count) {
            if (SteadyClock::now() >= deadline)
                return false;
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }
};

/// The keyboard's HID interface as the program opens it, with each key report stamped as the
/// link worker reads it.
class StampingHid final : public vorn_core::hid::HidBackend {
public:
    StampingHid(std::shared_ptr<vorn_core::hid::HidBackend> inner, std::shared_ptr<Trace> trace)
        : m_inner(std::move(inner))
        , m_trace(std::move(trace))
    {
    }

    std::expected<std::vector<vorn_core::hid::HidDeviceInfo>, std::string> enumerate(std::uint16_t vid, std::uint16_t pid) override
    {
        return m_inner->enumerate(vid, pid);
    }

    std::expected<std::unique_ptr<vorn_core::hid::HidDevice>, std::string> open(std::string const& path) override
    {
        auto device = m_inner->open(path);
        if (!device)
            return device;
        return std::make_unique<Device>(std::move(*device), m_trace);
    }

private:
    class Device final : public vorn_core::hid::HidDevice {
    public:
        Device(std::unique_ptr<vorn_core::hid::HidDevice> inner, std::shared_ptr<Trace> trace)
            : m_inner(std::move(inner))
            , m_trace(std::move(trace))
        {
        }
        std::expected<void, std::string> set_nonblocking() override { return m_inner->set_nonblocking(); }
        std::expected<void, std::string> write(std::span<std::uint8_t const> report) override { return m_inner->write(report); }
        int descriptor() const override { return m_inner->descriptor(); }
        std::expected<std::size_t, std::string> read(std::span<std::uint8_t> buffer) override
        {
            auto read = m_inner->read(buffer);
            if (read && *read >= 8 && (buffer[0] == 0x06 || buffer[0] == 0x07) && buffer[3] == 0xFE) {
                auto now = now_ns();
                std::uint32_t sequence = buffer[4] | (buffer[5] << 8) | (buffer[6] << 16) | (static_cast<std::uint32_t>(buffer[7]) << 24);
                m_trace->read.push({ sequence, now });
            }
            return read;
        }

    private:
        std::unique_ptr<vorn_core::hid::HidDevice> m_inner;
        std::shared_ptr<Trace> m_trace;
    };

    std::shared_ptr<vorn_core::hid::HidBackend> m_inner;
    std::shared_ptr<Trace> m_trace;
};

/// An application without windows that stamps each key event it emits for the page.
class BenchApp final : public tarnell_platform::AppHandle {
public:
    explicit BenchApp(std::shared_ptr<Trace> trace)
        : m_trace(std::move(trace))
        , m_paths(tarnell_platform::Paths::from_process("io.brivane.tarnell.bench"))
        , m_autostart("/nonexistent/tarnell.desktop", "Tarnell", { "tarnell" })
    {
    }

    tarnell_platform::Window* window(std::string_view) override { return nullptr; }
    void emit(std::string_view event, tlx_core::Json payload) override
    {
        if (event != "connection-event" || !payload.is_object())
            return;
        auto now = now_ns();
        if (payload.contains("Key"))
            m_trace->emitted.push({ payload["Key"].value("pressed", false), now });
        if (payload.contains("Handshake"))
            m_trace->ready.store(true);
    }
    tarnell_platform::Runtime& runtime() override { return m_runtime; }
    tarnell_platform::Paths const& paths() const override { return m_paths; }
    tarnell_platform::Autostart& autostart() override { return m_autostart; }
    void restart() override { }
    void exit(int) override { }
    std::vector<std::string> const& arguments() const override { return m_arguments; }
    std::filesystem::path const& program_path() const override { return m_program; }
    tarnell_platform::Tray& tray() override { return m_tray; }
    tarnell_platform::Clipboard& clipboard() override { return m_clipboard; }
    tarnell_platform::Dialogs& dialogs() override { return m_dialogs; }
    void set_menu_handler(tarnell_platform::MenuEventFn) override { }
    std::expected<void, std::string> start_single_instance(tarnell_platform::SecondInstanceFn) override { return {}; }
    bool post_main(std::function<void()> work) override { return m_loop.post(std::move(work)); }

    bool wait_ready()
    {
        auto deadline = SteadyClock::now() + 10s;
        while (!m_trace->ready.load()) {
            if (SteadyClock::now() >= deadline)
                return false;
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }

private:
    std::shared_ptr<Trace> m_trace;
    std::vector<std::string> m_arguments;
    std::filesystem::path m_program;
    tarnell_platform::HeadlessMainLoop m_loop;
    tarnell_platform::HeadlessTray m_tray { m_loop };
    tarnell_platform::HeadlessClipboard m_clipboard;
    tarnell_platform::HeadlessDialogs m_dialogs;
    tarnell_platform::Runtime m_runtime;
    tarnell_platform::Paths m_paths;
    tarnell_platform::Autostart m_autostart;
};

/// The application's side of a session's events as the connection code runs it: the bell the
/// session thread rings puts one drain on the runtime, which takes every waiting event and hands
/// it on; here each key event is also stamped as it leaves the session.
class Drain : public std::enable_shared_from_this<Drain> {
public:
    Drain(std::shared_ptr<BenchApp> app, std::shared_ptr<tarnell_lib::connection::EventStream> stream, std::shared_ptr<Trace> trace)
        : m_app(std::move(app))
        , m_stream(std::move(stream))
        , m_trace(std::move(trace))
    {
    }

    void ring()
    {
        {
            std::lock_guard lock(m_mutex);
            if (m_draining) {
                m_again = true;
                return;
            }
            m_draining = true;
        }
        m_app->runtime().spawn([self = shared_from_this()] { self->drain(); });
    }

private:
    void drain()
    {
        for (;;) {
            for (;;) {
                auto next = m_stream->events.try_recv();
                auto* event = std::get_if<ConnectionEvent>(&next);
                if (!event)
                    break;
                if (std::holds_alternative<tarnell_lib::connection::events::Key>(*event))
                    m_trace->session.push(now_ns());
                tarnell_lib::connection::emit_connection_event(*m_app, *event);
            }
            std::lock_guard lock(m_mutex);
            if (!m_again) {
                m_draining = false;
                return;
            }
            m_again = false;
        }
    }

    std::shared_ptr<BenchApp> m_app;
    std::shared_ptr<tarnell_lib::connection::EventStream> m_stream;
    std::shared_ptr<Trace> m_trace;
    std::mutex m_mutex;
    bool m_draining { false };
    bool m_again { false };
};

enum class Pipeline {
    Staged,
    Program,
    Floor,
};

/// One keyboard on a simulated bus, connected through one pipeline to a windowless application.
class Rig {
public:
    explicit Rig(Pipeline pipeline)
        : m_pipeline(pipeline)
    {
        auto number = m_bus->plug({ .vid = vorn_core::device::kBrivaneVendorId, .pid = kPid, .serial = "BENCH", .bus = 1, .ports = { 1 }, .keyboard = {} });
        m_keyboard = m_bus->keyboard(number);
        m_app->manage(std::make_shared<tarnell_lib::connection::ConnectionState>());
        m_info.id = "usb:0";
        m_info.model = tlx_core::device::KeyboardModel::Corvane;
        m_info.friendly_name = "Corvane";
        m_info.vid = vorn_core::device::kBrivaneVendorId;
        m_info.pid = kPid;
        m_info.serial = "BENCH";
        auto map = std::make_shared<tarnell_lib::device::DeviceMap>();
        map->apply(tlx_core::device::DeviceEvent::connected(m_info));
        m_app->manage(map);
        // As setup keeps them: the keyboard on the simulated bus, real time.
        auto backends = tarnell_lib::system_backends();
        backends.hid = m_hid;
        backends.usb = m_bus->usb_backend();
        m_app->manage(std::make_shared<tarnell_lib::Backends>(std::move(backends)));
    }

    bool connect()
    {
        if (m_pipeline == Pipeline::Program) {
            auto snapshot = tarnell_lib::connection::connect(*m_app, m_info.id);
            return !snapshot.error && m_app->wait_ready();
        }
        auto link = vorn_core::hid::open_usb_hid_link(*m_hid, m_info.vid, m_info.pid, { .serial = "BENCH" });
        if (!link)
            return false;
        auto live = tarnell_lib::session::start_session(m_info, tarnell_lib::keys::key_table(*m_info.model), std::move(*link),
            tlx_core::shared_system_clock());
        if (!live)
            return false;
        m_live.emplace(std::move(*live));
        auto drain = std::make_shared<Drain>(m_app, m_live->events, m_trace);
        m_live->events->bell->set([drain] { drain->ring(); });
        return m_app->wait_ready();
    }

    ~Rig()
    {
        if (m_live) {
            // The session ends once its command channel closes; its link worker is joined with it.
            m_live->commands.reset();
            m_live->thread.join();
            m_live->events->bell->set(nullptr);
        } else {
            tarnell_lib::connection::close_connection(*m_app, tarnell_lib::connection::CloseReason::requested());
        }
        m_app->runtime().shutdown();
    }

    Pipeline pipeline() const { return m_pipeline; }
    sim::Keyboard& keyboard() { return *m_keyboard; }
    void send(sim::Bytes report) { m_keyboard->send_raw(std::move(report)); }
    std::uint64_t dropped() const { return m_keyboard->dropped_reports(); }
    Trace& trace() { return *m_trace; }

private:
    Pipeline m_pipeline;
    std::shared_ptr<Trace> m_trace { std::make_shared<Trace>() };
    std::shared_ptr<sim::Bus> m_bus { std::make_shared<sim::Bus>() };
    std::shared_ptr<StampingHid> m_hid { std::make_shared<StampingHid>(m_bus->hid_backend(), m_trace) };
    std::shared_ptr<sim::Keyboard> m_keyboard;
    std::shared_ptr<BenchApp> m_app { std::make_shared<BenchApp>(m_trace) };
    tlx_core::device::DeviceInfo m_info;
    std::optional<tarnell_lib::connection::LiveSession> m_live;
};

/// The pipeline's hops and nothing else: a 64-report pipe read by a thread woken by poll (the
/// link worker), a channel whose eventfd wakes a second thread (the session), and a post to a
/// runtime like the application's (the drain), where the report is stamped as emitted.
class FloorChain {
public:
    static std::optional<FloorChain> create()
    {
        auto pipe = sim::ReportPipe::create();
        auto ready = tlx_core::EventFd::create();
        auto stop_first = tlx_core::EventFd::create();
        auto stop_second = tlx_core::EventFd::create();
        if (!pipe || !ready || !stop_first || !stop_second)
            return std::nullopt;
        return FloorChain(std::move(*pipe), std::move(*ready), std::move(*stop_first), std::move(*stop_second));
    }

    FloorChain(FloorChain&&) = default;

    ~FloorChain()
    {
        if (!m_parts)
            return;
        m_second.request_stop();
        m_first.request_stop();
        m_second = {};
        m_first = {};
        m_parts->runtime.shutdown();
    }

    bool connect() { return true; }
    Pipeline pipeline() const { return Pipeline::Floor; }
    void send(sim::Bytes report)
    {
        if (!m_parts->pipe->offer(report))
            m_parts->dropped.fetch_add(1);
    }
    std::uint64_t dropped() const { return m_parts->dropped.load(); }
    Trace& trace() { return *m_parts->trace; }

private:
    using Report = std::pair<std::uint32_t, bool>; // sequence number, pressed

    struct Parts {
        Parts(std::unique_ptr<sim::ReportPipe> pipe_, std::pair<tlx_core::Sender<Report>, tlx_core::Receiver<Report>> channel,
            tlx_core::EventFd stop_first_, tlx_core::EventFd stop_second_)
            : pipe(std::move(pipe_))
            , sender(std::move(channel.first))
            , receiver(std::move(channel.second))
            , stop_first(std::move(stop_first_))
            , stop_second(std::move(stop_second_))
        {
        }

        std::unique_ptr<sim::ReportPipe> pipe;
        tlx_core::Sender<Report> sender;
        tlx_core::Receiver<Report> receiver;
        tlx_core::EventFd stop_first;
        tlx_core::EventFd stop_second;
        std::mutex mutex;
        std::deque<bool> passed; // pressed, in the order they came
        bool draining { false };
        tarnell_platform::Runtime runtime;
        std::shared_ptr<Trace> trace { std::make_shared<Trace>() };
        std::atomic<std::uint64_t> dropped { 0 };
    };

    FloorChain(std::unique_ptr<sim::ReportPipe> pipe, tlx_core::EventFd ready, tlx_core::EventFd stop_first, tlx_core::EventFd stop_second)
    {
        m_parts = std::make_unique<Parts>(std::move(pipe), tlx_core::make_channel<Report>(std::move(ready)), std::move(stop_first),
            std::move(stop_second));
        auto* parts = m_parts.get();
        m_first = tlx_core::spawn_named_jthread("tlx-floor-read", [parts](std::stop_token stop) { read_reports(stop, *parts); });
        m_second = tlx_core::spawn_named_jthread("tlx-floor-pass", [parts](std::stop_token stop) { pass_reports(stop, *parts); });
    }

    /// Waits at most this long at a time, so a missed stop still ends a hop.
    static constexpr int kWaitMs = 100;

    static void read_reports(std::stop_token const& stop, Parts& parts)
    {
        std::stop_callback wake(stop, [&parts] { parts.stop_first.ring(); });
        while (!stop.stop_requested()) {
            std::array<pollfd, 2> waits { { { parts.pipe->descriptor(), POLLIN, 0 }, { parts.stop_first.descriptor(), POLLIN, 0 } } };
            if (::poll(waits.data(), waits.size(), kWaitMs) <= 0 || waits[0].revents == 0)
                continue;
            std::array<std::uint8_t, 64> buffer {};
            auto read = parts.pipe->read(buffer);
            if (!read || *read < 8)
                continue;
            auto now = now_ns();
            std::uint32_t sequence = buffer[4] | (buffer[5] << 8) | (buffer[6] << 16) | (static_cast<std::uint32_t>(buffer[7]) << 24);
            parts.trace->read.push({ sequence, now });
            parts.sender.send({ sequence, buffer[0] == 0x06 });
        }
    }

    static void pass_reports(std::stop_token const& stop, Parts& parts)
    {
        std::stop_callback wake(stop, [&parts] { parts.stop_second.ring(); });
        while (!stop.stop_requested()) {
            std::array<pollfd, 2> waits { { { parts.receiver.descriptor(), POLLIN, 0 }, { parts.stop_second.descriptor(), POLLIN, 0 } } };
            if (::poll(waits.data(), waits.size(), kWaitMs) <= 0)
                continue;
            bool any = false;
            for (;;) {
                auto next = parts.receiver.try_recv();
                auto* report = std::get_if<Report>(&next);
                if (!report)
                    break;
                {
                    std::lock_guard lock(parts.mutex);
                    parts.passed.push_back(report->second);
                }
                any = true;
            }
            if (any)
                ring(parts);
        }
    }

    /// As the application's bell: one drain at a time on the runtime, which takes every waiting
    /// report, so reports leave in the order they came.
    static void ring(Parts& parts)
    {
        {
            std::lock_guard lock(parts.mutex);
            if (parts.draining)
                return;
            parts.draining = true;
        }
        parts.runtime.spawn([&parts] {
            for (;;) {
                std::deque<bool> taken;
                {
                    std::lock_guard lock(parts.mutex);
                    if (parts.passed.empty()) {
                        parts.draining = false;
                        return;
                    }
                    taken.swap(parts.passed);
                }
                for (auto pressed : taken)
                    parts.trace->emitted.push({ pressed, now_ns() });
            }
        });
    }

    std::unique_ptr<Parts> m_parts;
    std::jthread m_first;
    std::jthread m_second;
};

sim::Bytes key_report(std::uint32_t sequence)
{
    bool pressed = sequence % 2 == 0;
    return { static_cast<std::uint8_t>(pressed ? 0x06 : 0x07), kColumn, kRow, 0xFE, static_cast<std::uint8_t>(sequence),
        static_cast<std::uint8_t>(sequence >> 8), static_cast<std::uint8_t>(sequence >> 16), static_cast<std::uint8_t>(sequence >> 24) };
}

struct Percentiles {
    double p50 { 0 };
    double p99 { 0 };
    double p999 { 0 };
    double max { 0 };
};

Percentiles percentiles(std::vector<double> values)
{
    if (values.empty())
        return {};
    std::ranges::sort(values);
    auto at = [&](double q) { return values[std::min(values.size() - 1, static_cast<std::size_t>(q * static_cast<double>(values.size())))]; };
    return { at(0.50), at(0.99), at(0.999), values.back() };
}

/// What one paced stretch gives.
struct Paced {
    std::size_t sent { 0 };
    double rate { 0 };                          // reports per second achieved
    std::uint64_t dropped { 0 };
    std::size_t delivered { 0 };
    bool consistent { true };
    std::map<std::string, Percentiles> stages; // in microseconds
};

std::vector<std::string> stage_names(Pipeline pipeline)
{
    if (pipeline == Pipeline::Staged)
        return { "read", "session", "page hand-off", "report to page" };
    if (pipeline == Pipeline::Floor)
        return { "first hop", "second and third hop", "report to last hop" };
    return { "read", "session and page hand-off", "report to page" };
}

/// The stage from the offered report to its end, the one held against the floor's.
std::string const& whole_stage(Pipeline pipeline)
{
    static std::string const page = "report to page";
    static std::string const floor = "report to last hop";
    return pipeline == Pipeline::Floor ? floor : page;
}

/// Waits for `when`: asleep while it is far, then looking at the clock, since a sleep on a busy
/// machine overshoots by more than a report's period.
void wait_until(SteadyClock::time_point when)
{
    for (;;) {
        auto left = when - SteadyClock::now();
        if (left <= 0ns)
            return;
        if (left > 500us)
            std::this_thread::sleep_for(left - 300us);
        else
            std::this_thread::yield();
    }
}

/// Offers `count` key reports, one every `pace`, and follows each to the page. Like a USB
/// keyboard, which the host polls once per period, the sender never makes up for a late report
/// with a burst: after a delay it goes on from the moment it sent.
template <typename Source>
Paced run_paced(Source& rig, std::size_t count, std::chrono::nanoseconds pace)
{
    auto& trace = rig.trace();
    trace.reset(count);
    auto dropped_before = rig.dropped();
    auto start = SteadyClock::now();
    auto next = start;
    for (std::uint32_t sequence = 0; sequence < count; ++sequence) {
        wait_until(next);
        auto report = key_report(sequence);
        trace.offered[sequence] = now_ns();
        rig.send(std::move(report));
        next += pace;
        next = std::max(next, SteadyClock::now());
    }
    Paced figures;
    figures.sent = count;
    figures.rate = static_cast<double>(count) / std::chrono::duration<double>(SteadyClock::now() - start).count();
    figures.dropped = rig.dropped() - dropped_before;
    auto expected = count - figures.dropped;

    trace.wait_emitted(expected, 30s);
    figures.delivered = trace.emitted.size();
    auto passed = std::min({ trace.read.size(), trace.emitted.size(),
        rig.pipeline() == Pipeline::Staged ? trace.session.size() : trace.emitted.size() });
    std::vector<std::vector<double>> stages(stage_names(rig.pipeline()).size());
    auto us = [](std::int64_t from, std::int64_t to) { return static_cast<double>(to - from) / 1000.0; };
    for (std::size_t k = 0; k < passed; ++k) {
        auto [sequence, read] = trace.read[k];
        if (sequence >= count || trace.emitted[k].first != (sequence % 2 == 0)) {
            figures.consistent = false;
            continue;
        }
        auto offered = trace.offered[sequence];
        auto emitted = trace.emitted[k].second;
        stages[0].push_back(us(offered, read));
        if (rig.pipeline() == Pipeline::Staged) {
            stages[1].push_back(us(read, trace.session[k]));
            stages[2].push_back(us(trace.session[k], emitted));
        } else {
            stages[1].push_back(us(read, emitted));
        }
        stages.back().push_back(us(offered, emitted));
    }
    auto names = stage_names(rig.pipeline());
    for (std::size_t i = 0; i < names.size(); ++i)
        figures.stages[names[i]] = percentiles(std::move(stages[i]));
    return figures;
}

/// Offers 64 reports at once, as many as the link keeps, and waits until all have reached the
/// page, `bursts` times over; answers reports per second.
double run_drain(Rig& rig, std::size_t bursts)
{
    auto& trace = rig.trace();
    trace.reset(bursts * kBurst);
    auto start = SteadyClock::now();
    std::uint32_t sequence = 0;
    for (std::size_t burst = 0; burst < bursts; ++burst) {
        for (std::size_t i = 0; i < kBurst; ++i, ++sequence)
            rig.keyboard().send_raw(key_report(sequence));
        // The next burst follows the moment the last report of this one is emitted.
        auto deadline = SteadyClock::now() + 10s;
        while (trace.emitted.size() < sequence && SteadyClock::now() < deadline)
            std::this_thread::yield();
    }
    auto seconds = std::chrono::duration<double>(SteadyClock::now() - start).count();
    return static_cast<double>(trace.emitted.size()) / seconds;
}

struct Rate {
    char const* name;
    std::size_t per_second;
    std::size_t count;
};

constexpr std::array kRates { Rate { "1,000 reports/s", 1000, 5000 }, Rate { "10,000 reports/s", 10000, 30000 } };
constexpr std::size_t kDrainBursts = 300;
/// How far above the floor the program's report-to-page p99 may be at 1,000 reports/s.
constexpr double kFloorGoal = 1.5;

constexpr std::array kPipelines { Pipeline::Staged, Pipeline::Program, Pipeline::Floor };

char const* pipeline_name(Pipeline pipeline)
{
    switch (pipeline) {
    case Pipeline::Staged:
        return "staged (link worker, session, application drain)";
    case Pipeline::Program:
        return "whole program (connection::connect)";
    case Pipeline::Floor:
        return "floor (three bare hops: pipe, eventfd, runtime)";
    }
    return "";
}

/// One run's figures, by pipeline and rate.
struct RunFigures {
    std::map<std::pair<Pipeline, std::size_t>, Paced> paced;
    double drain_throughput { 0 };

    /// A pipeline's whole-way p99 over the floor's, at one rate of this run.
    double floor_ratio(Pipeline pipeline, std::size_t per_second) const
    {
        auto p99 = [&](Pipeline of) { return paced.at({ of, per_second }).stages.at(whole_stage(of)).p99; };
        auto floor = p99(Pipeline::Floor);
        return floor > 0 ? p99(pipeline) / floor : 0;
    }
};

void print_paced(Pipeline pipeline, Rate const& rate, Paced const& figures)
{
    std::printf("  %s, %s: %zu sent (%.0f/s achieved), %llu dropped, %zu reached the page%s\n", pipeline_name(pipeline), rate.name,
        figures.sent, figures.rate, static_cast<unsigned long long>(figures.dropped), figures.delivered, figures.consistent ? "" : " (OUT OF ORDER)");
    for (auto const& name : stage_names(pipeline)) {
        auto const& p = figures.stages.at(name);
        std::printf("    %-27s p50 %8.1f us   p99 %8.1f us   p99.9 %8.1f us   max %8.1f us\n", name.c_str(), p.p50, p.p99, p.p999, p.max);
    }
}

std::optional<RunFigures> run_once(int run)
{
    RunFigures figures;
    // Figures on a busy machine say more about the machine: its load goes beside them.
    std::string load = "unknown";
    if (auto* file = std::fopen("/proc/loadavg", "r")) {
        std::array<char, 64> text {};
        if (std::fgets(text.data(), text.size(), file))
            load = std::string(text.data(), std::strcspn(text.data(), " "));
        std::fclose(file);
    }
    std::printf("run %d (load average %s over %u processors)\n", run, load.c_str(), std::thread::hardware_concurrency());
    auto paced_rates = [&](auto& rig) {
        if (!rig.connect()) {
            std::fprintf(stderr, "the simulated keyboard did not connect\n");
            return false;
        }
        run_paced(rig, 2000, 200us); // warm-up
        for (auto const& rate : kRates) {
            auto paced = run_paced(rig, rate.count, std::chrono::nanoseconds(1s) / rate.per_second);
            print_paced(rig.pipeline(), rate, paced);
            figures.paced[{ rig.pipeline(), rate.per_second }] = std::move(paced);
        }
        return true;
    };
    for (auto pipeline : { Pipeline::Staged, Pipeline::Program }) {
        Rig rig(pipeline);
        if (!paced_rates(rig))
            return std::nullopt;
        if (pipeline == Pipeline::Program) {
            figures.drain_throughput = run_drain(rig, kDrainBursts);
            std::printf("  drain throughput (whole program, %zu bursts of %zu reports): %.0f reports/s\n", kDrainBursts, kBurst,
                figures.drain_throughput);
        }
    }
    auto floor = FloorChain::create();
    if (!floor) {
        std::fprintf(stderr, "the floor's pipe or descriptors could not be made\n");
        return std::nullopt;
    }
    if (!paced_rates(*floor))
        return std::nullopt;
    for (auto const& rate : kRates) {
        for (auto pipeline : { Pipeline::Staged, Pipeline::Program })
            std::printf("  %s, %s: p99 %.2f times the floor's\n", pipeline_name(pipeline), rate.name, figures.floor_ratio(pipeline, rate.per_second));
    }
    return figures;
}

} // namespace

int main(int argc, char** argv)
{
    int runs = argc > 1 ? std::atoi(argv[1]) : 5;
    if (runs < 1)
        runs = 1;
    std::vector<RunFigures> all;
    for (int run = 1; run <= runs; ++run) {
        auto figures = run_once(run);
        if (!figures)
            return 1;
        all.push_back(std::move(*figures));
    }

    std::printf("\nspread over %d runs (min .. max)\n", runs);
    double worst_p99_at_1000 = 0;
    std::uint64_t most_dropped = 0;
    bool consistent = true;
    for (auto pipeline : kPipelines) {
        for (auto const& rate : kRates) {
            std::uint64_t dropped_min = ~0ULL, dropped_max = 0;
            for (auto const& run : all) {
                auto const& paced = run.paced.at({ pipeline, rate.per_second });
                dropped_min = std::min(dropped_min, paced.dropped);
                dropped_max = std::max(dropped_max, paced.dropped);
                consistent = consistent && paced.consistent;
            }
            if (pipeline != Pipeline::Floor)
                most_dropped = std::max(most_dropped, dropped_max);
            std::printf("  %s, %s: dropped %llu .. %llu of %zu\n", pipeline_name(pipeline), rate.name, static_cast<unsigned long long>(dropped_min),
                static_cast<unsigned long long>(dropped_max), rate.count);
            for (auto const& name : stage_names(pipeline)) {
                Percentiles low { 1e18, 1e18, 1e18, 1e18 }, high;
                for (auto const& run : all) {
                    auto const& p = run.paced.at({ pipeline, rate.per_second }).stages.at(name);
                    low = { std::min(low.p50, p.p50), std::min(low.p99, p.p99), std::min(low.p999, p.p999), std::min(low.max, p.max) };
                    high = { std::max(high.p50, p.p50), std::max(high.p99, p.p99), std::max(high.p999, p.p999), std::max(high.max, p.max) };
                }
                std::printf("    %-27s p50 %7.1f .. %-7.1f us   p99 %7.1f .. %-7.1f us   p99.9 %7.1f .. %-7.1f us\n", name.c_str(), low.p50, high.p50,
                    low.p99, high.p99, low.p999, high.p999);
                if (name == whole_stage(pipeline) && pipeline == Pipeline::Program && rate.per_second == 1000)
                    worst_p99_at_1000 = std::max(worst_p99_at_1000, high.p99);
            }
        }
    }
    // Each run's ratio holds the program against the floor timed beside it, on the same machine's load.
    double worst_ratio_at_1000 = 0;
    for (auto pipeline : { Pipeline::Staged, Pipeline::Program }) {
        for (auto const& rate : kRates) {
            double low = 1e18, high = 0;
            for (auto const& run : all) {
                low = std::min(low, run.floor_ratio(pipeline, rate.per_second));
                high = std::max(high, run.floor_ratio(pipeline, rate.per_second));
            }
            std::printf("  %s, %s: p99 over the floor's %.2f .. %.2f\n", pipeline_name(pipeline), rate.name, low, high);
            if (pipeline == Pipeline::Program && rate.per_second == 1000)
                worst_ratio_at_1000 = high;
        }
    }
    double drain_low = 1e18, drain_high = 0;
    for (auto const& run : all) {
        drain_low = std::min(drain_low, run.drain_throughput);
        drain_high = std::max(drain_high, run.drain_throughput);
    }
    std::printf("  drain throughput: %.0f .. %.0f reports/s\n", drain_low, drain_high);
    std::printf("\ngoal: report to page p99 <= %.1f times the floor's at 1,000 reports/s: worst run %.2f times (%.3f ms), %s\n", kFloorGoal,
        worst_ratio_at_1000, worst_p99_at_1000 / 1000.0, worst_ratio_at_1000 <= kFloorGoal ? "met" : "NOT met");
    std::printf("goal: no report dropped at 1,000 or 10,000 reports/s: at most %llu dropped, %s\n", static_cast<unsigned long long>(most_dropped),
        most_dropped == 0 ? "met" : "NOT met");
    if (!consistent)
        std::printf("some reports reached the page out of order\n");
    return 0;
}
