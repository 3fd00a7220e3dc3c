/*
 * Fetches the latest radio firmware release from an update server and turns transport, status and
 * JSON failures into error chains. build_client wraps a shared transport in a ConfiguredClient,
 * which stamps the user agent and timeouts onto every request before passing it on.
 * fetch_radio_release builds the release URL, sends it through any http::Client, and maps the
 * status code. On a 200 it parses the body strictly with read_release. is_newer_version compares
 * two semver strings so the caller can decide whether the fetched release is worth installing.
 */
#include <vorn_update/cloud.hpp>

#include <unordered_set>

#include <fmt/format.h>

#include <tlx_core/expected.hpp>
#include <tlx_core/log.hpp>
#include <tlx_core/semver.hpp>

namespace vorn_update::cloud {

namespace {

namespace http = tlx_pellum::http;
namespace json_read = tlx_core::json_read;

constexpr tlx_core::log::Target kLog { "vorn_update::cloud" };
constexpr std::string_view kApplicationId = "io-brivane-wireless-corvane";
constexpr std::string_view kTarget = "corvane2";
// The server answers with its latest release whatever this is.
constexpr std::string_view kCurrentVersion = "0.0.0";
constexpr std::string_view kWhat = "radio firmware release for the Wireless Corvane";

// Forwards every request to the shared transport with the configured settings applied.
class ConfiguredClient final : public http::Client {
public:
    ConfiguredClient(std::shared_ptr<http::Client> transport, ClientSettings settings)
        : m_transport(std::move(transport))
        , m_settings(std::move(settings))
    {
    }

    std::expected<http::Response, http::Failure> send(http::Request const& request) override
    {
        // The copy leaves the caller's request untouched; the user agent goes to the front of the
        // headers, and the timeouts replace any the caller set.
        auto configured = request;
        configured.headers.emplace(configured.headers.begin(), "user-agent", m_settings.user_agent);
        configured.connect_timeout = m_settings.connect_timeout;
        configured.timeout = m_settings.timeout;
        return m_transport->send(configured);
    }

private:
    std::shared_ptr<http::Client> m_transport;
    ClientSettings m_settings;
};

// Rejects non-objects and repeated keys first, then opens the record with only the four allowed
// keys; version, url and signature are required, notes is optional.
std::expected<Release, json_read::ReadError> read_release(std::string_view body)
{
    auto value = TLX_TRY(json_read::parse(body));
    if (value.kind() != json_read::Value::Kind::Object)
        return std::unexpected(json_read::invalid_type(value, "struct Release"));
    // A key given twice leaves the record ambiguous, an unknown one as much as a known one.
    std::unordered_set<std::string_view> keys;
    // The set holds views into value's member keys, valid while value lives.
    for (auto const& [key, member] : value.members()) {
        if (!keys.insert(key).second)
            return std::unexpected(json_read::ReadError { fmt::format("duplicate field `{}`", key), std::nullopt });
    }
    auto record = TLX_TRY(json_read::Record::open(value, "Release", { "version", "notes", "url", "signature" }));
    Release release;
    release.version = TLX_TRY(record.required("version", json_read::read_string));
    release.notes = TLX_TRY(record.optional("notes", json_read::read_string));
    release.url = TLX_TRY(record.required("url", json_read::read_string));
    release.signature = TLX_TRY(record.required("signature", json_read::read_string));
    return release;
}

} // namespace

// Rejects a null transport and a user agent that is not a valid header value before building
// anything.
std::expected<std::unique_ptr<http::Client>, std::string> build_client(std::shared_ptr<http::Client> transport, ClientSettings settings)
{
    if (!transport)
        return std::unexpected(std::string("no HTTP transport"));
    if (!http::valid_header_value(settings.user_agent))
        return std::unexpected(std::string("invalid user agent"));
    return std::make_unique<ConfiguredClient>(std::move(transport), std::move(settings));
}

std::expected<std::optional<Release>, ErrorChain> fetch_radio_release(http::Client& client, std::string_view base)
{
    http::Request request;
    // For example, base "B" gives "B/<application id>/<target>/0.0.0".
    request.url = fmt::format("{}/{}/{}/{}", base, kApplicationId, kTarget, kCurrentVersion);
    auto response = client.send(request);
    if (!response)
        return std::unexpected(update_request_error(std::move(response).error()));
    // 200 parses a release, 204 means no release, 400 and 404 mean the server has no such release,
    // and any other status becomes an error naming the code.
    switch (response->status) {
    case 200: {
        auto release = read_release(response->body);
        if (!release)
            return std::unexpected(unreadable_reply(std::move(release).error()));
        return std::optional<Release>(std::move(*release));
    }
    case 204:
        return std::optional<Release>();
    case 400:
    case 404:
        return std::unexpected(text::format_error("The update server has no {}.", kWhat));
    default:
        return std::unexpected(text::format_error("The update server answered with HTTP {}.", response->status));
    }
}

// True only when candidate is strictly greater, so equal versions give false; each error names
// whichever string failed to parse.
std::expected<bool, ErrorChain> is_newer_version(std::string_view candidate, std::string_view reference)
{
    auto newer = tlx_core::semver::parse_semver(candidate);
    if (!newer)
        return std::unexpected(text::format_error("The update server sent an unreadable version: {}.", candidate));
    auto older = tlx_core::semver::parse_semver(reference);
    if (!older)
        return std::unexpected(text::format_error("The update server sent an unreadable version: {}.", reference));
    return tlx_core::semver::compare_total(*newer, *older) > 0;
}

// The raw failure text is logged; timeouts and missing connections get fixed messages, while
// TooLarge and Other fall through to a message carrying that text.
ErrorChain update_request_error(http::Failure error)
{
    kLog.debug("update request failed: \"{}\"", error.text);
    switch (error.kind) {
    case http::FailureKind::TimedOut:
        return text::error_from_message("The update server did not answer in time.");
    case http::FailureKind::NoConnection:
        return text::error_from_message("Cannot reach the update server. Check the internet connection.");
    case http::FailureKind::TooLarge:
    case http::FailureKind::Other:
        break;
    }
    return text::format_error("The update request failed: {}.", error.text);
}

// The parse detail is dropped; only a generic message reaches the user.
ErrorChain unreadable_reply(json_read::ReadError)
{
    return text::error_from_message("The update server sent an unreadable reply.");
}

ErrorChain http_client_error(std::string error)
{
    return text::error_from_message(std::move(error)).context("could not set up the HTTP client");
}

} // namespace vorn_update::cloud
