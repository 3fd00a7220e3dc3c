// Semantic versions: the program's own version, its updates and the radio firmware's releases.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tlx_core::semver {

/// A semantic version (major.minor.patch[-pre][+build]).
struct SemVer {
    std::uint64_t major { 0 };
    std::uint64_t minor { 0 };
    std::uint64_t patch { 0 };
    std::string pre;
    std::string build;

    std::string text() const;
    friend bool operator==(SemVer const&, SemVer const&) = default;
};

/// Parses "2.1.1", "1.0.0-rc.1+abc"; nothing for anything else, a leading zero in a number or in a
/// numeric pre-release identifier ("1.0.0-rc.01") included.
std::optional<SemVer> parse_semver(std::string_view text);

/// Precedence: negative, zero or positive. Build metadata takes no part, so "1.0.0+5" and "1.0.0"
/// are equal.
int compare_precedence(SemVer const& left, SemVer const& right);

/// A total order: precedence, then the build metadata as the last tie-break (none first, then its
/// identifiers as a pre-release's), so "1.0.0+5" orders after "1.0.0".
int compare_total(SemVer const& left, SemVer const& right);

/// Precedence of two version texts; nothing when either is no version.
std::optional<int> compare_versions(std::string_view left, std::string_view right);

} // namespace tlx_core::semver
