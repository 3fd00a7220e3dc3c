// A decoded CBOR value, as SMP replies arrive and requests are composed; the codec reads and writes it.
#pragma once

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <vorn_smp/error.hpp>

namespace vorn_smp::cbor {

/// A CBOR integer. Major type 0 reaches 2^64 - 1 and major type 1 reaches -2^64, so no one C++
/// integer holds both: the value is `magnitude`, or -1 - `magnitude` when `negative`.
struct Integer {
    bool negative = false;
    std::uint64_t magnitude = 0;

    static constexpr Integer of(std::int64_t value)
    {
        if (value >= 0)
            return { false, static_cast<std::uint64_t>(value) };
        return { true, static_cast<std::uint64_t>(-(value + 1)) };
    }

    /// The value when it fits a signed 64-bit number.
    constexpr std::optional<std::int64_t> as_i64() const
    {
        constexpr auto kMax = static_cast<std::uint64_t>(INT64_MAX);
        if (magnitude > kMax)
            return std::nullopt;
        auto value = static_cast<std::int64_t>(magnitude);
        return negative ? -1 - value : value;
    }

    /// The value when it is not negative.
    constexpr std::optional<std::uint64_t> as_u64() const
    {
        if (negative)
            return std::nullopt;
        return magnitude;
    }

    friend constexpr bool operator==(Integer const&, Integer const&) = default;
};

struct Null {
    friend constexpr bool operator==(Null, Null) = default;
};

struct Undefined {
    friend constexpr bool operator==(Undefined, Undefined) = default;
};

struct Value;
using Bytes = std::vector<std::uint8_t>;
using Array = std::vector<Value>;
/// Entries in the order they arrived; a map may hold a key twice, and readers take the first.
using Map = std::vector<std::pair<Value, Value>>;

struct Value {
    std::variant<Integer, Bytes, std::string, Array, Map, bool, Null, Undefined, double> data;

    Value() = default;
    template <typename T>
        requires std::is_constructible_v<decltype(data), T&&> && (!std::is_same_v<std::remove_cvref_t<T>, Value>)
    Value(T&& value) // NOLINT(google-explicit-constructor): values are written as literals in requests and tests
        : data(std::forward<T>(value))
    {
    }

    template <typename T>
    T const* get() const { return std::get_if<T>(&data); }

    /// The value of the first entry whose key is the text `key`; none when this is no map or no key matches.
    Value const* find(std::string_view key) const
    {
        auto const* map = get<Map>();
        if (map == nullptr)
            return nullptr;
        for (auto const& [entry_key, entry_value] : *map) {
            if (auto const* text = entry_key.get<std::string>(); text != nullptr && *text == key)
                return &entry_value;
        }
        return nullptr;
    }

    friend bool operator==(Value const&, Value const&) = default;
};

// --- Codec -------------------------------------------------------------------------------------

/// One entry of a request body: a text key and its value, written in the order given.
struct Entry {
    std::string_view key;
    Value value;
};

/// The most containers (arrays, maps, tags) the decoder follows inside one another.
inline constexpr std::size_t kMaxDepth = 256;

/// The value in CBOR: definite lengths, every head in its shortest form, map entries in their
/// order, floats in the shortest of half, single and double precision that keeps the value.
std::vector<std::uint8_t> encode(Value const& value);

/// A request body: a map of text keys in the given order.
///   auto body = cbor::encode_cbor({ { "hash", Value(hash) }, { "confirm", Value(true) } });
std::vector<std::uint8_t> encode_cbor(std::span<Entry const> entries);
std::vector<std::uint8_t> encode_cbor(std::initializer_list<Entry> entries);

/// Bytes a head with this argument takes: 1, 2, 3, 5 or 9.
constexpr std::size_t head_length(std::uint64_t argument)
{
    if (argument < 24)
        return 1;
    if (argument <= 0xFF)
        return 2;
    if (argument <= 0xFFFF)
        return 3;
    if (argument <= 0xFFFF'FFFF)
        return 5;
    return 9;
}

/// Reads one data item from the start of the bytes; what follows it is ignored. Definite and
/// indefinite lengths are read; tags are read and dropped (their content stays); a failure is
/// `Cbor` with the decoder's text, e.g. "the data ends inside an item at byte 3".
/// Whatever a header claims, memory grows only with the bytes that are there: a string's length
/// and an array's or map's count are checked against the bytes left before anything is made, and
/// an array or map reserves room only for the items that the bytes left can hold beside those
/// the levels around it still expect, so nested levels never count the same bytes twice.
std::expected<Value, SmpError> decode_cbor(std::span<std::uint8_t const> bytes);

// --- Readers of reply fields -------------------------------------------------------------------
// Each takes what Value::find returned; a missing entry or a value of another type gives none.

/// An integer from 0 to 2^32 - 1.
std::optional<std::uint32_t> as_u32(Value const* value);
/// An integer that fits a signed 64-bit number.
std::optional<std::int64_t> as_i64(Value const* value);
std::optional<bool> as_bool(Value const* value);
std::string const* as_text(Value const* value);
Bytes const* as_bytes(Value const* value);

} // namespace vorn_smp::cbor
