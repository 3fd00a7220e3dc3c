#include <tlx_pellum/http.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <mutex>

#include <curl/curl.h>
#include <fmt/format.h>

namespace tlx_pellum::http {

namespace {

struct Reason {
    int status;
    std::string_view text;
};

constexpr std::array kReasons = std::to_array<Reason>({
    { 100, "Continue" },
    { 101, "Switching Protocols" },
    { 102, "Processing" },
    { 200, "OK" },
    { 201, "Created" },
    { 202, "Accepted" },
    { 203, "Non-Authoritative Information" },
    { 204, "No Content" },
    { 205, "Reset Content" },
    { 206, "Partial Content" },
    { 207, "Multi-Status" },
    { 208, "Already Reported" },
    { 226, "IM Used" },
    { 300, "Multiple Choices" },
    { 301, "Moved Permanently" },
    { 302, "Found" },
    { 303, "See Other" },
    { 304, "Not Modified" },
    { 305, "Use Proxy" },
    { 307, "Temporary Redirect" },
    { 308, "Permanent Redirect" },
    { 400, "Bad Request" },
    { 401, "Unauthorized" },
    { 402, "Payment Required" },
    { 403, "Forbidden" },
    { 404, "Not Found" },
    { 405, "Method Not Allowed" },
    { 406, "Not Acceptable" },
    { 407, "Proxy Authentication Required" },
    { 408, "Request Timeout" },
    { 409, "Conflict" },
    { 410, "Gone" },
    { 411, "Length Required" },
    { 412, "Precondition Failed" },
    { 413, "Payload Too Large" },
    { 414, "URI Too Long" },
    { 415, "Unsupported Media Type" },
    { 416, "Range Not Satisfiable" },
    { 417, "Expectation Failed" },
    { 418, "I'm a teapot" },
    { 421, "Misdirected Request" },
    { 422, "Unprocessable Entity" },
    { 423, "Locked" },
    { 424, "Failed Dependency" },
    { 426, "Upgrade Required" },
    { 428, "Precondition Required" },
    { 429, "Too Many Requests" },
    { 431, "Request Header Fields Too Large" },
    { 451, "Unavailable For Legal Reasons" },
    { 500, "Internal Server Error" },
    { 501, "Not Implemented" },
    { 502, "Bad Gateway" },
    { 503, "Service Unavailable" },
    { 504, "Gateway Timeout" },
    { 505, "HTTP Version Not Supported" },
    { 506, "Variant Also Negotiates" },
    { 507, "Insufficient Storage" },
    { 508, "Loop Detected" },
    { 510, "Not Extended" },
    { 511, "Network Authentication Required" },
});

void global_init()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string lower(std::string_view text)
{
    std::string out(text);
    std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

std::string_view trim_ascii(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

std::string charset_of(std::string_view content_type)
{
    auto rest = content_type;
    while (true) {
        auto semicolon = rest.find(';');
        if (semicolon == std::string_view::npos)
            return {};
        rest.remove_prefix(semicolon + 1);
        auto parameter = trim_ascii(rest.substr(0, rest.find(';')));
        auto equals = parameter.find('=');
        if (equals == std::string_view::npos || lower(trim_ascii(parameter.substr(0, equals))) != "charset")
            continue;
        auto value = trim_ascii(parameter.substr(equals + 1));
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
            value = value.substr(1, value.size() - 2);
        return lower(value);
    }
}

void append_code_point(std::string& out, char32_t code)
{
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Each maximal ill-formed subsequence becomes one U+FFFD, as the Unicode standard recommends.
std::string utf8_lossy(std::string_view bytes)
{
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        auto lead = static_cast<unsigned char>(bytes[i]);
        if (lead < 0x80) {
            out += static_cast<char>(lead);
            ++i;
            continue;
        }
        std::size_t length = 0;
        unsigned char low = 0x80, high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            if (lead == 0xE0)
                low = 0xA0;
            if (lead == 0xED)
                high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            if (lead == 0xF0)
                low = 0x90;
            if (lead == 0xF4)
                high = 0x8F;
        }
        if (length == 0) {
            out += kReplacement;
            ++i;
            continue;
        }
        std::size_t taken = 1;
        while (taken < length && i + taken < bytes.size()) {
            auto next = static_cast<unsigned char>(bytes[i + taken]);
            if (next < low || next > high)
                break;
            low = 0x80;
            high = 0xBF;
            ++taken;
        }
        if (taken == length)
            out.append(bytes.substr(i, length));
        else
            out += kReplacement;
        i += taken;
    }
    return out;
}

std::string scheme_of(std::string_view url)
{
    auto colon = url.find("://");
    return colon == std::string_view::npos ? std::string {} : lower(url.substr(0, colon));
}

Failure other(std::string text)
{
    return Failure { FailureKind::Other, std::move(text) };
}

// libcurl names the step that noticed a time-out or a failed connection in its text, so only its
// code tells the kind.
FailureKind kind_of(CURLcode code)
{
    switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
        return FailureKind::TimedOut;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
        return FailureKind::NoConnection;
    default:
        return FailureKind::Other;
    }
}

struct Transfer {
    CURL* handle { nullptr };
    Request const* request { nullptr };
    std::string body;
    std::size_t max_body { 0 };
    bool skipped { false };
    bool too_large { false };
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user)
{
    auto& transfer = *static_cast<Transfer*>(user);
    long status = 0;
    curl_easy_getinfo(transfer.handle, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status > 299) {
        // The status decides; an error page's body is not worth receiving.
        transfer.skipped = true;
        return 0;
    }
    auto bytes = size * count;
    if (transfer.body.size() + bytes > transfer.max_body) {
        transfer.too_large = true;
        return 0;
    }
    transfer.body.append(data, bytes);
    if (transfer.request->on_chunk) {
        curl_off_t total = -1;
        curl_easy_getinfo(transfer.handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &total);
        transfer.request->on_chunk(bytes, total >= 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(total)) : std::nullopt);
    }
    return bytes;
}

class CurlClient final : public Client {
public:
    std::expected<Response, Failure> send(Request const& request) override
    {
        global_init();
        std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(), &curl_easy_cleanup);
        if (!handle)
            return std::unexpected(other("could not create an HTTP client"));
        CURL* curl = handle.get();

