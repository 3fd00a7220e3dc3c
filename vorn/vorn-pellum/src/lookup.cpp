/*
 * Asks a Pellum server for two things: a layout's newest firmware revision over GET, and a
 * revision's title through a GraphQL POST. blocking_get is a third request that downloads with a
 * body cap. The two lookups go through exchange, which sets the time-out and turns a failed send
 * or a 400-599 status into a network Error that keeps the url and, when there is one, the status.
 * read_answer then decodes the body text with one of the read_* functions into the small structs
 * below. A decoding failure also becomes a network Error, but without a status.
 */
#include <vorn_pellum/lookup.hpp>

#include <fmt/format.h>

#include <tlx_core/expected.hpp>
#include <tlx_pellum/client.hpp>
#include <tlx_pellum/reader.hpp>

namespace vorn_pellum {

namespace {

namespace http = tlx_pellum::http;
namespace reader = tlx_pellum::reader;
using reader::Read;
using reader::Record;
using reader::Value;

// The answer to a latest-revision GET. Its one member is required, so a missing or null "latest"
// fails the read instead of giving an empty text.
struct LatestResponse {
    std::string latest;
};

// The four Gql structs mirror the nesting data.layout.revision.title. Every level is optional, so
// revision_title can tell a missing title from a malformed answer.
struct GqlRevision {
    std::optional<std::string> title;
};

struct GqlLayout {
    std::optional<GqlRevision> revision;
};

struct GqlData {
    std::optional<GqlLayout> layout;
};

struct GqlResponse {
    std::optional<GqlData> data;
};

// The tests show that this read accepts an object that carries other members as well, and also a
// one-element array. They also show that it rejects a repeated "latest".
Read<LatestResponse> read_latest(Value const& value)
{
    auto record = TLX_TRY(Record::open(value, "LatestResponse", { "latest" }));
    return LatestResponse { TLX_TRY(record.required("latest", reader::text)) };
}

// Each member may be absent from an object, but an array holds it or is malformed: an empty array
// at any level is a broken answer, not a revision without a title.
Read<GqlRevision> read_gql_revision(Value const& value)
{
    auto record = TLX_TRY(Record::open(value, "GqlRevision", { "title" }));
    return GqlRevision { TLX_TRY(reader::positional_optional(record, "title", reader::text)) };
}

Read<GqlLayout> read_gql_layout(Value const& value)
{
    auto record = TLX_TRY(Record::open(value, "GqlLayout", { "revision" }));
    return GqlLayout { TLX_TRY(reader::positional_optional(record, "revision", read_gql_revision)) };
}

Read<GqlData> read_gql_data(Value const& value)
{
    auto record = TLX_TRY(Record::open(value, "GqlData", { "layout" }));
    return GqlData { TLX_TRY(reader::positional_optional(record, "layout", read_gql_layout)) };
}

// An answer that has only an "errors" member and no "data" reads as absent data, not as a failure.
// revision_title then reports no title.
Read<GqlResponse> read_gql_response(Value const& value)
{
    auto record = TLX_TRY(Record::open(value, "GqlResponse", { "data" }));
    return GqlResponse { TLX_TRY(reader::positional_optional(record, "data", read_gql_data)) };
}

// The status is left empty because no HTTP answer arrived. The tests match on the leading "error
// sending request for url (".
Error transport_error(std::string const& url, std::string const& text)
{
    return Error::network_error({ url, std::nullopt, fmt::format("error sending request for url ({}): {}", url, text) });
}

// Sends the request; a refused status (400 to 599) is an error that keeps the status.
std::expected<http::Response, Error> exchange(http::Request request, bool refuse_errors)
{
    // Set here, so every lookup gets LOOKUP_TIMEOUT whatever the caller put in the request.
    request.timeout = LOOKUP_TIMEOUT;
    auto response = http::make_curl_client()->send(request);
    if (!response)
        return std::unexpected(transport_error(request.url, response.error().text));
    // Both callers in this file pass true. With false, a 404 or 503 would reach read_answer and
    // fail there as a decoding error without its status.
    if (refuse_errors && refused(response->status))
        return std::unexpected(refused_status(request.url, response->status));
    return std::move(*response);
}

// The return type is taken from the reader. read_latest returns Read<LatestResponse>, so this
// yields expected<LatestResponse, Error>.
template <typename Reader>
auto read_answer(http::Response const& response, std::string const& url, Reader&& read)
    -> std::expected<typename decltype(read(std::declval<Value const&>()))::value_type, Error>
{
    // The body bytes are turned into text using the content type before parsing. A text/html page
    // therefore fails inside read_text, not here.
    auto text = http::decode_body(response.body, response.content_type);
    auto record = reader::read_text(text, std::forward<Reader>(read));
    if (!record)
        return std::unexpected(Error::network_error(
            { url, std::nullopt, fmt::format("error decoding response body: {}", record.error().detail) }));
    return std::move(*record);
}

} // namespace

// The tests compare this text's length and the whole request body byte for byte, so any edit to it
// shows up there.
std::string_view const TITLE_QUERY = "query ($hashId: String!, $revisionId: String!, $geometry: String) "
                                     "{layout(hashId: $hashId, revisionId: $revisionId, geometry: $geometry) "
                                     "{revision { title }}}";

// The server receives these exact bytes. A test expects
// {"query":…,"variables":{"geometry":…,"hashId":…,"revisionId":…}} with no spaces.
std::string title_request_body(std::string_view layout_id, std::string_view revision_id, std::string_view geometry)
{
    // nlohmann::json keeps object members sorted by name, the order the body needs.
    nlohmann::json body = {
        { "query", TITLE_QUERY },
        { "variables", { { "geometry", geometry }, { "hashId", layout_id }, { "revisionId", revision_id } } },
    };
    return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Both bounds are inclusive: 400 and 599 are refused, while 399 and 600 pass through as answers.
bool refused(int status)
{
    return status >= 400 && status <= 599;
}

Error refused_status(std::string const& url, int status)
{
    // For example, 404 gives "HTTP status client error (404 Not Found) for url (u)" and 502 gives
    // "server error".
    auto kind = status < 500 ? "client error" : "server error";
    return Error::network_error({ url, status, fmt::format("HTTP status {} ({}) for url ({})", kind, http::status_text(status), url) });
}

// No status check is made here: a 404 comes back as a Response for the caller to judge. Only the
// body cap and a failed send become errors.
std::expected<http::Response, Error> blocking_get(std::string const& url)
{
    http::Request request;
    request.url = url;
    request.timeout = LOOKUP_TIMEOUT;
    request.max_body = MAX_FIRMWARE_BYTES;
    auto response = http::make_curl_client()->send(request);
    if (!response && response.error().kind == http::FailureKind::TooLarge)
        return std::unexpected(Error::firmware_file(fmt::format("the download is larger than {} MiB", MAX_FIRMWARE_BYTES / (1024 * 1024))));
    if (!response)
        return std::unexpected(transport_error(url, response.error().text));
    return std::move(*response);
}

std::expected<std::string, Error> latest_revision(std::string_view base, std::string_view geometry,
                                                  std::string_view layout, std::optional<std::string> const& revision)
{
    // A revision that is already known is returned without any request.
    if (revision)
        return *revision;
    // The ids come from a keyboard's handshake or a pasted link: each stays one path segment.
    http::Request request;
    // Only the exact text "default" asks for the geometry's default, so "Default" goes to
    // /firmware/latest/Default. Encoding keeps "a/../b" one segment, as a%2F..%2Fb.
    request.url = layout == "default"
        ? fmt::format("{}/firmware/latest/{}/default", base, http::encode_path_segment(geometry))
        : fmt::format("{}/firmware/latest/{}", base, http::encode_path_segment(layout));
    // Copied before the request is moved into exchange, because the decoding error still needs the
    // url.
    auto url = request.url;
    auto response = TLX_TRY(exchange(std::move(request), true));
    auto answer = TLX_TRY(read_answer(response, url, read_latest));
    return std::move(answer.latest);
}

std::expected<std::optional<std::string>, Error> revision_title(std::string_view base, std::string_view layout_id,
                                                                std::string_view revision_id, std::string_view geometry)
{
    http::Request request;
    request.method = "POST";
    request.url = fmt::format("{}/graphql", base);
    request.headers.emplace_back("content-type", "application/json");
    request.body = title_request_body(layout_id, revision_id, geometry);
    auto url = request.url;
    auto response = TLX_TRY(exchange(std::move(request), true));
    auto answer = TLX_TRY(read_answer(response, url, read_gql_response));
    // Any level that is missing or null means "no title", not an error.
    if (!answer.data || !answer.data->layout || !answer.data->layout->revision || !answer.data->layout->revision->title)
        return std::optional<std::string> {};
    auto title = tlx_pellum::client::trim_unicode(*answer.data->layout->revision->title);
    if (title.empty())
        return std::optional<std::string> {};
    return std::optional<std::string> { std::move(title) };
}

} // namespace vorn_pellum
