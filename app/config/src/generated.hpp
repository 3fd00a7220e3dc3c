// What the build-time generator emits (see tools/tarnell_config_gen.cpp).
#pragma once

#include <span>
#include <string_view>

#include <tarnell_config/assets.hpp>
#include <tarnell_config/config.hpp>

namespace tarnell_config::generated {

// Each call builds a fresh object; config.cpp calls these once and caches the results.
AppConfig make_app_config();
PackageInfo make_package_info();
ProgramInfo make_program_info();
std::string_view config_file_text();

// Must be sorted by path, since EmbeddedAssets::get searches it with lower_bound.
std::span<EmbeddedFile const> embedded_files();
std::span<CspHash const> embedded_global_hashes();

} // namespace tarnell_config::generated
