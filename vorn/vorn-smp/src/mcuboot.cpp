/*
 * Reads MCUboot images: the version from the fixed header, the hash from the TLV area after the
 * image, and an identity pairing that hash with a SHA-256 of the whole input. Every reader checks
 * has_header before reading little-endian fields; the hex helpers and describe_image turn results
 * into message text.
 */
#include <vorn_smp/mcuboot.hpp>

#include <openssl/sha.h>

#include <fmt/format.h>

namespace vorn_smp {

namespace {

// No bounds check: callers must keep at+1 (or at+3 below) inside bytes.
std::uint16_t read_u16_le(std::span<std::uint8_t const> bytes, std::size_t at)
{
    return static_cast<std::uint16_t>(bytes[at] | bytes[at + 1] << 8);
}

std::uint32_t read_u32_le(std::span<std::uint8_t const> bytes, std::size_t at)
{
    return static_cast<std::uint32_t>(bytes[at]) | static_cast<std::uint32_t>(bytes[at + 1]) << 8
        | static_cast<std::uint32_t>(bytes[at + 2]) << 16 | static_cast<std::uint32_t>(bytes[at + 3]) << 24;
}

bool has_header(std::span<std::uint8_t const> image)
{
    return image.size() >= kImageHeaderSize && read_u32_le(image, kHeaderMagic) == kImageMagic;
}

// Only these three type and length pairs count; a listed type with another length is skipped.
bool is_hash_entry(std::uint16_t type, std::uint16_t length)
{
    return (type == 0x10 && length == 32) || (type == 0x11 && length == 48) || (type == 0x12 && length == 64);
}

} // namespace

std::string version_text(ImageVersion const& version)
{
    return fmt::format("{}.{}.{}+{}", version.major, version.minor, version.revision, version.build);
}

std::optional<ImageVersion> image_version(std::span<std::uint8_t const> image)
{
    if (!has_header(image))
        return std::nullopt;
    return ImageVersion { image[kHeaderVersion], image[kHeaderVersion + 1], read_u16_le(image, kHeaderVersion + 2),
        read_u32_le(image, kHeaderVersion + 4) };
}

// Starts at header size plus image size, skips a protected TLV area by the size the header
// records, and requires the TLV magic next. Entries of type, size and value are walked up to the
// area's recorded length, clipped to the input; the first hash entry is copied out, and an entry
// crossing the input's end gives nullopt.
std::optional<std::vector<std::uint8_t>> parse_mcuboot_header(std::span<std::uint8_t const> image)
{
    if (!has_header(image))
        return std::nullopt;
    // Positions in 64 bits: a header's sizes may point anywhere up to 4 GiB.
    std::uint64_t const length = image.size();
    std::uint64_t p = std::uint64_t { read_u16_le(image, kHeaderSize) } + read_u32_le(image, kHeaderImageSize);
    if (p + 2 > length)
        return std::nullopt;
    if (read_u16_le(image, p) == kProtectedTlvMagic)
        p += read_u16_le(image, kHeaderProtectedSize);
    if (p + 2 > length || read_u16_le(image, p) != kTlvMagic)
        return std::nullopt;
    if (p + 4 > length)
        return std::nullopt;
    auto const end = std::min(p + read_u16_le(image, p + 2), length);
    for (auto t = p + 4; t + 4 <= end;) {
        auto const type = read_u16_le(image, t);
        auto const size = read_u16_le(image, t + 2);
        if (t + 4 + size > length)
            return std::nullopt;
        if (is_hash_entry(type, size)) {
            auto value = image.subspan(t + 4, size);
            return std::vector<std::uint8_t>(value.begin(), value.end());
        }
        t += 4 + size;
    }
    return std::nullopt;
}

// Keeps only the first 32 bytes of a longer hash; sha covers the whole input, trailer included.
std::optional<ImageIdentity> image_identity(std::span<std::uint8_t const> image)
{
    auto hash = parse_mcuboot_header(image);
    if (!hash || hash->size() < 32)
        return std::nullopt;
    hash->resize(32);
    std::vector<std::uint8_t> sha(SHA256_DIGEST_LENGTH);
    SHA256(image.data(), image.size(), sha.data());
    return ImageIdentity { std::move(*hash), std::move(sha) };
}

std::string to_hex(std::span<std::uint8_t const> bytes)
{
    std::string text;
    text.reserve(bytes.size() * 2);
    for (auto byte : bytes)
        text += fmt::format("{:02x}", byte);
    return text;
}

// A 32-byte hash, 64 hex characters, becomes its first 8 and last 8 around an ellipsis.
std::string short_hash(std::span<std::uint8_t const> bytes)
{
    auto text = to_hex(bytes);
    if (text.size() <= 20)
        return text;
    return fmt::format("{}…{}", text.substr(0, 8), text.substr(text.size() - 8));
}

// Other with an empty hash reads as nothing running; any answer that is neither Written nor Other
// must be Text and returns its message as is.
std::string describe_image(Half half, HalfReturn const& answer)
{
    if (auto const* written = std::get_if<half_return::Written>(&answer))
        return fmt::format("The {} half came back running {}.", half, short_hash(written->hash));
    if (auto const* other = std::get_if<half_return::Other>(&answer)) {
        if (other->hash.empty())
            return fmt::format("The {} half came back but reports nothing running.", half);
        return fmt::format("The {} half came back running {} ({}), not the image that was written.", half,
            short_hash(other->hash), other->version.empty() ? "(no version)" : other->version);
    }
    return std::get<half_return::Text>(answer).message;
}

} // namespace vorn_smp
