// Which installed application a window's process stands for: the text normalisations every side
// uses, the identity keys of a catalogue entry, the lookup maps built from them and the resolution.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

namespace tlx_appwatch {

/// The class a window gives itself (WM_CLASS): its instance name and its class name.
struct WindowClass {
    std::string instance;
    std::string name;
    bool operator==(WindowClass const&) const = default;
};

/// What is known of a window's process.
struct WindowInfo {
    /// The application id the window declares for itself (GTK's application id or the desktop
    /// entry KDE names), after trim_nuls.
    std::optional<std::string> aumid;
    /// The full path of the process image (/proc/<pid>/exe); never empty in a description.
    std::string exe_path;
    /// Read for the desktop entries' StartupWMClass; not a key of its own otherwise.
    std::optional<WindowClass> window_class;
    bool operator==(WindowInfo const&) const = default;
};

/// The identity keys of one catalogue entry.
struct AppKeys {
    std::string id;
    std::optional<std::string> aumid;
    std::optional<std::string> target;
    std::optional<std::string> install_dir;
    /// The desktop entry's StartupWMClass.
    std::optional<std::string> startup_wm_class;
    bool operator==(AppKeys const&) const = default;
};

/// A key two entries with different ids claimed: it stays in its map and never matches.
struct Ambiguous {
    bool operator==(Ambiguous const&) const = default;
};
using MaybeId = std::variant<std::string, Ambiguous>;
using UnambiguousMap = std::unordered_map<std::string, MaybeId>;

/// The lookup maps, built once and read-only afterwards (shared between threads without a lock).
struct AppLookup {
    std::unordered_map<std::string, std::string> by_aumid;
    UnambiguousMap by_aumid_lower;
    UnambiguousMap by_path;
    UnambiguousMap by_exe_name;
    UnambiguousMap by_install_dir;
    /// StartupWMClass with its ASCII letters lower-cased.
    UnambiguousMap by_window_class;
};

/// White space trimmed at both ends, the trailing run of U+0000 removed, trimmed again; none
/// when nothing is left.
std::optional<std::string> trim_nuls(std::string_view text);
/// Trimmed, every "/" turned into "\", lower-cased. May be empty.
std::string normalize_path(std::string_view text);
/// What follows the last "\" of the normalised path; none when that is empty.
std::optional<std::string> file_name_of(std::string_view text);

void insert_unambiguous(UnambiguousMap& map, std::string const& key, std::string const& id);
std::optional<std::string> lookup_unambiguous(UnambiguousMap const& map, std::string const& key);

AppLookup build_app_lookup(std::vector<AppKeys> const& entries);
/// The catalogue id the description stands for, or an id made of the process's own identity.
std::optional<std::string> resolve_app_id(AppLookup const& lookup, WindowInfo const& info);

/// A window of an application: first the desktop entries' StartupWMClass against the window's
/// class (instance name, then class name), then resolve_app_id.
std::optional<std::string> resolve_window(AppLookup const& lookup, WindowInfo const& info);

} // namespace tlx_appwatch
