// Steam's Linux library files: where the Steam client keeps its games, and the install folder of
// one game, for the catalogue's steam://rungameid/ entries.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tlx_appwatch::steam {

inline constexpr std::string_view kRunGamePrefix = "steam://rungameid/";

/// The next double-quoted token after `cursor` (a backslash takes the next character literally);
/// the cursor is left after the closing quote. None when the text ends first.
std::optional<std::string> read_vdf_token(std::string_view text, std::size_t& cursor);

/// The game number of a "steam://rungameid/" link (prefix in any ASCII letter case, then at least
/// one digit; the run of digits counts).
std::optional<std::string> game_number(std::string_view aumid);

/// Whether two library paths name the same folder: "/" and "\" both separate, repeated and
/// trailing separators and "." do not count, a drive letter compares in any case.
bool same_library_path(std::string_view a, std::string_view b);

/// Where a Steam client may live, in the order they are tried.
struct SteamCandidates {
    std::vector<std::filesystem::path> roots;
    /// ~/.steam/steam, ~/.steam/root, $XDG_DATA_HOME/Steam and the Flatpak client's folder.
    static SteamCandidates for_home(std::filesystem::path const& home, std::filesystem::path const& data_home);
};

/// The first candidate with a "steamapps" folder, with its symlinks resolved.
std::optional<std::filesystem::path> find_steam_root(SteamCandidates const& candidates);
/// The Steam folder, then each "path" of steamapps/libraryfolders.vdf not already listed.
std::vector<std::filesystem::path> steam_libraries(std::filesystem::path const& root);
/// <library>/steamapps/common/<installdir> of the first library whose appmanifest_<number>.acf
/// names an install folder, with its symlinks resolved as far as it exists.
std::optional<std::string> steam_install_dir(std::vector<std::filesystem::path> const& libraries, std::string const& number);

} // namespace tlx_appwatch::steam
