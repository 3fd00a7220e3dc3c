/*
 * Converts the settings record to and from JSON and keeps the live copy in SettingsStore. Reading
 * goes from text through parse and refuse_duplicate_keys to read_settings. There each record lists
 * the keys it may hold, and a missing key either takes a default or stays empty. Settings::load
 * never fails: a missing, unreadable or invalid file gives default settings. SettingsStore guards
 * the record with m_settings' read and write, writes the whole file after every update, and on
 * reset clears memory and removes the file.
 */
#include <tarnell_lib/settings.hpp>

#include <tlx_core/expected.hpp>
#include <tlx_core/json_file.hpp>
#include <tlx_core/log.hpp>
#include <tlx_core/text.hpp>

namespace tarnell_lib::settings {

namespace {

// The log target for load and save warnings.
constexpr tlx_core::log::Target kLog { "tarnell_lib::settings" };

using tlx_core::Json;
using namespace tlx_core::json_read;

// An empty optional becomes JSON null, so unset fields are written as null rather than left out.
template <typename T>
Json optional_value(std::optional<T> const& value)
{
    return value ? Json(*value) : Json(nullptr);
}

std::expected<std::string, ReadError> read_text(Value const& value)
{
    return read_string(value);
}

std::expected<std::optional<bool>, ReadError> read_optional_bool(Record const& record, std::string_view name)
{
    return record.optional(name, read_bool);
}

template <typename T, typename Reader>
std::expected<std::vector<T>, ReadError> read_list(Value const& value, Reader&& reader)
{
    // Anything other than an array is a type error, and the first item that fails to read fails
    // the whole list.
    if (value.kind() != Value::Kind::Array)
        return std::unexpected(invalid_type(value, "a sequence"));
    std::vector<T> items;
    for (auto const& item : value.items())
        items.push_back(TLX_TRY(reader(item)));
    return items;
}

} // namespace

std::string_view theme_text(Theme theme)
{
    switch (theme) {
    case Theme::Light:
        return "light";
    case Theme::Dark:
        return "dark";
    }
    // This return handles a value outside the two enumerators.
    return "light";
}

// An empty bond is left out of the object, while an empty pin as a whole becomes null in
// pinned_json.
Json to_json(PinKey const& pin)
{
    Json json = Json::object();
    json["pid"] = pin.pid;
    json["layout_id"] = pin.layout_id;
    if (pin.bond)
        json["bond"] = *pin.bond;
    return json;
}

Json pinned_json(std::optional<PinKey> const& pin)
{
    return pin ? to_json(*pin) : Json(nullptr);
}

Json to_json(SmartLayerLink const& link)
{
    Json json = Json::object();
    json["layer"] = link.layer;
    json["app"] = link.app;
    if (link.name)
        json["name"] = *link.name;
    return json;
}

Json to_json(SmartLayers const& smart_layers)
{
    Json links = Json::array();
    for (auto const& link : smart_layers.links)
        links.push_back(to_json(link));
    Json json = Json::object();
    json["enabled"] = smart_layers.enabled;
    json["links"] = std::move(links);
    return json;
}

// Every field is written, with empty optionals as null. The key names match the list read_settings
// accepts, so a saved file reads back.
Json to_json(Settings const& settings)
{
    Json json = Json::object();
    json["pinned"] = pinned_json(settings.pinned);
    json["update_check"] = optional_value(settings.update_check);
    json["key_type_colors"] = optional_value(settings.key_type_colors);
    json["theme"] = settings.theme ? Json(theme_text(*settings.theme)) : Json(nullptr);
    json["smart_layers"] = to_json(settings.smart_layers);
    json["known_ble"] = settings.known_ble;
    json["start_minimized"] = settings.start_minimized;
    json["pellum_staging"] = settings.pellum_staging;
    json["dismissed_radio"] = optional_value(settings.dismissed_radio);
    json["tray"] = optional_value(settings.tray);
    return json;
}

std::string settings_file_text(Settings const& settings)
{
    // The output is indented by two spaces with non-ASCII text kept as is. The replace handler
    // substitutes invalid UTF-8 instead of failing the dump.
    return to_json(settings).dump(2, ' ', false, Json::error_handler_t::replace);
}

std::expected<PinKey, ReadError> read_pin_key(Value const& value)
{
    auto record = TLX_TRY(Record::open(value, "PinKey", { "pid", "layout_id", "bond" }));
    PinKey pin;
    // A missing pid defaults to 0. read_unsigned is given 0xFFFF as its bound, matching the u16
    // the value is cast to.
    pin.pid = static_cast<std::uint16_t>(TLX_TRY(record.with_default<std::uint64_t>("pid", 0, [](Value const& v) { return read_unsigned(v, 0xFFFF, "u16"); })));
    pin.layout_id = TLX_TRY(record.with_default<std::string>("layout_id", {}, read_text));
    pin.bond = TLX_TRY(record.optional("bond", read_text));
    return pin;
}

std::expected<SmartLayerLink, ReadError> read_smart_layer_link(Value const& value)
{
    auto record = TLX_TRY(Record::open(value, "SmartLayerLink", { "layer", "app", "name" }));
    SmartLayerLink link;
    // Unlike pid, layer has no default, and its bound of 0xFF matches the u8 cast.
    link.layer = static_cast<std::uint8_t>(TLX_TRY(record.required("layer", [](Value const& v) { return read_unsigned(v, 0xFF, "u8"); })));
    link.app = TLX_TRY(record.required("app", read_text));
    link.name = TLX_TRY(record.optional("name", read_text));
    return link;
}

std::expected<SmartLayers, ReadError> read_smart_layers(Value const& value)
{
    auto record = TLX_TRY(Record::open(value, "SmartLayers", { "enabled", "links" }));
    SmartLayers smart_layers;
    // A missing enabled defaults to false, and a missing links becomes an empty list.
    smart_layers.enabled = TLX_TRY(record.with_default("enabled", false, read_bool));
    smart_layers.links = TLX_TRY(record.with_default<std::vector<SmartLayerLink>>("links", {}, [](Value const& v) {
        return read_list<SmartLayerLink>(v, read_smart_layer_link);
    }));
    return smart_layers;
}

// Only the exact lowercase strings match. For example, "Dark" fails as an unknown variant, and the
// message quotes the text cut to kQuoteLimit.
std::expected<Theme, ReadError> read_theme(Value const& value)
{
    if (value.kind() != Value::Kind::String)
        return std::unexpected(invalid_type(value, "`light` or `dark`"));
    if (value.as_string() == "light")
        return Theme::Light;
    if (value.as_string() == "dark")
        return Theme::Dark;
    return std::unexpected(ReadError { fmt::format("unknown variant `{}`, expected `light` or `dark`", tlx_core::shorten(value.as_string(), tlx_core::kQuoteLimit)), value.end() });
}

std::expected<Settings, ReadError> read_settings(Value const& value)
{
    // These ten names are all the keys a Settings object may hold.
    auto record = TLX_TRY(Record::open(value, "Settings",
                                       { "pinned", "update_check", "key_type_colors", "theme", "smart_layers", "known_ble",
                                         "start_minimized", "pellum_staging", "dismissed_radio", "tray" }));
    Settings settings;
    settings.pinned = TLX_TRY(record.optional("pinned", read_pin_key));
    // A missing key leaves the field empty, which to_json writes back as null.
    settings.update_check = TLX_TRY(read_optional_bool(record, "update_check"));
    settings.key_type_colors = TLX_TRY(read_optional_bool(record, "key_type_colors"));
    settings.theme = TLX_TRY(record.optional("theme", read_theme));
    settings.smart_layers = TLX_TRY(record.with_default<SmartLayers>("smart_layers", {}, read_smart_layers));
    settings.known_ble = TLX_TRY(record.with_default<std::vector<std::string>>("known_ble", {}, [](Value const& v) {
        return read_list<std::string>(v, read_text);
    }));
    // These two are plain bools that default to false when missing.
    settings.start_minimized = TLX_TRY(record.with_default("start_minimized", false, read_bool));
    settings.pellum_staging = TLX_TRY(record.with_default("pellum_staging", false, read_bool));
    settings.dismissed_radio = TLX_TRY(record.optional("dismissed_radio", read_text));
    settings.tray = TLX_TRY(read_optional_bool(record, "tray"));
    return settings;
}

namespace {

// The settings file refuses any key given twice, also one it does not know.
std::expected<void, ReadError> refuse_duplicate_keys(Value const& value)
{
    // Arrays are walked so that objects nested in them are checked too. An array then returns at
    // the next test, because it is not an object.
    if (value.kind() == Value::Kind::Array) {
        for (auto const& item : value.items())
            TLX_TRY_VOID(refuse_duplicate_keys(item));
    }
    if (value.kind() != Value::Kind::Object)
        return {};
    auto const& members = value.members();
    // Each key is compared with every earlier key in the same object. For
    // {"tray":true,"tray":false}, the error is "duplicate field `tray`" at the end of the second
    // value.
    for (std::size_t i = 0; i < members.size(); ++i) {
        for (std::size_t j = 0; j < i; ++j) {
            if (members[j].first == members[i].first)
                return std::unexpected(ReadError { fmt::format("duplicate field `{}`", members[i].first), members[i].second.end() });
        }
        // Nested objects are checked as well, so a duplicate inside smart_layers or pinned is
        // refused.
        TLX_TRY_VOID(refuse_duplicate_keys(members[i].second));
    }
    return {};
}

} // namespace

// The duplicate check runs on the parsed tree before read_settings, which looks keys up by name.
std::expected<Settings, ReadError> parse_settings(std::string_view text)
{
    auto value = TLX_TRY(parse(text));
    TLX_TRY_VOID(refuse_duplicate_keys(value));
    return read_settings(value);
}

// Load never fails; every problem comes back as default settings.
Settings Settings::load(std::filesystem::path const& path)
{
    auto text = tlx_core::read_file_bytes(path);
    if (!text) {
        // A missing file gives defaults without a warning. Any other read error is logged first.
        if (!tlx_core::is_missing(text.error()))
            kLog.warn("ignoring unreadable {}: {}", path.string(), text.error().message());
        return {};
    }
    auto settings = parse_settings(*text);
    if (!settings) {
        // An invalid file is logged and ignored but left on disk until the next save overwrites
        // it.
        kLog.warn("ignoring unreadable {}: {}", path.string(), settings.error().text());
        return {};
    }
    return *settings;
}

std::expected<void, std::error_code> Settings::save(std::filesystem::path const& path, Settings const& settings)
{
    return tlx_core::write_json_atomic(path, settings_file_text(settings));
}

SettingsStore::SettingsStore(std::filesystem::path path, Settings settings)
    : m_path(std::move(path))
    , m_settings(std::move(settings))
{
}

Settings SettingsStore::get() const
{
    // Callers get a copy taken under the read lock, so later updates do not change it.
    return m_settings.read([](Settings const& settings) { return settings; });
}

std::optional<PinKey> SettingsStore::pinned() const
{
    return m_settings.read([](Settings const& settings) { return settings.pinned; });
}

// The copy is taken inside the write lock, so what is saved and returned is exactly the state this
// change produced. A failed save is only logged; the change stays in memory and is still returned.
Settings SettingsStore::update(std::function<void(Settings&)> const& change)
{
    auto copy = m_settings.write([&](Settings& settings) {
        change(settings);
        return settings;
    });
    if (auto saved = Settings::save(m_path, copy); !saved)
        kLog.warn("failed to save {}: {}", m_path.string(), saved.error().message());
    return copy;
}

Settings SettingsStore::set_pinned(std::optional<PinKey> pin)
{
    return update([&](Settings& settings) { settings.pinned = std::move(pin); });
}

Settings SettingsStore::set_smart_layers_enabled(bool enabled)
{
    return update([&](Settings& settings) { settings.smart_layers.enabled = enabled; });
}

std::expected<void, std::error_code> SettingsStore::reset()
{
    // Memory is reset even when removing the file fails. Only the file error is returned.
    m_settings.write([](Settings& settings) { settings = Settings {}; });
    return tlx_core::remove_json_file(m_path);
}

} // namespace tarnell_lib::settings
