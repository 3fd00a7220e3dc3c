/*
 * Turns fixed lists of module commands into permission manifests, resolves the main window's grant
 * against them into allow, deny and scope tables, and decides calls against those tables.
 * module_manifests builds an "allow-" and a "deny-" permission for each command and a default set
 * for each module, then adds the dialog's extra message permissions, the opener's address scope
 * and a "core" manifest whose default set points at the core modules' defaults.
 * build_access_tables feeds each grant reference to Resolver, which expands sets recursively and
 * records every permission it reaches under its full "plugin:" name. decide_call checks deny
 * entries first, then allow entries by origin and label. check_open_url reads only the opener's
 * global scope that the same resolution filled.
 */
#include <tarnell_config/access.hpp>

#include <algorithm>
#include <array>
#include <span>

#include <tlx_core/text.hpp>

#include <fmt/format.h>

namespace tarnell_config {
namespace {

using Names = std::span<std::string_view const>;

// The shell's modules and the commands each offers. The default set of a module lists commands
// by name; each becomes its "allow-" permission.
struct ModuleData {
    std::string_view key;
    // Every command offered gets both permissions; default_commands chooses which "allow-"
    // permissions form the default set, so an empty span (clipboard-manager) gives an empty
    // default set.
    Names commands;
    Names default_commands;
};

constexpr std::array<std::string_view, 3> kAutostart { "enable", "disable", "is_enabled" };
constexpr std::array<std::string_view, 7> kClipboard { "clear", "read_image", "read_text", "write_html",
                                                       "write_image", "write_secret", "write_text" };
constexpr std::array<std::string_view, 16> kApp {
    "app_hide", "app_show", "bundle_type", "default_window_icon", "fetch_data_store_identifiers", "identifier",
    "name", "register_listener", "remove_data_store", "remove_listener", "set_app_theme", "set_dock_visibility",
    "shell_version", "supports_multiple_windows", "version", "request_exit",
};
constexpr std::array<std::string_view, 8> kAppDefault { "bundle_type", "identifier", "name", "register_listener",
                                                        "remove_listener", "supports_multiple_windows",
                                                        "version", "shell_version" };
constexpr std::array<std::string_view, 4> kEvent { "emit", "emit_to", "listen", "unlisten" };
constexpr std::array<std::string_view, 5> kImage { "from_bytes", "from_path", "new", "rgba", "size" };
constexpr std::array<std::string_view, 22> kMenu {
    "append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup", "prepend",
    "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp", "set_as_window_menu",
    "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon", "set_text", "text",
};
constexpr std::array<std::string_view, 8> kPath { "basename", "dirname", "extname", "is_absolute",
                                                  "join", "normalize", "resolve", "resolve_directory" };
constexpr std::array<std::string_view, 1> kResources { "close" };
constexpr std::array<std::string_view, 12> kTray {
    "get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template", "set_menu",
    "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible",
};
constexpr std::array<std::string_view, 18> kWebview {
    "clear_all_browsing_data", "create_webview", "create_webview_window", "get_all_webviews",
    "internal_toggle_devtools", "print", "reparent", "set_webview_auto_resize", "set_webview_background_color",
    "set_webview_focus", "set_webview_position", "set_webview_size", "set_webview_zoom", "webview_close",
    "webview_hide", "webview_position", "webview_show", "webview_size",
};
constexpr std::array<std::string_view, 4> kWebviewDefault { "get_all_webviews", "internal_toggle_devtools",
                                                            "webview_position", "webview_size" };
constexpr std::array<std::string_view, 79> kWindow {
    "activity_name", "available_monitors", "center", "close", "create", "current_monitor", "cursor_position",
    "destroy", "get_all_windows", "hide", "inner_position", "inner_size", "internal_toggle_maximize",
    "is_always_on_top", "is_closable", "is_decorated", "is_enabled", "is_focused", "is_fullscreen",
    "is_maximizable", "is_maximized", "is_minimizable", "is_minimized", "is_resizable", "is_visible", "maximize",
    "minimize", "monitor_from_point", "outer_position", "outer_size", "primary_monitor", "request_user_attention",
    "scale_factor", "scene_identifier", "set_always_on_bottom", "set_always_on_top", "set_background_color",
    "set_badge_count", "set_badge_label", "set_closable", "set_content_protected", "set_cursor_grab",
    "set_cursor_icon", "set_cursor_position", "set_cursor_visible", "set_decorations", "set_effects", "set_enabled",
    "set_focus", "set_focusable", "set_fullscreen", "set_icon", "set_ignore_cursor_events", "set_max_size",
    "set_maximizable", "set_min_size", "set_minimizable", "set_overlay_icon", "set_position", "set_progress_bar",
    "set_resizable", "set_shadow", "set_simple_fullscreen", "set_size", "set_size_constraints", "set_skip_taskbar",
    "set_theme", "set_title", "set_title_bar_style", "set_visible_on_all_workspaces", "show", "start_dragging",
    "start_resize_dragging", "theme", "title", "toggle_maximize", "unmaximize", "unminimize", "set_traffic_lights",
};
constexpr std::array<std::string_view, 28> kWindowDefault {
    "activity_name", "available_monitors", "current_monitor", "cursor_position", "get_all_windows",
    "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top", "is_closable", "is_decorated",
    "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized", "is_minimizable",
    "is_minimized", "is_resizable", "is_visible", "monitor_from_point", "outer_position", "outer_size",
    "primary_monitor", "scale_factor", "scene_identifier", "theme", "title",
};
constexpr std::array<std::string_view, 4> kDeepLink { "get_current", "is_registered", "register", "unregister" };
constexpr std::array<std::string_view, 1> kDeepLinkDefault { "get_current" };
constexpr std::array<std::string_view, 3> kDialog { "message", "open", "save" };
constexpr std::array<std::string_view, 3> kDialogDefault { "message", "save", "open" };
constexpr std::array<std::string_view, 3> kOpener { "open_path", "open_url", "reveal_item_in_dir" };
constexpr std::array<std::string_view, 2> kOpenerDefault { "open_url", "reveal_item_in_dir" };
constexpr std::array<std::string_view, 4> kUpdater { "check", "download", "download_and_install", "install" };
constexpr std::array<std::string_view, 4> kUpdaterDefault { "check", "download", "install", "download_and_install" };

// Fifteen modules; module_manifests adds the "core" manifest as the sixteenth.
constexpr std::array<ModuleData, 15> kModules { {
    { "autostart", kAutostart, kAutostart },
    { "clipboard-manager", kClipboard, {} },
    { "core:app", kApp, kAppDefault },
    { "core:event", kEvent, kEvent },
    { "core:image", kImage, kImage },
    { "core:menu", kMenu, kMenu },
    { "core:path", kPath, kPath },
    { "core:resources", kResources, kResources },
    { "core:tray", kTray, kTray },
    { "core:webview", kWebview, kWebviewDefault },
    { "core:window", kWindow, kWindowDefault },
    { "deep-link", kDeepLink, kDeepLinkDefault },
    { "dialog", kDialog, kDialogDefault },
    { "opener", kOpener, kOpenerDefault },
    { "updater", kUpdater, kUpdaterDefault },
} };

// Full references, each split at its last colon, so "core:path:default" resolves to module
// "core:path", identifier "default".
constexpr std::array<std::string_view, 9> kCoreDefault {
    "core:path:default", "core:event:default", "core:window:default", "core:webview:default", "core:app:default",
    "core:image:default", "core:resources:default", "core:menu:default", "core:tray:default",
};

// Each pattern becomes one {"url": pattern} entry of the opener's "allow-default-urls" scope.
constexpr std::array<std::string_view, 4> kDefaultUrls { "mailto:*", "tel:*", "http://*", "https://*" };

// Underscores become hyphens, so ("allow", "set_always_on_top") gives "allow-set-always-on-top".
std::string permission_id(std::string_view prefix, std::string_view command)
{
    std::string id = fmt::format("{}-{}", prefix, command);
    std::replace(id.begin(), id.end(), '_', '-');
    return id;
}

// The permission names exactly one command, on the allow side or the deny side, and carries no
// scope.
ModulePermission command_permission(std::string id, std::string_view command, bool allow)
{
    ModulePermission permission;
    permission.identifier = std::move(id);
    (allow ? permission.allowed_commands : permission.denied_commands).emplace_back(command);
    return permission;
}

// "core:window:allow-set-always-on-top" → module "core:window", identifier "allow-set-always-on-top".
std::pair<std::string, std::string> split_reference(std::string_view reference)
{
    // Callers in this file pass references that contain a colon.
    auto const colon = reference.rfind(':');
    return { std::string(reference.substr(0, colon)), std::string(reference.substr(colon + 1)) };
}

// The called module name: core modules are called without their "core:" prefix.
std::string_view called_module(std::string_view key)
{
    // "core:window" gives "window", so its commands are recorded as "plugin:window|…".
    return key.starts_with("core:") ? key.substr(5) : key;
}

// Walks references down to permissions and writes each into `tables`; every recorded command gets
// a copy of `grant`, so all entries carry the same windows and origin.
struct Resolver {
    std::map<std::string, ModuleManifest> const& manifests;
    AccessTables& tables;
    CommandGrant grant;

