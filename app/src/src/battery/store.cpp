// The session store: new ids, reading stored sessions back, the listing with its statistics cache.
#include <tarnell_lib/battery.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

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
    // Lines never split a UTF-8 sequence, so each run of whole lines is checked on its own; one
    // stray byte anywhere still makes the whole file count as no samples, as for load_samples.
    if (!is_valid_session_id(id))
        return SamplesRead::Unreadable;
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(samples_path(m_dir, id).c_str(), "rb"));
    if (!file)
        return SamplesRead::Unreadable;
    std::string buffer;
    std::vector<char> block(kReadBlock);
    auto take_lines = [&](std::string_view lines) {
        if (!is_valid_utf8(lines))
            return SamplesRead::Unreadable;
        SampleStream stream(lines);
        while (auto sample = stream.next()) {
            if (!on_sample(*sample))
                return SamplesRead::Stopped;
        }
        return SamplesRead::Whole;
    };
    for (;;) {
        auto read = std::fread(block.data(), 1, block.size(), file.get());
        if (read == 0) {
            if (std::ferror(file.get()))
                return SamplesRead::Unreadable;
            break;
        }
        buffer.append(block.data(), read);
        auto last_line_end = buffer.rfind('\n');
        if (last_line_end == std::string::npos)
            continue;
        if (auto end = take_lines(std::string_view(buffer).substr(0, last_line_end + 1)); end != SamplesRead::Whole)
            return end;
        buffer.erase(0, last_line_end + 1);
    }
    return take_lines(buffer);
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

std::vector<Session> BatteryStore::list_sessions() const
{
    std::vector<Session> sessions;
    std::error_code error;
    fs::directory_iterator entries(m_dir, error);
    if (error)
        return sessions;
    for (; entries != fs::directory_iterator(); entries.increment(error)) {
        if (error)
            break;
        auto name = entries->path().filename().string();
        auto dot = name.rfind('.');
        if (dot == std::string::npos || dot == 0)
            continue;
        auto stem = std::string_view(name).substr(0, dot);
        if (std::string_view(name).substr(dot + 1) != "json" || !is_valid_utf8(stem))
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
