// Export of a stored session as JSON or CSV, and import of the JSON export.
#include <tarnell_lib/battery.hpp>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <tlx_core/expected.hpp>
#include <tlx_core/json_file.hpp>

#include "battery/records.hpp"

namespace tarnell_lib::battery {

namespace fs = std::filesystem;
using namespace tlx_core::json_read;

namespace {

std::error_code last_error()
{
    // Pairs the current errno with the system category, so it must be called before anything else
    // can change errno.
    return { errno, std::system_category() };
}

/// A file descriptor closed when it goes.
class Fd {
public:
    // Takes ownership of the descriptor; -1 marks an empty Fd.
    explicit Fd(int fd)
        : m_fd(fd)
    {
    }
    // The source is left at -1, so only one object ever closes the descriptor.
    Fd(Fd&& other) noexcept
        : m_fd(std::exchange(other.m_fd, -1))
    {
    }
    Fd& operator=(Fd&& other) noexcept
    {
        // The self-move check keeps an object from closing its own descriptor. Otherwise the held
        // descriptor is closed before the new one is taken.
        if (this != &other) {
            close();
            m_fd = std::exchange(other.m_fd, -1);
        }
        return *this;
    }
    // The destructor drops close's result, so callers that need the error call close() themselves.
    ~Fd() { close(); }
    int get() const { return m_fd; }
    bool valid() const { return m_fd >= 0; }
    std::expected<void, std::error_code> close()
    {
        if (m_fd < 0)
            return {};
        // The member is set to -1 before ::close, so a second call returns success without closing
        // again, even after a failure.
        int fd = std::exchange(m_fd, -1);
        if (::close(fd) != 0)
            return std::unexpected(last_error());
        return {};
    }

private:
    int m_fd;
};

std::expected<void, std::error_code> write_all(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        // write may write fewer bytes than asked, so the loop goes on with the rest. A call
        // interrupted by a signal is simply retried.
        auto count = ::write(fd, bytes.data(), bytes.size());
        if (count < 0) {
            if (errno == EINTR)
                continue;
            return std::unexpected(last_error());
        }
        bytes.remove_prefix(static_cast<std::size_t>(count));
    }
    return {};
}

/// Writes what piles up in a buffer a block at a time.
class BlockWriter {
public:
    // Does not own the descriptor; the caller's Fd closes it.
    explicit BlockWriter(int fd)
        : m_fd(fd)
    {
    }
    std::string& buffer() { return m_buffer; }
    std::expected<void, std::error_code> flush_if_full()
    {
        // Nothing is written until the buffer holds at least 1 MiB, so callers can append one
        // sample and call this each time.
        if (m_buffer.size() < kBlock)
            return {};
        return flush();
    }
    std::expected<void, std::error_code> flush()
    {
        auto written = write_all(m_fd, m_buffer);
        // The buffer is emptied even when the write fails.
        m_buffer.clear();
        return written;
    }

private:
    static constexpr std::size_t kBlock = 1 << 20;
    int m_fd;
    std::string m_buffer;
};

/// Days since 1970-01-01 as a civil date (proleptic Gregorian).
struct CivilDate {
    std::int64_t year;
    unsigned month;
    unsigned day;
};

CivilDate civil_from_days(std::int64_t days)
{
    // Shifts the epoch to 0000-03-01, 719468 days before 1970-01-01, so each leap day falls at the
    // end of its shifted year. An era is a 400-year cycle of 146097 days, and the adjustment for
    // negative days makes the division round down.
    days += 719468;
    std::int64_t const era = (days >= 0 ? days : days - 146096) / 146097;
    auto const day_of_era = static_cast<std::uint64_t>(days - era * 146097);
    auto const year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    auto const day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    // The month counts from March: 0 is March and 11 is February. Traced for day 0: day_of_era is
    // 135080, year_of_era 369, day_of_year 306 and mp 10, which gives January 1, 1970.
    auto const mp = (5 * day_of_year + 2) / 153;
    auto const day = static_cast<unsigned>(day_of_year - (153 * mp + 2) / 5 + 1);
    auto const month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
    // January and February belong to the next civil year, because the shifted year starts in
    // March.
    auto const year = static_cast<std::int64_t>(year_of_era) + era * 400 + (month <= 2 ? 1 : 0);
    return { year, month, day };
}

std::string_view phase_word(std::uint8_t chg_status, std::optional<bool> vbus)
{
    // Readable words for the CSV; Unknown and Idle both read "idle".
    switch (charger_phase(chg_status, vbus)) {
    case ChargerPhase::NoBattery: return "no battery detected";
    case ChargerPhase::Full: return "full";
    case ChargerPhase::Trickle: return "trickle";
    case ChargerPhase::ConstantCurrent: return "constant current";
    case ChargerPhase::ConstantVoltage: return "constant voltage";
    case ChargerPhase::Recharge: return "recharge";
    case ChargerPhase::PausedDieTemp: return "paused (die temp)";
    case ChargerPhase::Supplement: return "supplement";
    case ChargerPhase::Unknown:
    case ChargerPhase::Idle: return "idle";
    }
    return "idle";
}

template <typename T>
std::optional<std::string> cell(std::optional<T> const& value)
{
    // An absent value gives no text, which leaves an empty cell.
    if (!value)
        return std::nullopt;
    return fmt::format("{}", *value);
}

void append_cell(std::string& out, std::optional<std::string> const& text)
{
    if (!text)
        return;
    // Text without a line feed, quote or comma goes in as it is. Otherwise it is quoted with inner
    // quotes doubled: a"b becomes "a""b".
    if (text->find_first_of("\n\",") == std::string::npos) {
        out += *text;
        return;
    }
    out += '"';
    for (char c : *text) {
        if (c == '"')
            out += '"';
        out += c;
    }
    out += '"';
}

/// The sibling an export is written to before it replaces the chosen file.
std::expected<std::pair<fs::path, Fd>, std::error_code> create_sibling(fs::path const& target)
{
    for (unsigned attempt = 0;; ++attempt) {
        // The sibling sits in the target's folder so that the final rename stays on one file
        // system. The process id and the attempt number keep names apart: out.csv becomes
        // .out.csv.1234-0.tmp.
        auto sibling = target.parent_path() / fmt::format(".{}.{}-{}.tmp", target.filename().string(), ::getpid(), attempt);
        // O_EXCL never opens a file that already exists; the mode is 0644.
        Fd fd(::open(sibling.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
        if (fd.valid())
            return std::pair<fs::path, Fd> { std::move(sibling), std::move(fd) };
        // A taken name moves on to the next attempt, up to attempt 100. Any other error ends the
        // search at once.
        if (errno != EEXIST || attempt >= 100)
            return std::unexpected(last_error());
    }
}

/// Installs `from` as `to` unless `to` exists; false when it does.
std::expected<bool, std::error_code> rename_no_replace(fs::path const& from, fs::path const& to)
{
    // RENAME_NOREPLACE makes the existence check and the rename a single step.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return true;
    if (errno == EEXIST)
        return false;
    // EINVAL and ENOSYS are taken to mean the flag is unsupported; any other error is returned.
    if (errno != EINVAL && errno != ENOSYS)
        return std::unexpected(last_error());
    // A file system without the no-replace rename: a look first, then the plain rename.
    if (detail::file_exists(to))
        return false;
    std::error_code error;
    fs::rename(from, to, error);
    if (error)
        return std::unexpected(error);
    return true;
}

} // namespace

// ---- export

std::string time_cell(std::uint64_t unix_ms)
{
    // The time is split into UTC fields with milliseconds: 1500 gives 1970-01-01T00:00:01.500Z.
    auto const milliseconds = unix_ms % 1000;
    auto const seconds_total = unix_ms / 1000;
    auto const seconds = seconds_total % 60;
    auto const minutes = (seconds_total / 60) % 60;
    auto const hours = (seconds_total / 3600) % 24;
    // The date comes from whole days of seconds; the time of day comes from the remainder above.
    auto const date = civil_from_days(static_cast<std::int64_t>(seconds_total / 86400));
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", date.year, date.month, date.day, hours, minutes, seconds, milliseconds);
}

std::array<std::optional<std::string>, 7> half_csv_cells(HalfSample const& half)
{
    std::optional<std::string> phase;
    if (half.chg_status)
        phase = std::string(phase_word(*half.chg_status, half.vbus));
    // Seven cells in this order: soc, voltage, current, temperature, phase, tte, ttf. The phase
    // word is present only when chg_status is.
    return { cell(half.soc), cell(half.voltage_mv), cell(half.current_ma), cell(half.temp_cdeg), std::move(phase), cell(half.tte_min),
             cell(half.ttf_min) };
}

// The line holds the ISO time, the raw milliseconds, seven cells for the left half, seven for the
// right, the combined SoC and the errors. That makes 17 commas on every line, whatever is empty.
std::string csv_line(Sample const& sample)
{
    std::string out;
    append_cell(out, time_cell(sample.t));
    out += ',';
    append_cell(out, fmt::format("{}", sample.t));
    for (auto const* half : { &sample.left, &sample.right }) {
        for (auto const& text : half_csv_cells(*half)) {
            out += ',';
            append_cell(out, text);
        }
    }
    out += ',';
    append_cell(out, cell(sample.combined_soc));
    out += ',';
    if (!sample.errors.empty())
        append_cell(out, fmt::format("{}", fmt::join(sample.errors, "; ")));
    return out;
}

std::string export_csv(std::span<Sample const> samples)
{
    // Each line is preceded by a line feed, so the text has no trailing newline.
    std::string out(kCsvHeader);
    for (auto const& sample : samples) {
        out += '\n';
        out += csv_line(sample);
    }
    return out;
}

SessionExport new_session_export(Session session, std::vector<Sample> samples)
{
    // The format name and version 1 are the values parse_session_export checks for.
    return { std::string(kExportFormat), 1, std::move(session), std::move(samples) };
}

// Leaves both the object and the samples array open, so samples can follow one by one. sample()
// and then tail() close them.
std::string ExportWriter::head(Session const& session)
{
    std::string out;
    json_text::Writer writer(out, 2);
    writer.begin_object();
    writer.key("format");
    writer.string(kExportFormat);
    writer.key("version");
    writer.integer(1);
    writer.key("session");
    detail::write(writer, session);
    writer.key("samples");
    out += '[';
    return out;
}

// Each sample starts on its own line, indented four spaces, with a comma before all but the first.
void ExportWriter::sample(Sample const& sample, bool first, std::string& out)
{
    if (!first)
        out += ',';
    out += "\n    ";
    json_text::Writer writer(out, 2, 2);
    detail::write(writer, sample);
}

std::string ExportWriter::tail(bool any_sample)
{
    // An empty array closes right after its opening bracket. A filled one closes on a new line
    // indented two spaces.
    return any_sample ? "\n  ]\n}" : "]\n}";
}

std::string session_export_text(SessionExport const& document)
{
    // The same head, sample and tail steps as write_export, building the text in memory.
    auto out = ExportWriter::head(document.session);
    bool first = true;
    for (auto const& sample : document.samples) {
        ExportWriter::sample(sample, first, out);
        first = false;
    }
    out += ExportWriter::tail(!document.samples.empty());
    return out;
}

std::expected<void, std::string> write_export(BatteryStore const& store, std::string_view id, Session const& session, bool csv,
                                              fs::path const& path)
{
    // NOTE: the chosen file is replaced only once the whole export is on disk, so a failure never
    // leaves half a file where the user's old one was.
    auto sibling = create_sibling(path);
    if (!sibling)
        return std::unexpected(sibling.error().message());
    auto& [temporary, fd] = *sibling;
    // On failure the temporary is closed and removed, with errors ignored, and the file at path is
    // left untouched.
    auto fail = [&](std::error_code const& error) -> std::expected<void, std::string> {
        fd.close();
        std::error_code ignored;
        fs::remove(temporary, ignored);
        return std::unexpected(error.message());
    };

    // Writes the whole document from offset 0. When with_samples is false, the document has no
    // samples.
    auto write_document = [&](bool with_samples) -> std::expected<void, std::error_code> {
        BlockWriter out(fd.get());
        bool first = true;
        if (!csv)
            out.buffer() = ExportWriter::head(session);
        else
            out.buffer() = kCsvHeader;
        // Starts as success and is set after each sample. A failed flush makes the callback return
        // false, which stops the read.
        std::expected<void, std::error_code> written;
        auto read = BatteryStore::SamplesRead::Whole;
        if (with_samples) {
            read = store.for_each_sample(id, [&](Sample const& sample) {
                if (csv) {
                    out.buffer() += '\n';
                    out.buffer() += csv_line(sample);
                } else {
                    ExportWriter::sample(sample, first, out.buffer());
                }
                first = false;
                written = out.flush_if_full();
                return written.has_value();
            });
        }
        // A write failure takes precedence over how the read ended.
        if (!written)
            return written;
        // Bytes already written for the readable part must go, so the file is truncated and
        // rewound before the second pass. The returned error code tells the caller to run that
        // pass.
        if (read == BatteryStore::SamplesRead::Unreadable) {
            // A samples file that does not read whole counts as no samples: start again without.
            if (::ftruncate(fd.get(), 0) != 0 || ::lseek(fd.get(), 0, SEEK_SET) != 0)
                return std::unexpected(last_error());
            return std::unexpected(std::make_error_code(std::errc::resource_unavailable_try_again));
        }
        if (!csv)
            out.buffer() += ExportWriter::tail(!first);
        return out.flush();
    };

    // A second pass runs only for that retry error, so every other failure goes straight to fail.
    auto written = write_document(true);
    if (!written && written.error() == std::errc::resource_unavailable_try_again)
        written = write_document(false);
    if (!written)
        return fail(written.error());
    // The data reaches disk before the rename puts it in place of path.
    if (::fsync(fd.get()) != 0)
        return fail(last_error());
    if (auto closed = fd.close(); !closed)
        return fail(closed.error());
    std::error_code error;
    // fs::rename replaces an existing file at path.
    fs::rename(temporary, path, error);
    if (error)
        return fail(error);
    return {};
}

// ---- import

std::expected<SessionExport, std::string> parse_session_export(std::string_view bytes)
{
    std::string const not_json = "Not a JSON file";
    std::string const not_export = "Not a Corvane telemetry session export";
    std::string const incomplete = "Export is missing its session or samples";

    {
        // The first pass checks the UTF-8 and the syntax of the whole text before any field is
        // interpreted. skip() must take one value and finish() must then succeed.
        Cursor whole(bytes, kMaxNesting);
        if (!is_valid_utf8(bytes) || !whole.skip() || !whole.finish())
            return std::unexpected(not_json);
    }

    // The document counts as read whole: a key given twice keeps its later value.
    {
        // The second pass reads only "format", which tells a foreign JSON object apart from an
        // export.
        Cursor cursor(bytes, kMaxNesting, Duplicates::KeepLast);
        if (cursor.peek() != Cursor::Next::Object)
            return std::unexpected(not_export);
        std::optional<std::string> format;
        constexpr std::array<std::string_view, 1> kFormat { "format" };
        auto on_format = [&](std::size_t, Cursor& at) -> std::expected<void, ReadError> {
            // A format that is not a string leaves format unset, which then fails the comparison.
            if (at.peek() == Cursor::Next::String)
                format = TLX_TRY(at.string());
            return {};
        };
        auto read = read_record(cursor, "SessionExport", kFormat, on_format);
        if (!read || format != kExportFormat)
            return std::unexpected(not_export);
    }

    SessionExport document;
    Cursor cursor(bytes, kMaxNesting, Duplicates::KeepLast);
    // Field indices are positions in this array: 0 format, 1 version, 2 session, 3 samples.
    constexpr std::array<std::string_view, 4> kFields { "format", "version", "session", "samples" };
    auto on_field = [&](std::size_t field, Cursor& at) -> std::expected<void, ReadError> {
        switch (field) {
        case 0:
            document.format = TLX_TRY(scan_string(at));
            return {};
        case 1:
            // The version may be any value from 0 to 0xFFFFFFFF.
            document.version = static_cast<std::uint32_t>(TLX_TRY(scan_unsigned(at, 0xFFFF'FFFF, "u32")));
            return {};
        case 2:
            document.session = TLX_TRY(detail::read_session(at));
            return {};
        // Index 3 is samples. Items are read in order, and the first unreadable one fails the
        // whole record.
        default: {
            auto on_sample = [&](std::size_t, Cursor& item) -> std::expected<void, ReadError> {
                document.samples.push_back(TLX_TRY(detail::read_sample(item)));
                return {};
            };
            return scan_list(at, on_sample);
        }
        }
    };
    auto fields = read_record(cursor, "SessionExport", kFields, on_field);
    // The format field is not required here because the second pass has already demanded it.
    if (!fields || !fields->has(1) || !fields->has(2) || !fields->has(3))
        return std::unexpected(incomplete);
    // A session read without an id is still rejected, as an id is needed for the files.
    if (document.session.id.empty())
        return std::unexpected(std::string("Export is missing its session"));
    return document;
}

std::expected<Session, std::string> import_session(BatteryStore const& store, SessionExport document)
{
    // NOTE: imports run one at a time and create the samples file only where none exists, so two
    // imports of one export can never pick the same id and truncate each other's samples.
    static std::mutex serial;
    // A function-local static, so the lock is shared by every store in the process.
    std::lock_guard lock(serial);

    auto const& dir = store.dir();
    std::error_code error;
    fs::create_directories(dir, error);
    if (error)
        return std::unexpected(error.message());

    auto session = std::move(document.session);
    // The exported id is kept only when it is valid and neither of its files exists. Once dropped,
    // it stays dropped for later attempts.
    bool exported_id_free = is_valid_session_id(session.id);
    for (unsigned attempt = 0;; ++attempt) {
        if (exported_id_free && (detail::file_exists(summary_path(dir, session.id)) || detail::file_exists(samples_path(dir, session.id))))
            exported_id_free = false;
        if (!exported_id_free)
            session.id = store.new_session_id(session.started_at);

        auto const samples_file = samples_path(dir, session.id);
        // Creating the samples file with O_EXCL is what claims the id.
        Fd fd(::open(samples_file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
        if (!fd.valid()) {
            // Taken since the look: the next free id is tried.
            if (errno == EEXIST && attempt < 1000) {
                exported_id_free = false;
                continue;
            }
            return std::unexpected(last_error().message());
        }
        // One serialized sample per line, each ending in a line feed, as the store's readers split
        // on line feeds.
        BlockWriter out(fd.get());
        for (auto const& sample : document.samples) {
            serialize_sample(sample, out.buffer());
            out.buffer() += '\n';
            if (auto written = out.flush_if_full(); !written)
                return std::unexpected(written.error().message());
        }
        if (auto written = out.flush(); !written)
            return std::unexpected(written.error().message());
        if (auto closed = fd.close(); !closed)
            return std::unexpected(closed.error().message());

        // The summary goes last and never over one that appeared meanwhile (a recording started
        // in the same millisecond): then these samples move on to the next free id.
        std::string text;
        serialize_session(session, text);
        // The summary is written to a temporary file first and installed under its final name
        // afterwards.
        auto const temporary = tlx_core::json_temp_path(summary_path(dir, session.id));
        {
            // O_TRUNC lets a temporary left behind under the same name be reused.
            Fd summary(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
            if (!summary.valid())
                return std::unexpected(last_error().message());
            if (auto written = write_all(summary.get(), text); !written)
                return std::unexpected(written.error().message());
            // The text reaches disk before the rename installs it.
            if (::fsync(summary.get()) != 0)
                return std::unexpected(last_error().message());
            if (auto closed = summary.close(); !closed)
                return std::unexpected(closed.error().message());
        }
        auto installed = rename_no_replace(temporary, summary_path(dir, session.id));
        if (!installed)
            return std::unexpected(installed.error().message());
        // Success hands back the session under the id it was stored with, which may differ from
        // the exported one.
        if (*installed)
            return session;
        // Both files for this id are removed, with their errors ignored, before the next free id
        // is tried.
        fs::remove(temporary, error);
        fs::remove(samples_file, error);
        exported_id_free = false;
        // Gives up with a file-exists message once 1000 attempts have all lost their id.
        if (attempt >= 1000)
            return std::unexpected(std::make_error_code(std::errc::file_exists).message());
    }
}

} // namespace tarnell_lib::battery