    void reference(std::string_view module, std::string_view identifier)
    {
        // An unknown module or identifier adds nothing and raises no error.
        auto const manifest = manifests.find(std::string(module));
        if (manifest == manifests.end())
            return;
        // "default" is checked before named sets and permissions, so it always means the
        // manifest's default set.
        if (identifier == "default") {
            set(module, manifest->second.default_set);
            return;
        }
        if (auto found = manifest->second.sets.find(std::string(identifier)); found != manifest->second.sets.end()) {
            set(module, found->second);
            return;
        }
        if (auto found = manifest->second.permissions.find(std::string(identifier));
            found != manifest->second.permissions.end())
            permission(module, found->second);
    }

    void set(std::string_view module, PermissionSet const& permission_set)
    {
        for (auto const& entry : permission_set.permissions) {
            // A bare entry names something in the same module; an entry with a colon names another
            // module, as the "core" set does.
            if (entry.find(':') == std::string::npos) {
                reference(module, entry);
            } else {
                auto [other, identifier] = split_reference(entry);
                reference(other, identifier);
            }
        }
    }

    void permission(std::string_view module, ModulePermission const& permission)
    {
        // A permission reached twice, such as "allow-open-url" reached through "opener:default"
        // and again by its own reference, pushes its grant twice.
        bool const names_commands = !permission.allowed_commands.empty() || !permission.denied_commands.empty();
        bool const has_scope = permission.scope_allow || permission.scope_deny;
        CommandGrant command_grant = grant;
        // A scope without commands applies to the whole module and is appended under the module's
        // key ("opener"), not under its called name.
        if (has_scope && !names_commands) {
            auto& lists = tables.global_scopes[std::string(module)];
            if (permission.scope_allow)
                lists.allow.insert(lists.allow.end(), permission.scope_allow->begin(), permission.scope_allow->end());
            if (permission.scope_deny)
                lists.deny.insert(lists.deny.end(), permission.scope_deny->begin(), permission.scope_deny->end());
        } else if (has_scope) {
            // Command scopes are numbered 1, 2, … in the order they are met, and the grant carries
            // that number so the command can find its lists.
            auto const id = static_cast<std::uint64_t>(tables.command_scopes.size()) + 1;
            tables.command_scopes[id] = ScopeLists { permission.scope_allow.value_or(std::vector<tlx_core::Json> {}),
                                                     permission.scope_deny.value_or(std::vector<tlx_core::Json> {}) };
            command_grant.scope = id;
        }
        for (auto const& command : permission.allowed_commands)
            tables.allowed[fmt::format("plugin:{}|{}", called_module(module), command)].push_back(command_grant);
        for (auto const& command : permission.denied_commands)
            tables.denied[fmt::format("plugin:{}|{}", called_module(module), command)].push_back(command_grant);
    }
};

// A local grant accepts only local calls; a remote grant also needs the page address to match its
// pattern.
bool origin_matches(CommandGrant const& grant, CallRequest const& call)
{
    switch (grant.context) {
    case CallOrigin::Local:
        return call.origin == CallOrigin::Local;
    case CallOrigin::Remote:
        return call.origin == CallOrigin::Remote && wildcard_match(grant.remote_pattern, call.url);
    }
    // Reached only for a context value outside the two enumerators.
    return false;
}

bool any_match(std::vector<std::string> const& patterns, std::string_view label)
{
    return std::any_of(patterns.begin(), patterns.end(), [&](std::string const& p) { return wildcard_match(p, label); });
}

} // namespace

bool wildcard_match(std::string_view pattern, std::string_view text)
{
    // Iterative matching with backtracking to the last star: linear in practice, never recursive.
    std::size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
    while (t < text.size()) {
        // A star records where it stands and where in the text it began to match, so a later
        // mismatch can retry with the star taking one more character.
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = t;
        } else if (p < pattern.size() && pattern[p] == text[t]) {
            ++p;
            ++t;
        } else if (star != std::string_view::npos) {
            // Backtrack: the star swallows one more character and matching resumes just after it.
            p = star + 1;
            t = ++resume;
        } else {
            return false;
        }
    }
    // Trailing stars match the empty rest; "mailto:*" matches "mailto:" because the loop ends at
    // the star and this skips it. An empty pattern matches only empty text.
    while (p < pattern.size() && pattern[p] == '*')
        ++p;
    return p == pattern.size();
}

