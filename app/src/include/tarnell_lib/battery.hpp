// Battery recordings of the wireless Corvane: the telemetry and session records with their JSON
// forms and strict readers, the two files of a stored session, the session store with its
// statistics cache, the recorder, and the export and import of a session.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include <tlx_core/channel.hpp>
#include <tlx_core/guarded.hpp>
#include <tlx_core/json.hpp>
#include <tlx_core/json_reader.hpp>

#include <tarnell_lib/battery_stats.hpp>
#include <tarnell_platform/app.hpp>

namespace tlx_transport::native::session {
struct SessionCommand;
}
namespace tarnell_lib::connection {
using SessionCommand = tlx_transport::native::session::SessionCommand;
}

namespace tarnell_lib::battery {

// ---- records

/// Where a half's reading came from.
enum class Source : std::uint8_t {
    Unknown = 0,
    Nrf = 1,
    Esb = 2,
    Wired = 3,
};
using HalfSource = Source;

/// One half's battery telemetry; every field may be absent.
struct HalfSample {
    std::optional<std::uint8_t> soc;
    std::optional<std::uint16_t> voltage_mv;
    std::optional<std::int16_t> current_ma; // positive while charging
    std::optional<std::int16_t> temp_cdeg;
    std::optional<std::uint16_t> tte_min;
    std::optional<std::uint16_t> ttf_min;
    std::optional<std::uint8_t> chg_status;
    std::optional<std::uint8_t> chg_error;
    std::optional<std::uint8_t> chg_sensor;
    std::optional<Source> source;
    std::optional<bool> charging;
    std::optional<bool> vbus;

    bool operator==(HalfSample const&) const = default;
};

/// The keyboard's charging settings.
struct ChargePolicy {
    std::optional<std::uint16_t> charge_limit_ma;
    std::optional<std::uint16_t> charge_current_ma;
    std::optional<std::string> charge_state;

    bool operator==(ChargePolicy const&) const = default;
};

/// One battery reading of the live wireless Corvane.
struct Sample {
    std::uint64_t t { 0 }; // Unix milliseconds
    HalfSample left;
    HalfSample right;
    std::optional<std::uint8_t> combined_soc;
    std::optional<ChargePolicy> usb;
    std::vector<std::string> errors;

    bool operator==(Sample const&) const = default;
};

/// How the recorded keyboard was connected when its recording started.
enum class SessionTransport : std::uint8_t {
    Usb = 0,
    Ble = 1,
};

/// The summary of one battery session (JSON keys `deviceName`, `startedAt`, … in camel case).
struct Session {
    std::string id;
    SessionTransport transport { SessionTransport::Usb };
    std::string device_name;
    std::uint64_t started_at { 0 };
    std::optional<std::uint64_t> ended_at;
    std::uint32_t sample_count { 0 };
    std::optional<std::string> note;
    std::optional<std::uint8_t> last_left_soc;
    std::optional<std::uint8_t> last_right_soc;
    std::optional<std::uint8_t> first_left_soc;
    std::optional<std::uint8_t> first_right_soc;

