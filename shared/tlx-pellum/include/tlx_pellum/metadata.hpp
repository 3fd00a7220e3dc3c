// The configurator's keycode document: every keycode with its legends, category, parameters and
// flags, the keycode categories, and the alias table of older keycode names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tlx_core/json.hpp>
#include <tlx_pellum/client.hpp>
#include <tlx_pellum/error.hpp>

namespace tlx_pellum::metadata {

/// The document's file at the root of the configurator's web site.
inline constexpr std::string_view STARTUP_DATA_FILE = "tarnell-startup-data.json";
/// The platform the release tag names, which selects the document's variant.
inline constexpr std::string_view RELEASE_TARGET = "linux";

struct Labels {
    std::optional<std::string> label;
    std::optional<std::string> glyph;
    bool operator==(Labels const&) const = default;
};

/// Legends per operating system.
struct OsLabels {
    std::optional<Labels> linux;
    std::optional<Labels> osx;
    std::optional<Labels> win;
    std::optional<Labels> others;
    bool operator==(OsLabels const&) const = default;
};

struct Params {
    std::optional<std::string> layer;
    std::optional<std::uint8_t> max_layers;
    bool operator==(Params const&) const = default;
};

struct KeyData {
    std::string code;
    std::string label;
    std::optional<std::string> glyph;
    std::optional<std::string> tag;
    std::optional<std::string> description;
    std::uint32_t key_category_id { 0 };
    std::optional<OsLabels> os;
    std::optional<Params> params;
    bool deleted { false };
    bool modifiable { false };
    bool tap { false };
    bool hold { false };
    bool doubleTap { false };
    bool tapHold { false };
    bool operator==(KeyData const&) const = default;
};

struct Category {
    std::uint32_t id { 0 };
    std::string code;
    std::string name;
    bool operator==(Category const&) const = default;
};

/// One read keycode document; never changed after reading.
struct Document {
    std::vector<KeyData> keys;
    std::vector<Category> categories;
    /// Code to position in `keys`; the last key with a code wins.
    std::map<std::string, std::size_t> key_index;
    /// Category id to position in `categories`; the last category with an id wins.
    std::map<std::uint32_t, std::size_t> category_index;
    /// From KEYCODE_ALIASES: present keycode name to its older or shorter name.
    std::map<std::string, std::string> aliases;
};

/// The alias table as the JSON text it is read from.
extern std::string_view const KEYCODE_ALIASES;

/// "{version}-linux".
std::string release_tag(std::string_view version);

/// "{web site}/tarnell-startup-data.json?release={tag}".
std::string startup_data_url(client::Addresses const& addresses, std::string_view release_tag);

/// Downloads the document's text: 15 s time-out, no authorization, 200 to 299 only.
std::expected<std::string, ClientError> fetch_metadata(client::Addresses const& addresses, std::string_view release_tag);

/// Reads the document; a fault is Unexpected "{message} at line {line} column {column}".
std::expected<Document, ClientError> parse_document(std::string_view text);

/// What the interface receives: {"keys": [...], "categories": [...]}, every member present.
tlx_core::Json to_json(Document const& document);

} // namespace tlx_pellum::metadata
