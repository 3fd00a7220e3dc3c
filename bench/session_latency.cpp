// From a key report arriving on a keyboard's link to its `connection-event` leaving the program:
// through the link worker, the session thread and the session-event path. Prints events per
// second and latency percentiles with the link delivering as fast as it can and at 1000 reports
// per second, and the ratio of the sustained throughput to 1000 reports per second.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include <tarnell_platform/headless.hpp>
#include <tlx_sim/bus.hpp>
#include <vorn_core/hid/link.hpp>

#include <tarnell_lib/connection.hpp>
#include <tarnell_lib/device.hpp>
#include <tarnell_lib/session.hpp>
#include <tarnell_platform/app.hpp>
#include <tarnell_platform/runtime.hpp>

namespace {

using Clock = std::chrono::steady_clock;

/// An application without windows that notes when each key event leaves it.
class BenchApp final : public tarnell_platform::AppHandle {
public:
    BenchApp()
        : m_paths(tarnell_platform::Paths::from_process("io.brivane.tarnell.bench"))
        , m_autostart("/nonexistent/tarnell.desktop", "Tarnell", { "tarnell" })
    {
    }

    tarnell_platform::Window* window(std::string_view) override { return nullptr; }
    void emit(std::string_view event, tlx_core::Json payload) override
    {
        if (event != "connection-event")
            return;
        auto now = Clock::now();
        std::lock_guard lock(m_mutex);
        if (payload.is_object() && payload.contains("Key"))
            m_keys.push_back(now);
        if (payload.is_object() && payload.contains("Handshake"))
            m_ready = true;
        m_changed.notify_all();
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

    bool wait_ready()
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(10), [&] { return m_ready; });
    }

    std::vector<Clock::time_point> wait_keys(std::size_t count)
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait_for(lock, std::chrono::seconds(60), [&] { return m_keys.size() >= count; });
        return std::exchange(m_keys, {});
    }

private:
    std::vector<std::string> m_arguments;
    std::filesystem::path m_program;
    tarnell_platform::HeadlessTray m_tray;
    tarnell_platform::HeadlessClipboard m_clipboard;
    tarnell_platform::HeadlessDialogs m_dialogs;
    tarnell_platform::Runtime m_runtime;
    tarnell_platform::Paths m_paths;
    tarnell_platform::Autostart m_autostart;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Clock::time_point> m_keys;
    bool m_ready { false };
};

struct Figures {
    double events_per_second;
    double p50_us;
    double p99_us;
    double p999_us;
};

Figures measure(BenchApp& app, sim::Keyboard& keyboard, std::size_t count, std::optional<std::chrono::microseconds> pace)
{
    std::vector<Clock::time_point> sent;
    sent.reserve(count);
    auto next = Clock::now();
    for (std::size_t i = 0; i < count; ++i) {
        if (pace) {
            std::this_thread::sleep_until(next);
            next += *pace;
        }
        sent.push_back(Clock::now());
        if (i % 2 == 0)
            keyboard.press(2, 10);
        else
            keyboard.release(2, 10);
    }
    auto received = app.wait_keys(count);
    auto delivered = std::min(received.size(), sent.size());
    std::vector<double> latencies;
    for (std::size_t i = 0; i < delivered; ++i)
        latencies.push_back(std::chrono::duration<double, std::micro>(received[i] - sent[i]).count());
    std::ranges::sort(latencies);
    auto percentile = [&](double p) { return latencies.empty() ? 0.0 : latencies[std::min(latencies.size() - 1, static_cast<std::size_t>(p * static_cast<double>(latencies.size())))]; };
    double seconds = delivered == 0 ? 1.0 : std::chrono::duration<double>(received[delivered - 1] - sent.front()).count();
    if (delivered != count)
        std::fprintf(stderr, "only %zu of %zu key events arrived\n", delivered, count);
    return { static_cast<double>(delivered) / seconds, percentile(0.50), percentile(0.99), percentile(0.999) };
}

void print(char const* name, Figures const& figures)
{
    std::printf("%-26s %10.0f events/s   p50 %8.1f us   p99 %8.1f us   p99.9 %8.1f us\n", name, figures.events_per_second, figures.p50_us,
        figures.p99_us, figures.p999_us);
}

} // namespace

int main()
{
    using namespace tarnell_lib;
    auto bus = std::make_shared<sim::Bus>();
    auto number = bus->plug({ .vid = vorn_core::device::kBrivaneVendorId, .pid = 0x1977, .serial = "BENCH", .bus = 1, .ports = { 1 }, .keyboard = {} });
    auto keyboard = bus->keyboard(number);

    auto app = std::make_shared<BenchApp>();
    app->manage(std::make_shared<connection::ConnectionState>());
    auto map = std::make_shared<device::DeviceMap>();
    tlx_core::device::DeviceInfo info;
    info.id = "usb:0";
    info.model = tlx_core::device::KeyboardModel::Corvane;
    info.friendly_name = "Corvane";
    info.vid = vorn_core::device::kBrivaneVendorId;
    info.pid = 0x1977;
    info.serial = "BENCH";
    map->apply(tlx_core::device::DeviceEvent::connected(info));
    app->manage(map);
    // As setup keeps them: the keyboard on the simulated bus, real time.
    auto backends = system_backends();
    backends.hid = bus->hid_backend();
    backends.usb = bus->usb_backend();
    app->manage(std::make_shared<Backends>(std::move(backends)));

    auto snapshot = connection::connect(*app, "usb:0");
    if (snapshot.error || !app->wait_ready()) {
        std::fprintf(stderr, "the simulated keyboard did not connect\n");
        return 1;
    }
    measure(*app, *keyboard, 2000, std::nullopt); // warm-up

    auto flat_out = measure(*app, *keyboard, 20000, std::nullopt);
    auto paced = measure(*app, *keyboard, 5000, std::chrono::microseconds(1000));
    print("as fast as the link goes", flat_out);
    print("1000 reports per second", paced);
    std::printf("sustained throughput / 1000 reports per second: %.2f\n", flat_out.events_per_second / 1000.0);

    connection::close_connection(*app, connection::CloseReason::requested());
    app->runtime().shutdown();
    return 0;
}
