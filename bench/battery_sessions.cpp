// A battery session of one week at one sample a second: the time to list it with its statistics
// the first time, to open it, and to export it as CSV and as JSON, with the peak memory of each.
// The listing reads the samples file a block at a time, so its memory should not grow with the
// session's length: a day-long session is listed too for comparison, and a samples file of one
// 200 MiB line without a line feed. Last, the import of a 10 MiB export as the export writes it
// and with each sample's fields out of the usual order (`right` before `left`, each source as an
// object), which the import reads a second time behind where it has got to.
#include <tarnell_lib/battery.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <unistd.h>

#include <fmt/format.h>

namespace {

using namespace tarnell_lib::battery;
namespace fs = std::filesystem;

constexpr std::uint64_t kWeek = 7 * 24 * 3600;
constexpr std::uint64_t kDay = 24 * 3600;

/// A second of a discharging keyboard, both halves answering, as the recorder stores it.
Sample recorded_sample(std::uint64_t second)
{
    Sample sample;
    sample.t = 1'718'000'000'000 + second * 1000;
    auto half = [&](int offset) {
        HalfSample h;
        h.soc = static_cast<std::uint8_t>(100 - (second + offset) % 100);
        h.voltage_mv = static_cast<std::uint16_t>(3600 + (second + offset) % 500);
        h.current_ma = static_cast<std::int16_t>(-120 + static_cast<int>(second % 7));
        h.temp_cdeg = static_cast<std::int16_t>(2400 + second % 50);
        h.tte_min = static_cast<std::uint16_t>(600 - second % 600);
        h.chg_status = 0x01;
        h.source = Source::Nrf;
        h.charging = false;
        h.vbus = false;
        return h;
    };
    sample.left = half(0);
    sample.right = half(13);
    sample.usb = ChargePolicy { 500, 0, "battery" };
    return sample;
}

void write_session(fs::path const& dir, std::string const& id, std::uint64_t seconds)
{
    Session session;
    session.id = id;
    session.device_name = "Wireless Corvane";
    session.started_at = 1'718'000'000'000;
    session.ended_at = session.started_at + seconds * 1000;
    session.sample_count = static_cast<std::uint32_t>(seconds);
    if (!save_session(dir, session))
        throw std::runtime_error("could not save the session");
    std::FILE* out = std::fopen(samples_path(dir, id).c_str(), "wb");
    std::string buffer;
    for (std::uint64_t second = 0; second < seconds; ++second) {
        serialize_sample(recorded_sample(second), buffer);
        buffer += '\n';
        if (buffer.size() > (1 << 20)) {
            std::fwrite(buffer.data(), 1, buffer.size(), out);
            buffer.clear();
        }
    }
    std::fwrite(buffer.data(), 1, buffer.size(), out);
    std::fclose(out);
}

/// Starts a new peak of the resident set (Linux keeps one per process; writing 5 resets it).
void reset_peak()
{
    std::ofstream("/proc/self/clear_refs") << "5";
}

/// The resident set's peak since the last reset, in MiB.
double peak_mib()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmHWM:"))
            return std::stod(line.substr(6)) / 1024.0;
    }
    return 0;
}

double resident_mib()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmRSS:"))
            return std::stod(line.substr(6)) / 1024.0;
    }
    return 0;
}

template <typename Fn>
void measure(char const* what, Fn&& fn)
{
    auto const before = resident_mib();
    reset_peak();
    auto const start = std::chrono::steady_clock::now();
    fn();
    auto const seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    fmt::print("{:<34} {:8.3f} s   peak memory {:7.1f} MiB above {:5.1f} MiB\n", what, seconds, std::max(0.0, peak_mib() - before), before);
}

} // namespace

