// Session statistics: the rules' edge cases, whole sessions checked against an independent
// computation in Python, and the fixture the interface's running statistics are held to as well.
#include <tarnell_lib/battery.hpp>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <limits>
#include <random>

#include <gtest/gtest.h>

#include <tlx_core/testing/temp_dir.hpp>

namespace tarnell_lib::battery {
namespace {

using tlx_core::Json;

// Sample times are in milliseconds, so this constant is one hour; the results give durations in
// seconds and rates per hour.
constexpr std::uint64_t kHour = 3'600'000;

// Builds a sample at time t. The right half defaults to empty, and the statistics count an empty
// half as one that did not answer.
Sample at(std::uint64_t t, HalfSample left, HalfSample right = {})
{
    Sample sample;
    sample.t = t;
    sample.left = left;
    sample.right = right;
    return sample;
}

HalfSample soc_current(std::optional<std::uint8_t> soc, std::optional<std::int16_t> current)
{
    HalfSample half;
    half.soc = soc;
    half.current_ma = current;
    return half;
}

HalfSample status(std::uint8_t bits, std::optional<bool> vbus = std::nullopt)
{
    HalfSample half;
    half.chg_status = bits;
    half.vbus = vbus;
    return half;
}

// Each case runs the left half through compute_half_stats and passes the result to its own check,
// so a case asserts only the figures its rule concerns.
TEST(BatteryStats, EdgeCasesOfTheRules)
{
    struct Case {
        char const* name;
        std::vector<Sample> samples;
        std::function<void(HalfStats const&)> check;
    };
    std::vector<Case> cases {
        { "no samples", {}, [](HalfStats const& s) {
             // An empty input must give exactly the default-constructed statistics, and their
             // class is Idle.
             EXPECT_EQ(s, HalfStats {});
             EXPECT_EQ(s.session_class, SessionClass::Idle);
         } },
        { "one sample discharging", { at(5, soc_current(80, -120)) }, [](HalfStats const& s) {
             // A single sample has no interval, so duration, charge and rate are zero or absent.
             // Its values still fill the first SoC and the current range, and its negative current
             // alone classes it as Discharge.
             EXPECT_EQ(s.duration_s, 0);
             EXPECT_EQ(s.first_soc, 80);
             EXPECT_EQ(s.soc_delta, 0);
             EXPECT_EQ(s.soc_rate_per_h, std::nullopt);
             EXPECT_EQ(s.current, (Range { -120, -120, -120 }));
             EXPECT_EQ(s.mah_charged + s.mah_discharged, 0);
             EXPECT_EQ(s.session_class, SessionClass::Discharge);
             EXPECT_EQ(s.projected_runtime_h, std::nullopt);
         } },
        { "one second at -100 mA", { at(0, soc_current({}, -100)), at(1000, soc_current({}, -100)) }, [](HalfStats const& s) {
             // -100 mA held for one second is 100 mA·s, which is 100/3600 mAh, all of it
             // discharged.
             EXPECT_DOUBLE_EQ(s.mah_discharged, 100.0 / 3600);
             EXPECT_EQ(s.mah_charged, 0);
         } },
        { "an hour crossing zero half-way", { at(0, soc_current({}, 100)), at(kHour, soc_current({}, -100)) }, [](HalfStats const& s) {
             // Current falls linearly from +100 to -100 mA and crosses zero at the half hour. The
             // interval therefore splits into two triangles of 0.5 × 100 mA × 0.5 h = 25 mAh, one
             // in each direction, and having both makes the class Mixed.
             EXPECT_DOUBLE_EQ(s.mah_charged, 25);
             EXPECT_DOUBLE_EQ(s.mah_discharged, 25);
             EXPECT_EQ(s.session_class, SessionClass::Mixed);
         } },
        { "a sample without current between two with",
          { at(0, soc_current(50, -100)), at(1000, soc_current(50, {})), at(2000, soc_current(50, -100)) },
          [](HalfStats const& s) { EXPECT_EQ(s.mah_charged + s.mah_discharged, 0); } },
        { "a half that did not answer cuts the integration but not the duration",
          { at(0, soc_current({}, -100)), at(1000, {}), at(2000, soc_current({}, -100)) }, [](HalfStats const& s) {
              // The middle left half is empty, so it counts as unknown and breaks both pairs,
              // which leaves no charge. The duration still runs from the first time stamp to the
              // last, 0 to 2000 ms.
              EXPECT_EQ(s.unknown_samples, 1u);
              EXPECT_EQ(s.mah_discharged, 0);
              EXPECT_EQ(s.duration_s, 2);
          } },
        { "an hour's gap is one trapezoid, a gap after a status is credited in full",
          { at(0, [] { auto h = status(0x09); h.current_ma = -100; return h; }()), at(kHour, soc_current({}, -100)) },
          [](HalfStats const& s) {
              // Both ends are at -100 mA one hour apart, which makes one trapezoid of 100 mAh. The
              // status on the opening sample credits the whole hour to its phase, although the
              // closing sample carries no status.
              EXPECT_DOUBLE_EQ(s.mah_discharged, 100);
              EXPECT_EQ(s.phase_seconds, (std::vector<PhaseTime> { { ChargerPhase::ConstantCurrent, 3600 } }));
          } },
        { "phases by the first rule that holds, in the order they first occurred",
          { at(0, status(0x0B)), at(1000, status(0xFE, true)), at(3000, status(0x01)), at(4000, status(0x0B)), at(4500, status(0x01)),
            at(5000, {}) },
          [](HalfStats const& s) {
              // Each interval goes to the phase of the sample that opens it. 0–1 s and 4–4.5 s
              // give 1.5 s of Full, 1–3 s gives 2 s of NoBattery, and 3–4 s plus 4.5–5 s give 1.5
              // s of Idle. A repeated phase adds to its first entry.
              EXPECT_EQ(s.phase_seconds,
                        (std::vector<PhaseTime> { { ChargerPhase::Full, 1.5 }, { ChargerPhase::NoBattery, 2 }, { ChargerPhase::Idle, 1.5 } }));
          } },
        { "ninety to sixty over three hours", { at(0, soc_current(90, {})), at(3 * kHour, soc_current(60, {})) }, [](HalfStats const& s) {
             // SoC falls 30 points over three hours, a rate of -10 per hour. With no current
             // reading at all, the class still comes out as Discharge.
             EXPECT_EQ(s.soc_rate_per_h, -10);
             EXPECT_EQ(s.session_class, SessionClass::Discharge);
             EXPECT_EQ(s.projected_runtime_h, 10);
         } },
        { "an average of exactly 5 mA is idle", { at(0, soc_current({}, 5)), at(1000, soc_current({}, 5)) },
          [](HalfStats const& s) { EXPECT_EQ(s.session_class, SessionClass::Idle); } },
        { "an average of 5.5 mA charges", { at(0, soc_current({}, 5)), at(1000, soc_current({}, 6)) },
          [](HalfStats const& s) { EXPECT_EQ(s.session_class, SessionClass::Charge); } },
        { "equal time stamps add nothing", { at(7, [] { auto h = status(0x02); h.soc = 10; h.current_ma = 50; return h; }()),
                                              at(7, soc_current(20, 50)) },
          [](HalfStats const& s) {
              // Both samples share t = 7, so the only interval is zero long. It integrates no
              // charge, credits no phase and yields no rate, even though SoC goes from 10 to 20.
              EXPECT_EQ(s.mah_charged, 0);
              EXPECT_TRUE(s.phase_seconds.empty());
              EXPECT_EQ(s.soc_rate_per_h, std::nullopt);
          } },
        { "time running backwards never makes a negative or huge duration",
          { at(5000, soc_current(50, -10)), at(1000, soc_current(40, -10)) }, [](HalfStats const& s) {
              // The second time stamp is earlier than the first. The duration is held at 0 instead
              // of the unsigned difference wrapping to a huge value, and the pair adds neither
              // charge nor a rate.
              EXPECT_EQ(s.duration_s, 0);
              EXPECT_EQ(s.mah_discharged, 0);
              EXPECT_EQ(s.soc_rate_per_h, std::nullopt);
          } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto stats = compute_half_stats(c.samples, Side::Left);
        // sample_count counts every sample passed in, including those whose half holds nothing.
        EXPECT_EQ(stats.sample_count, c.samples.size());
        c.check(stats);
        // The right half of these samples carries nothing.
        EXPECT_EQ(compute_half_stats(c.samples, Side::Right).unknown_samples, c.samples.size());
    }
    // The session-level duration follows the same rule: a later sample with an earlier time gives
    // 0.
    EXPECT_EQ(compute_session_stats("s", std::vector { at(5000, {}), at(1000, {}) }).duration_s, 0);
}

TEST(BatteryStats, WrittenWithEveryKeyAndNullForWhatIsAbsent)
{
    auto stats = compute_session_stats("s-1", {});
    // Infinity has no JSON number, so it is expected to be written as null, the same as an absent
    // value, while a zero stays 0.0.
    stats.left.mah_charged = std::numeric_limits<double>::infinity();
    stats.left.phase_seconds = { { ChargerPhase::PausedDieTemp, 0.5 } };
    // The compact text fixes the key order, requires every key to be present, and writes phase
    // names and the class in lower snake case.
    EXPECT_EQ(tlx_core::compact(to_json(stats)),
              R"({"session_id":"s-1","duration_s":0.0,"left":{"duration_s":0.0,"first_soc":null,"last_soc":null,"soc_delta":null,)"
              R"("soc_rate_per_h":null,"voltage":{"min":null,"max":null,"avg":null},"current":{"min":null,"max":null,"avg":null},)"
              R"("temp":{"min":null,"max":null,"avg":null},"mah_charged":null,"mah_discharged":0.0,)"
              R"("phase_seconds":[{"phase":"paused_die_temp","seconds":0.5}],"projected_runtime_h":null,"unknown_samples":0,)"
              R"("sample_count":0,"class":"idle"},"right":{"duration_s":0.0,"first_soc":null,"last_soc":null,"soc_delta":null,)"
              R"("soc_rate_per_h":null,"voltage":{"min":null,"max":null,"avg":null},"current":{"min":null,"max":null,"avg":null},)"
              R"("temp":{"min":null,"max":null,"avg":null},"mah_charged":0.0,"mah_discharged":0.0,"phase_seconds":[],)"
              R"("projected_runtime_h":null,"unknown_samples":0,"sample_count":0,"class":"idle"}})");
}

/// A recorded-looking session: a second apart with jitter and gaps, halves that drop out, a
/// charger that starts and stops, currents that cross zero.
std::vector<Sample> generated_session(std::uint32_t seed, std::size_t count)
{
    // A session is determined entirely by its seed, because every random choice for both halves
    // draws from this one generator in a fixed order.
    std::mt19937 random(seed);
    auto chance = [&](double p) { return std::uniform_real_distribution<>(0, 1)(random) < p; };
    std::vector<Sample> samples;
    std::uint64_t t = 1'718'000'000'000ULL + seed;
    double soc[2] = { 90, 60 };
    int current[2] = { -150, 300 };
    for (std::size_t i = 0; i < count; ++i) {
        // One step in twenty is a gap of 60 to about 660 s. The other steps are 950 to 1049 ms
        // apart: a second with jitter.
        t += chance(0.05) ? 60'000 + random() % 600'000 : 950 + random() % 100;
        // A 3000 ms step back after a normal step puts a sample before its predecessor, which
        // exercises the rule for time running backwards.
        if (chance(0.01))
            t -= 3000; // an imported file out of order
        Sample sample;
        sample.t = t;
        for (int side = 0; side < 2; ++side) {
            if (chance(0.04))
                continue; // the half did not answer
            HalfSample half;
            // Occasional sign flips make the current cross zero, and the ±10 mA walk below keeps
            // it drifting.
            if (chance(0.02))
                current[side] = -current[side];
            current[side] += static_cast<int>(random() % 21) - 10;
            // SoC moves by current/20000 per sample; for example, -150 mA lowers it by 0.0075. It
            // is clamped to 0–100 and then truncated to an integer below.
            soc[side] = std::clamp(soc[side] + current[side] / 20000.0, 0.0, 100.0);
            if (!chance(0.1))
                half.soc = static_cast<std::uint8_t>(soc[side]);
            if (!chance(0.1))
                half.current_ma = static_cast<std::int16_t>(current[side]);
            if (!chance(0.1))
                half.voltage_mv = static_cast<std::uint16_t>(3300 + soc[side] * 9);
            if (!chance(0.1))
                half.temp_cdeg = static_cast<std::int16_t>(2000 + random() % 1500 - 500);
            if (chance(0.7))
                half.chg_status = static_cast<std::uint8_t>(random() % 256);
            if (chance(0.5))
                half.vbus = chance(0.5);
            half.tte_min = 600;
            (side == 0 ? sample.left : sample.right) = half;
        }
        samples.push_back(std::move(sample));
    }
    return samples;
}

std::optional<std::string> run_reference(std::vector<std::filesystem::path> const& files)
{
    auto command = std::string("python3 '") + TARNELL_TESTS_DIR + "/battery_stats_reference.py'";
    for (auto const& file : files)
        command += " '" + file.string() + "'";
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    // A failed popen gives nullopt. If the shell cannot run python3, the output is empty instead,
    // and the caller treats both cases alike.
    if (!pipe)
        return std::nullopt;
    std::string out;
    char buffer[4096];
    while (auto read = std::fread(buffer, 1, sizeof buffer, pipe.get()))
        out.append(buffer, read);
    return out;
}

/// Numbers agree to the last few bits; everything else exactly.
void expect_same(Json const& ours, Json const& theirs, std::string const& where)
{
    // Any two numbers are compared as doubles, so an integer on one side matches an equal float on
    // the other. The tolerance is 1e-9 relative to the reference with a floor of 1e-9; for
    // example, ±3.6e-6 around 3600.
    if (ours.is_number() && theirs.is_number()) {
        double a = ours.get<double>();
        double b = theirs.get<double>();
        EXPECT_NEAR(a, b, 1e-9 * std::max(1.0, std::abs(b))) << where;
        return;
    }
    ASSERT_EQ(ours.type(), theirs.type()) << where << ": " << ours << " / " << theirs;
    if (ours.is_object()) {
        // Equal sizes, plus every key of ours being found by at(), which throws on a missing key,
        // mean both objects hold the same keys.
        ASSERT_EQ(ours.size(), theirs.size()) << where;
        for (auto const& [key, value] : ours.items())
            expect_same(value, theirs.at(key), where + "." + key);
    } else if (ours.is_array()) {
        ASSERT_EQ(ours.size(), theirs.size()) << where << ": " << ours << " / " << theirs;
        for (std::size_t i = 0; i < ours.size(); ++i)
            expect_same(ours[i], theirs[i], where + "[" + std::to_string(i) + "]");
    } else {
        EXPECT_EQ(ours, theirs) << where;
    }
}

TEST(BatteryStats, WholeSessionsAgreeWithAnIndependentComputation)
{
    tlx_core::testing::TempDir dir;
    BatteryStore store(dir.path());
    std::vector<std::string> ids;
    std::vector<std::filesystem::path> files;
    for (std::uint32_t seed : { 1u, 2u, 3u, 4u }) {
        // Seeds 1 to 3 give 3000 samples each; seed 4 gives only five.
        auto const samples = generated_session(seed, seed == 4 ? 5 : 3000);
        ids.push_back("s" + std::to_string(seed));
        files.push_back(samples_path(dir.path(), ids.back()));
        // Each file is written in the store's own folder under the store's name, in its line
        // format, so the store and the reference read the same bytes.
        std::ofstream out(files.back(), std::ios::binary);
        for (auto const& sample : samples) {
            std::string line;
            serialize_sample(sample, line);
            out << line << '\n';
        }
    }
    auto reference = run_reference(files);
    if (!reference || reference->empty())
        GTEST_SKIP() << "python3 is needed for the reference";
    auto const theirs = Json::parse(*reference);
    // The reference prints a JSON array with one result per file, in the order the files were
    // passed.
    ASSERT_EQ(theirs.size(), ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) {
        SCOPED_TRACE(ids[i]);
        auto const streamed = store.stream_stats(ids[i]);
        // Statistics streamed from the file must equal those computed from all the samples loaded
        // at once.
        EXPECT_EQ(streamed, compute_session_stats(ids[i], store.load_samples(ids[i])));
        auto ours = to_json(streamed);
        // The reference produces no session id, so the id is removed before comparing.
        ours.erase("session_id");
        expect_same(ours, theirs[i], "stats");
    }
}

TEST(BatteryStats, TheFixtureSharedWithTheInterface)
{
    // The interface's running statistics read the same file and must give the same figures.
    std::ifstream in(std::string(TARNELL_TESTS_DIR) + "/../../../shared/testdata/battery_stats.json", std::ios::binary);
    ASSERT_TRUE(in) << "shared/testdata/battery_stats.json";
    std::string const text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto const fixture = Json::parse(text);
    ASSERT_FALSE(fixture.at("cases").empty());
    for (auto const& c : fixture.at("cases")) {
        SCOPED_TRACE(c.at("name").get<std::string>());
        std::vector<Sample> samples;
        for (auto const& line : c.at("samples")) {
            // Each fixture sample is dumped back to text and parsed the way a stored line is, so
            // the fixture goes through the store's own line reader.
            auto sample = deserialize_sample_line(line.dump());
            ASSERT_TRUE(sample.has_value()) << line;
            samples.push_back(*sample);
        }
        auto ours = to_json(compute_session_stats("fixture", samples));
        ours.erase("session_id");
        expect_same(ours, c.at("expected"), "stats");
    }
}

} // namespace
} // namespace tarnell_lib::battery
