// A decoded CBOR value, as SMP replies arrive and requests are composed; the codec reads and writes it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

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

} // namespace vorn_smp::cbor
