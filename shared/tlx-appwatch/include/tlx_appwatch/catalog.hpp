// The application catalogue: the installed applications a user can link to a layer, read from the
// XDG desktop entries (Steam's game entries among them, each with its install folder).
#pragma once

#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <tlx_appwatch/icons.hpp>
#include <tlx_appwatch/key_file.hpp>
#include <tlx_appwatch/records.hpp>
#include <tlx_appwatch/steam.hpp>

namespace tlx_appwatch::catalog {

/// Where the catalogue and the icon cache look: the XDG folders, the program search path and the
/// locale. The program reads them from its environment; tests hand in a tree of their own.
struct Sources {
    std::filesystem::path home;
    /// $XDG_DATA_HOME, else ~/.local/share.
    std::filesystem::path data_home;
    /// $XDG_DATA_DIRS, else /usr/local/share and /usr/share.
    std::vector<std::filesystem::path> data_dirs;
    /// $PATH, for the program an entry's Exec names.
    std::vector<std::filesystem::path> program_dirs;
    /// The locale names a Name may be given for, most specific first.
    std::vector<std::string> locales;
    /// $TLX_APPWATCH_ICON_CACHE.
    std::optional<std::string> icon_cache_override;

    static Sources from_environment();

    /// The applications folders, most important first.
    std::vector<std::filesystem::path> application_dirs() const;
    icons::IconFolders icon_folders() const;
    steam::SteamCandidates steam_candidates() const;
};

/// What one desktop entry gives, before the catalogue's rules are applied.
struct DesktopEntry {
    std::string desktop_id;
    std::optional<std::string> name;
    std::vector<std::string> exec;
    std::optional<std::string> icon;
    std::optional<std::string> startup_wm_class;
    bool listed { false }; // an application shown in menus: Type=Application, not Hidden or NoDisplay
};

/// The arguments of an Exec value: quoting undone, field codes (%f, %U …) dropped, "%%" a "%".
std::vector<std::string> exec_arguments(std::string_view exec);
DesktopEntry read_desktop_entry(std::string desktop_id, KeyFile const& file, std::vector<std::string> const& locales);
/// The program an Exec starts: "env VAR=value …" passed over, a bare name found on the search
/// path; resolved through links, as /proc/<pid>/exe names it. None for an empty command.
std::optional<std::string> exec_target(std::vector<std::string> const& arguments, std::vector<std::filesystem::path> const& program_dirs);
/// The first "steam://rungameid/…" argument, as written.
std::optional<std::string> steam_link(std::vector<std::string> const& arguments);

/**
 * Every listed desktop entry with a usable identity, in folder order (an earlier folder's entry
 * hides a later one's of the same desktop id), without two entries of the same id. Never fails:
 * every failure shortens the list. Stops early, with what it has, when `stop` is requested.
 *
 *   auto entries = build_app_catalog(Sources::from_environment(), icon_dir, {});
 */
std::vector<CatalogEntry> build_app_catalog(Sources const& sources, std::optional<std::filesystem::path> const& icon_dir,
    std::stop_token stop);

} // namespace tlx_appwatch::catalog
