// Layouts from the configurator for the live view: the on-disk cache, loading with the
// fall-back between servers, and the `get_layout` command.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tlx_core/json.hpp>
#include <tlx_pellum/client.hpp>
#include <tlx_pellum/layout.hpp>

#include <tarnell_lib/pellum_account.hpp>
#include <tarnell_lib/settings.hpp>

namespace tarnell_lib::pellum {

/// The configurator cache: the local cache folder. Created once by setup, never changed.
struct Cache {
    std::filesystem::path dir;
};

/// Every character but an ASCII letter or digit becomes one "_".
std::string sanitize_file_stem(std::string_view text);

/// {dir}/layouts/{layout}-{revision}.json, both ids sanitised; the geometry plays no part.
std::filesystem::path layout_cache_path(std::filesystem::path const& dir, std::string_view layout_id,
                                        std::string_view revision_id);

/// The whole file, or none when it cannot be read.
std::optional<std::string> read_cache_bytes(std::filesystem::path const& path);

/// The whole file as UTF-8 text; a file that cannot be read or is not UTF-8 counts as absent.
std::optional<std::string> read_cache_text(std::filesystem::path const& path);

/// Stores the bytes through the "json.tmp" sibling; a failure is only logged.
void write_cache_file(std::filesystem::path const& path, std::string_view bytes);

/// The layout from its cache file, or fetched from the configurator at `addresses`, cached and
/// read; a failure is the user's sentence. Blocking.
std::expected<tlx_pellum::layout::Layout, std::string> load_layout(Cache const& cache, tlx_pellum::client::Addresses const& addresses,
                                                                   std::optional<std::string> const& token,
                                                                   std::string const& layout_id,
                                                                   std::string const& revision_id,
                                                                   std::string const& geometry);

/// Re-evaluates the smart layer (without forcing a resend) once the private set changed.
using ApplySmartLayer = std::function<void()>;

/// Command `get_layout` (arguments `layoutId`, `revisionId`, `geometry`): the layout as the
/// interface reads it, or the error's sentence. Blocking: run it on a blocking worker.
std::expected<tlx_core::Json, std::string> get_layout(Cache const& cache, tlx_pellum::client::Addresses const& addresses,
                                                      pellum_account::AccountStore const& account,
                                                      pellum_account::PrivateLayouts& private_layouts,
                                                      std::string const& layout_id, std::string const& revision_id,
                                                      std::string const& geometry,
                                                      ApplySmartLayer const& apply_smart_layer);

/// The configurator's base addresses to walk, of `addresses`: production, then staging when the
/// `pellum_staging` setting is on. Without a settings store, production alone.
std::vector<std::string> pellum_servers(tlx_pellum::client::Addresses const& addresses, settings::SettingsStore const* store);

} // namespace tarnell_lib::pellum
