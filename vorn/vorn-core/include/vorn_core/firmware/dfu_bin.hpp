// The DFU suffix scan: finds the 16-byte DFU 1.1 suffixes in a binary file and cuts the images in front of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include <vorn_core/firmware/firmware.hpp>

namespace vorn_core::firmware {

/// Suffix layout, little-endian, offsets from its first byte.
inline constexpr std::size_t kSuffixSize = 16;
inline constexpr std::size_t kSuffixPid = 2;       // idProduct, 16-bit; 0 means no suffix
inline constexpr std::size_t kSuffixVid = 4;       // idVendor, 16-bit
inline constexpr std::size_t kSuffixSignature = 8; // "UFD" in file order

/// One suffix found by the scan.
struct DfuSuffix {
    std::size_t start = 0; // offset of its first byte in the file
    std::size_t end = 0;   // start + 16
    std::uint16_t vid = 0;
    std::uint16_t pid = 0;
    friend bool operator==(DfuSuffix const&, DfuSuffix const&) = default;
};

/// Every suffix in file order: a 16-byte window with "UFD" at its bytes 8 to 10 and a non-zero
/// idProduct. The scan steps one byte at a time and jumps over a suffix it found. In a file where
/// some window names a known board or bootloader, a window whose idProduct names none and that
/// has another window after it is image data.
std::vector<DfuSuffix> scan_dfu_suffixes(std::span<std::uint8_t const> bytes);

/// `DfuBinary` for one suffix, `TindralDual` for two; otherwise `InvalidFirmware`.
std::expected<Firmware, CoreError> read_dfu_file(std::span<std::uint8_t const> bytes);

} // namespace vorn_core::firmware