std::map<std::string, ModuleManifest> module_manifests()
{
    std::map<std::string, ModuleManifest> manifests;
    for (auto const& module : kModules) {
        ModuleManifest manifest;
        manifest.default_set.identifier = "default";
        for (auto command : module.commands) {
            // The permissions map keeps the first entry per identifier, so the emplace calls never
            // overwrite each other.
            for (bool allow : { true, false }) {
                auto id = permission_id(allow ? "allow" : "deny", command);
                manifest.permissions.emplace(id, command_permission(id, command, allow));
            }
        }
        for (auto command : module.default_commands)
            manifest.default_set.permissions.push_back(permission_id("allow", command));
        manifests.emplace(module.key, std::move(manifest));
    }

    // The dialog's ask and confirm are message boxes too.
    auto& dialog = manifests.at("dialog");
    // "allow-ask" and "allow-confirm" both grant the "message" command, so each of them resolves
    // to "plugin:dialog|message".
    for (std::string_view kind : { "ask", "confirm" }) {
        for (bool allow : { true, false }) {
            auto id = fmt::format("{}-{}", allow ? "allow" : "deny", kind);
            dialog.permissions.emplace(id, command_permission(id, "message", allow));
        }
    }

    // The opener's address patterns: a permission with a scope and no command.
    ModulePermission urls;
    urls.identifier = "allow-default-urls";
    urls.scope_allow.emplace();
    for (auto pattern : kDefaultUrls)
        urls.scope_allow->push_back(tlx_core::Json { { "url", pattern } });
    auto& opener = manifests.at("opener");
    opener.permissions.emplace(urls.identifier, std::move(urls));
    // Putting the scope into the opener's default set means "opener:default" fills
    // global_scopes["opener"] with the four address patterns.
    opener.default_set.permissions.emplace_back("allow-default-urls");

    // "core" has no permissions of its own; its default set only points at the core modules'
    // default sets, which is how "core:default" expands.
    ModuleManifest core;
    core.default_set.identifier = "default";
    core.default_set.permissions.assign(kCoreDefault.begin(), kCoreDefault.end());
    manifests.emplace("core", std::move(core));
    return manifests;
}

