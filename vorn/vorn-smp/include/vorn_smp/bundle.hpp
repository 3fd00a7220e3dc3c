// The update bundle: a 60-byte "BRVB" header and the two halves' MCUboot images, read from a file's bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include <vorn_smp/error.hpp>

namespace vorn_smp {

/// Header layout, little-endian, offsets from the file's start.
inline constexpr std::size_t kBundleHeaderSize = 60;
inline constexpr std::size_t kBundleMagic = 0;        // "BRVB"
inline constexpr std::size_t kBundleFormat = 4;       // 16-bit; only 1 is read
inline constexpr std::size_t kBundleReserved = 6;     // 16-bit, kept and not interpreted
inline constexpr std::size_t kBundleLeftOffset = 8;   // 32-bit
inline constexpr std::size_t kBundleLeftLength = 12;  // 32-bit
inline constexpr std::size_t kBundleRightOffset = 16; // 32-bit
inline constexpr std::size_t kBundleRightLength = 20; // 32-bit
inline constexpr std::size_t kBundleKey = 24;         // 32-bit key fingerprint; 0 means no check
inline constexpr std::size_t kBundleName = 28;        // 32 bytes, up to the first NUL
inline constexpr std::size_t kBundleNameSize = 32;
static_assert(kBundleName + kBundleNameSize == kBundleHeaderSize);

/// What marks the signing key's fingerprint inside an image: these 8 bytes, then the 32-bit fingerprint.
inline constexpr std::array<std::uint8_t, 8> kKeyMarker { 'B', 'R', 'V', 'K', 'E', 'Y', 'F', 'P' };

/// A parsed bundle; it owns copies of both images.
struct Bundle {
    std::string name; // the printable bytes of the name field
    std::uint32_t left_offset = 0;
    std::uint32_t left_length = 0;
    std::uint32_t right_offset = 0;
    std::uint32_t right_length = 0;
    std::uint32_t key_fingerprint = 0;
    std::uint16_t format = 0;
    std::uint16_t reserved = 0;
    std::vector<std::uint8_t> left;
    std::vector<std::uint8_t> right;

    std::vector<std::uint8_t> const& image(Half half) const { return half == Half::Left ? left : right; }

    friend bool operator==(Bundle const&, Bundle const&) = default;
};

/**
 * Reads a bundle file: header, both images (which may lie anywhere in the file), and when the
 * header names a key, the fingerprint behind each image's first key marker.
 *   auto bundle = parse_bundle(bytes); // BundleError: "the bundle's left image is truncated"
 */
std::expected<Bundle, BundleError> parse_bundle(std::span<std::uint8_t const> bytes);

/// Four magic bytes as a bad-magic text shows them: printable ones (33 to 126) as themselves,
/// others as ".", then the hex digits: 0x50 0x4B 0x03 0x04 is "PK.. (504b0304)".
std::string magic_display(std::span<std::uint8_t const, 4> magic);

} // namespace vorn_smp
