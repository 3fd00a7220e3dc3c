/*
 * Leaf readers that turn one JSON Value into a string, a bool, a bounded unsigned integer or a
 * nlohmann::json copy, each returning a Read that holds either the result or the error from
 * tlx_core's json_read. open_secret opens a record like Record::open but refuses string values.
 */
#include <tlx_pellum/reader.hpp>

#include <limits>

namespace tlx_pellum::reader {

namespace json_read = tlx_core::json_read;

Read<std::string> text(Value const& value)
{
    return json_read::read_string(value);
}

Read<bool> flag(Value const& value)
{
    return json_read::read_bool(value);
}

Read<std::uint8_t> u8(Value const& value)
{
    // The u8 maximum is passed as the bound to read_unsigned, and the cast below then narrows the
    // returned number to uint8_t.
    auto number = json_read::read_unsigned(value, std::numeric_limits<std::uint8_t>::max(), "u8");
    if (!number)
        return std::unexpected(std::move(number).error());
    return static_cast<std::uint8_t>(*number);
}

Read<std::uint32_t> u32(Value const& value)
{
    auto number = json_read::read_unsigned(value, std::numeric_limits<std::uint32_t>::max(), "u32");
    if (!number)
        return std::unexpected(std::move(number).error());
    return static_cast<std::uint32_t>(*number);
}

namespace {

nlohmann::json to_json(Value const& value)
{
    // Recurses into arrays and objects, and keeps signed and unsigned integers as distinct
    // nlohmann kinds.
    switch (value.kind()) {
    case Value::Kind::Null:
        return nlohmann::json(nullptr);
    case Value::Kind::Bool:
        return nlohmann::json(value.as_bool());
    case Value::Kind::Integer:
        return nlohmann::json(value.as_integer());
    case Value::Kind::Unsigned:
        return nlohmann::json(value.as_unsigned());
    case Value::Kind::Float:
        return nlohmann::json(value.as_float());
    case Value::Kind::String:
        return nlohmann::json(value.as_string());
    case Value::Kind::Array: {
        auto out = nlohmann::json::array();
        for (auto const& item : value.items())
            out.push_back(to_json(item));
        return out;
    }
    case Value::Kind::Object: {
        auto out = nlohmann::json::object();
        for (auto const& [key, member] : value.members())
            out[key] = to_json(member);
        return out;
    }
    }
    // Reached only for a kind outside the listed cases, which becomes null.
    return nlohmann::json(nullptr);
}

} // namespace

Read<nlohmann::json> any(Value const& value)
{
    return to_json(value);
}

Read<Record> open_secret(Value const& value, std::string_view name, std::initializer_list<std::string_view> fields)
{
    // A string is refused before Record::open is called, with the error placed at the string's
    // end; read_layer_keys, by contrast, parses a string's content.
    if (value.kind() == Value::Kind::String)
        return std::unexpected(ReadError { fmt::format("invalid type: string, expected struct {}", name), value.end() });
    return Record::open(value, name, fields);
}

} // namespace tlx_pellum::reader
