// Key pictures for the live view: SVG documents from the configurator's asset host, kept in the
// configurator cache and served from there first, with a background refresh that announces a
// changed picture as `key-icon-updated`. The interface shows the text as an image (a data URL in
// an <img>), never inlined into its page.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <tlx_core/json.hpp>

#include <tarnell_lib/pellum.hpp>

namespace tarnell_lib::pellum {

inline constexpr std::string_view KEY_ICON_UPDATED = "key-icon-updated";

/// Sends a named event to every window; a failure is the emitter's text.
using EmitEvent = std::function<std::expected<void, std::string>(std::string_view event, tlx_core::Json payload)>;
/// Starts a job off the caller's thread, on a blocking worker the runtime owns and joins.
using SpawnBackground = std::function<void(std::function<void()>)>;

/// "dark": dark, then light; "light": light; any other theme "no such theme: {theme}".
std::expected<std::vector<std::string_view>, std::string> key_icon_variants(std::string_view theme);

/// The name byte by byte: ASCII letters, digits, "_" and "-" kept, every other byte "~" and two
/// lowercase hexadecimal digits, so no name can leave the folder or clash with another.
std::string escape_icon_name(std::string_view name);

/// {dir}/icons/{escaped name}-{variant}.svg
std::filesystem::path icon_cache_path(std::filesystem::path const& dir, std::string_view name, std::string_view variant);

/// Tries the theme's variants in order on the asset host at `addresses`; the first that arrives is
/// cached under its own variant and returned. Otherwise the last variant's error sentence. Blocking.
std::expected<std::string, std::string> download_key_icon(std::filesystem::path const& dir,
                                                          tlx_pellum::client::Addresses const& addresses,
                                                          std::string const& name, std::string const& theme);

/// What a refresh needs, all of it its own copies.
struct KeyIconRefresh {
    std::filesystem::path dir;
    tlx_pellum::client::Addresses addresses;
    std::string icon;
    std::string theme;
    /// The text the command answered with.
    std::string served;
};

/// Downloads the picture again; a text other than the served one is announced. Failures end it quietly.
void refresh_key_icon(KeyIconRefresh const& job, EmitEvent const& emit);

/// Starts refresh_key_icon through `spawn` and returns at once.
void spawn_key_icon_refresh(KeyIconRefresh job, EmitEvent emit, SpawnBackground const& spawn);

/// Command `get_key_icon` (arguments `icon`, `theme`): the SVG text as a JSON string, or the
/// error's sentence. A cached picture answers at once and starts a refresh through `spawn`.
/// Blocking when nothing is cached: run it on a blocking worker.
std::expected<tlx_core::Json, std::string> get_key_icon(Cache const& cache, tlx_pellum::client::Addresses const& addresses,
                                                        std::string const& icon,
                                                        std::string const& theme, EmitEvent const& emit,
                                                        SpawnBackground const& spawn);

} // namespace tarnell_lib::pellum
