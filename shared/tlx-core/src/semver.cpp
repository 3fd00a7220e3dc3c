/*
 * Parses, prints and orders Semantic Versioning strings. parse_semver takes build metadata after
 * the first '+', then the pre-release after the first '-', checks each with valid_identifiers, and
 * parses the three numeric core fields. compare_precedence orders by the core numbers and then the
 * pre-release, ignoring build metadata. compare_total also breaks ties on build metadata.
 * compare_versions parses two strings and compares their precedence, giving nullopt if either
 * string fails to parse.
 */
#include <tlx_core/semver.hpp>

#include <algorithm>
#include <charconv>
#include <vector>

#include <fmt/format.h>

namespace tlx_core::semver {

namespace {

// A numeric identifier: digits, no leading zero unless it is "0".
std::optional<std::uint64_t> parse_number(std::string_view text)
{
    // Rejects "01" but accepts "0"; from_chars also rejects signs, other characters and values too
    // large for uint64.
    if (text.empty() || (text.size() > 1 && text.front() == '0'))
        return std::nullopt;
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc {} || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

bool numeric(std::string_view text)
{
    return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

enum class Identifiers {
    PreRelease, // a numeric one takes no leading zero
    Build,
};

// Each dot-separated part must be non-empty and contain only ASCII letters, digits and '-', so
// "a..b", ".a" and "a." fail. For pre-release text, a purely numeric part with a leading zero such
// as "01" also fails, while "0a" passes, and so does "01" in build text.
bool valid_identifiers(std::string_view text, Identifiers kind)
{
    if (text.empty())
        return false;
    size_t start = 0;
    while (true) {
        auto const dot = text.find('.', start);
        auto const part = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (part.empty() || !std::all_of(part.begin(), part.end(), [](char c) {
                return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
            }))
            return false;
        if (kind == Identifiers::PreRelease && part.size() > 1 && part.front() == '0' && numeric(part))
            return false;
        if (dot == std::string_view::npos)
            return true;
        start = dot + 1;
    }
}

// Keeps empty parts, unlike valid_identifiers; the callers only pass text that has already been
// validated.
std::vector<std::string_view> split_dots(std::string_view text)
{
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        auto dot = text.find('.', start);
        parts.push_back(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos)
            return parts;
        start = dot + 1;
    }
}

// Compares digit strings of any length without converting them, so parts too large for uint64
// still sort correctly. It strips leading zeros, treats the longer string as larger and compares
// equal lengths byte by byte: "99" against "100" gives -1, and "000" becomes "0".
int compare_numbers(std::string_view left, std::string_view right)
{
    auto strip = [](std::string_view text) {
        auto first = text.find_first_not_of('0');
        return first == std::string_view::npos ? std::string_view("0") : text.substr(first);
    };
    left = strip(left);
    right = strip(right);
    if (left.size() != right.size())
        return left.size() < right.size() ? -1 : 1;
    return left.compare(right) < 0 ? -1 : (left == right ? 0 : 1);
}

// Dot-separated identifiers one by one: numbers numerically and before words, words by their bytes;
// a shorter list that agrees so far comes first.
int compare_identifiers(std::string_view left, std::string_view right)
{
    auto lp = split_dots(left);
    auto rp = split_dots(right);
    for (std::size_t i = 0; i < std::min(lp.size(), rp.size()); ++i) {
        bool ln = numeric(lp[i]), rn = numeric(rp[i]);
        int order = 0;
        if (ln && rn)
            order = compare_numbers(lp[i], rp[i]);
        else if (ln != rn)
            order = ln ? -1 : 1;
        else
            order = lp[i] < rp[i] ? -1 : (lp[i] == rp[i] ? 0 : 1);
        if (order != 0)
            return order;
    }
    // Equal prefixes fall back to the count of parts, so "alpha" comes before "alpha.1".
    return lp.size() == rp.size() ? 0 : (lp.size() < rp.size() ? -1 : 1);
}

} // namespace

std::string SemVer::text() const
{
    std::string out = fmt::format("{}.{}.{}", major, minor, patch);
    if (!pre.empty())
        out += "-" + pre;
    if (!build.empty())
        out += "+" + build;
    return out;
}

std::optional<SemVer> parse_semver(std::string_view text)
{
    SemVer version;
    // Build metadata is split off first, so a '-' inside it stays there: "1.0.0+build-7" gives
    // build "build-7" and no pre-release.
    if (auto plus = text.find('+'); plus != std::string_view::npos) {
        version.build = std::string(text.substr(plus + 1));
        if (!valid_identifiers(version.build, Identifiers::Build))
            return std::nullopt;
        text = text.substr(0, plus);
    }
    // The pre-release starts at the first '-' and keeps any later hyphens, so "1.0.0-rc-1" gives
    // pre "rc-1".
    if (auto dash = text.find('-'); dash != std::string_view::npos) {
        version.pre = std::string(text.substr(dash + 1));
        if (!valid_identifiers(version.pre, Identifiers::PreRelease))
            return std::nullopt;
        text = text.substr(0, dash);
    }
    auto const first = text.find('.');
    auto const second = first == std::string_view::npos ? first : text.find('.', first + 1);
    if (second == std::string_view::npos)
        return std::nullopt;
    auto major = parse_number(text.substr(0, first));
    auto minor = parse_number(text.substr(first + 1, second - first - 1));
    auto patch = parse_number(text.substr(second + 1));
    if (!major || !minor || !patch)
        return std::nullopt;
    version.major = *major;
    version.minor = *minor;
    version.patch = *patch;
    return version;
}

int compare_precedence(SemVer const& left, SemVer const& right)
{
    // Major, then minor, then patch; the first difference decides.
    for (auto [a, b] : { std::pair { left.major, right.major }, std::pair { left.minor, right.minor }, std::pair { left.patch, right.patch } }) {
        if (a != b)
            return a < b ? -1 : 1;
    }
    // A pre-release comes before its release.
    if (left.pre.empty() || right.pre.empty())
        return left.pre.empty() == right.pre.empty() ? 0 : (left.pre.empty() ? 1 : -1);
    return compare_identifiers(left.pre, right.pre);
}

int compare_total(SemVer const& left, SemVer const& right)
{
    if (auto order = compare_precedence(left, right); order != 0)
        return order;
    // When precedence ties, no build sorts before some build, so "1.0.0" comes before "1.0.0+1"
    // here, while compare_precedence calls them equal.
    if (left.build.empty() || right.build.empty())
        return left.build.empty() == right.build.empty() ? 0 : (left.build.empty() ? -1 : 1);
    return compare_identifiers(left.build, right.build);
}

std::optional<int> compare_versions(std::string_view left, std::string_view right)
{
    auto l = parse_semver(left);
    auto r = parse_semver(right);
    if (!l || !r)
        return std::nullopt;
    // Build metadata plays no part, so "1.0.0+a" and "1.0.0+b" compare as 0.
    return compare_precedence(*l, *r);
}

} // namespace tlx_core::semver
