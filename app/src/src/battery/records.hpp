// The battery records' writers and readers on a writer or cursor the caller holds: the export
// writes them indented, the import reads them from a whole document.
#pragma once

#include <expected>

#include <tlx_core/json_reader.hpp>

#include <tarnell_lib/battery.hpp>

#include "battery/json_text.hpp"

namespace tarnell_lib::battery::detail {

void write(json_text::Writer& out, HalfSample const& half);
void write(json_text::Writer& out, ChargePolicy const& policy);
void write(json_text::Writer& out, Sample const& sample);
void write(json_text::Writer& out, Session const& session);

/// Whether the file system reports the path's metadata; any failure counts as absent.
bool file_exists(std::filesystem::path const& path);

std::expected<Sample, ReadError> read_sample(tlx_core::json_read::Cursor& cursor);
std::expected<Session, ReadError> read_session(tlx_core::json_read::Cursor& cursor);

} // namespace tarnell_lib::battery::detail
