/*
 * Implements the page's battery commands on top of the recorder and the session store. Each
 * command takes its arguments and the managed Recorder and BatteryStore from the CommandContext,
 * then returns JSON or an error string. Starting and stopping go through the recorder's own
 * functions, and listing, fetching and deleting sessions read the store, checking the recorder for
 * the session being recorded. The live samples and one session's data skip the JSON tree: their
 * text goes to the context directly and the command's result is null. Export and import go through
 * file dialogs, and a cancelled dialog is not an error.
 */
#include "battery/commands.hpp"

#include <algorithm>

#include <fmt/format.h>

#include <tlx_core/expected.hpp>
#include <tlx_core/json_file.hpp>

#include <tarnell_lib/battery.hpp>

namespace tarnell_lib::commands {

namespace {

using namespace battery;

std::expected<std::string, std::string> session_id(CommandContext& context)
{
    // Every command that names a session reads it from the "id" argument; an error from
    // context.text passes through as the command's error.
    return context.text("id");
}

/// The page's own text for a record too large to pass through a JSON tree.
CommandResult answer_text(CommandContext& context, std::string text)
{
    context.answer_with_text(std::move(text));
    // Once the answer text is handed to the context, the command's own result is null.
    return tlx_core::Json(nullptr);
}

} // namespace

CommandResult battery_start(CommandContext& context)
{
    // Only start_recording's error becomes a command error; when a recording is already running,
    // it returns that recording's status without starting another.
    auto status = start_recording(context.app());
    if (!status)
        return std::unexpected(status.error());
    return to_json(*status);
}

CommandResult battery_stop(CommandContext& context)
{
    // stop_by_request cannot fail; with nothing recording it returns the current status unchanged.
    return to_json(stop_by_request(context.app()));
}

CommandResult battery_live(CommandContext& context)
{
    auto recorder = TLX_TRY(context.state<Recorder>("recorder"));
    // Status and samples are copied under one lock, so the samples belong to the session the
    // status names; the text is built after the lock is released.
    auto [status, samples] = recorder->with_locked([](RecorderInner const& inner) {
        return std::pair { RecorderStatus { inner.session, inner.recording, inner.error }, inner.samples };
    });
    // The reply is written by hand as {"status":…,"samples":[…]}, so each sample is serialised
    // straight into the string.
    std::string text = "{\"status\":";
    text += tlx_core::compact(to_json(status));
    text += ",\"samples\":[";
    for (std::size_t i = 0; i < samples.size(); ++i) {
        // A comma goes before every sample but the first; with no samples the array is written as
        // [].
        if (i > 0)
            text += ',';
        serialize_sample(samples[i], text);
    }
    text += "]}";
    return answer_text(context, std::move(text));
}

CommandResult battery_sessions(CommandContext& context)
{
    auto store = TLX_TRY(context.state<BatteryStore>("store"));
    auto recorder = TLX_TRY(context.state<Recorder>("recorder"));
    // Only a session that is still recording is passed to list_summaries, as live.
    auto live = recorder->with_locked([](RecorderInner const& inner) -> std::optional<Session> {
        if (inner.recording && inner.session)
            return inner.session;
        return std::nullopt;
    });
    tlx_core::Json list = tlx_core::Json::array();
    for (auto const& summary : list_summaries(*store, live))
        list.push_back(to_json(summary));
    return list;
}

CommandResult battery_session(CommandContext& context)
{
    auto id = TLX_TRY(session_id(context));
    auto store = TLX_TRY(context.state<BatteryStore>("store"));
    auto recorder = TLX_TRY(context.state<Recorder>("recorder"));
    // A session missing from the store is answered with null rather than an error, even if the
    // recorder holds it.
    auto session = store->load_session(id);
    if (!session)
        return tlx_core::Json(nullptr);
    // The in-memory session replaces the loaded one when ids match, since the file copy is saved
    // only once per kSummarySavePeriod and can lag behind the count and levels.
    recorder->with_locked([&](RecorderInner const& inner) {
        if (inner.session && inner.session->id == id)
            session = inner.session;
    });
    return answer_text(context, session_data_text(*store, id, *session));
}

CommandResult battery_delete(CommandContext& context)
{
    auto id = TLX_TRY(session_id(context));
    auto store = TLX_TRY(context.state<BatteryStore>("store"));
    auto recorder = TLX_TRY(context.state<Recorder>("recorder"));
    // The id is checked before any path is built from it.
    if (!is_valid_session_id(id))
        return std::unexpected(std::string("No such session"));
    // Only a session that is both in memory and still recording is refused; a stopped session
    // still held by the recorder can be deleted.
    bool const recording = recorder->with_locked([&](RecorderInner const& inner) {
        return inner.recording && inner.session && inner.session->id == id;
    });
    if (recording)
        return std::unexpected(std::string("Stop the recording first"));
    store->cache().remove(id);
    // The samples go first: a failure may leave a summary without samples, never samples that no
    // summary lists.
    for (auto const& path : { samples_path(store->dir(), id), summary_path(store->dir(), id) }) {
        std::error_code error;
        std::filesystem::remove(path, error);
        // A file that is already gone counts as removed, so deleting a half-removed session
        // completes.
        if (error && error != std::errc::no_such_file_or_directory)
            return std::unexpected(error.message());
    }
    return tlx_core::Json(nullptr);
}

CommandResult battery_export(CommandContext& context)
{
    auto id = TLX_TRY(session_id(context));
    auto csv = TLX_TRY(context.boolean("csv"));
    auto store = TLX_TRY(context.state<BatteryStore>("store"));
    auto session = store->load_session(id);
    if (!session)
        return std::unexpected(std::string("No such session"));
    // Any ':' or '.' in the start time's text becomes '-' in the suggested file name.
    auto stamp = time_cell(session->started_at);
    std::ranges::replace(stamp, ':', '-');
    std::ranges::replace(stamp, '.', '-');
    std::string const extension = csv ? "csv" : "json";
    auto chosen = TLX_TRY(context.app().dialogs().save_file({ "Export session", fmt::format("corvane-session-{}.{}", stamp, extension),
                                                               { { csv ? "CSV file" : "JSON file", { extension } } } }));
    // A cancelled dialog answers false rather than an error.
    if (!chosen)
        return tlx_core::Json(false);
    TLX_TRY_VOID(write_export(*store, id, *session, csv, *chosen));
    return tlx_core::Json(true);
}

CommandResult battery_import(CommandContext& context)
{
    auto store = TLX_TRY(context.state<BatteryStore>("store"));
    auto chosen = TLX_TRY(context.app().dialogs().open_file({ "Import session", { { "JSON file", { "json" } } } }));
    // A cancelled dialog answers null.
    if (!chosen)
        return tlx_core::Json(nullptr);
    auto bytes = tlx_core::read_file_bytes(*chosen);
    if (!bytes)
        return std::unexpected(bytes.error().message());
    auto document = TLX_TRY(parse_session_export(*bytes));
    // The parsed document is stored through import_session, and the stored result is returned as
    // JSON.
    auto stored = TLX_TRY(import_session(*store, std::move(document)));
    return to_json(stored);
}

} // namespace tarnell_lib::commands