    bool operator==(Session const&) const = default;
};

std::string_view source_name(Source source);
std::string_view transport_name(SessionTransport transport);

// ---- JSON forms: keys in field order, absent members left out, never written as null

void serialize_half_sample(HalfSample const& half, std::string& out);
void serialize_charge_policy(ChargePolicy const& policy, std::string& out);
/// Appends the compact form of a sample: one line of a samples file without its line feed.
void serialize_sample(Sample const& sample, std::string& out);
void serialize_session(Session const& session, std::string& out);

tlx_core::Json to_json(HalfSample const& half);
tlx_core::Json to_json(ChargePolicy const& policy);
tlx_core::Json to_json(Sample const& sample);
tlx_core::Json to_json(Session const& session);

// ---- strict readers of the session files

using tlx_core::json_read::ReadError;

/// Nesting deeper than this inside a battery text is refused.
inline constexpr std::size_t kMaxNesting = 127;

/// One line of a samples file; only JSON whitespace may stand around the record.
std::expected<Sample, ReadError> deserialize_sample_line(std::string_view line);
/// A whole summary file (its bytes must be UTF-8).
std::expected<Session, ReadError> deserialize_session_file(std::string_view bytes);

/// The samples of a samples file's text in file order, read in place; a line that does not read
/// is passed over. The caller keeps the text alive.
class SampleStream {
public:
    explicit SampleStream(std::string_view text)
        : m_text(text)
    {
    }
    /// The next sample, or none once the text is used up.
    std::optional<Sample> next();

private:
    std::string_view m_text;
    std::size_t m_offset { 0 };
};

bool is_valid_utf8(std::string_view bytes);

// ---- the two files of a stored session

/// 1 to 64 characters, each an ASCII letter, an ASCII digit or "-".
bool is_valid_session_id(std::string_view id);
/// "{id}.json" and "{id}.jsonl" in the battery directory; the id must be valid.
std::filesystem::path summary_path(std::filesystem::path const& dir, std::string_view id);
std::filesystem::path samples_path(std::filesystem::path const& dir, std::string_view id);

/// Creates the directory, then writes the summary to "{id}.json.tmp" and renames it over
/// "{id}.json"; a failure leaves the previous summary as it was.
std::expected<void, std::error_code> save_session(std::filesystem::path const& dir, Session const& session);

// ---- the session store

/// The statistics computed for a session's summary with `sample_count` samples.
struct CachedStats {
    std::uint32_t sample_count { 0 };
    SessionStats stats;
};

/// Statistics by session id; valid for a session while its `sampleCount` stays the same.
class StatsCache {
public:
    std::optional<SessionStats> get(std::string const& id, std::uint32_t sample_count) const;
    void put(std::string const& id, CachedStats entry);
    void remove(std::string const& id);
    void clear();
    std::size_t size() const;

private:
    tlx_core::Guarded<std::map<std::string, CachedStats>> m_entries;
};

/// One listed session with its statistics.
struct SessionSummary {
    Session session;
    SessionStats stats;
};

/// A folder's entries in the order the platform lists them: each entry's name, or the failure to
/// read one, which the listing goes on after.
using FolderEntries = std::vector<std::expected<std::string, std::error_code>>;
/// The folder's entries, or the failure to list it at all.
using ListFolder = std::function<std::expected<FolderEntries, std::error_code>(std::filesystem::path const&)>;
/// The platform's listing; a failure that comes again at once, with no entry between, ends it.
std::expected<FolderEntries, std::error_code> list_folder(std::filesystem::path const& dir);

class BatteryStore {
public:
    explicit BatteryStore(std::filesystem::path dir)
        : m_dir(std::move(dir))
    {
    }
    /// How the store lists its folder: the platform's listing unless a test hands in another.
    void set_list_folder(ListFolder list) { m_list_folder = std::move(list); }
    /// The data folder's `battery`, holding the recorded sessions; created by the writers.
    std::filesystem::path const& dir() const { return m_dir; }
    std::filesystem::path const& folder() const { return m_dir; }
    StatsCache& cache() { return m_cache; }
    void clear_stats() { m_cache.clear(); }
    std::size_t cached_stats() const { return m_cache.size(); }

