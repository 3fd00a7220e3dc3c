// The JSON shape of parsed reports that the shared vector file uses (tests only).
#pragma once

#include <nlohmann/json.hpp>

#include <vorn_hid_proto/report.hpp>

namespace vorn_hid_proto::testing {

nlohmann::json to_json(ParsedReport const& parsed);
nlohmann::json to_json(HidEvent const& event);
std::string hex(std::span<std::uint8_t const> bytes);
/// Hex digits with optional spaces; throws on a malformed string so a bad vector file is loud.
Bytes from_hex(std::string const& text);

} // namespace vorn_hid_proto::testing
