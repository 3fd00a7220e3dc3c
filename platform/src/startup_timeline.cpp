/*
 * Measures start-up on CLOCK_BOOTTIME. The process's start is read from /proc/self/stat and page
 * timestamps in Unix milliseconds are shifted onto that clock. StartupTimeline keeps the first
 * time of each step and builds the report once.
 */
#include "startup_timeline.hpp"

#include <cmath>
#include <ctime>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string_view>

#include <fmt/format.h>
#include <unistd.h>

namespace tarnell_platform::detail {

namespace {

// Example: 5 s and 250000000 ns give 5250 ms.
double clock_ms(clockid_t clock)
{
    timespec now {};
    ::clock_gettime(clock, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

struct Label {
    StartupStep step;
    std::string_view text;
};
// The report lists steps in this array's order and with these words.
constexpr std::array<Label, kStartupSteps> kLabels { {
    { StartupStep::Display, "display" },
    { StartupStep::Loop, "main loop" },
    { StartupStep::Window, "window" },
    { StartupStep::Shown, "shown" },
    { StartupStep::SetUp, "set up" },
    { StartupStep::Committed, "page committed" },
    { StartupStep::Painted, "first paint" },
    { StartupStep::Loaded, "page loaded" },
} };

} // namespace

double boot_ms()
{
    return clock_ms(CLOCK_BOOTTIME);
}

// The instant's age on the wall clock is taken from boot time now: wall now 1000500, unix_ms
// 1000000 and boot now 8000 give 7500. A wall-clock jump in between shifts the result by the same
// amount.
double boot_ms_of_unix_ms(double unix_ms)
{
    return boot_ms() - (clock_ms(CLOCK_REALTIME) - unix_ms);
}

std::optional<double> process_start_boot_ms()
{
    std::ifstream file("/proc/self/stat");
    std::string const stat { std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>() };
    // The command name may hold spaces and parentheses; the fields after its last ')' are plain.
    // The start time is field 22; the state, field 3, is the first after the name.
    auto const name_end = stat.rfind(')');
    if (name_end == std::string::npos)
        return std::nullopt;
    std::istringstream fields(stat.substr(name_end + 1));
    std::string field;
    // Twenty reads, fields 3 to 22, leave the start time in field.
    for (int number = 3; number <= 22; ++number) {
        if (!(fields >> field))
            return std::nullopt;
    }
    // Example: 12345 ticks at 100 per second give 123450 ms.
    auto const ticks = std::strtoull(field.c_str(), nullptr, 10);
    auto const per_second = ::sysconf(_SC_CLK_TCK);
    if (per_second <= 0)
        return std::nullopt;
    return static_cast<double>(ticks) * 1e3 / static_cast<double>(per_second);
}

StartupTimeline::StartupTimeline(double start_ms)
    : m_start_ms(start_ms)
{
}

void StartupTimeline::mark(StartupStep step, double at_ms)
{
    auto& at = m_at[static_cast<std::size_t>(step)];
    if (!at)
        at = at_ms;
}

std::optional<std::string> StartupTimeline::take_report()
{
    // Painted and Loaded must both be known; any other missing step is just left out.
    if (m_reported || !m_at[static_cast<std::size_t>(StartupStep::Painted)] || !m_at[static_cast<std::size_t>(StartupStep::Loaded)])
        return std::nullopt;
    m_reported = true;
    std::string report = "Start-up in ms after the process started:";
    char const* separator = " ";
    for (auto const& label : kLabels) {
        auto const& at = m_at[static_cast<std::size_t>(label.step)];
        if (!at)
            continue;
        // With start 1000 and display at 1012.4, this appends " display 12"; later steps follow
        // after ", ".
        report += fmt::format("{}{} {}", separator, label.text, std::lround(*at - m_start_ms));
        separator = ", ";
    }
    return report;
}

} // namespace tarnell_platform::detail
