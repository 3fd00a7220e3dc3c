// The Intel HEX reader: text records into a memory image indexed by absolute address.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include <vorn_core/error.hpp>

namespace vorn_core::firmware {

/// The end of the largest flash any of the maker's boards has (256 KiB from 0x08000000); a record
/// that writes past it is refused, so a stray extended address cannot make a 4 GiB image.
inline constexpr std::uint64_t kHexAddressLimit = 0x0804'0000;

/// The memory image of the HEX text, or `InvalidFirmware` naming the first line at fault.
std::expected<std::vector<std::uint8_t>, CoreError> read_intel_hex(std::span<std::uint8_t const> bytes);

} // namespace vorn_core::firmware
