/*
 * Builds lookup tables from catalogue entries and resolves a window's process details to an
 * application id. build_app_lookup fills one map per key kind: exact and lowercased AUMID,
 * normalized program path, program file name, install folder and window class. insert_unambiguous
 * marks a key that two different ids claim, so lookups skip it. resolve_window tries the window
 * class first, then resolve_app_id tries AUMID, path, file name and enclosing folders in that
 * order. Keys are built and looked up through the same trimming and normalizing helpers, so they
 * match only when formed the same way.
 */
#include <tlx_appwatch/identity.hpp>

#include <algorithm>

#include <tlx_appwatch/text.hpp>

namespace tlx_appwatch {

namespace {

// A host process that frames other applications' windows stands for none of them: a window of it
// resolves only through an id the catalogue knows.
constexpr std::string_view kFrameHost = "applicationframehost.exe";

} // namespace

// Trims white space, then trailing NUL bytes, then white space again, so "App\0\0 " yields "App".
// An empty result becomes none, so callers treat it as absent.
std::optional<std::string> trim_nuls(std::string_view text)
{
    auto trimmed = text::trim_white(text);
    while (!trimmed.empty() && trimmed.back() == '\0')
        trimmed.remove_suffix(1);
    trimmed = text::trim_white(trimmed);
    if (trimmed.empty())
        return std::nullopt;
    return std::string(trimmed);
}

// Paths compare with either slash and without case: " C:/Apps/X.EXE" becomes "c:\apps\x.exe".
std::string normalize_path(std::string_view text)
{
    std::string path(text::trim_white(text));
    std::ranges::replace(path, '/', '\\');
    return text::lower(path);
}

// Returns the part after the last backslash of the normalized path. A path ending in a separator,
// or an empty path, has no file name.
std::optional<std::string> file_name_of(std::string_view text)
{
    auto path = normalize_path(text);
    auto slash = path.rfind('\\');
    auto name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.empty())
        return std::nullopt;
    return name;
}

// The first id for a key is stored. A later, different id turns the entry into Ambiguous, which
// then stays Ambiguous. Repeating the same id changes nothing.
void insert_unambiguous(UnambiguousMap& map, std::string const& key, std::string const& id)
{
    auto [found, inserted] = map.try_emplace(key, id);
    if (inserted)
        return;
    if (auto const* held = std::get_if<std::string>(&found->second); held && *held != id)
        found->second = Ambiguous {};
}

// Absent and ambiguous keys both give none, so a clash never picks either claimant.
std::optional<std::string> lookup_unambiguous(UnambiguousMap const& map, std::string const& key)
{
    auto found = map.find(key);
    if (found == map.end())
        return std::nullopt;
    if (auto const* id = std::get_if<std::string>(&found->second))
        return *id;
    return std::nullopt;
}

AppLookup build_app_lookup(std::vector<AppKeys> const& entries)
{
    AppLookup lookup;
    for (auto const& entry : entries) {
        if (entry.aumid) {
            if (auto key = trim_nuls(*entry.aumid)) {
                // Exact AUMIDs keep the last entry's id instead of going ambiguous; only the
                // lowercased map drops clashes.
                lookup.by_aumid.insert_or_assign(*key, entry.id);
                insert_unambiguous(lookup.by_aumid_lower, text::lower(*key), entry.id);
            }
        }
        if (entry.target) {
            insert_unambiguous(lookup.by_path, normalize_path(*entry.target), entry.id);
            if (auto name = file_name_of(*entry.target))
                insert_unambiguous(lookup.by_exe_name, *name, entry.id);
        }
        if (entry.install_dir) {
            auto key = normalize_path(*entry.install_dir);
            // Trailing separators are stripped so the key matches the prefixes resolve_app_id cuts
            // at each backslash.
            while (!key.empty() && key.back() == '\\')
                key.pop_back();
            if (!key.empty())
                insert_unambiguous(lookup.by_install_dir, key, entry.id);
        }
        if (entry.startup_wm_class) {
            auto key = text::ascii_lower(text::trim_white(*entry.startup_wm_class));
            if (!key.empty())
                insert_unambiguous(lookup.by_window_class, key, entry.id);
        }
    }
    return lookup;
}

std::optional<std::string> resolve_app_id(AppLookup const& lookup, WindowInfo const& info)
{
    auto const aumid = info.aumid ? trim_nuls(*info.aumid) : std::nullopt;
    if (aumid) {
        if (auto found = lookup.by_aumid.find(*aumid); found != lookup.by_aumid.end())
            return found->second;
        if (auto id = lookup_unambiguous(lookup.by_aumid_lower, text::lower(*aumid)))
            return id;
    }
    auto const name = file_name_of(info.exe_path);
    // For the frame host, the path, name and folder lookups are skipped and no fallback id is
    // given, so only an AUMID known to the catalogue can resolve it.
    bool const frame_host = name == kFrameHost;
    if (!frame_host) {
        auto const path = normalize_path(info.exe_path);
        if (auto id = lookup_unambiguous(lookup.by_path, path))
            return id;
        if (auto own_name = file_name_of(path)) {
            if (auto id = lookup_unambiguous(lookup.by_exe_name, *own_name))
                return id;
        }
        // Install folders, nearest first.
        for (auto at = path.rfind('\\'); at != std::string::npos; at = at == 0 ? std::string::npos : path.rfind('\\', at - 1)) {
            // For "c:\games\x\bin\x.exe" this tries "c:\games\x\bin", then "c:\games\x",
            // "c:\games" and "c:". The at == 0 check ends the loop after a leading backslash
            // instead of wrapping at - 1.
            if (auto id = lookup_unambiguous(lookup.by_install_dir, path.substr(0, at)))
                return id;
        }
    }
    if (frame_host)
        return std::nullopt;
    // With no match, the trimmed AUMID itself becomes the id, and failing that the normalized
    // program path.
    if (aumid)
        return aumid;
    return normalize_path(info.exe_path);
}

std::optional<std::string> resolve_window(AppLookup const& lookup, WindowInfo const& info)
{
    if (info.window_class) {
        // The class instance is tried before the class name; both use ASCII lowering, as the table
        // keys do.
        for (auto const* part : { &info.window_class->instance, &info.window_class->name }) {
            auto key = text::ascii_lower(*part);
            if (key.empty())
                continue;
            if (auto id = lookup_unambiguous(lookup.by_window_class, key))
                return id;
        }
    }
    return resolve_app_id(lookup, info);
}

} // namespace tlx_appwatch
