/*
 * Decides which local files the interface may read: a requested path is percent-decoded, made
 * canonical and then tested against a list of glob patterns. AssetScope builds that list once. It
 * puts the home and local-data folders in place of a leading $HOME or $LOCALDATA and canonicalises
 * each pattern's literal folders, so both sides of the comparison are real paths. resolve runs the
 * checks in a fixed order and maps each failure to a ScopeError, for which message and name give
 * the text. In glob_match, "*" and "?" stay within one folder, while "**" crosses folders.
 */
#include <tarnell_config/scope.hpp>

#include <algorithm>

namespace tarnell_config {
namespace {

namespace fs = std::filesystem;

// Returns the value of one hex digit in either case, or -1 for anything else.
int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Only a variable at the very start is replaced: "$HOME/x" becomes the home path followed by "/x",
// while "a/$HOME" stays as it is.
void replace_variable(std::string& text, std::string_view name, fs::path const& value)
{
    if (text.starts_with(name))
        text = value.string() + text.substr(name.size());
}

// The literal folders before a pattern's first wildcard are canonicalised too, so that a home or
// cache folder reached through a symbolic link still matches the real paths we compare against.
std::string canonical_pattern(std::string pattern)
{
    auto const wildcard = pattern.find_first_of("*?[");
    auto const cut = pattern.rfind('/', wildcard == std::string::npos ? pattern.size() : wildcard);
    // A pattern with no slash, or with its wildcard in the first folder, has no prefix to
    // canonicalise.
    if (cut == std::string::npos || cut == 0)
        return pattern;
    std::error_code error;
    auto const prefix = fs::canonical(pattern.substr(0, cut), error);
    // A prefix that does not exist or cannot be resolved leaves the pattern as written.
    if (error)
        return pattern;
    return prefix.string() + pattern.substr(cut);
}

} // namespace

std::string_view message(ScopeError error)
{
    // A value outside the listed cases gets a general message.
    switch (error) {
    case ScopeError::BadPath:
        return "The file path is not valid.";
    case ScopeError::NotFound:
        return "The file does not exist.";
    case ScopeError::OutOfScope:
        return "The file is outside the folders the interface may read.";
    }
    return "The file cannot be read.";
}

std::string_view name(ScopeError error)
{
    switch (error) {
    case ScopeError::BadPath:
        return "BadPath";
    case ScopeError::NotFound:
        return "NotFound";
    case ScopeError::OutOfScope:
        return "OutOfScope";
    }
    return "Unknown";
}

std::expected<std::string, ScopeError> percent_decode(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '%') {
            // A '%' needs two more characters after it, so "%4" at the end of the text is refused.
            if (i + 2 >= text.size())
                return std::unexpected(ScopeError::BadPath);
            int const high = hex_value(text[i + 1]);
            int const low = hex_value(text[i + 2]);
            if (high < 0 || low < 0)
                return std::unexpected(ScopeError::BadPath);
            // For example, "%2F" becomes '/', so an encoded slash is decoded before the path is
            // checked.
            c = static_cast<char>(high * 16 + low);
            i += 2;
        }
        // A NUL is refused, whether it is literal or encoded as "%00".
        if (c == '\0')
            return std::unexpected(ScopeError::BadPath);
        out += c;
    }
    return out;
}

bool glob_match(std::string_view pattern, std::string_view path)
{
    // Backtracking over at most one pending "**" and one pending "*" keeps this linear enough for
    // the short patterns of the scope, with no recursion on outside input.
    constexpr auto none = std::string_view::npos;
    // p and t index pattern and path. star_p and star_t record where to resume after a single '*',
    // and globstar_p and globstar_t where to resume after a '**'.
    std::size_t p = 0, t = 0;
    std::size_t star_p = none, star_t = 0;
    std::size_t globstar_p = none, globstar_t = 0;
    bool whole_folders = false;
    while (t < path.size()) {
        if (p + 1 < pattern.size() && pattern[p] == '*' && pattern[p + 1] == '*') {
            bool const segment_start = p == 0 || pattern[p - 1] == '/';
            p += 2;
            // "/**/" matches zero or more whole folders.
            whole_folders = segment_start && p < pattern.size() && pattern[p] == '/';
            if (whole_folders)
                ++p;
            globstar_p = p;
            globstar_t = t;
            // A new '**' drops any pending '*', so later backtracking restarts from the '**'.
            star_p = none;
            continue;
        }
        if (p < pattern.size() && pattern[p] == '*') {
            star_p = ++p;
            star_t = t;
            continue;
        }
        // '?' matches any one character except '/'.
        if (p < pattern.size() && (pattern[p] == path[t] || (pattern[p] == '?' && path[t] != '/'))) {
            ++p;
            ++t;
            continue;
        }
        // Backtracking extends the single '*' by one character, but never over a '/', so "*" stays
        // inside one folder.
        if (star_p != none && path[star_t] != '/') {
            p = star_p;
            t = ++star_t;
            continue;
        }
        // Otherwise the '**' takes one more character. In the whole-folders form it takes
        // everything up to and including the next '/', so the rest of the pattern restarts at a
        // folder boundary.
        if (globstar_p != none && globstar_t < path.size()) {
            ++globstar_t;
            while (whole_folders && globstar_t < path.size() && path[globstar_t - 1] != '/')
                ++globstar_t;
            p = globstar_p;
            t = globstar_t;
            star_p = none;
            continue;
        }
        return false;
    }
    while (p < pattern.size() && pattern[p] == '*')
        ++p;
    return p == pattern.size();
}

AssetScope::AssetScope(std::vector<std::string> const& patterns, ScopeFolders const& folders)
{
    // Each pattern is copied before its variables are replaced.
    for (auto pattern : patterns) {
        replace_variable(pattern, "$HOME", folders.home);
        replace_variable(pattern, "$LOCALDATA", folders.local_data);
        m_patterns.push_back(canonical_pattern(std::move(pattern)));
    }
}

bool AssetScope::matches(std::string_view canonical_path) const
{
    // Any one pattern is enough, and an empty scope matches nothing.
    return std::any_of(m_patterns.begin(), m_patterns.end(),
                       [&](std::string const& pattern) { return glob_match(pattern, canonical_path); });
}

std::expected<fs::path, ScopeError> AssetScope::resolve(std::string_view encoded_path) const
{
    // The order matters. Decoding comes first so the later checks see the real characters. The
    // path must be absolute. fs::canonical then removes links and ".." before matching, and only
    // after that are the patterns tested.
    auto decoded = percent_decode(encoded_path);
    if (!decoded)
        return std::unexpected(decoded.error());
    fs::path const path(*decoded);
    if (!path.is_absolute())
        return std::unexpected(ScopeError::BadPath);
    std::error_code error;
    auto canonical = fs::canonical(path, error);
    // Any failure to canonicalise, including a missing file, is reported as NotFound.
    if (error)
        return std::unexpected(ScopeError::NotFound);
    // Folders and other entries that are not regular files are also reported as NotFound.
    if (!fs::is_regular_file(canonical, error))
        return std::unexpected(ScopeError::NotFound);
    if (!matches(canonical.string()))
        return std::unexpected(ScopeError::OutOfScope);
    // The canonical path is returned rather than the requested one, so the caller opens exactly
    // the file that was checked.
    return canonical;
}

} // namespace tarnell_config
