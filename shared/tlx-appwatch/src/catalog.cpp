/*
 * Gathers installed applications from desktop entries into catalogue records.
 * Sources::from_environment reads the home, XDG data folders, PATH, locale and icon cache override
 * once. Its application_dirs, icon_folders and steam_candidates derive the places to look, keeping
 * absolute paths only. build_app_catalog walks every applications folder in order and parses each
 * entry. It turns the entry's Exec line into either a Steam game link (with the game's install
 * folder) or a program path. Each kept entry gets its icon cached and is stored under an id no
 * earlier entry took.
 */
#include <tlx_appwatch/catalog.hpp>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <set>
#include <utility>
#include <sstream>

#include <pwd.h>
#include <unistd.h>

#include <tlx_appwatch/text.hpp>

namespace tlx_appwatch::catalog {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kGroup = "Desktop Entry";
constexpr std::string_view kDesktopSuffix = ".desktop";
// A desktop entry is a few hundred bytes; anything this large is not one.
constexpr std::uintmax_t kLargestEntry = 1 << 20;

// Unset and set-but-empty both count as none, so an empty HOME falls through to the password
// database.
std::optional<std::string> environment(char const* name)
{
    char const* value = std::getenv(name);
    if (!value || !*value)
        return std::nullopt;
    return std::string(value);
}

// Splits at colons and keeps only absolute parts: "/usr/share::share:/opt" gives /usr/share and
// /opt, dropping the empty part and the relative "share".
std::vector<fs::path> absolute_list(std::string_view value)
{
    std::vector<fs::path> out;
    while (!value.empty()) {
        auto end = value.find(':');
        auto part = value.substr(0, end);
        value = end == std::string_view::npos ? std::string_view {} : value.substr(end + 1);
        if (!part.empty() && part.front() == '/')
            out.emplace_back(part);
    }
    return out;
}

// None when the size cannot be read or exceeds kLargestEntry, so an oversized file is never read
// into memory.
std::optional<std::string> read_small_file(fs::path const& path)
{
    std::error_code error;
    auto size = fs::file_size(path, error);
    if (error || size > kLargestEntry)
        return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool is_executable_file(fs::path const& path)
{
    std::error_code error;
    return fs::is_regular_file(path, error) && ::access(path.c_str(), X_OK) == 0;
}

// Symlinks, "." and ".." are resolved as far as the path exists; on any error the path is kept as
// given.
std::string resolved(fs::path const& path)
{
    std::error_code error;
    auto canonical = fs::weakly_canonical(path, error);
    return error ? path.string() : canonical.string();
}

/// Desktop files under one applications folder, by desktop id ("/" in the relative path becomes "-").
std::vector<std::pair<std::string, fs::path>> desktop_files(fs::path const& dir)
{
    std::vector<std::pair<std::string, fs::path>> files;
    std::error_code error;
    if (!fs::is_directory(dir, error))
        return files;
    // Unreadable subfolders are skipped; an error ends the loop, and the files found so far are
    // still returned.
    fs::recursive_directory_iterator walk(dir, fs::directory_options::skip_permission_denied, error);
    for (; !error && walk != fs::recursive_directory_iterator(); walk.increment(error)) {
        auto const& path = walk->path();
        if (path.extension() != kDesktopSuffix || !fs::is_regular_file(path, error))
            continue;
        auto relative = path.lexically_relative(dir).string();
        // A file at kde/konsole.desktop under the folder gets the desktop id kde-konsole.desktop.
        std::ranges::replace(relative, '/', '-');
        files.emplace_back(std::move(relative), path);
    }
    // Pairs sort by desktop id, then path, so when a/b.desktop and a-b.desktop both map to
    // a-b.desktop, build_app_catalog meets them in a fixed order.
    std::ranges::sort(files);
    return files;
}

// Returns the first path, then the rest, leaving out relative and empty ones; the empty first path
// that icon_folders passes adds nothing.
std::vector<fs::path> absolute_only(fs::path const& first, std::vector<fs::path> const& rest)
{
    std::vector<fs::path> out;
    if (first.is_absolute())
        out.push_back(first);
    for (auto const& dir : rest) {
        if (dir.is_absolute())
            out.push_back(dir);
    }
    return out;
}

} // namespace

Sources Sources::from_environment()
{
    Sources sources;
    // HOME wins; otherwise the real user's home from the password database is used, and home stays
    // empty when neither exists.
    if (auto home = environment("HOME")) {
        sources.home = *home;
    } else if (auto const* user = ::getpwuid(::getuid()); user && user->pw_dir) {
        sources.home = user->pw_dir;
    }
    auto data_home = environment("XDG_DATA_HOME");
    // A relative XDG_DATA_HOME is ignored; with an empty home the fallback .local/share is
    // relative and is dropped later by absolute_only.
    sources.data_home = data_home && data_home->front() == '/' ? fs::path(*data_home) : sources.home / ".local" / "share";
    sources.data_dirs = absolute_list(environment("XDG_DATA_DIRS").value_or(""));
    if (sources.data_dirs.empty())
        sources.data_dirs = { "/usr/local/share", "/usr/share" };
    sources.program_dirs = absolute_list(environment("PATH").value_or("/usr/local/bin:/usr/bin:/bin"));
    // The first of these that is set decides the locales, whatever the later ones say.
    for (auto const* name : { "LC_ALL", "LC_MESSAGES", "LANG" }) {
        if (auto locale = environment(name)) {
            sources.locales = locale_candidates(*locale);
            break;
        }
    }
    sources.icon_cache_override = environment("TLX_APPWATCH_ICON_CACHE");
    return sources;
}

// A folder left empty (or relative) is no folder: nothing is read from the working directory.
std::vector<fs::path> Sources::application_dirs() const
{
    std::vector<fs::path> dirs;
    for (auto const& base : absolute_only(data_home, data_dirs))
        dirs.push_back(base / "applications");
    return dirs;
}

icons::IconFolders Sources::icon_folders() const
{
    icons::IconFolders folders;
    // Theme bases run ~/.icons, the data home, then each data folder, the order find_icon_file
    // searches them; pixmaps come from the data folders only.
    if (home.is_absolute())
        folders.theme_bases.push_back(home / ".icons");
    for (auto const& base : absolute_only(data_home, data_dirs))
        folders.theme_bases.push_back(base / "icons");
    for (auto const& dir : absolute_only({}, data_dirs))
        folders.pixmaps.push_back(dir / "pixmaps");
    return folders;
}

steam::SteamCandidates Sources::steam_candidates() const
{
    auto candidates = steam::SteamCandidates::for_home(home, data_home);
    // Drops candidates built from an empty home or data home, so no Steam folder is looked for
    // relative to the working directory.
    std::erase_if(candidates.roots, [](fs::path const& root) { return !root.is_absolute(); });
    return candidates;
}

// Spaces and tabs separate arguments outside double quotes; inside quotes a backslash takes the
// next character literally, and %-field codes vanish. env FOO=1 "/opt/my app/run" %U gives env,
// FOO=1, /opt/my app/run: the %U opens an argument that stays empty and is erased.
std::vector<std::string> exec_arguments(std::string_view exec)
{
    std::vector<std::string> arguments;
    std::string current;
    bool in_argument = false;
    bool quoted = false;
    auto finish = [&] {
        if (in_argument)
            arguments.push_back(std::exchange(current, {}));
        in_argument = false;
    };
    for (std::size_t i = 0; i < exec.size(); ++i) {
        char c = exec[i];
        if (quoted) {
            if (c == '"') {
                quoted = false;
            } else if (c == '\\' && i + 1 < exec.size()) {
                current += exec[++i];
            } else {
                current += c;
            }
            continue;
        }
        if (c == ' ' || c == '\t') {
            finish();
            continue;
        }
        in_argument = true;
        if (c == '"') {
            quoted = true;
        } else if (c == '%' && i + 1 < exec.size()) {
            // Field codes stand for what a launcher fills in; "%%" is a literal "%".
            if (exec[++i] == '%')
                current += '%';
        } else {
            current += c;
        }
    }
    finish();
    // Removes arguments left empty by field codes or by an empty quoted pair.
    std::erase(arguments, std::string {});
    return arguments;
}

DesktopEntry read_desktop_entry(std::string desktop_id, KeyFile const& file, std::vector<std::string> const& locales)
{
    DesktopEntry entry;
    entry.desktop_id = std::move(desktop_id);
    entry.name = file.localized(kGroup, "Name", locales);
    if (auto exec = file.string(kGroup, "Exec"))
        entry.exec = exec_arguments(*exec);
    entry.icon = file.string(kGroup, "Icon");
    // A StartupWMClass of only white space counts as absent.
    if (auto wm_class = file.string(kGroup, "StartupWMClass"); wm_class && !text::trim_white(*wm_class).empty())
        entry.startup_wm_class = wm_class;
    // Type is compared raw and exactly; a Hidden or NoDisplay value that is neither true nor false
    // counts as false.
    entry.listed = file.has_group(kGroup) && file.raw(kGroup, "Type") == "Application" && !file.boolean(kGroup, "Hidden").value_or(false)
        && !file.boolean(kGroup, "NoDisplay").value_or(false);
    return entry;
}

std::optional<std::string> exec_target(std::vector<std::string> const& arguments, std::vector<fs::path> const& program_dirs)
{
    auto program = arguments.begin();
    // Skips a leading env and its NAME=value words; a word with "=" that starts with "/" is taken
    // as the program.
    if (program != arguments.end() && *program == "env") {
        ++program;
        while (program != arguments.end() && program->find('=') != std::string::npos && program->front() != '/')
            ++program;
    }
    if (program == arguments.end() || program->empty())
        return std::nullopt;
    // A name with a slash is resolved as written. A bare name goes to the first PATH folder
    // holding an executable file, or is returned unresolved. firefox --new-window gives
    // /usr/bin/firefox when that exists, else firefox.
    if (program->find('/') != std::string::npos)
        return resolved(*program);
    for (auto const& dir : program_dirs) {
        if (is_executable_file(dir / *program))
            return resolved(dir / *program);
    }
    return *program;
}

std::optional<std::string> steam_link(std::vector<std::string> const& arguments)
{
    for (auto const& argument : arguments) {
        if (steam::game_number(argument))
            return argument;
    }
    return std::nullopt;
}

std::vector<CatalogEntry> build_app_catalog(Sources const& sources, std::optional<fs::path> const& icon_dir, std::stop_token stop)
{
    std::vector<CatalogEntry> entries;
    auto const folders = sources.icon_folders();
    auto const steam_root = steam::find_steam_root(sources.steam_candidates());
    auto const libraries = steam_root ? steam::steam_libraries(*steam_root) : std::vector<fs::path> {};

    std::set<std::string> desktop_ids;
    std::set<std::string> ids;
    for (auto const& dir : sources.application_dirs()) {
        for (auto const& [desktop_id, path] : desktop_files(dir)) {
            // A stop request returns the entries built so far.
            if (stop.stop_requested())
                return entries;
            // An entry of an earlier folder hides every later one of the same desktop id, even
            // one it hides from the menus.
            if (!desktop_ids.insert(desktop_id).second)
                continue;
            auto text = read_small_file(path);
            if (!text)
                continue;
            // Names and ids reach the page as JSON text: bytes that are not UTF-8 do not get through.
            auto entry = read_desktop_entry(text::lossy_utf8(desktop_id), KeyFile::parse(text::lossy_utf8(*text)), sources.locales);
            if (!entry.listed || !entry.name || text::trim_white(*entry.name).empty())
                continue;

            AppKeys keys;
            auto link = steam_link(entry.exec);
            // desktop_files yields only names ending in .desktop, so org.gnome.Calculator.desktop
            // gives the aumid org.gnome.Calculator; a Steam entry's aumid is its link instead.
            keys.aumid = link ? *link : desktop_id.substr(0, desktop_id.size() - kDesktopSuffix.size());
            // A game's entry starts the Steam client, which is no key of the game's.
            if (!link)
                keys.target = exec_target(entry.exec, sources.program_dirs);
            if (link && steam_root) {
                if (auto number = steam::game_number(*link))
                    keys.install_dir = steam::steam_install_dir(libraries, *number);
            }
            keys.startup_wm_class = entry.startup_wm_class;
            // aumid is always set here, so the normalised target becomes the id only when
            // trim_nuls leaves nothing of the aumid.
            auto id = keys.aumid ? trim_nuls(*keys.aumid) : std::nullopt;
            if (!id && keys.target && !normalize_path(*keys.target).empty())
                id = normalize_path(*keys.target);
            if (!id)
                continue;
            keys.id = *id;

            AppInfo info { *id, *entry.name, std::nullopt, entry.startup_wm_class };
            // The closure runs find_icon_file and read_icon only when cache_app_icon finds no file
            // for the id yet.
            if (icon_dir && entry.icon) {
                info.icon = icons::cache_app_icon(*icon_dir, *id, [&]() -> std::optional<icons::RgbaImage> {
                    auto file = icons::find_icon_file(folders, *entry.icon);
                    return file ? icons::read_icon(*file) : std::nullopt;
                });
            }
            if (!ids.insert(*id).second)
                continue;
            entries.push_back({ std::move(info), std::move(keys) });
        }
    }
    return entries;
}

} // namespace tlx_appwatch::catalog
