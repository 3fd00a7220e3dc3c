/*
 * Turns a bundle file into a Bundle. parse_bundle checks the length, the magic and format 1, then
 * reads the little-endian header fields and the name. It copies each half's image through
 * read_image, then compares the header's key fingerprint with the one marked inside each image.
 * The first failing check is returned as a BundleError, so a file with several faults reports only
 * the earliest.
 */
#include <vorn_smp/bundle.hpp>

#include <algorithm>

#include <fmt/format.h>

namespace vorn_smp {

namespace {

std::uint16_t read_u16_le(std::span<std::uint8_t const> bytes, std::size_t at)
{
    // Bytes 0x34 0x12 give 0x1234; the caller must ensure that at + 1 is in range.
    return static_cast<std::uint16_t>(bytes[at] | bytes[at + 1] << 8);
}

std::uint32_t read_u32_le(std::span<std::uint8_t const> bytes, std::size_t at)
{
    return static_cast<std::uint32_t>(bytes[at]) | static_cast<std::uint32_t>(bytes[at + 1]) << 8
        | static_cast<std::uint32_t>(bytes[at + 2]) << 16 | static_cast<std::uint32_t>(bytes[at + 3]) << 24;
}

std::expected<std::vector<std::uint8_t>, BundleError> read_image(
    std::span<std::uint8_t const> file, Half half, std::uint32_t offset, std::uint32_t length)
{
    // Added in 64 bits: an offset near 4 GiB must not wrap round into the file.
    if (std::uint64_t { offset } + length > file.size())
        return std::unexpected(BundleError::overrun(half, offset, length, file.size()));
    // Bounds are checked before length, so a zero-length image placed past the end of the file
    // reports Overrun rather than EmptyImage.
    if (length == 0)
        return std::unexpected(BundleError::empty_image(half));
    auto image = file.subspan(offset, length);
    return std::vector<std::uint8_t>(image.begin(), image.end());
}

// The fingerprint behind the image's first key marker, when the marker has four bytes behind it.
std::optional<std::uint32_t> marked_key(std::span<std::uint8_t const> image)
{
    auto found = std::ranges::search(image, kKeyMarker);
    if (found.empty())
        return std::nullopt;
    // Only the first marker counts. behind never exceeds the image size, so the subtraction below
    // cannot wrap, and a marker in the image's last three bytes yields none.
    auto behind = static_cast<std::size_t>(found.end() - image.begin());
    if (image.size() - behind < 4)
        return std::nullopt;
    return read_u32_le(image, behind);
}

} // namespace

// Printable ASCII other than space (33 to 126) is shown as itself and anything else as a dot,
// followed by the four bytes in hex: 0x41 0x00 0x20 0x7F give "A... (4100207f)".
std::string magic_display(std::span<std::uint8_t const, 4> magic)
{
    std::string shown;
    for (auto byte : magic)
        shown += byte >= 33 && byte <= 126 ? static_cast<char>(byte) : '.';
    return fmt::format("{} ({:02x}{:02x}{:02x}{:02x})", shown, magic[0], magic[1], magic[2], magic[3]);
}

std::expected<Bundle, BundleError> parse_bundle(std::span<std::uint8_t const> bytes)
{
    if (bytes.size() < kBundleHeaderSize)
        return std::unexpected(BundleError::too_short(bytes.size()));
    auto magic = bytes.first<4>();
    if (!std::ranges::equal(magic, std::string_view("BRVB")))
        return std::unexpected(BundleError::bad_magic(magic_display(magic)));
    auto format = read_u16_le(bytes, kBundleFormat);
    if (format != 1)
        return std::unexpected(BundleError::bad_format(format));

    Bundle bundle;
    bundle.format = format;
    bundle.reserved = read_u16_le(bytes, kBundleReserved);
    bundle.left_offset = read_u32_le(bytes, kBundleLeftOffset);
    bundle.left_length = read_u32_le(bytes, kBundleLeftLength);
    bundle.right_offset = read_u32_le(bytes, kBundleRightOffset);
    bundle.right_length = read_u32_le(bytes, kBundleRightLength);
    bundle.key_fingerprint = read_u32_le(bytes, kBundleKey);
    // The name stops at the first NUL; other bytes outside 0x20 to 0x7E are dropped, not replaced,
    // so the name may be shorter than the field.
    for (auto byte : bytes.subspan(kBundleName, kBundleNameSize)) {
        if (byte == 0)
            break;
        if (byte >= 0x20 && byte <= 0x7E)
            bundle.name += static_cast<char>(byte);
    }

    auto left = read_image(bytes, Half::Left, bundle.left_offset, bundle.left_length);
    if (!left)
        return std::unexpected(left.error());
    bundle.left = std::move(*left);
    auto right = read_image(bytes, Half::Right, bundle.right_offset, bundle.right_length);
    if (!right)
        return std::unexpected(right.error());
    bundle.right = std::move(*right);

    // A fingerprint of 0 skips the check. The left half is checked before the right, and the error
    // carries the header's value, then the image's.
    if (bundle.key_fingerprint != 0) {
        for (auto half : { Half::Left, Half::Right }) {
            auto key = marked_key(bundle.image(half));
            if (key && *key != bundle.key_fingerprint)
                return std::unexpected(BundleError::key_mismatch(half, bundle.key_fingerprint, *key));
        }
    }
    return bundle;
}

} // namespace vorn_smp
