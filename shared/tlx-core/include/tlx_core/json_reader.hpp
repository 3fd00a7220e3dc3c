// A strict JSON reader that keeps positions, so record readers can say where a file went wrong.
#pragma once

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace tlx_core::json_read {

/// Line 1 is the first line; the column counts bytes of the line up to the place of the fault.
struct Position {
    std::size_t line { 1 };
    std::size_t column { 0 };
};

struct ReadError {
    std::string message;
    std::optional<Position> position;

    /// "{message} at line {line} column {column}", or the message alone without a position.
    std::string text() const;
};

class Value {
public:
    enum class Kind { Null, Bool, Integer, Unsigned, Float, String, Array, Object };
    using Member = std::pair<std::string, Value>;

    Kind kind() const { return m_kind; }
    bool is_null() const { return m_kind == Kind::Null; }
    bool as_bool() const { return m_bool; }
    std::int64_t as_integer() const { return m_integer; }
    std::uint64_t as_unsigned() const { return m_unsigned; }
    double as_float() const { return m_float; }
    std::string const& as_string() const { return m_string; }
    std::vector<Value> const& items() const { return m_items; }
    std::vector<Member> const& members() const { return m_members; }
    /// Where the value's last byte is.
    Position end() const { return m_end; }

    /// How a fault message names this value: null, a string "x", integer `5`, a map …
    std::string describe() const;

private:
    friend class Parser;
    Kind m_kind { Kind::Null };
    bool m_bool { false };
    std::int64_t m_integer { 0 };
    std::uint64_t m_unsigned { 0 };
    double m_float { 0 };
    std::string m_string;
    std::vector<Value> m_items;
    std::vector<Member> m_members;
    Position m_end;
};

/// Parses one JSON value; only whitespace may follow it. No byte-order mark, comments or
/// trailing commas; nesting deeper than 128 is refused.
std::expected<Value, ReadError> parse(std::string_view text);

ReadError invalid_type(Value const& value, std::string_view expected);
ReadError invalid_value(Value const& value, std::string_view expected);

std::expected<std::string, ReadError> read_string(Value const& value);
std::expected<bool, ReadError> read_bool(Value const& value);
std::expected<std::uint64_t, ReadError> read_unsigned(Value const& value, std::uint64_t max, std::string_view type_name);
std::expected<std::int64_t, ReadError> read_signed(Value const& value, std::int64_t min, std::int64_t max, std::string_view type_name);
std::expected<double, ReadError> read_number(Value const& value);

/// A record given as an object of named fields, or as an array of its fields in order.
/// Unknown keys are skipped; a known key given twice is refused.
class Record {
public:
    static std::expected<Record, ReadError> open(Value const& value, std::string_view name,
                                                 std::initializer_list<std::string_view> fields);

    /// The field's value, or nothing when it is absent.
    Value const* field(std::string_view name) const;
    ReadError missing(std::string_view name) const;
    /// Whether the record came as an array of its fields; there every field up to the last
    /// one given must be present, even one that may be absent from an object.
    bool from_array() const { return m_from_array; }

    /// Reads a field that must be present (null only where the reader accepts it).
    template <typename Reader>
    auto required(std::string_view name, Reader&& reader) const -> decltype(reader(std::declval<Value const&>()))
    {
        auto const* value = field(name);
        if (!value)
            return std::unexpected(missing(name));
        return reader(*value);
    }

    /// Reads a field that takes a default when absent.
    template <typename T, typename Reader>
    std::expected<T, ReadError> with_default(std::string_view name, T fallback, Reader&& reader) const
    {
        auto const* value = field(name);
        if (!value)
            return fallback;
        return reader(*value);
    }

    /// Reads a field whose absence and null both mean nothing.
    template <typename Reader>
    auto optional(std::string_view name, Reader&& reader) const
        -> std::expected<std::optional<typename decltype(reader(std::declval<Value const&>()))::value_type>, ReadError>
    {
        using T = typename decltype(reader(std::declval<Value const&>()))::value_type;
        auto const* value = field(name);
        if (!value || value->is_null())
            return std::optional<T> {};
        auto result = reader(*value);
        if (!result)
            return std::unexpected(std::move(result).error());
        return std::optional<T> { std::move(*result) };
    }

private:
    std::vector<std::string_view> m_names;
    std::vector<Value const*> m_values;
    Position m_end;
    std::string m_name;
    bool m_from_array { false };
};

} // namespace tlx_core::json_read
