// The program's in-memory log: the buffer the logs sheet reads, the logger behind the facade,
// and the sink that turns every entry into a `log-entry` event.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tlx_core/clock.hpp>
#include <tlx_core/json.hpp>
#include <tlx_core/log.hpp>

namespace tarnell_lib::logs {

enum class LogLevel : std::uint8_t {
    Error = 0,
    Warn = 1,
    Info = 2,
    Debug = 3,
    Trace = 4,
};

/// "Error", "Warn", … as the interface reads them.
std::string_view json_text(LogLevel level);
/// "ERROR", "WARN", … as the standard-error line writes them.
std::string_view line_text(LogLevel level);

struct LogEntry {
    std::string target;
    std::string message;
    std::optional<std::string> detail;
    std::optional<std::string> device;
    std::uint64_t seq { 0 };
    std::uint64_t at_ms { 0 };
    LogLevel level { LogLevel::Info };

    /// An entry stamped with the current wall-clock time; `seq` is given when it is pushed.
    static LogEntry make(LogLevel level, std::string target, std::string message);
};

tlx_core::Json to_json(LogEntry const& entry);

/// "{at_ms} {LEVEL:<5} {target}: {message}[ ({detail})]"
std::string format_log_line(LogEntry const& entry);

struct LogSnapshot {
    std::uint64_t started_ms { 0 };
    std::vector<LogEntry> entries;
};

tlx_core::Json to_json(LogSnapshot const& snapshot);

/// The name the log export's header gives the system the program runs on.
inline constexpr std::string_view kExportSystemName = "Linux";

/// The text `copy_logs` and `save_logs` hand out: "Tarnell {version} · {system} · {exported_at}",
/// "Started {started_at}", an empty line, then one line per entry, each ended by a line feed.
std::string format_log_export(LogSnapshot const& snapshot, std::string_view version, std::string_view exported_at,
                              std::string_view started_at);

using LogSink = std::function<void(LogEntry const&)>;

/// The newest entries of this run, numbered from 1.
class LogBuffer {
public:
    static constexpr std::size_t kCapacity = 5000;
    /// An entry's message and detail keep at most this many bytes; a longer one ends in "…".
    static constexpr std::size_t kFieldLimit = 4096;

    explicit LogBuffer(tlx_core::Clock& clock = tlx_core::system_clock());

    /// The one buffer of the process, created on first use.
    static LogBuffer& global();

    /// Numbers and stores the entry, writes its line to standard error and hands it to the sink.
    void push(LogEntry entry);
    LogSnapshot snapshot() const;

    /// Fills the sink slot once; a later sink is discarded. Answers whether this one was taken.
    bool install_sink(LogSink sink);

    /// Where the lines go; standard error unless a test redirects them.
    void set_line_writer(std::function<void(std::string const&)> writer);

private:
    mutable std::mutex m_mutex;
    std::deque<LogEntry> m_entries;
    std::uint64_t m_started_ms;
    std::uint64_t m_next_seq { 1 };
    std::shared_ptr<LogSink const> m_sink;
    std::function<void(std::string const&)> m_line_writer;
};

/// Pushes an entry into the process's buffer; callable from any thread, never fails.
void push_log_entry(LogEntry entry);

/// Fills the process buffer's sink slot (once).
bool install_log_sink(LogSink sink);

struct LogDirective {
    std::string prefix;
    std::uint8_t filter { 0 }; // off 0, error 1, warn 2, info 3, debug 4, trace 5
};

inline constexpr std::string_view kLogDirectives
    = "info,vorn=debug,vorn_core=debug,vorn_ble=debug,vorn_hid_proto=debug,vorn_pellum=debug,vorn_smp=debug,"
      "vorn_update=debug,vorn_wired=debug";

std::vector<LogDirective> parse_log_directives(std::string_view text);

/// Filters facade records by the fixed directive list and stores them in the log buffer.
class Logger final : public tlx_core::log::Logger {
public:
    explicit Logger(LogBuffer& buffer = LogBuffer::global(), tlx_core::Clock& clock = tlx_core::system_clock());

    bool enabled(tlx_core::log::Level level, std::string_view target) const override;
    void log(tlx_core::log::Record const& record) override;
    void flush() override { }

private:
    LogBuffer& m_buffer;
    tlx_core::Clock& m_clock;
};

/// The fixed directive list, parsed once.
std::vector<LogDirective> const& log_directives();

/// Answers whether a facade record passes the directives.
bool directives_enable(std::vector<LogDirective> const& directives, std::uint8_t level, std::string_view target);

/// Registers the program's logger with the facade and sets the facade's maximum level, unless a
/// logger was registered before. Answers whether this call registered it.
bool install_logger();

} // namespace tarnell_lib::logs
