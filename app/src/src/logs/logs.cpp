/*
 * Keeps an in-memory log of recent entries and renders them as JSON, as text lines and as an
 * export. Records from the tlx_core logging facade pass through Logger, which filters them with
 * directives parsed once from kLogDirectives. They then go to LogBuffer::push, which trims long
 * fields, numbers the entry and drops the oldest past kCapacity. It then hands the entry to the
 * line writer, stderr by default, and to the single installed sink. The process-wide buffer and
 * the logger are function statics.
 */
#include <tarnell_lib/logs.hpp>

#include <algorithm>
#include <cctype>
#include <cstdio>

#include <tlx_core/text.hpp>

#include <fmt/format.h>

namespace tarnell_lib::logs {

// This is the spelling used in JSON entries. A value outside the five levels falls back to "Info".
std::string_view json_text(LogLevel level)
{
    switch (level) {
    case LogLevel::Error:
        return "Error";
    case LogLevel::Warn:
        return "Warn";
    case LogLevel::Info:
        return "Info";
    case LogLevel::Debug:
        return "Debug";
    case LogLevel::Trace:
        return "Trace";
    }
    return "Info";
}

std::string_view line_text(LogLevel level)
{
    switch (level) {
    case LogLevel::Error:
        return "ERROR";
    case LogLevel::Warn:
        return "WARN";
    case LogLevel::Info:
        return "INFO";
    case LogLevel::Debug:
        return "DEBUG";
    case LogLevel::Trace:
        return "TRACE";
    }
    return "INFO";
}

LogEntry LogEntry::make(LogLevel level, std::string target, std::string message)
{
    LogEntry entry;
    entry.level = level;
    entry.target = std::move(target);
    entry.message = std::move(message);
    entry.at_ms = tlx_core::system_clock().unix_ms();
    return entry;
}

tlx_core::Json to_json(LogEntry const& entry)
{
    tlx_core::Json json = tlx_core::Json::object();
    json["seq"] = entry.seq;
    json["at_ms"] = entry.at_ms;
    json["level"] = json_text(entry.level);
    json["target"] = entry.target;
    json["message"] = entry.message;
    json["detail"] = tlx_core::optional_json(entry.detail);
    json["device"] = tlx_core::optional_json(entry.device);
    return json;
}

tlx_core::Json to_json(LogSnapshot const& snapshot)
{
    tlx_core::Json entries = tlx_core::Json::array();
    for (auto const& entry : snapshot.entries)
        entries.push_back(to_json(entry));
    tlx_core::Json json = tlx_core::Json::object();
    json["started_ms"] = snapshot.started_ms;
    json["entries"] = std::move(entries);
    return json;
}

std::string format_log_line(LogEntry const& entry)
{
    // The level is left-aligned in five columns. An Info entry at 1000 from target a with message
    // hi prints as "1000 INFO  a: hi", and any detail is appended in parentheses.
    auto line = fmt::format("{} {:<5} {}: {}", entry.at_ms, line_text(entry.level), entry.target, entry.message);
    if (entry.detail)
        line += fmt::format(" ({})", *entry.detail);
    return line;
}

std::string format_log_export(LogSnapshot const& snapshot, std::string_view version, std::string_view exported_at,
                              std::string_view started_at)
{
    // The header names the version, kExportSystemName and the export time, then the start time. A
    // blank line follows, then one line per entry.
    auto text = fmt::format("Tarnell {} \u00B7 {} \u00B7 {}\nStarted {}\n\n", version, kExportSystemName, exported_at, started_at);
    for (auto const& entry : snapshot.entries) {
        text += format_log_line(entry);
        text += '\n';
    }
    return text;
}

namespace {

void write_stderr_line(std::string const& line)
{
    // One mutex shared by every call keeps lines from different threads from interleaving.
    static std::mutex stream_mutex;
    std::lock_guard lock(stream_mutex);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
}

} // namespace

LogBuffer::LogBuffer(tlx_core::Clock& clock)
    : m_started_ms(clock.unix_ms())
    , m_line_writer(write_stderr_line)
{
}

LogBuffer& LogBuffer::global()
{
    static LogBuffer buffer;
    return buffer;
}

void LogBuffer::push(LogEntry entry)
{
    // Messages may quote outside input; a few entries of megabytes would make every snapshot,
    // export and sheet redraw crawl.
    if (entry.message.size() > kFieldLimit)
        entry.message = tlx_core::shorten(entry.message, kFieldLimit);
    if (entry.detail && entry.detail->size() > kFieldLimit)
        entry.detail = tlx_core::shorten(*entry.detail, kFieldLimit);
    std::shared_ptr<LogSink const> sink;
    std::function<void(std::string const&)> writer;
    {
        std::lock_guard lock(m_mutex);
        // Numbers keep increasing after old entries are dropped, so entries in later snapshots
        // never reuse a number.
        entry.seq = m_next_seq++;
        // At capacity the oldest entry goes before the new one is added, so the deque never holds
        // more than kCapacity.
        if (m_entries.size() >= kCapacity)
            m_entries.pop_front();
        m_entries.push_back(entry);
        // Copies are taken under the lock, so a concurrent install_sink or set_line_writer cannot
        // change them during the call.
        sink = m_sink;
        writer = m_line_writer;
    }
    // The line and the sink run outside the lock so that a sink which logs cannot deadlock.
    if (writer)
        writer(format_log_line(entry));
    if (sink)
        (*sink)(entry);
}

LogSnapshot LogBuffer::snapshot() const
{
    std::lock_guard lock(m_mutex);
    return LogSnapshot { m_started_ms, { m_entries.begin(), m_entries.end() } };
}

bool LogBuffer::install_sink(LogSink sink)
{
    std::lock_guard lock(m_mutex);
    // Only the first sink is kept. Later calls return false and leave it in place.
    if (m_sink)
        return false;
    m_sink = std::make_shared<LogSink const>(std::move(sink));
    return true;
}

void LogBuffer::set_line_writer(std::function<void(std::string const&)> writer)
{
    std::lock_guard lock(m_mutex);
    m_line_writer = std::move(writer);
}

void push_log_entry(LogEntry entry)
{
    LogBuffer::global().push(std::move(entry));
}

bool install_log_sink(LogSink sink)
{
    return LogBuffer::global().install_sink(std::move(sink));
}

std::vector<LogDirective> parse_log_directives(std::string_view text)
{
    static constexpr std::string_view names[] = { "off", "error", "warn", "info", "debug", "trace" };
    auto parse_level = [](std::string_view name) -> std::optional<std::uint8_t> {
        for (std::size_t i = 0; i < std::size(names); ++i) {
            // The comparison lowers only the input, so "WARN" matches and maps to 2. A level's
            // number is its place in the list, with off as 0.
            if (std::ranges::equal(name, names[i], [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; }))
                return static_cast<std::uint8_t>(i);
        }
        return std::nullopt;
    };
    std::vector<LogDirective> directives;
    std::size_t start = 0;
    // Each comma-separated part is either a bare level or prefix=level. For
    // "info,tarnell_lib=debug" this gives {"",3} and {"tarnell_lib",4}. Parts without a known
    // level name, including empty ones, are skipped.
    while (start <= text.size()) {
        auto end = text.find(',', start);
        auto part = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        std::string_view prefix;
        std::string_view level = part;
        if (auto equals = part.find('='); equals != std::string_view::npos) {
            prefix = part.substr(0, equals);
            level = part.substr(equals + 1);
        }
        if (auto filter = parse_level(level))
            directives.push_back({ std::string(prefix), *filter });
        if (end == std::string_view::npos)
            break;
        start = end + 1;
    }
    return directives;
}

std::vector<LogDirective> const& log_directives()
{
    static auto const directives = parse_log_directives(kLogDirectives);
    return directives;
}

bool directives_enable(std::vector<LogDirective> const& directives, std::uint8_t level, std::string_view target)
{
    LogDirective const* best = nullptr;
    for (auto const& directive : directives) {
        auto const& prefix = directive.prefix;
        // A prefix matches the whole target, or a leading part ending at a :: boundary. So
        // "tarnell_lib" matches "tarnell_lib::heatmap" but not "tarnell_library", and an empty
        // prefix matches every target.
        bool matches = prefix.empty() || target == prefix
            || (target.starts_with(prefix) && target.substr(prefix.size()).starts_with("::"));
        // The longest matching prefix wins. Among prefixes of equal length, the later directive
        // wins.
        if (matches && (!best || prefix.size() >= best->prefix.size()))
            best = &directive;
    }
    if (!best)
        return level <= static_cast<std::uint8_t>(tlx_core::log::Level::Info);
    return level <= best->filter;
}

Logger::Logger(LogBuffer& buffer, tlx_core::Clock& clock)
    : m_buffer(buffer)
    , m_clock(clock)
{
}

bool Logger::enabled(tlx_core::log::Level level, std::string_view target) const
{
    return directives_enable(log_directives(), static_cast<std::uint8_t>(level), target);
}

void Logger::log(tlx_core::log::Record const& record)
{
    if (!enabled(record.level, record.target))
        return;
    LogEntry entry;
    entry.target = std::string(record.target);
    entry.message = record.message;
    entry.level = static_cast<LogLevel>(static_cast<std::uint8_t>(record.level) - 1);
    // Unlike LogEntry::make, the time comes from the clock given to this Logger.
    entry.at_ms = m_clock.unix_ms();
    m_buffer.push(std::move(entry));
}

bool install_logger()
{
    // Never destroyed, for the same reason as the buffer.
    static auto* logger = new Logger;
    if (!tlx_core::log::set_logger(logger))
        return false;
    std::uint8_t highest = 0;
    for (auto const& directive : log_directives())
        highest = std::max(highest, directive.filter);
    // The facade's maximum is the most verbose level any directive allows, or Info when there are
    // none. Per-target filtering is left to enabled.
    tlx_core::log::set_max_level(log_directives().empty() ? static_cast<std::uint8_t>(tlx_core::log::Level::Info) : highest);
    return true;
}

} // namespace tarnell_lib::logs
