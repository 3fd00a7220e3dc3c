// The firmware side's blocking look-ups on a configurator server: the revision whose firmware
// to fetch, a revision's title, and the plain GET the firmware download uses.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <tlx_pellum/http.hpp>
#include <vorn_pellum/error.hpp>

namespace vorn_pellum {

/// Every look-up waits at most this long for its whole answer.
inline constexpr std::chrono::seconds LOOKUP_TIMEOUT { 30 };

/// The GraphQL document asking for one revision's title.
extern std::string_view const TITLE_QUERY;

/// The title request's body: compact JSON, members sorted by name at both levels.
std::string title_request_body(std::string_view layout_id, std::string_view revision_id, std::string_view geometry);

/// Whether a look-up fails on this answer status (400 to 599).
bool refused(int status);
/// The Network error of a refused answer; it keeps the status.
Error refused_status(std::string const& url, int status);

/// No keyboard holds a firmware this large; a longer download is refused before it fills memory.
inline constexpr std::size_t MAX_FIRMWARE_BYTES = 16 * 1024 * 1024;

/// One GET with a fresh client and the 30 s time-out; any status is an answer. A body longer
/// than MAX_FIRMWARE_BYTES is a FirmwareFile error saying so.
std::expected<tlx_pellum::http::Response, Error> blocking_get(std::string const& url);

/**
 * The revision whose firmware is to be fetched: the given one without a request, else the
 * server's newest build, asked without authorization at
 *   {base}/firmware/latest/{geometry}/default   for the layout "default" (case matters)
 *   {base}/firmware/latest/{layout}             for any other layout
 * A refused answer keeps its status, so a caller can move on to the next server after a 404.
 */
std::expected<std::string, Error> latest_revision(std::string_view base, std::string_view geometry,
                                                  std::string_view layout, std::optional<std::string> const& revision);

/// The revision's title trimmed of white space; none when absent or blank. No authorization.
std::expected<std::optional<std::string>, Error> revision_title(std::string_view base, std::string_view layout_id,
                                                                std::string_view revision_id, std::string_view geometry);

} // namespace vorn_pellum
