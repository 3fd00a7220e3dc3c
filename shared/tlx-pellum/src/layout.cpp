/*
 * Turns the layout text sent by the service into a Layout value, and writes a Layout back out as
 * JSON. Each read_* function opens one JSON object as a Record with its list of keys and fills a
 * fresh struct field by field. A field is either an optional that stays empty when its key is
 * missing, or is filled through or_default. Nested objects and lists are read by calling the
 * matching read_* function. The *_json writers mirror the readers one to one: an empty optional
 * becomes null and a defaulted field is written as its plain value. parse_layout is the entry
 * point for text, and Layout::serialize compacts what to_json builds.
 */
#include <tlx_pellum/layout.hpp>

#include <tlx_core/expected.hpp>
#include <tlx_pellum/reader.hpp>

namespace tlx_pellum::layout {

namespace {

using reader::Read;
using reader::ReadError;
using reader::Record;
using reader::Value;
using tlx_core::Json;
using tlx_core::json_read::invalid_type;

// Every field of the model takes its default when its key is missing.
template <typename T, typename Reader>
Read<T> or_default(Record const& record, std::string_view name, Reader&& read)
{
    // T {} gives false for bool, 0 for a number and an empty string or vector, so a record without
    // "position" yields position 0 and one without "title" an empty title.
    return record.with_default(name, T {}, std::forward<Reader>(read));
}

Read<Modifiers> read_modifiers(Value const& value)
{
    // The braced list names the keys this record reads, one for each of the eight flags filled
    // below.
    auto record = TLX_TRY(Record::open(value, "Modifiers",
        { "leftCtrl", "leftShift", "leftAlt", "leftGui", "rightCtrl", "rightShift", "rightAlt", "rightGui" }));
    Modifiers out;
    // Each flag falls back to false and modifiers_json always writes all eight, so an object
    // holding only "leftCtrl": true is written back with the other seven present as false.
    out.leftCtrl = TLX_TRY(or_default<bool>(record, "leftCtrl", reader::flag));
    out.leftShift = TLX_TRY(or_default<bool>(record, "leftShift", reader::flag));
    out.leftAlt = TLX_TRY(or_default<bool>(record, "leftAlt", reader::flag));
    out.leftGui = TLX_TRY(or_default<bool>(record, "leftGui", reader::flag));
    out.rightCtrl = TLX_TRY(or_default<bool>(record, "rightCtrl", reader::flag));
    out.rightShift = TLX_TRY(or_default<bool>(record, "rightShift", reader::flag));
    out.rightAlt = TLX_TRY(or_default<bool>(record, "rightAlt", reader::flag));
    out.rightGui = TLX_TRY(or_default<bool>(record, "rightGui", reader::flag));
    return out;
}

Read<MacroStep> read_macro_step(Value const& value)
{
    auto record = TLX_TRY(Record::open(value, "MacroStep", { "code", "delay", "modifiers" }));
    MacroStep out;
    // code defaults to an empty string, while delay and modifiers stay empty optionals that
    // macro_step_json writes back as null.
    out.code = TLX_TRY(or_default<std::string>(record, "code", reader::text));
    out.delay = TLX_TRY(record.optional("delay", reader::u32));
    out.modifiers = TLX_TRY(record.optional("modifiers", read_modifiers));
    return out;
}

Read<Macro> read_macro(Value const& value)
{
    auto record = TLX_TRY(Record::open(value, "Macro", { "name", "keys", "applyAlt", "endEnter" }));
    Macro out;
    out.name = TLX_TRY(record.optional("name", reader::text));
    // keys defaults to an empty vector; when present, each element is read in order with
    // read_macro_step.
    out.keys = TLX_TRY(or_default<std::vector<MacroStep>>(record, "keys",
        [](Value const& list) { return reader::list(list, read_macro_step); }));
    out.applyAlt = TLX_TRY(or_default<bool>(record, "applyAlt", reader::flag));
    out.endEnter = TLX_TRY(or_default<bool>(record, "endEnter", reader::flag));
    return out;
}

Read<KeyStep> read_key_step(Value const& value)
{
    auto record = TLX_TRY(Record::open(value, "KeyStep", { "code", "color", "layer", "macro", "modifiers", "description" }));
    KeyStep out;
    out.code = TLX_TRY(or_default<std::string>(record, "code", reader::text));
    out.color = TLX_TRY(record.optional("color", reader::text));
    // layer is read with reader::u8, which reads with an upper bound of 255.
    out.layer = TLX_TRY(record.optional("layer", reader::u8));
    // A step can hold a whole Macro, so read_macro, and through it read_macro_step and
    // read_modifiers, run inside each key step that has one.
    out.macro = TLX_TRY(record.optional("macro", read_macro));
    out.modifiers = TLX_TRY(record.optional("modifiers", read_modifiers));
    out.description = TLX_TRY(record.optional("description", reader::text));
    return out;
}

Read<PellumKey> read_key(Value const& value)
{
    auto record = TLX_TRY(Record::open(value, "PellumKey",
        { "tap", "hold", "doubleTap", "tapHold", "customLabel", "glowColor", "icon", "emoji", "tappingTerm" }));
    PellumKey out;
    // The four actions are independent optionals read by the same read_key_step; a key with only
    // "tap" leaves hold, doubleTap and tapHold empty, and key_json writes them as null.
    out.tap = TLX_TRY(record.optional("tap", read_key_step));
    out.hold = TLX_TRY(record.optional("hold", read_key_step));
    out.doubleTap = TLX_TRY(record.optional("doubleTap", read_key_step));
    out.tapHold = TLX_TRY(record.optional("tapHold", read_key_step));
    out.customLabel = TLX_TRY(record.optional("customLabel", reader::text));
    out.glowColor = TLX_TRY(record.optional("glowColor", reader::text));
    out.icon = TLX_TRY(record.optional("icon", reader::text));
    out.emoji = TLX_TRY(record.optional("emoji", reader::text));
    out.tappingTerm = TLX_TRY(record.optional("tappingTerm", reader::u32));
    return out;
}

Read<std::vector<PellumKey>> read_key_array(Value const& value)
{
    // Reads every element with read_key; both the Array and String branches of read_layer_keys end
    // here.
    return reader::list(value, read_key);
}

// The service sends a layer's keys as an array, or as a string holding the array's text.
Read<std::vector<PellumKey>> read_layer_keys(Value const& value)
{
    // Chooses how to read the "keys" value by its JSON kind, not by its content.
    switch (value.kind()) {
    case Value::Kind::Null:
        // A null keys value reads as a layer with no keys, the same result or_default gives when
        // the key is missing.
        return std::vector<PellumKey> {};
    case Value::Kind::String: {
        // Faults inside the string's text are placed within that text.
        auto inner = TLX_TRY(tlx_core::json_read::parse(value.as_string()));
        return read_key_array(inner);
    }
    case Value::Kind::Array: {
        auto keys = read_key_array(value);
        if (!keys)
            return std::unexpected(ReadError { std::move(keys).error().message, value.end() });
        return keys;
    }
    default:
        // Numbers, booleans and objects fail here with invalid_type, naming "a sequence" as the
        // kind expected.
        return std::unexpected(invalid_type(value, "a sequence"));
    }
}

Read<Layer> read_layer(Value const& value)
{
    auto record = TLX_TRY(Record::open(value, "Layer", { "hashId", "builtIn", "position", "title", "color", "keys" }));
    Layer out;
    out.hashId = TLX_TRY(record.optional("hashId", reader::text));
    out.builtIn = TLX_TRY(record.optional("builtIn", reader::text));
    // position is read as u8 and defaults to 0, so after reading, a missing position cannot be
    // told apart from an explicit 0.
    out.position = TLX_TRY(or_default<std::uint8_t>(record, "position", reader::u8));
    out.title = TLX_TRY(or_default<std::string>(record, "title", reader::text));
    out.color = TLX_TRY(record.optional("color", reader::text));
    // A missing keys key gives an empty vector through or_default; a present value goes through
    // read_layer_keys and its kind checks.
    out.keys = TLX_TRY(or_default<std::vector<PellumKey>>(record, "keys", read_layer_keys));
    return out;
}

Read<Revision> read_revision(Value const& value)
{
    auto record = TLX_TRY(Record::open(value, "Revision",
        { "hashId", "title", "createdAt", "model", "qmkVersion", "qmkUptodate", "hasDeletedLayers", "md5", "hexUrl",
            "zipUrl", "layers" }));
    Revision out;
    out.hashId = TLX_TRY(record.optional("hashId", reader::text));
    out.title = TLX_TRY(record.optional("title", reader::text));
    out.createdAt = TLX_TRY(record.optional("createdAt", reader::text));
    // model is the one Revision string that defaults to empty instead of staying optional, so
    // revision_json always writes it as a string.
    out.model = TLX_TRY(or_default<std::string>(record, "model", reader::text));
    out.qmkVersion = TLX_TRY(record.optional("qmkVersion", reader::text));
    // qmkUptodate keeps "missing" apart from false and is written back as null, whereas
    // hasDeletedLayers on the next line turns a missing value into false.
    out.qmkUptodate = TLX_TRY(record.optional("qmkUptodate", reader::flag));
    out.hasDeletedLayers = TLX_TRY(or_default<bool>(record, "hasDeletedLayers", reader::flag));
    out.md5 = TLX_TRY(record.optional("md5", reader::text));
    out.hexUrl = TLX_TRY(record.optional("hexUrl", reader::text));
    out.zipUrl = TLX_TRY(record.optional("zipUrl", reader::text));
    // Layers are read in order with read_layer, and array_of keeps that order on output.
    out.layers = TLX_TRY(or_default<std::vector<Layer>>(record, "layers",
        [](Value const& list) { return reader::list(list, read_layer); }));
    return out;
}

Read<Tag> read_tag(Value const& value)
{
    auto record = TLX_TRY(Record::open(value, "Tag", { "id", "hashId", "name" }));
    Tag out;
    out.id = TLX_TRY(record.optional("id", reader::text));
    out.hashId = TLX_TRY(record.optional("hashId", reader::text));
    out.name = TLX_TRY(or_default<std::string>(record, "name", reader::text));
    return out;
}

Read<Layout> read_layout(Value const& value)
{
    auto record = TLX_TRY(Record::open(value, "Layout",
        { "hashId", "title", "geometry", "privacy", "tags", "lastRevisionCompiled", "isLatestRevision", "revision" }));
    Layout out;
    out.hashId = TLX_TRY(record.optional("hashId", reader::text));
    out.title = TLX_TRY(or_default<std::string>(record, "title", reader::text));
    out.geometry = TLX_TRY(record.optional("geometry", reader::text));
    out.privacy = TLX_TRY(or_default<bool>(record, "privacy", reader::flag));
    out.tags = TLX_TRY(or_default<std::vector<Tag>>(record, "tags",
        [](Value const& list) { return reader::list(list, read_tag); }));
    out.lastRevisionCompiled = TLX_TRY(or_default<bool>(record, "lastRevisionCompiled", reader::flag));
    out.isLatestRevision = TLX_TRY(or_default<bool>(record, "isLatestRevision", reader::flag));
    // A layout without "revision" still gets a full Revision {}, so to_json writes a revision
    // object with model "" and an empty layers array rather than null.
    out.revision = TLX_TRY(or_default<Revision>(record, "revision", read_revision));
    return out;
}

template <typename T, typename Writer>
Json optional_record(std::optional<T> const& value, Writer&& write)
{
    // An empty optional becomes JSON null; a present one is handed to the writer, such as
    // modifiers_json or key_step_json.
    return value ? write(*value) : Json(nullptr);
}

template <typename T, typename Writer>
Json array_of(std::vector<T> const& items, Writer&& write)
{
    // Starting from Json::array() makes an empty vector come out as [] rather than null.
    auto out = Json::array();
    for (auto const& item : items)
        out.push_back(write(item));
    return out;
}

Json modifiers_json(Modifiers const& m)
{
    // Built directly as an object of eight pairs, since every flag is a plain bool with no
    // optional to map to null.
    return Json { { "leftCtrl", m.leftCtrl }, { "leftShift", m.leftShift }, { "leftAlt", m.leftAlt },
        { "leftGui", m.leftGui }, { "rightCtrl", m.rightCtrl }, { "rightShift", m.rightShift },
        { "rightAlt", m.rightAlt }, { "rightGui", m.rightGui } };
}

Json macro_step_json(MacroStep const& step)
{
    Json out = Json::object();
    out["code"] = step.code;
    out["delay"] = tlx_core::optional_json(step.delay);
    out["modifiers"] = optional_record(step.modifiers, modifiers_json);
    return out;
}

Json macro_json(Macro const& macro)
{
    Json out = Json::object();
    out["name"] = tlx_core::optional_json(macro.name);
    out["keys"] = array_of(macro.keys, macro_step_json);
    out["applyAlt"] = macro.applyAlt;
    out["endEnter"] = macro.endEnter;
    return out;
}

Json key_step_json(KeyStep const& step)
{
    Json out = Json::object();
    out["code"] = step.code;
    out["color"] = tlx_core::optional_json(step.color);
    out["layer"] = tlx_core::optional_json(step.layer);
    out["macro"] = optional_record(step.macro, macro_json);
    out["modifiers"] = optional_record(step.modifiers, modifiers_json);
    out["description"] = tlx_core::optional_json(step.description);
    return out;
}

Json key_json(PellumKey const& key)
{
    Json out = Json::object();
    out["tap"] = optional_record(key.tap, key_step_json);
    out["hold"] = optional_record(key.hold, key_step_json);
    out["doubleTap"] = optional_record(key.doubleTap, key_step_json);
    out["tapHold"] = optional_record(key.tapHold, key_step_json);
    out["customLabel"] = tlx_core::optional_json(key.customLabel);
    out["glowColor"] = tlx_core::optional_json(key.glowColor);
    out["icon"] = tlx_core::optional_json(key.icon);
    out["emoji"] = tlx_core::optional_json(key.emoji);
    out["tappingTerm"] = tlx_core::optional_json(key.tappingTerm);
    return out;
}

Json layer_json(Layer const& layer)
{
    Json out = Json::object();
    out["hashId"] = tlx_core::optional_json(layer.hashId);
    out["builtIn"] = tlx_core::optional_json(layer.builtIn);
    out["position"] = layer.position;
    out["title"] = layer.title;
    out["color"] = tlx_core::optional_json(layer.color);
    // Keys are always written as a JSON array, so a layer read from the string form "keys":
    // "[...]" comes back with an array.
    out["keys"] = array_of(layer.keys, key_json);
    return out;
}

Json revision_json(Revision const& revision)
{
    Json out = Json::object();
    out["hashId"] = tlx_core::optional_json(revision.hashId);
    out["title"] = tlx_core::optional_json(revision.title);
    out["createdAt"] = tlx_core::optional_json(revision.createdAt);
    out["model"] = revision.model;
    out["qmkVersion"] = tlx_core::optional_json(revision.qmkVersion);
    out["qmkUptodate"] = tlx_core::optional_json(revision.qmkUptodate);
    out["hasDeletedLayers"] = revision.hasDeletedLayers;
    out["md5"] = tlx_core::optional_json(revision.md5);
    out["hexUrl"] = tlx_core::optional_json(revision.hexUrl);
    out["zipUrl"] = tlx_core::optional_json(revision.zipUrl);
    out["layers"] = array_of(revision.layers, layer_json);
    return out;
}

Json tag_json(Tag const& tag)
{
    Json out = Json::object();
    out["id"] = tlx_core::optional_json(tag.id);
    out["hashId"] = tlx_core::optional_json(tag.hashId);
    out["name"] = tag.name;
    return out;
}

} // namespace

std::expected<Layout, ClientError> parse_layout(std::string_view text)
{
    // read_text turns the text into a Value and hands it to read_layout; a text that fails to
    // parse and a field that fails to read both come back as the ClientError.
    return reader::read_text(text, read_layout);
}

Json to_json(Layout const& layout)
{
    Json out = Json::object();
    out["hashId"] = tlx_core::optional_json(layout.hashId);
    out["title"] = layout.title;
    out["geometry"] = tlx_core::optional_json(layout.geometry);
    out["privacy"] = layout.privacy;
    out["tags"] = array_of(layout.tags, tag_json);
    out["lastRevisionCompiled"] = layout.lastRevisionCompiled;
    out["isLatestRevision"] = layout.isLatestRevision;
    // The revision is always written as an object, because Layout holds it by value rather than as
    // an optional.
    out["revision"] = revision_json(layout.revision);
    return out;
}

std::string Layout::serialize() const
{
    // compact gives the single-line form of to_json's result, so serialize and to_json carry the
    // same keys and values.
    return tlx_core::compact(to_json(*this));
}

} // namespace tlx_pellum::layout
