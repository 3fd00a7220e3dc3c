#include <tlx_pellum/client.hpp>

#include <fmt/format.h>

namespace tlx_pellum::client {

namespace {

constexpr auto kRequestTimeout = std::chrono::seconds(15);
constexpr std::string_view kPrivateMarker = "PrivateLayout";

reader::Read<GqlError> read_gql_error(reader::Value const& value)
{
    auto record = TLX_TRY(reader::Record::open(value, "GqlError", { "message" }));
    return GqlError { TLX_TRY(record.required("message", reader::text)) };
}

reader::Read<GqlData> read_gql_data(reader::Value const& value)
{
    auto record = TLX_TRY(reader::Record::open(value, "GqlData", { "layout" }));
    return GqlData { TLX_TRY(reader::positional_optional(record, "layout", reader::any)) };
}

reader::Read<AccountUser> read_account_user(reader::Value const& value)
{
    auto record = TLX_TRY(reader::open_secret(value, "AccountUser", { "name" }));
    return AccountUser { TLX_TRY(record.with_default("name", std::string {}, reader::text)) };
}

// Unicode's White_Space characters, the ones a pasted code may carry at its ends.
bool is_unicode_space(char32_t c)
{
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680
        || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The code point starting at `at` and its length; a broken sequence counts as one non-space byte.
std::pair<char32_t, std::size_t> decode_at(std::string_view text, std::size_t at)
{
    auto lead = static_cast<unsigned char>(text[at]);
    std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
    if (length == 0 || at + length > text.size())
        return { 0xFFFD, 1 };
    char32_t code = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i) {
        auto next = static_cast<unsigned char>(text[at + i]);
        if ((next & 0xC0) != 0x80)
            return { 0xFFFD, 1 };
        code = (code << 6) | (next & 0x3F);
    }
    return { code, length };
}

} // namespace

std::vector<std::string> pellum_servers(Addresses const& addresses, bool staging)
{
    std::vector<std::string> list { addresses.production };
    if (staging)
        list.push_back(addresses.staging);
    return list;
}

std::string_view const LAYOUT_QUERY = R"QUERY(
query getLayout($hashId: String!, $revisionId: String!, $geometry: String) {
    layout(hashId: $hashId, geometry: $geometry, revisionId: $revisionId) {
        ...LayoutData
    }
}

fragment LayoutData on Layout {
    privacy
    geometry
    hashId
    parent {
        hashId
    }
    tags {
        id
        hashId
        name
    }
    title
    user {
        annotation
        annotationPublic
        name
        hashId
        pictureUrl
    }
    revision {
        ...RevisionData
    }
    lastRevisionCompiled
    isLatestRevision
}

fragment RevisionData on Revision {
    createdAt
    hashId
    hexUrl
    model
    title
    config
    swatch
    zipUrl
    qmkVersion
    qmkUptodate
    hasDeletedLayers
    md5
    combos {
        keyIndices
        layerIdx
        name
        trigger
    }
    tour {
        ...TourData
    }
    layers {
        builtIn
        hashId
        keys
        position
        title
        color
        prevHashId
    }
}

fragment TourData on Tour {
    hashId
    url
    steps: tourSteps {
        hashId
        intro
        outro
        position
        content
        keyIndex
        layer {
            hashId
            position
        }
    }
}
)QUERY";

