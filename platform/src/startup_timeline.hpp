// The shell's start-up milestones, from the process's start to the page's first paint, reported once.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace tarnell_platform::detail {

/// Now, in milliseconds on CLOCK_BOOTTIME: the clock the kernel records a process's start on.
double boot_ms();
/// The process's start on that clock, from /proc/self/stat; the kernel keeps it in clock ticks
/// (10 ms). Nothing when the file cannot be read.
std::optional<double> process_start_boot_ms();
/// A wall-clock instant in Unix milliseconds (a page's performance timestamps) on that clock.
double boot_ms_of_unix_ms(double unix_ms);

enum class StartupStep : std::uint8_t {
    Display,   // GTK has opened the display
    Loop,      // the main loop runs; the plugins have started
    Window,    // the main window and its view exist and the start page is asked for
    Shown,     // the main window is mapped
    SetUp,     // the application's setup has run (on the main loop, after the windows were made)
    Committed, // the start page's document has begun to arrive
    Painted,   // the page's first contentful paint
    Loaded,    // the start page and its resources have loaded
};
inline constexpr std::size_t kStartupSteps = 8;

class StartupTimeline {
public:
    /// `start_ms`: the process's start, on the clock the marks are given on.
    explicit StartupTimeline(double start_ms);

    /// Keeps the step's first time; a later mark of the same step (a reload) changes nothing.
    void mark(StartupStep step, double at_ms);
    /// The one report, once the page has both painted and loaded: each known step in milliseconds
    /// after the process started. Nothing before then, nor after it has been taken once.
    std::optional<std::string> take_report();

private:
    double m_start_ms;
    std::array<std::optional<double>, kStartupSteps> m_at {};
    bool m_reported { false };
};

} // namespace tarnell_platform::detail
