// Standard base64 (with padding), as minisign keys, signatures and report payloads use it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tlx_core {

std::string base64_encode(std::span<std::uint8_t const> bytes);
/// Nothing when the text is not canonical padded base64.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);

} // namespace tlx_core
