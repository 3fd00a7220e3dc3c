// Keeps the log records of a test, so a test can check what a worker logged.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include <tlx_core/log.hpp>

namespace vorn_core::testing {

class LogCapture final : public tlx_core::log::Logger {
public:
    /// The process's capturing logger, registered on first use and emptied.
    static LogCapture& start()
    {
        static LogCapture capture;
        static bool registered = [] {
            tlx_core::log::set_logger(&capture);
            tlx_core::log::set_max_level(static_cast<std::uint8_t>(tlx_core::log::Level::Debug));
            return true;
        }();
        (void)registered;
        std::lock_guard lock(capture.m_mutex);
        capture.m_lines.clear();
        return capture;
    }

    bool enabled(tlx_core::log::Level, std::string_view) const override { return true; }
    void log(tlx_core::log::Record const& record) override
    {
        std::lock_guard lock(m_mutex);
        static constexpr char const* kLevels[] = { "OFF", "ERROR", "WARN", "INFO", "DEBUG", "TRACE" };
        m_lines.push_back(std::string(kLevels[static_cast<int>(record.level)]) + " " + std::string(record.target) + " "
            + record.message);
    }
    void flush() override { }

    std::vector<std::string> lines() const
    {
        std::lock_guard lock(m_mutex);
        return m_lines;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

} // namespace vorn_core::testing
