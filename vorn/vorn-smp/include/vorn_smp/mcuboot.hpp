// What the update reads of an MCUboot image (its version and its hash TLV), the hash texts, and
// the sentence that says what a half came back running after its restart.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <tlx_core/half.hpp>

namespace vorn_smp {

using tlx_core::Half;

/// MCUboot's image header, little-endian, offsets from the image's start.
inline constexpr std::uint32_t kImageMagic = 0x96f3b83d;
inline constexpr std::size_t kImageHeaderSize = 32;
inline constexpr std::size_t kHeaderMagic = 0;          // 32-bit
inline constexpr std::size_t kHeaderSize = 8;           // 16-bit ih_hdr_size: the header area before the body
inline constexpr std::size_t kHeaderProtectedSize = 10; // 16-bit ih_protect_tlv_size
inline constexpr std::size_t kHeaderImageSize = 12;     // 32-bit ih_img_size: the body's length
inline constexpr std::size_t kHeaderVersion = 20;       // major 8, minor 8, revision 16, build 32
/// The TLV area behind the body: an optional protected block, then the TLV block with its info header.
inline constexpr std::uint16_t kProtectedTlvMagic = 0x6908;
inline constexpr std::uint16_t kTlvMagic = 0x6907;

struct ImageVersion {
    std::uint8_t major = 0;
    std::uint8_t minor = 0;
    std::uint16_t revision = 0;
    std::uint32_t build = 0;

    friend bool operator==(ImageVersion const&, ImageVersion const&) = default;
};

/// "2.1.0+7".
std::string version_text(ImageVersion const& version);

/// The header's version, when the image has at least 32 bytes and starts with the MCUboot magic.
std::optional<ImageVersion> image_version(std::span<std::uint8_t const> image);

/// The value of the image's hash TLV (SHA-256, -384 or -512: 32, 48 or 64 bytes), or none when the
/// image has no header, no TLV block, or no hash entry that lies wholly inside it.
std::optional<std::vector<std::uint8_t>> parse_mcuboot_header(std::span<std::uint8_t const> image);

/// How the update names an image: the first 32 bytes of its hash TLV, and the SHA-256 of the whole image.
struct ImageIdentity {
    std::vector<std::uint8_t> hash;
    std::vector<std::uint8_t> sha;

    friend bool operator==(ImageIdentity const&, ImageIdentity const&) = default;
};

/// None when the image carries no hash TLV of at least 32 bytes.
std::optional<ImageIdentity> image_identity(std::span<std::uint8_t const> image);

/// Lower-case hex, two digits a byte, no separators.
std::string to_hex(std::span<std::uint8_t const> bytes);
/// `to_hex` when it has at most 20 digits, else its first 8 digits, "…" and its last 8.
std::string short_hash(std::span<std::uint8_t const> bytes);

/// What a half reports after the restart that should have started the written image.
namespace half_return {
/// It runs the expected image; `confirmed` is its slot's confirmed flag.
struct Written {
    std::vector<std::uint8_t> hash;
    bool confirmed = false;
    friend bool operator==(Written const&, Written const&) = default;
};
/// It runs something else; the hash is empty when the half names no running image.
struct Other {
    std::vector<std::uint8_t> hash;
    std::string version;
    friend bool operator==(Other const&, Other const&) = default;
};
/// A finished sentence, such as why the half could not be read.
struct Text {
    std::string message;
    friend bool operator==(Text const&, Text const&) = default;
};
} // namespace half_return

using HalfReturn = std::variant<half_return::Written, half_return::Other, half_return::Text>;

/// One sentence: "The right half came back running 0a1b2c3d…4e5f6a7b.", …
std::string describe_image(Half half, HalfReturn const& answer);

} // namespace vorn_smp
