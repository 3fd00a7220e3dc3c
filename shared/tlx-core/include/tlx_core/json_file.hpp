// Reading and atomically writing the data files every module keeps.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace tlx_core {

/// The sibling a write goes through first: the extension becomes "json.tmp".
std::filesystem::path json_temp_path(std::filesystem::path const& target);

/// Who may read the written file besides its owner.
enum class FileAccess {
    Shared,     // 0644: settings, caches, recordings
    OwnerOnly,  // 0600: files holding secrets
};

/// Creates the parent folders, writes the bytes to the temporary sibling, syncs it and
/// renames it over the target. Writers of one path are serialised within the process.
std::expected<void, std::error_code> write_json_atomic(std::filesystem::path const& target, std::string_view bytes,
                                                       FileAccess access = FileAccess::Shared);

/// Creates or truncates the file and writes the bytes in place (no sibling, no sync), for files
/// the user asked for; a failure carries the error of the call that failed.
std::expected<void, std::error_code> write_file_bytes(std::filesystem::path const& path, std::string_view bytes);

/// The whole file's bytes, or why they could not be read (`no_such_file_or_directory` when the
/// file is missing, `is_a_directory` for a folder).
std::expected<std::string, std::error_code> read_file_bytes(std::filesystem::path const& path);

/// Whether a read failed only because the file is not there (the usual first start).
inline bool is_missing(std::error_code const& error)
{
    return error == std::errc::no_such_file_or_directory;
}

/// Deletes the temporary sibling, then the target; a missing file is no error.
std::expected<void, std::error_code> remove_json_file(std::filesystem::path const& target);

} // namespace tlx_core
