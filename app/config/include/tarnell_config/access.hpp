// Which shell commands the interface may call: the modules' permission manifests, the program's grant
// to its window, the resolved allow table and the access decision the shell applies to "plugin:" calls.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tlx_core/json.hpp>

namespace tarnell_config {

/// Where a call comes from: the program's own content (served from the asset table) or another page.
enum class CallOrigin : std::uint8_t {
    Local,
    Remote,
};

/// One resolved grant of a command name.
struct CommandGrant {
    CallOrigin context { CallOrigin::Local };
    /// Address pattern a remote page must match; empty for a local grant.
    std::string remote_pattern;
    std::vector<std::string> windows;
    std::vector<std::string> webviews;
    std::optional<std::uint64_t> scope;

    friend bool operator==(CommandGrant const&, CommandGrant const&) = default;
};

struct ScopeLists {
    std::vector<tlx_core::Json> allow;
    std::vector<tlx_core::Json> deny;
};

struct ModulePermission {
    std::string identifier;
    std::vector<std::string> allowed_commands;
    std::vector<std::string> denied_commands;
    std::optional<std::vector<tlx_core::Json>> scope_allow;
    std::optional<std::vector<tlx_core::Json>> scope_deny;
};

struct PermissionSet {
    std::string identifier;
    std::string description;
    /// "allow-open-url" inside the module's own set, "core:path:default" for another module's.
    std::vector<std::string> permissions;
};

struct ModuleManifest {
    PermissionSet default_set;
    std::map<std::string, ModulePermission> permissions;
    std::map<std::string, PermissionSet> sets;
};

struct AccessTables {
    std::map<std::string, ModuleManifest> manifests;
    /// Full command name ("plugin:dialog|open") to its grants, in name order.
    std::map<std::string, std::vector<CommandGrant>> allowed;
    std::map<std::string, std::vector<CommandGrant>> denied;
    std::map<std::uint64_t, ScopeLists> command_scopes;
    /// Module key ("opener") to the scope every command of the module sees.
    std::map<std::string, ScopeLists> global_scopes;
};

/// The sixteen modules' manifests.
std::map<std::string, ModuleManifest> module_manifests();

/// The program's one grant: references for windows labelled "main", local content only.
struct Grant {
    std::vector<std::string> windows;
    CallOrigin context;
    std::vector<std::string> permissions;
};
Grant main_window_grant();

/// Resolves the grant against the manifests; built once, from build-time data only.
AccessTables build_access_tables();

/// The shell's internal channel-data fetch, which the decision always lets through.
inline constexpr std::string_view kChannelFetchCommand = "plugin:__channel__|fetch";

/// One call of the interface, as the shell sees it.
struct CallRequest {
    std::string_view command;
    std::string_view window_label;
    std::string_view webview_label;
    CallOrigin origin { CallOrigin::Local };
    /// The calling page's address; read only for remote calls.
    std::string_view url;
};

/// The grants a call may go on with (empty for a call the tables do not govern), or the refusal text
/// "Command {} not allowed by ACL".
std::expected<std::vector<CommandGrant>, std::string> decide_call(AccessTables const& tables, CallRequest const& call);

/**
 * The shell's check for one call from the page: success when it may go on, else the refusal
 * text to answer the call with. Bare names (the program's own commands) always go on.
 *   if (auto verdict = check_call(tables, "main", CallOrigin::Local, cmd); !verdict) answer_error(verdict.error());
 */
std::expected<void, std::string> check_call(AccessTables const& tables, std::string_view window_label,
                                            CallOrigin origin, std::string_view command);

/// The opener's address test: allowed addresses match one `url` pattern of its global scope and no
/// deny entry, and the call names no program; otherwise "Not allowed to open url {}{}" (with
/// " with {program}" when one is named).
std::expected<void, std::string> check_open_url(AccessTables const& tables, std::string_view url,
                                                std::optional<std::string_view> with = std::nullopt);

/// A wildcard pattern in which `*` matches any run of characters (labels, opener addresses).
bool wildcard_match(std::string_view pattern, std::string_view text);

} // namespace tarnell_config
