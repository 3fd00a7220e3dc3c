// Collects the log records of a test binary, so tests can check what was logged and how often.
#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include <tlx_core/log.hpp>

namespace vorn_ble {

class CapturedLogs final : public tlx_core::log::Logger {
public:
    // No level or target is filtered, so every record reaches log().
    bool enabled(tlx_core::log::Level, std::string_view) const override { return true; }
    void log(tlx_core::log::Record const& record) override
    {
        std::lock_guard lock(m_mutex);
        // Only the message text is kept; the other fields of the record are dropped.
        m_messages.push_back(record.message);
    }
    void flush() override { }

    void clear()
    {
        std::lock_guard lock(m_mutex);
        m_messages.clear();
    }
    // Counts whole-message matches only; a longer message that merely starts with `text` is not
    // counted.
    std::size_t count(std::string const& text)
    {
        std::lock_guard lock(m_mutex);
        return static_cast<std::size_t>(std::ranges::count(m_messages, text));
    }
    bool contains_prefix(std::string const& prefix)
    {
        std::lock_guard lock(m_mutex);
        return std::ranges::any_of(m_messages, [&](auto const& message) { return message.starts_with(prefix); });
    }

private:
    std::mutex m_mutex;
    std::vector<std::string> m_messages;
};

inline CapturedLogs& testing_logs()
{
    static CapturedLogs logs;
    // A static local's initializer runs once, so the logger is installed on the first call and
    // every later call returns the same object.
    static bool const registered = tlx_core::log::set_logger(&logs);
    (void)registered;
    return logs;
}

} // namespace vorn_ble
