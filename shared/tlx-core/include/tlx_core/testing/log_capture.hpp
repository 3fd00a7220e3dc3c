// Keeps the log records of a test binary, so a test can check what was logged and how often.
#pragma once

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <tlx_core/log.hpp>

namespace tlx_core::testing {

class LogCapture final : public tlx_core::log::Logger {
public:
    /// The process's capturing logger, registered on first use, letting `level` and everything
    /// above it through, and emptied.
    static LogCapture& start(tlx_core::log::Level level = tlx_core::log::Level::Debug)
    {
        static LogCapture capture;
        static bool const registered = tlx_core::log::set_logger(&capture);
        (void)registered;
        tlx_core::log::set_max_level(static_cast<std::uint8_t>(level));
        capture.clear();
        return capture;
    }

    bool enabled(tlx_core::log::Level, std::string_view) const override { return true; }
    void log(tlx_core::log::Record const& record) override
    {
        std::lock_guard lock(m_mutex);
        m_records.push_back({ record.level, std::string(record.target), record.message });
    }
    void flush() override { }

    void clear()
    {
        std::lock_guard lock(m_mutex);
        m_records.clear();
    }

    /// Every record as "LEVEL target message", e.g. "DEBUG vorn_core::hid report link closed: …".
    std::vector<std::string> lines() const
    {
        std::lock_guard lock(m_mutex);
        std::vector<std::string> out;
        for (auto const& record : m_records)
            out.push_back(std::string(level_name(record.level)) + " " + record.target + " " + record.message);
        return out;
    }

    /// The messages logged under `target`, in order.
    std::vector<std::string> messages(std::string_view target) const
    {
        std::lock_guard lock(m_mutex);
        std::vector<std::string> out;
        for (auto const& record : m_records)
            if (record.target == target)
                out.push_back(record.message);
        return out;
    }

    /// Whether a record reads "LEVEL message", e.g. "DEBUG dropping 9 bytes left over from an earlier request".
    bool has(std::string_view line) const
    {
        std::lock_guard lock(m_mutex);
        return std::ranges::any_of(m_records, [&](auto const& record) {
            return std::string(level_name(record.level)) + " " + record.message == line;
        });
    }

    /// How many records carry exactly this message.
    std::size_t count(std::string_view message) const
    {
        return count_if([&](std::string const& text) { return text == message; });
    }
    /// How many records' messages begin with `prefix`.
    std::size_t count_prefix(std::string_view prefix) const
    {
        return count_if([&](std::string const& text) { return text.starts_with(prefix); });
    }
    bool contains_prefix(std::string_view prefix) const { return count_prefix(prefix) > 0; }

private:
    struct Kept {
        tlx_core::log::Level level;
        std::string target;
        std::string message;
    };

    static std::string_view level_name(tlx_core::log::Level level)
    {
        static constexpr std::string_view kNames[] = { "OFF", "ERROR", "WARN", "INFO", "DEBUG", "TRACE" };
        return kNames[static_cast<int>(level)];
    }

    template <class Match> std::size_t count_if(Match match) const
    {
        std::lock_guard lock(m_mutex);
        return static_cast<std::size_t>(std::ranges::count_if(m_records, [&](auto const& record) { return match(record.message); }));
    }

    mutable std::mutex m_mutex;
    std::vector<Kept> m_records;
};

} // namespace tlx_core::testing
