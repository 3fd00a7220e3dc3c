// The configuration record fixed when the program is built, and the context the shell is built from.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tlx_core/semver.hpp>

#include <tarnell_config/access.hpp>
#include <tarnell_config/assets.hpp>

namespace tarnell_config {

using tlx_core::semver::parse_semver;
using tlx_core::semver::SemVer;

/// One window the shell creates; members the configuration file leaves out keep these defaults.
struct WindowConfig {
    std::string label { "main" };
    std::string url { "index.html" };
    std::string title;
    double width { 800 };
    double height { 600 };
    std::optional<double> min_width;
    std::optional<double> min_height;
    std::optional<double> max_width;
    std::optional<double> max_height;
    std::optional<double> x;
    std::optional<double> y;
    bool center { false };
    bool create { true };
    bool visible { true };
    bool focus { true };
    bool focusable { true };
    bool resizable { true };
    bool maximizable { true };
    bool minimizable { true };
    bool closable { true };
    bool decorations { true };
    bool shadow { true };
    bool fullscreen { false };
    bool maximized { false };
    bool transparent { false };
    bool always_on_top { false };
    bool always_on_bottom { false };
    bool skip_taskbar { false };
    bool content_protected { false };
    bool visible_on_all_workspaces { false };
    bool drag_drop_enabled { true };
    std::optional<std::string> theme;
    std::optional<std::string> background_color;
    bool incognito { false };
    bool zoom_hotkeys_enabled { false };
    bool browser_extensions_enabled { false };
    bool use_https_scheme { false };
    bool javascript_disabled { false };
    std::optional<bool> devtools;
};

struct BuildConfig {
    std::string dev_url;
    std::string frontend_dist;
    std::string before_dev_command;
    std::string before_build_command;
};

struct AssetProtocolConfig {
    bool enable { false };
    /// Path patterns; "$HOME" and "$LOCALDATA" are expanded when the scope is built.
    std::vector<std::string> scope;
};

struct SecurityConfig {
    /// The policy the configuration file sets (none); the shell sends `Context::content_security_policy`.
    std::optional<std::string> csp;
    AssetProtocolConfig asset_protocol;
};

struct UpdaterConfig {
    /// Address templates with {{target}}, {{arch}}, {{bundle_type}} and {{current_version}}.
    std::vector<std::string> endpoints;
    /// Standard base64 of a minisign public-key file (comment line and key line).
    std::string pubkey;
};

/// The wireless Corvane's radio firmware, published on the release server apart from the program.
struct RadioConfig {
    /// Standard base64 of the minisign public-key file that radio-firmware downloads are checked
    /// against; never the program's own update key.
    std::string pubkey;
};

struct PluginsConfig {
    std::vector<std::string> deep_link_schemes;
    UpdaterConfig updater;
    RadioConfig radio;
};

struct BundleConfig {
    bool active { false };
    std::vector<std::string> targets;
    bool create_updater_artifacts { false };
    std::vector<std::string> icon;
};

struct AppConfig {
    std::string product_name;
    std::string version;
    std::string identifier;
    BuildConfig build;
    /// The shell puts its global object (`window.__TARNELL__`) on every page of the program.
    bool with_global_object { false };
    std::vector<WindowConfig> windows;
    SecurityConfig security;
    PluginsConfig plugins;
    BundleConfig bundle;

    /// The window with this label, if the record has one.
    WindowConfig const* window(std::string_view label) const;
};

struct PackageInfo {
    std::string name;
    SemVer version;
    std::string authors;
    std::string description;
    std::string package_name;
};

/// What a Windows program file carries beside its code, in its Linux form: the version fields and
/// the installer kind the program was packaged as (the updater's {{bundle_type}}).
struct ProgramInfo {
    std::string company_name;
    std::string file_description;
    std::string product_name;
    std::string file_version;
    std::string product_version;
    std::array<std::uint16_t, 4> fixed_version {};
    /// One of `kInstallerKinds`.
    std::string installer_kind;
};

/// Installer kinds the updater knows.
inline constexpr std::array<std::string_view, 5> kInstallerKinds { "deb", "rpm", "appimage", "msi", "nsis" };

/// RGBA pixels, row by row, top row first.
struct Icon {
    std::vector<std::uint8_t> rgba;
    std::uint32_t width { 0 };
    std::uint32_t height { 0 };
};

/// The operating system and processor the updater names in its addresses.
inline constexpr std::string_view kUpdateTarget = "linux";
std::string_view update_arch();

/// The updater's endpoints with their placeholders filled, in the order they are asked.
std::vector<std::string> update_urls(AppConfig const& config, ProgramInfo const& program,
                                     std::string_view current_version);

/// The configuration record as compiled from the configuration file (no icon, no tables).
AppConfig const& app_config();
PackageInfo const& package_info();
ProgramInfo const& program_info();
/// The configuration file's own text, as the interface also carries it.
std::string_view config_file_text();

/// Everything the application shell is built from.
struct Context {
    AppConfig config;
    EmbeddedAssets assets;
    /// The application icon ("/icon.png" of the asset table) as PNG, for the window and the tray.
    std::vector<std::uint8_t> icon_png;
    /// The same icon as pixels; absent when it could not be read (a warning is logged).
    std::optional<Icon> default_window_icon;
    PackageInfo package_info;
    ProgramInfo program_info;
    AccessTables access;
    /// The policy header for every page served from `assets`.
    std::string content_security_policy;
};

/**
 * Assembles the application context once at start-up.
 *   auto context = tarnell_config::build_context(tarnell_config::EmbeddedAssets::embedded());
 *   auto const* main = context.config.window("main");
 */
Context build_context(EmbeddedAssets const& assets);

/// Decodes a PNG into RGBA rows; the error is a sentence for the log.
std::optional<Icon> decode_png(std::span<std::uint8_t const> png, std::string* error = nullptr);

} // namespace tarnell_config
