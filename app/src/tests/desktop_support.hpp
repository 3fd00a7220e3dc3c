// A desktop a test drives: it starts as told (reporting, refusing, ending or staying silent), then
// brings the windows the test shows to the front, and lists the windows the test sets.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <tlx_core/channel.hpp>
#include <tlx_appwatch/desktop.hpp>

namespace tarnell_lib::testing {

// Its watch behaves as `Start` says. Windows passed to show() go through a channel made at
// construction: show() sends on it, and the thread running watch() polls it and reports each
// window it receives.
class FakeDesktop final : public tlx_appwatch::Desktop {
public:
    enum class Start {
        Reports, // the watch runs
        Refuses, // it reports `refusal`
        Ends,    // it ends without a report
        Silent,  // it says nothing until it is stopped
    };

    explicit FakeDesktop(Start start = Start::Reports, std::string refusal = {})
        : m_start(start)
        , m_refusal(std::move(refusal))
    {
        auto [sender, receiver] = tlx_core::make_channel<tlx_appwatch::ForegroundWindow>();
        m_shown.emplace(std::move(sender));
        m_shown_receiver = std::make_shared<tlx_core::Receiver<tlx_appwatch::ForegroundWindow>>(std::move(receiver));
    }

    /// The window in front when the watch starts.
    void set_initial(tlx_appwatch::ForegroundWindow window) { m_initial = std::move(window); }
    /// Brings a window to the front.
    void show(tlx_appwatch::ForegroundWindow window) { m_shown->send(std::move(window)); }

    struct Window {
        tlx_appwatch::ListedWindow listed;
        std::optional<tlx_appwatch::icons::RgbaImage> icon;
    };
    // Under the mutex, because list_windows copies the same vector under that lock.
    void set_windows(std::vector<Window> windows)
    {
        std::lock_guard lock(m_mutex);
        m_windows = std::move(windows);
    }
    int watches() const
    {
        std::lock_guard lock(m_mutex);
        return m_watches;
    }

    // The count is raised before the switch, so watches() counts refused, ended and silent starts
    // too. Refuses sends the refusal text as the report, Ends returns without reporting, and
    // Silent only polls the stop token every 5 ms.
    void watch(tlx_appwatch::WatchContext context, tlx_core::Sender<tlx_appwatch::StartReport> report, std::stop_token stop) override
    {
        {
            std::lock_guard lock(m_mutex);
            ++m_watches;
        }
        switch (m_start) {
        case Start::Refuses:
            report.send(m_refusal);
            return;
        case Start::Ends:
            return;
        case Start::Silent:
            while (!stop.stop_requested())
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            return;
        case Start::Reports:
            break;
        }
        // Once the start is reported, the report channel is closed, the initial window is
        // reported, and shown windows are then polled with a 20 ms timeout, so a stop request is
        // noticed within about that time.
        report.send(tlx_appwatch::WatchStarted {});
        report.close();
        tlx_appwatch::report_foreground(context, m_initial);
        while (!stop.stop_requested()) {
            auto next = m_shown_receiver->recv_timeout(std::chrono::milliseconds(20));
            // Only a received window is reported; any other result of the timed receive falls
            // through to the stop check.
            if (auto* window = std::get_if<tlx_appwatch::ForegroundWindow>(&next))
                tlx_appwatch::report_foreground(context, *window);
        }
    }

    std::unique_ptr<tlx_appwatch::WindowListing> list_windows() override
    {
        std::lock_guard lock(m_mutex);
        // The listing gets its own copy of the windows, so a later set_windows doesn't change a
        // listing already handed out.
        return std::make_unique<Listing>(m_windows);
    }

private:
    // Keeps the windows alongside a parallel vector of their listed parts, so windows() can return
    // a reference and icon(index) can look up the same position; at() throws std::out_of_range
    // past the end.
    class Listing final : public tlx_appwatch::WindowListing {
    public:
        explicit Listing(std::vector<Window> windows)
            : m_windows(std::move(windows))
        {
            for (auto const& window : m_windows)
                m_listed.push_back(window.listed);
        }
        std::vector<tlx_appwatch::ListedWindow> const& windows() const override { return m_listed; }
        std::optional<tlx_appwatch::icons::RgbaImage> icon(std::size_t index) override { return m_windows.at(index).icon; }

    private:
        std::vector<Window> m_windows;
        std::vector<tlx_appwatch::ListedWindow> m_listed;
    };

    Start m_start;
    std::string m_refusal;
    tlx_appwatch::ForegroundWindow m_initial;
    std::optional<tlx_core::Sender<tlx_appwatch::ForegroundWindow>> m_shown;
    std::shared_ptr<tlx_core::Receiver<tlx_appwatch::ForegroundWindow>> m_shown_receiver;
    mutable std::mutex m_mutex;
    std::vector<Window> m_windows;
    int m_watches { 0 };
};

/// A window of a program, as the desktop describes it.
inline tlx_appwatch::ForegroundWindow program_window(std::string exe, std::optional<std::string> declared = std::nullopt,
    std::optional<std::uint32_t> pid = 4242)
{
    // The pid defaults to 4242; the declared name and the exe go into WindowInfo, and its last
    // field stays empty.
    return { pid, tlx_appwatch::WindowInfo { std::move(declared), std::move(exe), std::nullopt } };
}

} // namespace tarnell_lib::testing
