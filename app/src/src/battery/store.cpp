// The session store: new ids, reading stored sessions back, the listing with its statistics cache.
#include <tarnell_lib/battery.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include <dirent.h>

#include <fmt/format.h>

#include <tlx_core/json_file.hpp>
#include <tlx_core/log.hpp>

#include "battery/records.hpp"

namespace tarnell_lib::battery {

namespace fs = std::filesystem;

namespace {

constexpr tlx_core::log::Target kLog { "tarnell_lib::battery" };

/// A block of the samples file read at a time by the statistics, so memory stays the same however
/// long the session ran.
constexpr std::size_t kReadBlock = 1 << 20;

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

struct FolderCloser {
    void operator()(DIR* folder) const { ::closedir(folder); }
};

/// How much of `bytes` is whole UTF-8 sequences as far as their lengths go: all but a sequence
/// that the end cuts short. Whether the sequences are valid is is_valid_utf8's to say.
std::size_t utf8_whole_length(std::string_view bytes)
{
    for (std::size_t back = 1; back <= std::min<std::size_t>(3, bytes.size()); ++back) {
        auto const c = static_cast<unsigned char>(bytes[bytes.size() - back]);
        if ((c & 0xC0) == 0x80)
            continue;
        std::size_t const length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        return length > back ? bytes.size() - back : bytes.size();
    }
    return bytes.size();
}

} // namespace

bool detail::file_exists(fs::path const& path)
{
    std::error_code error;
    auto status = fs::status(path, error);
    return !error && status.type() != fs::file_type::not_found;
}

// ---- statistics cache

std::optional<SessionStats> StatsCache::get(std::string const& id, std::uint32_t sample_count) const
{
    return m_entries.with_locked([&](auto const& entries) -> std::optional<SessionStats> {
        auto found = entries.find(id);
        if (found == entries.end() || found->second.sample_count != sample_count)
            return std::nullopt;
        return found->second.stats;
    });
}

void StatsCache::put(std::string const& id, CachedStats entry)
{
    m_entries.with_locked([&](auto& entries) { entries.insert_or_assign(id, std::move(entry)); });
}

void StatsCache::remove(std::string const& id)
{
    m_entries.with_locked([&](auto& entries) { entries.erase(id); });
}

void StatsCache::clear()
{
    m_entries.with_locked([](auto& entries) { entries.clear(); });
}

std::size_t StatsCache::size() const
{
    return m_entries.with_locked([](auto const& entries) { return entries.size(); });
}

// ---- the store

std::string BatteryStore::new_session_id(std::uint64_t started_at) const
{
    auto const base = fmt::format("{}", started_at);
    auto candidate = base;
    for (std::uint64_t n = 2;; ++n) {
        if (!detail::file_exists(summary_path(m_dir, candidate)) && !detail::file_exists(samples_path(m_dir, candidate)))
            return candidate;
        candidate = fmt::format("{}-{}", base, n);
    }
}

std::optional<Session> BatteryStore::load_session(std::string_view id) const
{
    if (!is_valid_session_id(id))
        return std::nullopt;
    auto path = summary_path(m_dir, id);
    auto bytes = tlx_core::read_file_bytes(path);
    if (!bytes)
        return std::nullopt;
    auto session = deserialize_session_file(*bytes);
    if (!session) {
        kLog.warn("ignoring unreadable {}: {}", path.string(), session.error().text());
        return std::nullopt;
    }
    return std::move(*session);
}

std::vector<Sample> BatteryStore::load_samples(std::string_view id) const
{
    if (!is_valid_session_id(id))
        return {};
    auto text = tlx_core::read_file_bytes(samples_path(m_dir, id));
    if (!text || !is_valid_utf8(*text))
        return {};
    std::vector<Sample> samples;
    SampleStream stream(*text);
    while (auto sample = stream.next())
        samples.push_back(std::move(*sample));
    return samples;
}

BatteryStore::SamplesRead BatteryStore::for_each_sample(std::string_view id, std::function<bool(Sample const&)> const& on_sample) const
{
    if (!is_valid_session_id(id))
        return SamplesRead::Unreadable;
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(samples_path(m_dir, id).c_str(), "rb"));
    if (!file)
        return SamplesRead::Unreadable;
    // Each block is checked for UTF-8 as it comes, a sequence cut at its end with the next block;
    // one stray byte anywhere, in a passed-over line too, still makes the whole file count as no
    // samples, as for load_samples.
    std::string block;
    std::string cut_sequence;
    // The start of a line whose line feed is still to come. A line may be as long as its file (an
    // import stores texts of any length), so it is kept until its end arrives and read once then;
    // only each new block is searched for that end.
    std::string pending;
    std::vector<char> read_buffer(kReadBlock);
    auto take_lines = [&](std::string_view lines) {
        SampleStream stream(lines);
        while (auto sample = stream.next()) {
            if (!on_sample(*sample))
                return SamplesRead::Stopped;
        }
        return SamplesRead::Whole;
    };
    for (;;) {
        auto read = std::fread(read_buffer.data(), 1, read_buffer.size(), file.get());
        if (read == 0) {
            if (std::ferror(file.get()))
                return SamplesRead::Unreadable;
            break;
        }
        block.assign(cut_sequence);
        block.append(read_buffer.data(), read);
        auto const whole = utf8_whole_length(block);
        cut_sequence.assign(block, whole);
        std::string_view chunk = std::string_view(block).substr(0, whole);
        if (!is_valid_utf8(chunk))
            return SamplesRead::Unreadable;
        auto last_line_end = chunk.rfind('\n');
        if (last_line_end == std::string_view::npos) {
            pending.append(chunk);
        } else {
            pending.append(chunk.substr(0, last_line_end + 1));
            if (auto end = take_lines(pending); end != SamplesRead::Whole)
                return end;
            pending.assign(chunk.substr(last_line_end + 1));
        }
    }
    if (!cut_sequence.empty())
        return SamplesRead::Unreadable;
    return take_lines(pending);
}

