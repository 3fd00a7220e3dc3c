// The logging facade: leveled records with a module-path target, handed to one registered logger.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace tlx_core::log {

/// Facade levels; their values are the directive filter values (0 is "off").
enum class Level : std::uint8_t {
    Error = 1,
    Warn = 2,
    Info = 3,
    Debug = 4,
    Trace = 5,
};

struct Record {
    Level level;
    std::string_view target;
    std::string message;
};

class Logger {
public:
    virtual ~Logger() = default;
    virtual bool enabled(Level level, std::string_view target) const = 0;
    virtual void log(Record const& record) = 0;
    virtual void flush() = 0;
};

/// Registers the process's logger; only the first registration takes effect.
bool set_logger(Logger* logger);
Logger* logger();

/// Records above this filter value are dropped before they reach the logger.
void set_max_level(std::uint8_t filter);
std::uint8_t max_level();

void dispatch(Level level, std::string_view target, std::string message);

/// A module's log target; each source file keeps one, named after its module path.
///   constexpr tlx_core::log::Target kLog { "tarnell_lib::settings" };
///   kLog.warn("ignoring unreadable {}: {}", path, error);
class Target {
public:
    constexpr explicit Target(std::string_view name)
        : m_name(name)
    {
    }

    constexpr std::string_view name() const { return m_name; }

    template <typename... Args>
    void log(Level level, fmt::format_string<Args...> format, Args&&... args) const
    {
        if (static_cast<std::uint8_t>(level) > max_level() || logger() == nullptr)
            return;
        dispatch(level, m_name, fmt::format(format, std::forward<Args>(args)...));
    }

    template <typename... Args>
    void error(fmt::format_string<Args...> format, Args&&... args) const { log(Level::Error, format, std::forward<Args>(args)...); }
    template <typename... Args>
    void warn(fmt::format_string<Args...> format, Args&&... args) const { log(Level::Warn, format, std::forward<Args>(args)...); }
    template <typename... Args>
    void info(fmt::format_string<Args...> format, Args&&... args) const { log(Level::Info, format, std::forward<Args>(args)...); }
    template <typename... Args>
    void debug(fmt::format_string<Args...> format, Args&&... args) const { log(Level::Debug, format, std::forward<Args>(args)...); }
    template <typename... Args>
    void trace(fmt::format_string<Args...> format, Args&&... args) const { log(Level::Trace, format, std::forward<Args>(args)...); }

private:
    std::string_view m_name;
};

} // namespace tlx_core::log