std::string layout_request_body(std::string_view layout_id, std::string_view revision_id, std::string_view geometry)
{
    // nlohmann::json keeps object members sorted by key, which is the order the body needs.
    nlohmann::json body = {
        { "query", LAYOUT_QUERY },
        { "operationName", "getLayout" },
        { "variables", { { "hashId", layout_id }, { "revisionId", revision_id }, { "geometry", geometry } } },
    };
    return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

reader::Read<GqlResponse> read_gql_response(reader::Value const& value)
{
    auto record = TLX_TRY(reader::Record::open(value, "GqlResponse", { "data", "errors" }));
    GqlResponse response;
    response.data = TLX_TRY(reader::positional_optional(record, "data", read_gql_data));
    response.errors = TLX_TRY(record.with_default("errors", std::vector<GqlError> {},
        [](reader::Value const& list) { return reader::list(list, read_gql_error); }));
    return response;
}

std::expected<std::string, ClientError> decide_layout(GqlResponse const& response)
{
    if (!response.errors.empty()) {
        std::vector<std::string> messages;
        for (auto const& error : response.errors) {
            if (error.message.find(kPrivateMarker) != std::string::npos)
                return std::unexpected(ClientError::private_layout());
            messages.push_back(error.message);
        }
        return std::unexpected(ClientError::rejected(std::move(messages)));
    }
    if (!response.data || !response.data->layout)
        return std::unexpected(ClientError::unknown_revision());
    return response.data->layout->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::expected<std::string, ClientError> configurator_request(http::Request request)
{
    request.timeout = kRequestTimeout;
    auto client = http::make_curl_client();
    auto response = client->send(request);
    if (!response)
        return std::unexpected(ClientError::unreachable(std::move(response).error().text));
    if (!response->success())
        return std::unexpected(ClientError::unreachable(http::status_text(response->status)));
    return http::decode_body(response->body, response->content_type);
}

std::expected<std::string, ClientError> fetch_layout(std::string_view base_url, std::optional<std::string> const& token,
                                                     std::string_view layout_id, std::string_view revision_id,
                                                     std::string_view geometry)
{
    http::Request request;
    request.method = "POST";
    request.url = fmt::format("{}/graphql", base_url);
    request.headers.emplace_back("content-type", "application/json");
    if (token)
        request.headers.emplace_back("authorization", fmt::format("bearer {}", *token));
    request.body = layout_request_body(layout_id, revision_id, geometry);
    auto text = TLX_TRY(configurator_request(std::move(request)));
    auto response = TLX_TRY(reader::read_text(text, read_gql_response));
    return decide_layout(response);
}

std::expected<std::string, ClientError> fetch_layout_with_fallback(Addresses const& addresses,
                                                                   std::optional<std::string> const& token,
                                                                   std::string_view layout_id,
                                                                   std::string_view revision_id,
                                                                   std::string_view geometry)
{
    auto production = fetch_layout(addresses.production, token, layout_id, revision_id, geometry);
    if (production || production.error().kind == ClientError::Kind::Private)
        return production;
    auto staging = fetch_layout(addresses.staging, token, layout_id, revision_id, geometry);
    if (!staging && staging.error().kind == ClientError::Kind::UnknownRevision)
        return production;
    return staging;
}

reader::Read<Account> read_account(reader::Value const& value)
{
    auto record = TLX_TRY(reader::open_secret(value, "Account", { "token", "user" }));
    Account account;
    account.token = TLX_TRY(record.required("token", reader::text));
    account.user = TLX_TRY(record.required("user", read_account_user));
    return account;
}

std::string trim_unicode(std::string_view text)
{
    std::size_t begin = 0;
    while (begin < text.size()) {
        auto [code, length] = decode_at(text, begin);
        if (!is_unicode_space(code))
            break;
        begin += length;
    }
    std::size_t end = begin;
    std::size_t at = begin;
    while (at < text.size()) {
        auto [code, length] = decode_at(text, at);
        at += length;
        if (!is_unicode_space(code))
            end = at;
    }
    return std::string(text.substr(begin, end - begin));
}

std::expected<Account, ClientError> request_sign_in(Addresses const& addresses, std::string_view phrase)
{
    auto trimmed = trim_unicode(phrase);
    if (trimmed.empty())
        return std::unexpected(ClientError::code_rejected());

    http::Request request;
    request.method = "POST";
    request.url = fmt::format("{}/authenticate/auth_phrase_challenge", addresses.production);
    request.headers.emplace_back("content-type", "application/json");
    request.body = nlohmann::json { { "phrase", trimmed } }.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    request.timeout = kRequestTimeout;

    auto response = http::make_curl_client()->send(request);
    if (!response)
        return std::unexpected(ClientError::unreachable(std::move(response).error().text));
    if (response->status >= 400 && response->status <= 499)
        return std::unexpected(ClientError::code_rejected());
    if (!response->success())
        return std::unexpected(ClientError::unreachable(http::status_text(response->status)));
    auto text = http::decode_body(response->body, response->content_type);
    auto account = TLX_TRY(reader::read_text(text, read_account));
    if (account.token.empty())
        return std::unexpected(ClientError::code_rejected());
    return account;
}

bool is_svg_document(std::string_view text)
{
    constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
    auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    if (text.starts_with(kByteOrderMark))
        text.remove_prefix(kByteOrderMark.size());

    // Everything XML allows before the root element.
    while (true) {
        while (!text.empty() && is_space(text.front()))
            text.remove_prefix(1);
        std::size_t end = std::string_view::npos;
        if (text.starts_with("<?")) {
            end = text.find("?>", 2);
            if (end != std::string_view::npos)
                end += 2;
        } else if (text.starts_with("<!--")) {
            end = text.find("-->", 4);
            if (end != std::string_view::npos)
                end += 3;
        } else if (text.starts_with("<!DOCTYPE")) {
            // An internal subset in brackets may hold ">" of its own.
            std::size_t depth = 0;
            for (std::size_t at = 9; at < text.size(); ++at) {
                if (text[at] == '[') {
                    ++depth;
                } else if (text[at] == ']' && depth > 0) {
                    --depth;
                } else if (text[at] == '>' && depth == 0) {
                    end = at + 1;
                    break;
                }
            }
        } else {
            break;
        }
        if (end == std::string_view::npos)
            return false;
        text.remove_prefix(end);
    }

    constexpr std::string_view kRoot = "<svg";
    if (!text.starts_with(kRoot) || text.size() == kRoot.size())
        return false;
    char after = text[kRoot.size()];
    return is_space(after) || after == '>' || after == '/';
}

std::expected<std::string, ClientError> fetch_key_icon(Addresses const& addresses, std::string_view name,
                                                       std::string_view variant)
{
    http::Request request;
    request.url = fmt::format("{}/{}", addresses.assets, http::encode_path_segment(fmt::format("{}-{}.svg", name, variant)));
    auto text = TLX_TRY(configurator_request(std::move(request)));
    if (!is_svg_document(text))
        return std::unexpected(ClientError::unexpected("not an SVG"));
    return text;
}

} // namespace tlx_pellum::client