Grant main_window_grant()
{
    return Grant {
        { "main" },
        CallOrigin::Local,
        {
            "core:default",
            "core:window:allow-set-always-on-top",
            "deep-link:default",
            "dialog:allow-open",
            "opener:default",
            "opener:allow-open-url",
            "updater:default",
        },
    };
}

AccessTables build_access_tables()
{
    AccessTables tables;
    tables.manifests = module_manifests();
    auto const grant = main_window_grant();
    // The template is local-only, for windows labelled "main", with no webview labels and no scope
    // number.
    Resolver resolver { tables.manifests, tables, CommandGrant { grant.context, {}, grant.windows, {}, std::nullopt } };
    for (auto const& reference : grant.permissions) {
        // "core:window:allow-set-always-on-top" splits into "core:window" and
        // "allow-set-always-on-top".
        auto [module, identifier] = split_reference(reference);
        resolver.reference(module, identifier);
    }
    return tables;
}

std::expected<std::vector<CommandGrant>, std::string> decide_call(AccessTables const& tables, CallRequest const& call)
{
    // module_manifests adds no "__app-acl__" key, so with tables from build_access_tables only
    // "plugin:" names are governed and bare names go on with no grants.
    bool const governed = call.command.starts_with("plugin:") || tables.manifests.contains("__app-acl__");
    if (!governed || call.command == kChannelFetchCommand)
        return std::vector<CommandGrant> {};

    auto refusal = [&] { return std::unexpected(fmt::format("Command {} not allowed by ACL", tlx_core::shorten(call.command, tlx_core::kQuoteLimit))); };
    std::string const name(call.command);
    // A deny entry wins over any allow entry and needs only a matching origin; window and webview
    // labels are not compared for it.
    if (auto denied = tables.denied.find(name); denied != tables.denied.end()) {
        if (std::any_of(denied->second.begin(), denied->second.end(), [&](auto const& g) { return origin_matches(g, call); }))
            return refusal();
    }
    // A "plugin:" name that no resolved permission allowed is refused, e.g.
    // "plugin:clipboard-manager|read_text", since that module's default set is empty and the grant
    // does not reference it.
    auto const allowed = tables.allowed.find(name);
    if (allowed == tables.allowed.end())
        return refusal();
    std::vector<CommandGrant> kept;
    for (auto const& grant : allowed->second) {
        // Either label may match; "plugin:window|set_always_on_top" from a local window "main"
        // keeps one grant, while the same call from a window labelled "settings" keeps none and is
        // refused.
        if (origin_matches(grant, call)
            && (any_match(grant.windows, call.window_label) || any_match(grant.webviews, call.webview_label)))
            kept.push_back(grant);
    }
    if (kept.empty())
        return refusal();
    return kept;
}