    /// The start time in decimal, or with "-2", "-3", … once files of that name exist.
    std::string new_session_id(std::uint64_t started_at) const;
    /// The stored summary; none for an invalid id, a missing file, or one that does not read
    /// (logged).
    std::optional<Session> load_session(std::string_view id) const;
    /// The stored samples in file order; none when the file is missing or not UTF-8.
    std::vector<Sample> load_samples(std::string_view id) const;
    enum class SamplesRead {
        Whole,
        Unreadable, // missing, unreadable or not UTF-8: no sample counts, those handed over included
        Stopped,    // `on_sample` asked to stop
    };
    /// Hands every stored sample to `on_sample` (false stops) in file order, reading the file a
    /// block at a time, so memory grows with the longest line, not with how long the session ran.
    SamplesRead for_each_sample(std::string_view id, std::function<bool(Sample const&)> const& on_sample) const;
    /// The session's statistics, as of load_samples, from its samples file read a block at a time.
    SessionStats stream_stats(std::string_view id) const;
    /// Every readable summary in listing order; an entry that cannot be read is passed over.
    std::vector<Session> list_sessions() const;

private:
    std::filesystem::path m_dir;
    StatsCache m_cache;
    ListFolder m_list_folder { list_folder };
};

/// Every stored session, newest first, with the recording's live summary in place of its stored
/// one and statistics from the cache while the sample count is unchanged.
std::vector<SessionSummary> list_summaries(BatteryStore& store, std::optional<Session> const& live);
tlx_core::Json to_json(SessionSummary const& summary);

/// The session's summary and samples as the JSON text of `battery_session`.
std::string session_data_text(Session const& session, std::span<Sample const> samples);
/// The same with the samples stored under `id` (the summary's own id may differ), read a block at
/// a time.
std::string session_data_text(BatteryStore const& store, std::string_view id, Session const& session);

enum class DeleteError : std::uint8_t {
    NoSuchSession = 0,
    Recording = 1,
    FileSystem = 2, // carries the system's text
};

// ---- the recorder

/// Asked once to end a recording's thread; compared by identity, never by value. Its thread's
/// waits end as soon as a stop is asked for, whoever asks (the recording's own end, a stop, a
/// close, or the thread's owner).
struct StopToken {
    std::stop_source source;

    void request_stop() { source.request_stop(); }
    bool stop_requested() const { return source.stop_requested(); }
};

/// The current or last recording.
struct RecorderInner {
    std::optional<Session> session;
    std::optional<std::string> error;
    bool recording { false };
    /// Every sample stored since the last successful start, oldest first.
    std::vector<Sample> samples;
    std::shared_ptr<StopToken> token;
};

struct RecorderStatus {
    std::optional<Session> session;
    bool recording { false };
    std::optional<std::string> error;

    bool operator==(RecorderStatus const&) const = default;
};

tlx_core::Json to_json(RecorderStatus const& status);

/// The recorder's one-shot request to the live session: the reply channel and the request time.
/// A channel closed without a Sample means the request failed.
struct SampleRequest {
    tlx_core::Sender<Sample> reply;
    std::uint64_t t { 0 };
};

/// How a tick's request reaches the live session; the session's own sample job unless a test
/// hands in another.
using SampleJobMaker = std::function<connection::SessionCommand(SampleRequest)>;

inline constexpr auto kTickPeriod = std::chrono::seconds(1);
/// A stop is noticed within this while the thread waits between ticks.
inline constexpr auto kStopPoll = std::chrono::milliseconds(100);
/// The longest wait for one sample: the job bounds its two answers at 600 ms each, but it may
/// queue behind other work on the session thread (a freeze report takes seconds).
inline constexpr auto kSampleReplyLimit = std::chrono::seconds(5);
inline constexpr auto kSummarySavePeriod = std::chrono::seconds(10);

/// The managed recorder: its state behind one mutex, and the recording threads it owns.
class Recorder {
public:
    Recorder();
    Recorder(Recorder const&) = delete;
    Recorder& operator=(Recorder const&) = delete;
    /// Closes the recorder (see close()).
    ~Recorder();

    template <typename Fn>
    decltype(auto) with_locked(Fn&& fn) { return m_inner->with_locked(std::forward<Fn>(fn)); }
    template <typename Fn>
    decltype(auto) with_locked(Fn&& fn) const { return m_inner->with_locked(std::forward<Fn>(fn)); }

    bool recording() const;
    RecorderStatus status() const;
    void set_sample_job(SampleJobMaker maker);
    SampleJobMaker sample_job() const;
    /// Recording threads not yet waited for (one that ended on its own is waited for at the next
    /// start, stop or close).
    std::size_t threads() const;
    /// Recording threads that have not ended yet.
    std::size_t running() const;
    /// Tells every recording thread to end and waits for them, and starts none from now on: what
    /// the application's owner does before it lets go of the application, so that no recording
    /// thread is left holding it. A recording still running keeps its last periodic save.
    void close();

