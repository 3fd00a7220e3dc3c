// The radio firmware's release on the release server: the record it publishes, the comparison of
// versions, and the user texts of a failed request.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <tlx_core/json_reader.hpp>
#include <tlx_pellum/http.hpp>
#include <vorn_update/text.hpp>

namespace vorn_update::cloud {

using text::ErrorChain;

/// The release server's update endpoint for this publisher: HTTPS, no trailing slash.
inline constexpr std::string_view kReleaseServer = "https://releases.brivane.example/update/brivane";

/// What the server publishes for the wireless keyboard's radio firmware.
struct Release {
    std::string version;
    std::optional<std::string> notes;
    /// Where the firmware file is downloaded from.
    std::string url;
    /// Base64 of the whole minisign signature file of the file at `url`.
    std::string signature;

    friend bool operator==(Release const&, Release const&) = default;
};

/// The client every request of one caller goes through, with that caller's user agent and time-outs
/// on each request.
struct ClientSettings {
    std::string user_agent;
    std::chrono::milliseconds connect_timeout { 15'000 };
    std::chrono::milliseconds timeout { 15'000 };
};

/// `transport` with the settings applied to every request; an unusable setting is the client's
/// error, for http_client_error.
std::expected<std::unique_ptr<tlx_pellum::http::Client>, std::string> build_client(
    std::shared_ptr<tlx_pellum::http::Client> transport, ClientSettings settings);

/// The latest radio-firmware release under `base`, nothing when the server has none (204), or the
/// user's text of what went wrong. Blocks for the whole request.
std::expected<std::optional<Release>, ErrorChain> fetch_radio_release(tlx_pellum::http::Client& client, std::string_view base);

/// Whether `candidate` orders after `reference`, build metadata as the last tie-break; a leading
/// "v" and surrounding white space are not part of a version.
std::expected<bool, ErrorChain> is_newer_version(std::string_view candidate, std::string_view reference);

/// The user's text for a request that was not sent or whose answer did not arrive.
ErrorChain update_request_error(tlx_pellum::http::Failure error);
/// "The update server sent an unreadable reply."; the reader's own message is not shown.
ErrorChain unreadable_reply(tlx_core::json_read::ReadError error);
/// "could not set up the HTTP client" around the client's own error.
ErrorChain http_client_error(std::string error);

} // namespace vorn_update::cloud