std::expected<void, std::string> check_call(AccessTables const& tables, std::string_view window_label,
                                            CallOrigin origin, std::string_view command)
{
    // The shell has one webview per window, labelled like its window.
    auto decision = decide_call(tables, CallRequest { command, window_label, window_label, origin, {} });
    // The grants themselves are dropped; only the verdict reaches the shell.
    if (!decision)
        return std::unexpected(std::move(decision).error());
    return {};
}

std::expected<void, std::string> check_open_url(AccessTables const& tables, std::string_view url,
                                                std::optional<std::string_view> with)
{
    auto matches = [&](std::vector<tlx_core::Json> const& entries) {
        return std::any_of(entries.begin(), entries.end(), [&](tlx_core::Json const& entry) {
            // Entries without a string "url" member never match, either for allowing or for
            // denying.
            auto const pattern = entry.find("url");
            return pattern != entry.end() && pattern->is_string()
                && wildcard_match(pattern->get_ref<std::string const&>(), url);
        });
    };
    // The scope names no program to open addresses with, so a call that names one is refused:
    // the page never chooses what runs.
    if (auto scope = tables.global_scopes.find("opener"); !with && scope != tables.global_scopes.end()) {
        if (matches(scope->second.allow) && !matches(scope->second.deny))
            return {};
    }
    return std::unexpected(fmt::format("Not allowed to open url {}{}", url,
                                       with ? fmt::format(" with {}", *with) : std::string {}));
}

} // namespace tarnell_config
