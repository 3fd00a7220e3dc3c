/*
 * Handlers for the settings commands. Most of them read their arguments from the context first,
 * then fetch the shared SettingsStore registered as "settings", change it through update (which
 * also saves the file) and answer with the whole settings record as JSON. Because arguments are
 * read before the store is fetched, a bad argument ends the command before any state changes. The
 * start-up commands combine stored settings with the system's autostart state. clear_app_data
 * wipes every store and folder it knows of, gathers the failures, and restarts the app only when
 * every step succeeded.
 */
#include "settings/commands.hpp"

#include <algorithm>
#include <filesystem>

#include <tlx_core/expected.hpp>
#include <tlx_core/json_file.hpp>

#include <tarnell_lib/appwatch.hpp>
#include <tarnell_lib/battery.hpp>
#include <tarnell_lib/heatmap.hpp>
#include <tarnell_lib/logs.hpp>
#include <tarnell_lib/pellum.hpp>
#include <tarnell_lib/pellum_account.hpp>
#include <tarnell_lib/settings.hpp>
#include <tarnell_lib/tray_state.hpp>

namespace tarnell_lib::commands {

namespace {

namespace fs = std::filesystem;
using settings::Settings;
using settings::SettingsStore;

// Every settings command answers with the full settings record after the change, not just the
// field it changed.
tlx_core::Json answer(Settings const& settings)
{
    return settings::to_json(settings);
}

/// Deletes a folder with everything in it; one that is not there is no error.
std::expected<void, std::error_code> remove_tree(fs::path const& folder)
{
    std::error_code error;
    // The error_code overload of remove_all reports failure through error instead of throwing.
    fs::remove_all(folder, error);
    // A folder that is already gone counts as removed, so clearing data twice reports no failure.
    if (error && error != std::errc::no_such_file_or_directory)
        return std::unexpected(error);
    return {};
}

// Field is a pointer to a Settings member. For example, &Settings::update_check is a
// std::optional<bool> and &Settings::start_minimized is a plain bool, and assigning a bool works
// for both.
template <typename Field>
CommandResult set_flag(CommandContext& context, Field field)
{
    // If the argument cannot be read, TLX_TRY ends the command with that error before the store is
    // touched.
    auto enabled = TLX_TRY(context.boolean("enabled"));
    auto store = TLX_TRY(context.state<SettingsStore>("settings"));
    // update runs the change under the store's write lock, saves the file and returns a copy of
    // the changed settings.
    return answer(store->update([&](Settings& settings) { settings.*field = enabled; }));
}

} // namespace

CommandResult get_settings(CommandContext& context)
{
    auto store = TLX_TRY(context.state<SettingsStore>("settings"));
    return answer(store->get());
}

CommandResult set_pinned(CommandContext& context)
{
    // The pin is optional, and an empty value clears the stored pin. A given value is read with
    // read_pin_key, the same reader the settings file uses.
    auto pinned = TLX_TRY(context.optional_record("pinned", settings::read_pin_key));
    auto store = TLX_TRY(context.state<SettingsStore>("settings"));
    return answer(store->set_pinned(std::move(pinned)));
}

CommandResult set_update_check(CommandContext& context)
{
    return set_flag(context, &Settings::update_check);
}

CommandResult set_theme(CommandContext& context)
{
    auto theme = TLX_TRY(context.theme("theme"));
    auto store = TLX_TRY(context.state<SettingsStore>("settings"));
    return answer(store->update([&](Settings& settings) { settings.theme = theme; }));
}

CommandResult set_key_type_colors(CommandContext& context)
{
    return set_flag(context, &Settings::key_type_colors);
}

CommandResult set_tray(CommandContext& context)
{
    auto enabled = TLX_TRY(context.boolean("enabled"));
    auto store = TLX_TRY(context.state<SettingsStore>("settings"));
    // The new value is already in the store when apply_tray_setting runs.
    auto changed = store->update([&](Settings& settings) { settings.tray = enabled; });
    tray::apply_tray_setting(context.app());
    return answer(changed);
}

CommandResult set_start_minimized(CommandContext& context)
{
    return set_flag(context, &Settings::start_minimized);
}

CommandResult set_pellum_staging(CommandContext& context)
{
    return set_flag(context, &Settings::pellum_staging);
}

CommandResult get_startup(CommandContext& context)
{
    auto store = TLX_TRY(context.state<SettingsStore>("settings"));
    // The at-login state comes from the system's autostart entry, not from the settings file.
    auto at_login = TLX_TRY(context.app().autostart().is_enabled());
    bool minimized = store->get().start_minimized;
    // tray is an optional<bool>, and an unset value compares unequal to false. So unset gives
    // true, true gives true, and only an explicit false gives false.
    bool tray = store->get().tray != false;
    tlx_core::Json state = tlx_core::Json::object();
    state["at_login"] = at_login;
    state["minimized"] = minimized;
    state["tray"] = tray;
    return state;
}

CommandResult set_start_at_login(CommandContext& context)
{
    auto enabled = TLX_TRY(context.boolean("enabled"));
    auto& autostart = context.app().autostart();
    // A failure to enable or disable ends the command with that error and skips the read-back
    // below.
    TLX_TRY_VOID(enabled ? autostart.enable() : autostart.disable());
    // The answer is what the system reports now, not what was asked for.
    return tlx_core::Json(TLX_TRY(autostart.is_enabled()));
}

// All five stores are fetched before anything is removed, so if one is not registered, the command
// fails with nothing cleared.
CommandResult clear_app_data(CommandContext& context)
{
    auto store = TLX_TRY(context.state<SettingsStore>("settings"));
    auto heatmaps = TLX_TRY(context.state<heatmap::HeatmapStore>("heatmaps"));
    auto battery = TLX_TRY(context.state<battery::BatteryStore>("battery"));
    auto account = TLX_TRY(context.state<pellum_account::AccountStore>("account"));
    auto cache = TLX_TRY(context.state<pellum::Cache>("cache"));
    auto& app = context.app();

    // Each step records its failure and lets the later steps run. One broken folder does not stop
    // the rest of the wipe.
    std::vector<std::string> failures;
    auto step = [&](std::string_view label, std::expected<void, std::error_code> const& result) {
        if (!result)
            failures.push_back(fmt::format("{}: {}", label, result.error().message()));
    };

    // reset clears the in-memory settings as well as the file, so later commands see defaults even
    // before the restart.
    step("settings", store->reset());
    step("heatmaps", remove_tree(heatmaps->data_folder() / "heatmaps"));
    // A running recording would write its files again into the folder removed here.
    if (app.try_state<battery::Recorder>())
        battery::stop_by_request(app);
    battery->clear_stats();
    step("battery recordings", remove_tree(battery->folder()));
    step("Pellum sign-in", account->clear());
    // The lambda runs at once and stops at its first failed removal. If layouts cannot be removed,
    // icons and metadata.json stay, and the whole cache is reported as one failure.
    step("Pellum cache", [&]() -> std::expected<void, std::error_code> {
        TLX_TRY_VOID(remove_tree(cache->dir / "layouts"));
        TLX_TRY_VOID(remove_tree(cache->dir / "icons"));
        return tlx_core::remove_json_file(cache->dir / "metadata.json");
    }());
    // The local application-data folder of this system is the XDG cache folder.
    if (auto local = app.paths().local_data_base()) {
        if (auto icons = appwatch::default_icon_dir(std::nullopt, *local))
            step("application icons", remove_tree(*icons));
    }
    if (auto disabled = app.autostart().disable(); !disabled)
        failures.push_back(fmt::format("start at login: {}", disabled.error()));

    // Each folder goes only when nothing is left in it; anything else here is not worth a report.
    for (auto const& folder : { app.paths().config_dir(), app.paths().data_dir(), app.paths().cache_dir() }) {
        // The error-code overloads return false on error, so a folder that cannot be checked is
        // simply left in place.
        std::error_code ignored;
        if (folder && fs::is_directory(*folder, ignored) && fs::is_empty(*folder, ignored))
            fs::remove(*folder, ignored);
    }

    // The app restarts only when no step failed. context.no_answer() is called before the restart,
    // and the null result is still returned.
    if (failures.empty()) {
        logs::push_log_entry(logs::LogEntry::make(logs::LogLevel::Info, "tarnell::app", "Application data cleared"));
        context.no_answer();
        app.restart();
        return tlx_core::Json(nullptr);
    }
    // Failures are joined with "; ". For example, "settings: X" and "Pellum cache: Y" become
    // "settings: X; Pellum cache: Y".
    std::string joined;
    for (auto const& failure : failures) {
        if (!joined.empty())
            joined += "; ";
        joined += failure;
    }
    auto entry = logs::LogEntry::make(logs::LogLevel::Error, "tarnell::app", "Couldn't clear all application data");
    entry.detail = joined;
    logs::push_log_entry(std::move(entry));
    // The joined text is both the log entry's detail and the command's error. The app is not
    // restarted, so the steps that succeeded stay cleared.
    return std::unexpected(joined);
}

} // namespace tarnell_lib::commands
