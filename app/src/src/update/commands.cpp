/*
 * Implements the check, get-pending and install update commands around one shared PendingUpdate
 * state named "pending". A check records the found release, or clears the record when none is
 * newer. get_pending_update reads the record without any network access. install_update takes the
 * record, downloads and verifies the release, and restarts the app. It refuses while a flash is
 * under way, both before the download and again just before the file is replaced.
 */
#include "update/commands.hpp"

#include <tlx_core/expected.hpp>
#include <tlx_core/log.hpp>

#include <tarnell_lib/app_config.hpp>
#include <tarnell_lib/logs.hpp>
#include <tarnell_lib/update.hpp>

namespace tarnell_lib::commands {

namespace {

constexpr tlx_core::log::Target kUpdateLog { "tarnell_lib::update" };

// Writes to the application's log entries under the "tarnell::app" source, with optional detail
// text.
void app_entry(logs::LogLevel level, std::string message, std::optional<std::string> detail = std::nullopt)
{
    auto entry = logs::LogEntry::make(level, "tarnell::app", std::move(message));
    entry.detail = std::move(detail);
    logs::push_log_entry(std::move(entry));
}

} // namespace

CommandResult check_for_update(CommandContext& context)
{
    auto pending = TLX_TRY(context.state<update::PendingUpdate>("pending"));
    app_entry(logs::LogLevel::Info, "Checking for app updates");
    auto updater = update::build_updater(context.app());
    // A failure to build the updater follows the same logging and error path as a failed check.
    auto found = updater ? updater->check() : std::unexpected(updater.error());
    if (!found) {
        app_entry(logs::LogLevel::Warn, "Couldn't check for app updates", found.error());
        return std::unexpected(found.error());
    }
    if (!*found) {
        app_entry(logs::LogLevel::Info, "Tarnell is up to date");
        // Clears any earlier pending release, so get_pending_update reports nothing after an
        // up-to-date answer.
        pending->clear();
        return tlx_core::Json(nullptr);
    }
    auto& release = **found;
    app_entry(logs::LogLevel::Info, fmt::format("Tarnell {} is available", release.version));
    update::UpdateInfo info { release.version, release.current_version, release.notes };
    pending->put({ release, info });
    return update::to_json(info);
}

CommandResult get_pending_update(CommandContext& context)
{
    auto pending = TLX_TRY(context.state<update::PendingUpdate>("pending"));
    auto info = pending->get();
    return info ? update::to_json(*info) : tlx_core::Json(nullptr);
}

CommandResult install_update(CommandContext& context)
{
    auto pending = TLX_TRY(context.state<update::PendingUpdate>("pending"));
    auto& app = context.app();
    // A restart in the middle of a flash can leave the keyboard without firmware: the release
    // stays pending until the flash has ended.
    if (auto blocked = update::install_blocked(app))
        return std::unexpected(*blocked);
    // take empties the slot. After this point any failure returns with nothing pending, and a new
    // check is needed before another install.
    auto record = pending->take();
    if (!record)
        return std::unexpected(std::string("no update to install"));

    auto updater = update::build_updater(app);
    if (!updater)
        return std::unexpected(updater.error());
    std::uint64_t downloaded = 0;
    // Chunk lengths add up into a running total. Each chunk emits the bytes so far, with total set
    // to null when the server gave no length.
    auto progress = [&](std::size_t length, std::optional<std::uint64_t> total) {
        downloaded += length;
        tlx_core::Json payload = tlx_core::Json::object();
        payload["downloaded"] = downloaded;
        payload["total"] = total ? tlx_core::Json(*total) : tlx_core::Json(nullptr);
        app.emit("update-progress", std::move(payload));
    };
    // Checked again after download and verification, because a flash may have started during the
    // download.
    auto before_replace = [&]() -> std::expected<void, std::string> {
        if (auto blocked = update::install_blocked(app))
            return std::unexpected(*blocked);
        return {};
    };
    auto installed = updater->download_and_install(record->release, progress, before_replace);
    if (!installed)
        return std::unexpected(installed.error());
    kUpdateLog.info("installed Tarnell {}, restarting", record->release.version);
    // Marks the command as having no answer before the restart, since the app ends and no reply
    // could be delivered.
    context.no_answer();
    app.restart();
    return tlx_core::Json(nullptr);
}

} // namespace tarnell_lib::commands
