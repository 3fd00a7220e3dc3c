// The configurator client: the service's addresses, the GraphQL layout request with its
// production-then-staging fall-back, the pass-phrase sign-in and the key-picture download.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tlx_pellum/error.hpp>
#include <tlx_pellum/http.hpp>
#include <tlx_pellum/reader.hpp>

namespace tlx_pellum::client {

inline constexpr std::string_view PRODUCTION_URL = "https://pellum.brivane.io";
inline constexpr std::string_view STAGING_URL = "https://staging.pellum.brivane.io";
/// The configurator's web site, which publishes the keycode document and the layout links.
inline constexpr std::string_view WEB_URL = "https://configure.pellum.brivane.io";
/// Its host, which layout links name.
inline constexpr std::string_view WEB_HOST = WEB_URL.substr(std::string_view("https://").size());
/// The origin of the configurator's static files, where the key pictures live.
inline constexpr std::string_view ASSET_URL = "https://static.pellum.brivane.io";

/// The base addresses requests go to: the service's own unless the program is handed others
/// (a test's loopback server).
struct Addresses {
    std::string production { PRODUCTION_URL };
    std::string staging { STAGING_URL };
    std::string web { WEB_URL };
    std::string assets { ASSET_URL };

    bool operator==(Addresses const&) const = default;
};

/// Production, then staging when the `pellum_staging` setting is on.
std::vector<std::string> pellum_servers(Addresses const& addresses, bool staging);

/// The GraphQL document of the layout request.
extern std::string_view const LAYOUT_QUERY;

/// The layout request's body: compact JSON, the members of every object in key order.
std::string layout_request_body(std::string_view layout_id, std::string_view revision_id, std::string_view geometry);

struct GqlError {
    std::string message;
};

struct GqlData {
    std::optional<nlohmann::json> layout;
};

struct GqlResponse {
    std::optional<GqlData> data;
    std::vector<GqlError> errors;
};

reader::Read<GqlResponse> read_gql_response(reader::Value const& value);

/// What a read answer means: the layout as compact JSON text with its members in key order,
/// or the error it carries.
std::expected<std::string, ClientError> decide_layout(GqlResponse const& response);

/// One configurator request: a fresh client, the 15 s time-out, only 200 to 299 accepted.
/// On success the body decoded to UTF-8 text.
std::expected<std::string, ClientError> configurator_request(http::Request request);

/// Asks one server for a layout revision; a token adds `authorization: bearer {token}`.
std::expected<std::string, ClientError> fetch_layout(std::string_view base_url, std::optional<std::string> const& token,
                                                     std::string_view layout_id, std::string_view revision_id,
                                                     std::string_view geometry);

/// Production first; staging after any failure but Private; production's error is kept when
/// staging does not know the revision either.
std::expected<std::string, ClientError> fetch_layout_with_fallback(Addresses const& addresses,
                                                                   std::optional<std::string> const& token,
                                                                   std::string_view layout_id,
                                                                   std::string_view revision_id,
                                                                   std::string_view geometry);

struct AccountUser {
    std::string name;
};

/// The sign-in answer.
struct Account {
    std::string token;
    AccountUser user;
};

reader::Read<Account> read_account(reader::Value const& value);

/// Removes Unicode white space at both ends.
std::string trim_unicode(std::string_view text);

/// Exchanges a one-time pass phrase for an account; always asks production.
std::expected<Account, ClientError> request_sign_in(Addresses const& addresses, std::string_view phrase);

/// Whether the text is an SVG document: after an optional byte-order mark, XML declaration,
/// comments, processing instructions and document type, the root element is `svg`. An HTML
/// page that merely holds an inline picture is not one.
bool is_svg_document(std::string_view text);

/// Downloads one variant ("dark", "light") of a key picture from the asset host: the name and
/// the variant form one percent-encoded path segment "{name}-{variant}.svg". No authorization.
/// Anything but an SVG document is Unexpected "not an SVG".
std::expected<std::string, ClientError> fetch_key_icon(Addresses const& addresses, std::string_view name,
                                                       std::string_view variant);

} // namespace tlx_pellum::client
