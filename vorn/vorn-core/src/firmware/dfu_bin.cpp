/*
 * Splits a firmware file into images by finding the DFU suffixes in it. scan_dfu_suffixes finds
 * the candidate suffix windows and drops overlapping ones and those that look like image data.
 * read_dfu_file then makes one suffix into a DfuBinary and two into a TindralDual, each image
 * being the bytes before its own suffix, with vendor and product ids taken from that suffix.
 */
#include <vorn_core/firmware/dfu_bin.hpp>

#include <algorithm>

#include <fmt/format.h>

#include <vorn_core/device/identity.hpp>

namespace vorn_core::firmware {

namespace {

std::uint16_t read_u16_le(std::span<std::uint8_t const> bytes, std::size_t at)
{
    // Little-endian: bytes 0x34 then 0x12 give 0x1234; the caller must keep at + 1 inside bytes.
    return static_cast<std::uint16_t>(bytes[at] | bytes[at + 1] << 8);
}

Bytes slice(std::span<std::uint8_t const> bytes, std::size_t from, std::size_t to)
{
    return { bytes.begin() + static_cast<std::ptrdiff_t>(from), bytes.begin() + static_cast<std::ptrdiff_t>(to) };
}

} // namespace

std::vector<DfuSuffix> scan_dfu_suffixes(std::span<std::uint8_t const> bytes)
{
    // bcdDevice, bcdDFU, bLength and the CRC are not checked: the maker's tools write them loosely.
    auto looks_like_suffix = [&](std::size_t k) {
        // The loop bound keeps k + kSuffixSize within the input, so the window is always full
        // size.
        auto window = bytes.subspan(k, kSuffixSize);
        // A window counts when it carries the 'U', 'F', 'D' signature and a non-zero product id.
        return window[kSuffixSignature] == 'U' && window[kSuffixSignature + 1] == 'F' && window[kSuffixSignature + 2] == 'D'
            && read_u16_le(window, kSuffixPid) != 0;
    };
    auto names_a_board = [](std::uint16_t pid) {
        return std::ranges::any_of(device::kIdentityTable, [pid](auto const& row) { return row.pid == pid; });
    };
    std::vector<std::size_t> windows;
    for (std::size_t k = 0; k + kSuffixSize <= bytes.size(); ++k) {
        if (looks_like_suffix(k))
            windows.push_back(k);
    }
    auto pid_at = [&](std::size_t k) { return read_u16_le(bytes, k + kSuffixPid); };
    // Image data holds such windows by chance (about once in 60 random 256 KiB images). Where the
    // file names a board somewhere, a window naming none with another after it is taken for data.
    bool const board_named = std::ranges::any_of(windows, [&](std::size_t k) { return names_a_board(pid_at(k)); });

    std::vector<DfuSuffix> found;
    // Once a suffix is taken, windows that start inside it are skipped.
    std::size_t free_from = 0; // suffixes never overlap
    for (auto k : windows) {
        // Example: windows at 100 naming no board and at 5000 naming a board leave only 5000,
        // since 100 is taken for image data; the last window is kept even when it names no board,
        // unless it overlaps one already taken.
        if (k < free_from || (board_named && !names_a_board(pid_at(k)) && k != windows.back()))
            continue;
        found.push_back({ k, k + kSuffixSize, read_u16_le(bytes, k + kSuffixVid), pid_at(k) });
        free_from = k + kSuffixSize;
    }
    return found;
}

std::expected<Firmware, CoreError> read_dfu_file(std::span<std::uint8_t const> bytes)
{
    auto suffixes = scan_dfu_suffixes(bytes);
    switch (suffixes.size()) {
    case 0:
        return std::unexpected(
            CoreError::invalid_firmware("not a valid firmware file (no DFU suffix or Intel HEX header found)"));
    case 1: {
        auto const& only = suffixes[0];
        // The image ends where its suffix starts; any bytes after the suffix are ignored.
        return Firmware { DfuBinary { slice(bytes, 0, only.start), only.vid, only.pid } };
    }
    case 2: {
        auto const& first = suffixes[0];
        auto const& second = suffixes[1];
        // The second image starts right after the first suffix and ends where the second begins.
        return Firmware { TindralDual {
            { slice(bytes, 0, first.start), first.vid, first.pid },
            { slice(bytes, first.end, second.start), second.vid, second.pid },
        } };
    }
    default:
        // Three or more suffixes are refused instead of being paired up.
        return std::unexpected(CoreError::invalid_firmware(fmt::format("unexpected number of DFU suffixes: {}", suffixes.size())));
    }
}

} // namespace vorn_core::firmware
