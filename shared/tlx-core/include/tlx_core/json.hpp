// JSON shapes shared with the interface: records keep their field order, enumerations are
// externally tagged (a unit variant is its name, a variant with data an object of one key).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tlx_core {

using Json = nlohmann::ordered_json;

/// A variant that carries data: {"Name": payload}.
inline Json tagged(std::string_view variant, Json payload)
{
    Json object = Json::object();
    object[std::string(variant)] = std::move(payload);
    return object;
}

/// A unit variant: "Name".
inline Json tagged(std::string_view variant)
{
    return Json(std::string(variant));
}

/// The variant's name of a tagged value; empty for anything else.
inline std::string variant_name(Json const& value)
{
    if (value.is_string())
        return value.get<std::string>();
    if (value.is_object() && value.size() == 1)
        return value.begin().key();
    return {};
}

template <typename T>
Json optional_json(std::optional<T> const& value)
{
    return value ? Json(*value) : Json(nullptr);
}

/// Compact text as the interface and events expect it.
inline std::string compact(Json const& value)
{
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

} // namespace tlx_core
