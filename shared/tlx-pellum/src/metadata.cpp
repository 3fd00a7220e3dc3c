/*
 * Reads the configurator's key metadata document into a Document of keys and categories, then adds
 * lookup indexes and a keycode alias table. fetch_metadata fetches the text from a URL that
 * startup_data_url builds from the web address and a release tag. parse_document reads that text
 * with the record readers here and then fills key_index, category_index and aliases. to_json
 * writes the keys and categories back out. The indexes hold positions in the keys and categories
 * vectors, so they match only while those vectors are unchanged.
 */
#include <tlx_pellum/metadata.hpp>

#include <fmt/format.h>

#include <tlx_core/expected.hpp>
#include <tlx_pellum/client.hpp>
#include <tlx_pellum/reader.hpp>

namespace tlx_pellum::metadata {

namespace {

using reader::Read;
using reader::Record;
using reader::Value;
using tlx_core::Json;

template <typename T, typename Reader>
Read<T> or_default(Record const& record, std::string_view name, Reader&& read)
{
    // A missing key takes T {}: an empty code or label, 0 for key_category_id or id, and false for
    // every flag.
    return record.with_default(name, T {}, std::forward<Reader>(read));
}

Read<Labels> read_labels(Value const& value)
{
    auto record = TLX_TRY(Record::open(value, "Labels", { "label", "glyph" }));
    Labels out;
    out.label = TLX_TRY(record.optional("label", reader::text));
    out.glyph = TLX_TRY(record.optional("glyph", reader::text));
    return out;
}

Read<OsLabels> read_os_labels(Value const& value)
{
    auto record = TLX_TRY(Record::open(value, "OsLabels", { "linux", "osx", "win", "others" }));
    OsLabels out;
    // Each operating system's labels are a separate optional, so a key can carry "osx" without
    // "win"; write_key writes each absent one as null.
    out.linux = TLX_TRY(record.optional("linux", read_labels));
    out.osx = TLX_TRY(record.optional("osx", read_labels));
    out.win = TLX_TRY(record.optional("win", read_labels));
    out.others = TLX_TRY(record.optional("others", read_labels));
    return out;
}

Read<Params> read_params(Value const& value)
{
    auto record = TLX_TRY(Record::open(value, "Params", { "layer", "max_layers" }));
    Params out;
    out.layer = TLX_TRY(record.optional("layer", reader::text));
    // max_layers is read with reader::u8 and stays empty when its key is missing.
    out.max_layers = TLX_TRY(record.optional("max_layers", reader::u8));
    return out;
}

Read<KeyData> read_key(Value const& value)
{
    auto record = TLX_TRY(Record::open(value, "KeyData",
        { "code", "label", "glyph", "tag", "description", "key_category_id", "os", "params", "deleted", "modifiable",
            "tap", "hold", "doubleTap", "tapHold" }));
    KeyData out;
    out.code = TLX_TRY(or_default<std::string>(record, "code", reader::text));
    out.label = TLX_TRY(or_default<std::string>(record, "label", reader::text));
    out.glyph = TLX_TRY(record.optional("glyph", reader::text));
    out.tag = TLX_TRY(record.optional("tag", reader::text));
    out.description = TLX_TRY(record.optional("description", reader::text));
    // A missing key_category_id reads as 0, and a category with a missing id also gets id 0, so
    // the two match through category_index.
    out.key_category_id = TLX_TRY(or_default<std::uint32_t>(record, "key_category_id", reader::u32));
    out.os = TLX_TRY(record.optional("os", read_os_labels));
    out.params = TLX_TRY(record.optional("params", read_params));
    out.deleted = TLX_TRY(or_default<bool>(record, "deleted", reader::flag));
    out.modifiable = TLX_TRY(or_default<bool>(record, "modifiable", reader::flag));
    out.tap = TLX_TRY(or_default<bool>(record, "tap", reader::flag));
    out.hold = TLX_TRY(or_default<bool>(record, "hold", reader::flag));
    out.doubleTap = TLX_TRY(or_default<bool>(record, "doubleTap", reader::flag));
    out.tapHold = TLX_TRY(or_default<bool>(record, "tapHold", reader::flag));
    return out;
}

Read<Category> read_category(Value const& value)
{
    auto record = TLX_TRY(Record::open(value, "Category", { "id", "code", "name" }));
    Category out;
    out.id = TLX_TRY(or_default<std::uint32_t>(record, "id", reader::u32));
    out.code = TLX_TRY(or_default<std::string>(record, "code", reader::text));
    out.name = TLX_TRY(or_default<std::string>(record, "name", reader::text));
    return out;
}

Read<Document> read_document(Value const& value)
{
    auto record = TLX_TRY(Record::open(value, "Document", { "keys", "categories" }));
    Document out;
    out.keys = TLX_TRY(or_default<std::vector<KeyData>>(record, "keys",
        [](Value const& list) { return reader::list(list, read_key); }));
    out.categories = TLX_TRY(or_default<std::vector<Category>>(record, "categories",
        [](Value const& list) { return reader::list(list, read_category); }));
    return out;
}

std::map<std::string, std::string> read_aliases()
{
    std::map<std::string, std::string> out;
    // KEYCODE_ALIASES is parsed again each time a document is parsed; the table is used only when
    // its top level is an object whose values are all strings.
    auto parsed = tlx_core::json_read::parse(KEYCODE_ALIASES);
    if (!parsed || parsed->kind() != Value::Kind::Object)
        return {};
    for (auto const& [key, value] : parsed->members()) {
        if (value.kind() != Value::Kind::String)
            return {};
        out[key] = value.as_string();
    }
    return out;
}

Json optional_text(std::optional<std::string> const& text)
{
    return text ? Json(*text) : Json(nullptr);
}

Json write_labels(std::optional<Labels> const& labels)
{
    if (!labels)
        return nullptr;
    Json out = Json::object();
    out["label"] = optional_text(labels->label);
    out["glyph"] = optional_text(labels->glyph);
    return out;
}

Json write_key(KeyData const& key)
{
    Json out = Json::object();
    out["code"] = key.code;
    out["label"] = key.label;
    out["glyph"] = optional_text(key.glyph);
    out["tag"] = optional_text(key.tag);
    out["description"] = optional_text(key.description);
    out["key_category_id"] = key.key_category_id;
    // An absent os or params is written as null, while a present one is always written as an
    // object with all of its keys, each null when empty.
    if (key.os) {
        Json os = Json::object();
        os["linux"] = write_labels(key.os->linux);
        os["osx"] = write_labels(key.os->osx);
        os["win"] = write_labels(key.os->win);
        os["others"] = write_labels(key.os->others);
        out["os"] = std::move(os);
    } else {
        out["os"] = nullptr;
    }
    if (key.params) {
        Json params = Json::object();
        params["layer"] = optional_text(key.params->layer);
        // max_layers is a number, so it is mapped to a number or null here instead of through
        // optional_text.
        params["max_layers"] = key.params->max_layers ? Json(*key.params->max_layers) : Json(nullptr);
        out["params"] = std::move(params);
    } else {
        out["params"] = nullptr;
    }
    out["deleted"] = key.deleted;
    out["modifiable"] = key.modifiable;
    out["tap"] = key.tap;
    out["hold"] = key.hold;
    out["doubleTap"] = key.doubleTap;
    out["tapHold"] = key.tapHold;
    return out;
}

} // namespace

std::string release_tag(std::string_view version)
{
    // Joins the version and RELEASE_TARGET with a hyphen, e.g. version "2.1" gives "2.1-" followed
    // by RELEASE_TARGET.
    return fmt::format("{}-{}", version, RELEASE_TARGET);
}

std::string startup_data_url(client::Addresses const& addresses, std::string_view release_tag)
{
    // addresses.web is joined with a single slash, so a trailing slash on web gives a double
    // slash; the release tag is inserted as given, without escaping.
    return fmt::format("{}/{}?release={}", addresses.web, STARTUP_DATA_FILE, release_tag);
}

std::expected<std::string, ClientError> fetch_metadata(client::Addresses const& addresses, std::string_view release_tag)
{
    http::Request request;
    request.url = startup_data_url(addresses, release_tag);
    // Only the URL is set, so every other field keeps http::Request's defaults; the string or
    // ClientError from configurator_request is returned unchanged.
    return client::configurator_request(std::move(request));
}

std::expected<Document, ClientError> parse_document(std::string_view text)
{
    // The indexes are built only after the whole document has been read without error.
    auto document = TLX_TRY(reader::read_text(text, read_document));
    // Each code maps to its position in keys, and with duplicate codes the later position wins,
    // e.g. codes "A", "B", "A" give key_index["A"] == 2.
    for (std::size_t i = 0; i < document.keys.size(); ++i)
        document.key_index[document.keys[i].code] = i;
    // Category ids are indexed the same way, with later duplicates overwriting earlier ones.
    for (std::size_t i = 0; i < document.categories.size(); ++i)
        document.category_index[document.categories[i].id] = i;
    // A broken alias table yields an empty map instead of failing the parse.
    document.aliases = read_aliases();
    return document;
}

tlx_core::Json to_json(Document const& document)
{
    // Only keys and categories are written; key_index, category_index and aliases are left out,
    // and parse_document rebuilds them when the text is read back.
    Json keys = Json::array();
    for (auto const& key : document.keys)
        keys.push_back(write_key(key));
    Json categories = Json::array();
    for (auto const& category : document.categories) {
        Json out = Json::object();
        out["id"] = category.id;
        out["code"] = category.code;
        out["name"] = category.name;
        categories.push_back(std::move(out));
    }
    Json reply = Json::object();
    reply["keys"] = std::move(keys);
    reply["categories"] = std::move(categories);
    return reply;
}

} // namespace tlx_pellum::metadata
