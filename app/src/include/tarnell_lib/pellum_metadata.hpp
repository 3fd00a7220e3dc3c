// The keycode metadata for the live view: downloaded on every call, kept as metadata.json in
// the configurator cache, and served from there when the download fails.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include <tlx_core/json.hpp>
#include <tlx_pellum/error.hpp>
#include <tlx_pellum/metadata.hpp>

#include <tarnell_lib/pellum.hpp>

namespace tarnell_lib::pellum {

/// {dir}/metadata.json
std::filesystem::path metadata_cache_path(std::filesystem::path const& dir);

/// The document downloaded from the configurator's web site at `addresses`, stored in the cache
/// only once it reads; after a failed download the cached one (with a warning entry), else the
/// download's error. Blocking.
std::expected<tlx_pellum::metadata::Document, tlx_pellum::ClientError> load_metadata(std::filesystem::path const& dir,
                                                                                     tlx_pellum::client::Addresses const& addresses,
                                                                                     std::string_view version);

/// Command `get_metadata`: {"keys", "categories"} for the interface, or the error's sentence.
/// `version` is the application's version. Blocking: run it on a blocking worker.
std::expected<tlx_core::Json, std::string> get_metadata(Cache const& cache, tlx_pellum::client::Addresses const& addresses,
                                                        std::string_view version);

} // namespace tarnell_lib::pellum