        auto scheme = scheme_of(request.url);
        if (scheme != "https" && scheme != "http")
            return std::unexpected(other(fmt::format("unsupported address scheme \"{}\"", scheme)));

        curl_slist* headers = nullptr;
        for (auto const& [name, value] : request.headers) {
            if (!valid_header_value(value))
                return std::unexpected(other(fmt::format("invalid value for header `{}`", name)));
            headers = curl_slist_append(headers, fmt::format("{}: {}", name, value).c_str());
        }
        // NOTE: curl would otherwise hold a body over 1 KiB back for a "100 Continue" first.
        headers = curl_slist_append(headers, "Expect:");
        std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_list(headers, &curl_slist_free_all);

        Transfer transfer;
        transfer.handle = curl;
        transfer.request = &request;
        transfer.max_body = request.max_body;
        char error_buffer[CURL_ERROR_SIZE] = {};

        curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
        curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
        // Redirects keep the first request's scheme: an HTTPS request never continues in clear
        // text. curl drops a custom authorization header when a redirect leaves the host.
        curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
        curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, scheme.c_str());
        curl_easy_setopt(curl, CURLOPT_UNRESTRICTED_AUTH, 0L);
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
        curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
        if (request.connect_timeout)
            curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout->count()));
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, header_list.get());
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &on_body);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
        if (request.method == "POST") {
            curl_easy_setopt(curl, CURLOPT_POST, 1L);
            curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
            curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        } else if (request.method != "GET") {
            curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        }

        auto code = curl_easy_perform(curl);
        if (transfer.too_large)
            return std::unexpected(Failure { FailureKind::TooLarge, fmt::format("the answer is larger than {} bytes", request.max_body) });
        if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && transfer.skipped)) {
            std::string detail = error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(code);
            return std::unexpected(Failure { kind_of(code), std::move(detail) });
        }

        Response response;
        long status = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        response.status = static_cast<int>(status);
        char* content_type = nullptr;
        if (curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &content_type) == CURLE_OK && content_type)
            response.content_type = content_type;
        if (response.success())
            response.body = std::move(transfer.body);
        return response;
    }
};

} // namespace

std::unique_ptr<Client> make_curl_client()
{
    return std::make_unique<CurlClient>();
}

std::string_view reason_phrase(int status)
{
    auto found = std::ranges::find(kReasons, status, &Reason::status);
    return found == kReasons.end() ? std::string_view("<unknown status code>") : found->text;
}

std::string status_text(int status)
{
    return fmt::format("{} {}", status, reason_phrase(status));
}

std::string encode_path_segment(std::string_view text)
{
    // "." and ".." would be taken as steps up the path, not as a name.
    if (text == "." || text == "..")
        return text == "." ? "%2E" : "%2E%2E";
    std::string out;
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        if (std::isalnum(byte) || c == '-' || c == '.' || c == '_' || c == '~')
            out += c;
        else
            out += fmt::format("%{:02X}", byte);
    }
    return out;
}

std::string decode_body(std::string_view body, std::string_view content_type)
{
    auto charset = charset_of(content_type);
    if (charset == "iso-8859-1" || charset == "latin1" || charset == "us-ascii" || charset == "ascii") {
        std::string out;
        out.reserve(body.size());
        for (char c : body)
            append_code_point(out, static_cast<unsigned char>(c));
        return out;
    }
    return utf8_lossy(body);
}

bool valid_utf8(std::string_view bytes)
{
    return utf8_lossy(bytes) == bytes;
}

bool valid_header_value(std::string_view text)
{
    return std::ranges::none_of(text, [](char c) {
        auto byte = static_cast<unsigned char>(c);
        return (byte < 0x20 && c != '\t') || byte == 0x7F;
    });
}

} // namespace tlx_pellum::http
