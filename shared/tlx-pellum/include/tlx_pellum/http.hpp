// A small blocking HTTP client seam: the configurator requests and the firmware downloads go
// through it, so tests can point them at a loopback server.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tlx_pellum::http {

struct Request {
    std::string method { "GET" };
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    /// The whole exchange, from connecting to the last byte of the answer.
    std::chrono::milliseconds timeout { 15'000 };
    /// Connecting alone, within `timeout`; none: only `timeout` bounds it.
    std::optional<std::chrono::milliseconds> connect_timeout;
    /// An answer body longer than this fails rather than filling memory.
    std::size_t max_body { 64 * 1024 * 1024 };
    /// Called for every received piece of a successful answer's body with its length and the
    /// announced total (none without a Content-Length).
    std::function<void(std::size_t length, std::optional<std::uint64_t> total)> on_chunk;
};

struct Response {
    int status { 0 };
    /// The answer's content type, empty when it names none.
    std::string content_type;
    /// Only kept for a status from 200 to 299; other answers' bodies are not read.
    std::string body;

    bool success() const { return status >= 200 && status <= 299; }
};

/// What kind of transport failure ended a request; callers decide on this, never on the text.
enum class FailureKind {
    /// No connection or no whole answer within the request's time-outs.
    TimedOut,
    /// The host or proxy could not be resolved, or refused or could not be reached.
    NoConnection,
    /// The answer body was longer than the request's `max_body`.
    TooLarge,
    Other,
};

struct Failure {
    FailureKind kind { FailureKind::Other };
    /// The client's own words, for logs and for texts that quote the failure.
    std::string text;
};

/// Sends one request and waits for its answer. A status outside 200 to 299 is an answer, not a
/// failure.
class Client {
public:
    virtual ~Client() = default;
    virtual std::expected<Response, Failure> send(Request const& request) = 0;
};

/// libcurl with OpenSSL: certificates always checked, proxies from the environment, redirects
/// followed on the request's own scheme (HTTPS in production) and an `authorization` header
/// dropped once a redirect leaves the first host.
std::unique_ptr<Client> make_curl_client();

/// The standard reason phrase of a status, or "<unknown status code>".
std::string_view reason_phrase(int status);

/// "502 Bad Gateway": the number, a space and the reason phrase.
std::string status_text(int status);

/// A text put into one segment of a URL path: everything but unreserved characters is
/// percent-encoded, so "/", "?" and "#" cannot change what the path names.
std::string encode_path_segment(std::string_view text);

/// The body as UTF-8 by the content type's charset (UTF-8 when it names none; ISO-8859-1 and
/// US-ASCII are converted); bytes that do not decode become U+FFFD.
std::string decode_body(std::string_view body, std::string_view content_type);

/// Whether the bytes are well-formed UTF-8.
bool valid_utf8(std::string_view bytes);

/// Whether the text may stand as an HTTP header value (no line breaks or other controls).
bool valid_header_value(std::string_view text);

} // namespace tlx_pellum::http
