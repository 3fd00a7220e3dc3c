// The asset protocol's scope: which local files the page may load, checked on the canonical path.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tarnell_config {

enum class ScopeError : std::uint8_t {
    BadPath,
    NotFound,
    OutOfScope,
};

/// The user's sentence for an error.
std::string_view message(ScopeError error);
/// The identifier for logs.
std::string_view name(ScopeError error);
inline std::string_view format_as(ScopeError error) { return message(error); }

/// The folders the patterns' variables stand for.
struct ScopeFolders {
    std::filesystem::path home;
    /// The local application-data folder ($XDG_CACHE_HOME).
    std::filesystem::path local_data;
};

class AssetScope {
public:
    /// Expands "$HOME" and "$LOCALDATA" in each pattern; "**" matches any run of folders and files,
    /// "*" and "?" stay inside one path segment.
    AssetScope(std::vector<std::string> const& patterns, ScopeFolders const& folders);

    /**
     * Resolves the path part of an asset address (percent-encoded, absolute) to the file to serve:
     * escapes are decoded, ".." and symbolic links resolved, and only then is the real path matched,
     * so no spelling of a path reaches a file outside the patterns.
     *   auto file = scope.resolve("/home/u/.cache/tarnell/app-icons/firefox.png");
     */
    std::expected<std::filesystem::path, ScopeError> resolve(std::string_view encoded_path) const;

    /// Whether an already canonical absolute path matches a pattern.
    bool matches(std::string_view canonical_path) const;

    std::vector<std::string> const& patterns() const { return m_patterns; }

private:
    std::vector<std::string> m_patterns;
};

/// Decodes %XX escapes; fails on a malformed escape or an escaped NUL.
std::expected<std::string, ScopeError> percent_decode(std::string_view text);

/// Matches a path against one glob pattern ("**" crosses folders, "*" and "?" do not).
bool glob_match(std::string_view pattern, std::string_view path);

} // namespace tarnell_config
