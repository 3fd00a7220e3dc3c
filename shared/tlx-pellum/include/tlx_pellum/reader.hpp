// The strict reader of every configurator record: keys matched exactly, unknown keys skipped,
// a known key twice refused, a record also as the array of its fields, integers by kind and
// range, and every fault with its line and column.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tlx_core/expected.hpp>
#include <tlx_core/json.hpp>
#include <tlx_core/json_reader.hpp>

#include <tlx_pellum/error.hpp>

namespace tlx_pellum::reader {

using tlx_core::json_read::ReadError;
using tlx_core::json_read::Record;
using tlx_core::json_read::Value;

template <typename T>
using Read = std::expected<T, ReadError>;

Read<std::string> text(Value const& value);
Read<bool> flag(Value const& value);
Read<std::uint8_t> u8(Value const& value);
Read<std::uint32_t> u32(Value const& value);
/// Any JSON value, kept as read (object members in ascending key order).
Read<nlohmann::json> any(Value const& value);

/// A list whose every element is read by `item`; only a JSON array is a list.
template <typename Item>
auto list(Value const& value, Item&& item) -> Read<std::vector<typename decltype(item(value))::value_type>>
{
    using T = typename decltype(item(value))::value_type;
    if (value.kind() != Value::Kind::Array)
        return std::unexpected(tlx_core::json_read::invalid_type(value, "a sequence"));
    std::vector<T> out;
    out.reserve(value.items().size());
    for (auto const& element : value.items()) {
        auto read = item(element);
        if (!read)
            return std::unexpected(std::move(read).error());
        out.push_back(std::move(*read));
    }
    return out;
}

/// A field that may be absent from an object or null, but that an array must still hold
/// once the array reaches it.
template <typename Reader>
auto positional_optional(Record const& record, std::string_view name, Reader&& reader)
    -> decltype(record.optional(name, reader))
{
    if (record.from_array() && record.field(name) == nullptr)
        return std::unexpected(record.missing(name));
    return record.optional(name, reader);
}

/// A record reader that may see a secret: the fault message never quotes a string value,
/// so a token cannot travel into a log line or an error text.
Read<Record> open_secret(Value const& value, std::string_view name, std::initializer_list<std::string_view> fields);

/// Parses the text and reads one record from it; the fault becomes Unexpected with its place.
template <typename Reader>
auto read_text(std::string_view json, Reader&& reader)
    -> std::expected<typename decltype(reader(std::declval<Value const&>()))::value_type, ClientError>
{
    auto parsed = tlx_core::json_read::parse(json);
    if (!parsed)
        return std::unexpected(ClientError::unexpected(parsed.error().text()));
    auto read = reader(*parsed);
    if (!read)
        return std::unexpected(ClientError::unexpected(read.error().text()));
    return std::move(*read);
}

} // namespace tlx_pellum::reader