int main()
{
    auto const root = fs::temp_directory_path() / fmt::format("tarnell-battery-bench-{}", ::getpid());
    auto const dir = root / "battery";
    fs::create_directories(dir);
    write_session(dir, "week", kWeek);
    auto const bytes = fs::file_size(samples_path(dir, "week"));
    fmt::print("one week at 1 Hz: {} samples, samples file {:.1f} MiB\n", kWeek, static_cast<double>(bytes) / (1 << 20));

    {
        BatteryStore store(dir);
        auto const start = std::chrono::steady_clock::now();
        std::size_t listed = 0;
        measure("list with statistics (first time)", [&] { listed = list_summaries(store, std::nullopt).size(); });
        auto const seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        fmt::print("{:<34} ratio {:.3f} (listing time / 1 s goal), {} session listed\n", "", seconds / 1.0, listed);
        measure("list again (statistics cached)", [&] { list_summaries(store, std::nullopt); });
    }
    {
        BatteryStore store(dir);
        measure("open (summary and samples answer)", [&] {
            auto session = store.load_session("week");
            if (session_data_text(store, "week", *session).empty())
                std::abort();
        });
        auto session = *store.load_session("week");
        measure("export as CSV", [&] {
            if (!write_export(store, "week", session, true, root / "week.csv"))
                std::abort();
        });
        measure("export as JSON", [&] {
            if (!write_export(store, "week", session, false, root / "week.json"))
                std::abort();
        });
        fmt::print("{:<34} CSV {:.1f} MiB, JSON {:.1f} MiB\n", "exported", static_cast<double>(fs::file_size(root / "week.csv")) / (1 << 20),
                   static_cast<double>(fs::file_size(root / "week.json")) / (1 << 20));
    }

    // The streamed listing's memory against a session a seventh as long.
    fs::remove(summary_path(dir, "week"));
    write_session(dir, "day", kDay);
    {
        BatteryStore store(dir);
        measure("list a one-day session", [&] { list_summaries(store, std::nullopt); });
    }
    // One line of 200 MiB without a line feed: passed over a block at a time.
    fs::remove(summary_path(dir, "day"));
    write_session(dir, "flat", 0);
    {
        std::FILE* out = std::fopen(samples_path(dir, "flat").c_str(), "wb");
        std::string const block(1 << 20, 'x');
        for (int i = 0; i < 200; ++i)
            std::fwrite(block.data(), 1, block.size(), out);
        std::fclose(out);
        BatteryStore store(dir);
        measure("list a 200 MiB line without feed", [&] { list_summaries(store, std::nullopt); });
    }

    // The import of an export of about 10 MiB, in both field orders.
    std::vector<Sample> samples;
    std::string usual;
    Session session;
    session.id = "import";
    session.device_name = "Wireless Corvane";
    session.started_at = 1'718'000'000'000;
    while (usual.size() < (std::size_t { 10 } << 20)) {
        for (int i = 0; i < 1000; ++i)
            samples.push_back(recorded_sample(samples.size()));
        usual = session_export_text(new_session_export(session, samples));
    }
    auto reordered_sample = [](Sample const& sample) {
        auto half = [](HalfSample const& h) {
            auto json = to_json(h);
            if (h.source)
                json["source"] = tlx_core::Json { { std::string(source_name(*h.source)), nullptr } };
            return json;
        };
        auto json = to_json(sample);
        tlx_core::Json out = tlx_core::Json::object();
        out["t"] = json["t"];
        out["right"] = half(sample.right);
        out["left"] = half(sample.left);
        for (auto const& [key, value] : json.items()) {
            if (!out.contains(key))
                out[key] = value;
        }
        return out;
    };
    tlx_core::Json reordered_samples = tlx_core::Json::array();
    for (auto const& sample : samples)
        reordered_samples.push_back(reordered_sample(sample));
    auto const reordered = tlx_core::Json { { "format", "corvane-telemetry-session" }, { "version", 1 }, { "session", to_json(session) },
                                            { "samples", std::move(reordered_samples) } }
                               .dump(2);
    fmt::print("export of {} samples: usual order {:.1f} MiB, out of order {:.1f} MiB\n", samples.size(),
               static_cast<double>(usual.size()) / (1 << 20), static_cast<double>(reordered.size()) / (1 << 20));
    measure("import, usual field order", [&] {
        if (!parse_session_export(usual))
            std::abort();
    });
    measure("import, fields out of order", [&] {
        if (!parse_session_export(reordered))
            std::abort();
    });
    fs::remove_all(root);
}
