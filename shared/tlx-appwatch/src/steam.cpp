/*
 * Locates a Steam installation and the folder a game is installed in, reading Steam's quoted-token
 * text files. find_steam_root picks the first candidate root with a steamapps folder.
 * steam_libraries adds each library path named in libraryfolders.vdf. steam_install_dir searches
 * those libraries for the game's appmanifest file and builds the install folder from its
 * installdir value. game_number takes the numeric game id from an AUMID that starts with
 * kRunGamePrefix. Returned paths are resolved where possible so they match program paths of
 * running processes.
 */
#include <tlx_appwatch/steam.hpp>

#include <algorithm>
#include <fstream>
#include <sstream>

#include <tlx_appwatch/text.hpp>

namespace tlx_appwatch::steam {

namespace fs = std::filesystem;

namespace {

/// The file as UTF-8 text; none when it cannot be read or is not UTF-8.
std::optional<std::string> read_utf8(fs::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::ostringstream buffer;
    buffer << in.rdbuf();
    auto text = buffer.str();
    for (std::size_t at = 0; at < text.size();) {
        auto c = text::next_character(text, at);
        // A decoding error is told apart from text that truly holds 0xFFFD by checking the three
        // literal bytes at that spot. Any real decoding error rejects the whole file.
        if (c.value == 0xFFFD && !std::string_view(text).substr(at).starts_with("\xEF\xBF\xBD"))
            return std::nullopt;
        at += c.length;
    }
    return text;
}

/// The first two tokens of each line ("\r" before "\n" dropped).
template <typename Fn>
void for_each_pair(std::string_view text, Fn&& fn)
{
    while (!text.empty()) {
        auto end = text.find('\n');
        auto line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view {} : text.substr(end + 1);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        std::size_t cursor = 0;
        // Lines with no complete first token, such as braces or blank lines, are skipped. The
        // value is none when the line holds a single token, such as a section name.
        auto key = read_vdf_token(line, cursor);
        if (!key)
            continue;
        auto value = read_vdf_token(line, cursor);
        // Returning true from fn ends the scan early; false continues to the next line.
        if (fn(*key, value))
            return;
    }
}

std::vector<std::string> components(std::string_view path)
{
    std::vector<std::string> parts;
    std::string part;
    auto flush = [&] {
        // Empty parts from repeated separators and "." parts are dropped, so "a//b/./c" and
        // "a\b\c" give the same parts. ".." is kept as written.
        if (!part.empty() && part != ".")
            parts.push_back(part);
        part.clear();
    };
    for (char c : path) {
        if (c == '/' || c == '\\')
            flush();
        else
            part += c;
    }
    flush();
    return parts;
}

bool is_drive(std::string const& part)
{
    return part.size() == 2 && part[1] == ':' && ((part[0] >= 'a' && part[0] <= 'z') || (part[0] >= 'A' && part[0] <= 'Z'));
}

} // namespace

// A backslash takes the next character literally, so a\"b yields a"b. On success the cursor moves
// past the closing quote. With no opening quote, or an unclosed token, the cursor moves to the end
// and the result is none.
std::optional<std::string> read_vdf_token(std::string_view text, std::size_t& cursor)
{
    auto open = text.find('"', cursor);
    if (open == std::string_view::npos) {
        cursor = text.size();
        return std::nullopt;
    }
    std::string token;
    for (auto at = open + 1; at < text.size(); ++at) {
        char c = text[at];
        if (c == '"') {
            cursor = at + 1;
            return token;
        }
        if (c == '\\') {
            if (++at == text.size())
                break;
            c = text[at];
        }
        token += c;
    }
    cursor = text.size();
    return std::nullopt;
}

std::optional<std::string> game_number(std::string_view aumid)
{
    auto trimmed = text::trim_white(aumid);
    // The prefix matches without ASCII case and must be followed by at least one character. For
    // the prefix followed by "570abc", the leading digits "570" are returned; no digits give none.
    if (trimmed.size() <= kRunGamePrefix.size() || !text::ascii_equal_ignoring_case(trimmed.substr(0, kRunGamePrefix.size()), kRunGamePrefix))
        return std::nullopt;
    auto rest = trimmed.substr(kRunGamePrefix.size());
    std::size_t digits = 0;
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9')
        ++digits;
    if (digits == 0)
        return std::nullopt;
    return std::string(rest.substr(0, digits));
}

bool same_library_path(std::string_view a, std::string_view b)
{
    auto left = components(a);
    auto right = components(b);
    // Absolute and relative paths differ even with the same parts.
    bool const left_rooted = !a.empty() && (a.front() == '/' || a.front() == '\\');
    bool const right_rooted = !b.empty() && (b.front() == '/' || b.front() == '\\');
    if (left_rooted != right_rooted || left.size() != right.size())
        return false;
    for (std::size_t i = 0; i < left.size(); ++i) {
        // Only drive letters in the first part compare without case, so "C:" matches "c:" while
        // "Games" and "games" differ.
        bool const drives = i == 0 && is_drive(left[i]) && is_drive(right[i]);
        if (drives ? !text::ascii_equal_ignoring_case(left[i], right[i]) : left[i] != right[i])
            return false;
    }
    return true;
}

SteamCandidates SteamCandidates::for_home(fs::path const& home, fs::path const& data_home)
{
    // Order matters: find_steam_root takes the first of these that qualifies.
    return { {
        home / ".steam" / "steam",
        home / ".steam" / "root",
        data_home / "Steam",
        home / ".var" / "app" / "com.valvesoftware.Steam" / ".local" / "share" / "Steam",
    } };
}

std::optional<fs::path> find_steam_root(SteamCandidates const& candidates)
{
    std::error_code error;
    for (auto const& root : candidates.roots) {
        if (root.empty() || !fs::is_directory(root / "steamapps", error))
            continue;
        // NOTE: a standard install reaches its folder through ~/.steam/steam, a symlink, while a
        // running game's path comes resolved from /proc; the libraries file names the real folder.
        auto resolved = fs::canonical(root, error);
        // If resolving fails, the unresolved root is returned instead of skipping a valid install.
        return error ? root : resolved;
    }
    return std::nullopt;
}

std::vector<fs::path> steam_libraries(fs::path const& root)
{
    // The root is always first. Each listed path is added only if no held library names the same
    // location by same_library_path.
    std::vector<fs::path> libraries { root };
    auto text = read_utf8(root / "steamapps" / "libraryfolders.vdf");
    if (!text)
        return libraries;
    std::vector<std::string> values;
    for_each_pair(*text, [&](std::string const& key, std::optional<std::string> const& value) {
        if (text::ascii_equal_ignoring_case(key, "path") && value)
            values.push_back(*value);
        return false;
    });
    for (auto const& value : values) {
        bool const listed = std::ranges::any_of(libraries, [&](fs::path const& held) { return same_library_path(held.string(), value); });
        if (!listed)
            libraries.emplace_back(value);
    }
    return libraries;
}

std::optional<std::string> steam_install_dir(std::vector<fs::path> const& libraries, std::string const& number)
{
    for (auto const& library : libraries) {
        // Libraries are tried in order; the first manifest with a non-blank installdir decides.
        auto text = read_utf8(library / "steamapps" / ("appmanifest_" + number + ".acf"));
        if (!text)
            continue;
        std::optional<std::string> folder;
        for_each_pair(*text, [&](std::string const& key, std::optional<std::string> const& value) {
            if (text::ascii_equal_ignoring_case(key, "installdir") && value && !text::trim_white(*value).empty()) {
                folder = *value;
                return true;
            }
            return false;
        });
        if (folder) {
            // Games are matched against resolved program paths: a library or game folder reached
            // through a symlink must be resolved the same way.
            auto const install = library / "steamapps" / "common" / *folder;
            std::error_code error;
            // weakly_canonical resolves the existing leading part even when the game folder itself
            // is missing. On error the joined path is used as is.
            auto resolved = fs::weakly_canonical(install, error);
            return (error ? install : resolved).string();
        }
    }
    return std::nullopt;
}

} // namespace tlx_appwatch::steam
