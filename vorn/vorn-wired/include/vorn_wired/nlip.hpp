// NLIP, SMP's framing on a serial line: a frame (big-endian length, packet, CRC-16/XMODEM) in
// base64, cut into lines of 248 characters behind a two-byte marker; and the decoder that finds
// frames in whatever bytes the line delivers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <vorn_wired/error.hpp>

namespace vorn_wired {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::size_t kLargestPacket = 65533;   // the length field also counts the CRC
inline constexpr std::size_t kLineCharacters = 248;    // base64 characters in one line
inline constexpr std::uint8_t kFirstMarker[2] { 0x06, 0x09 };
inline constexpr std::uint8_t kNextMarker[2] { 0x04, 0x14 };
/// Bytes the decoder keeps of a line that has not ended: a line is 252 at most (marker, 248
/// characters, CR, LF), so this much without a newline or a marker is noise.
inline constexpr std::size_t kLineBufferLimit = 4096;
/// Base64 characters of the largest frame; a frame gathering more is noise.
inline constexpr std::size_t kFrameTextLimit = ((kLargestPacket + 4 + 2) / 3) * 4;

/// CRC-16/XMODEM: polynomial 0x1021, initial 0, no reflection, no final XOR.
std::uint16_t crc16_xmodem(std::span<std::uint8_t const> bytes);

/// The lines of one packet, each with its marker and newline.
std::expected<std::vector<Bytes>, NlipError> nlip_encode(std::span<std::uint8_t const> packet);

/// The largest packet whose NLIP text fits in `budget` bytes; 0 below 11.
std::size_t largest_frame(std::size_t budget);

/// The decoder's state: bytes not yet cut into lines, the text of the frame being gathered, and
/// the count of bytes thrown away.
struct NlipDecoder {
    Bytes line;
    std::string frame_text;
    std::uint64_t discarded = 0;

    /// Appends bytes the line delivered.
    void push(std::span<std::uint8_t const> bytes);
    /// The next whole packet, or none until more bytes come.
    std::optional<Bytes> next();
    /// Throws away the first `count` bytes of `line`.
    void drop(std::size_t count, std::string_view reason);
};

} // namespace vorn_wired