SessionStats BatteryStore::stream_stats(std::string_view id) const
{
    SessionStatsBuilder builder;
    auto read = for_each_sample(id, [&](Sample const& sample) {
        builder.add(sample);
        return true;
    });
    if (read != SamplesRead::Whole)
        return compute_session_stats(std::string(id), {});
    return builder.finish(std::string(id));
}

std::expected<FolderEntries, std::error_code> list_folder(fs::path const& dir)
{
    std::unique_ptr<DIR, FolderCloser> folder(::opendir(dir.c_str()));
    if (!folder)
        return std::unexpected(std::error_code(errno, std::generic_category()));
    FolderEntries entries;
    std::optional<int> last_failure;
    for (;;) {
        errno = 0;
        auto const* entry = ::readdir(folder.get());
        if (!entry) {
            if (errno == 0)
                break;
            // NOTE: where the listing stands after a failure is the platform's business; reading on
            // gets past a failure that passes, and one that comes again at once would never end.
            if (last_failure == errno)
                break;
            last_failure = errno;
            entries.push_back(std::unexpected(std::error_code(errno, std::generic_category())));
            continue;
        }
        last_failure.reset();
        std::string_view name = entry->d_name;
        if (name != "." && name != "..")
            entries.emplace_back(std::string(name));
    }
    return entries;
}

std::vector<Session> BatteryStore::list_sessions() const
{
    std::vector<Session> sessions;
    auto entries = m_list_folder(m_dir);
    if (!entries)
        return sessions;
    for (auto const& entry : *entries) {
        if (!entry)
            continue;
        std::string_view name = *entry;
        auto dot = name.rfind('.');
        if (dot == std::string::npos || dot == 0)
            continue;
        auto stem = name.substr(0, dot);
        if (name.substr(dot + 1) != "json" || !is_valid_utf8(stem))
            continue;
        if (auto session = load_session(stem))
            sessions.push_back(std::move(*session));
    }
    return sessions;
}

std::vector<SessionSummary> list_summaries(BatteryStore& store, std::optional<Session> const& live)
{
    auto sessions = store.list_sessions();
    std::ranges::stable_sort(sessions, std::greater {}, &Session::started_at);
    std::vector<SessionSummary> summaries;
    summaries.reserve(sessions.size());
    for (auto& session : sessions) {
        if (live && live->id == session.id)
            session = *live;
        // The cache's lock is let go while the samples are read and summed up.
        auto stats = store.cache().get(session.id, session.sample_count);
        if (!stats) {
            stats = store.stream_stats(session.id);
            store.cache().put(session.id, CachedStats { session.sample_count, *stats });
        }
        summaries.push_back({ std::move(session), std::move(*stats) });
    }
    return summaries;
}

tlx_core::Json to_json(SessionSummary const& summary)
{
    tlx_core::Json json = tlx_core::Json::object();
    json["session"] = to_json(summary.session);
    json["stats"] = to_json(summary.stats);
    return json;
}

std::string session_data_text(BatteryStore const& store, std::string_view id, Session const& session)
{
    std::string out;
    // The answer is about as long as the samples file: room for it at once saves copying it over
    // and over as it grows.
    std::error_code unknown_size;
    if (auto size = fs::file_size(samples_path(store.dir(), id), unknown_size); !unknown_size)
        out.reserve(size + 1024);
    out += "{\"session\":";
    serialize_session(session, out);
    out += ",\"samples\":[";
    auto const first_sample = out.size();
    auto read = store.for_each_sample(id, [&](Sample const& sample) {
        if (out.size() > first_sample)
            out += ',';
        serialize_sample(sample, out);
        return true;
    });
    if (read != BatteryStore::SamplesRead::Whole)
        out.resize(first_sample);
    out += "]}";
    return out;
}

std::string session_data_text(Session const& session, std::span<Sample const> samples)
{
    std::string out;
    out.reserve(256 + samples.size() * 320);
    out += "{\"session\":";
    serialize_session(session, out);
    out += ",\"samples\":[";
    for (std::size_t i = 0; i < samples.size(); ++i) {
        if (i > 0)
            out += ',';
        serialize_sample(samples[i], out);
    }
    out += "]}";
    return out;
}

} // namespace tarnell_lib::battery