    // For the recorder's own code.
    std::shared_ptr<tlx_core::Guarded<RecorderInner>> const& inner() const { return m_inner; }
    /// Keeps a started thread with its recording's token; its flag says when it has ended. A
    /// closed recorder keeps nothing: it stops and waits for the thread, and answers false.
    bool adopt(std::jthread thread, std::shared_ptr<std::atomic<bool>> finished, std::shared_ptr<StopToken> token);
    /// Waits for the threads that have ended or were told to end, which end within a wait's
    /// poll; never for a running recording, and never for the calling thread itself.
    void collect_finished();

private:
    struct Owned {
        std::jthread thread;
        std::shared_ptr<std::atomic<bool>> finished;
        std::shared_ptr<StopToken> token;
    };
    /// Takes out the threads `pick` chooses, except the calling one, and waits for them outside
    /// the lock: a recording thread may need the recorder (its status) on its way out.
    template <typename Pick>
    void join_where(Pick&& pick);

    std::shared_ptr<tlx_core::Guarded<RecorderInner>> m_inner;
    mutable std::mutex m_threads_mutex;
    std::vector<Owned> m_threads;
    bool m_closed { false };
    SampleJobMaker m_sample_job;
};

/// Registers the BatteryStore (data folder + "battery") and an idle Recorder; fails when the
/// data folder cannot be resolved.
std::expected<void, std::string> manage_battery_state(tarnell_platform::AppHandle& app);

/// Starts a recording of the live wireless Corvane, or answers the running one's status.
std::expected<RecorderStatus, std::string> start_recording(tarnell_platform::AppHandle& app);
/// Stops the running recording, if any, and answers the status.
RecorderStatus stop_by_request(tarnell_platform::AppHandle& app);
/// Ends the recording that owns the token if it is still the current one: stamps its end, saves
/// it, logs "Battery recording stopped" and emits "battery-recorder".
void stop_recording(tarnell_platform::AppHandle& app, std::shared_ptr<StopToken> const& token,
                    std::optional<std::string> error);
/// The live connection closed: stops a running recording with "Keyboard disconnected".
void stop_on_disconnect(tarnell_platform::AppHandle& app);
void emit_recorder_status(tarnell_platform::AppHandle& app, RecorderStatus const& status);

// ---- export and import

inline constexpr std::string_view kExportFormat = "corvane-telemetry-session";

struct SessionExport {
    std::string format;
    std::uint32_t version { 0 };
    Session session;
    std::vector<Sample> samples;
};

SessionExport new_session_export(Session session, std::vector<Sample> samples);
/// The export document, indented by two spaces as `json.dumps(indent=2)` writes it.
std::string session_export_text(SessionExport const& document);
/// The same document written piece by piece: the head, each sample, the tail.
class ExportWriter {
public:
    static std::string head(Session const& session);
    static void sample(Sample const& sample, bool first, std::string& out);
    static std::string tail(bool any_sample);
};

/// "1970-01-01T00:00:01.000Z": UTC with milliseconds.
std::string time_cell(std::uint64_t unix_ms);
/// The cells of one half: soc, mV, mA, cdeg, phase word, tte, ttf.
std::array<std::optional<std::string>, 7> half_csv_cells(HalfSample const& half);
inline constexpr std::string_view kCsvHeader = "time,epoch_ms,left_soc,left_mv,left_ma,left_cdeg,left_phase,left_tte_min,left_ttf_min,"
                                               "right_soc,right_mv,right_ma,right_cdeg,right_phase,right_tte_min,right_ttf_min,"
                                               "combined_soc,errors";
/// One sample's CSV line, without a line feed.
std::string csv_line(Sample const& sample);
std::string export_csv(std::span<Sample const> samples);

/// One of "Not a JSON file", "Not a Corvane telemetry session export", "Export is missing its
/// session or samples", "Export is missing its session".
std::expected<SessionExport, std::string> parse_session_export(std::string_view bytes);
/// Stores the export under its own id while that id is free, else under a new one; answers the
/// stored session or the system's text.
std::expected<Session, std::string> import_session(BatteryStore const& store, SessionExport document);

/// Writes the export of the session stored under `id` to `path` through a sibling file renamed
/// over it.
std::expected<void, std::string> write_export(BatteryStore const& store, std::string_view id, Session const& session, bool csv,
                                              std::filesystem::path const& path);

} // namespace tarnell_lib::battery
