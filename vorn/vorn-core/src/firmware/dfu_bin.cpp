#include <vorn_core/firmware/dfu_bin.hpp>

#include <fmt/format.h>

namespace vorn_core::firmware {

namespace {

std::uint16_t read_u16_le(std::span<std::uint8_t const> bytes, std::size_t at)
{
    return static_cast<std::uint16_t>(bytes[at] | bytes[at + 1] << 8);
}

Bytes slice(std::span<std::uint8_t const> bytes, std::size_t from, std::size_t to)
{
    return { bytes.begin() + static_cast<std::ptrdiff_t>(from), bytes.begin() + static_cast<std::ptrdiff_t>(to) };
}

} // namespace

std::vector<DfuSuffix> scan_dfu_suffixes(std::span<std::uint8_t const> bytes)
{
    std::vector<DfuSuffix> found;
    // bcdDevice, bcdDFU, bLength and the CRC are not checked: the maker's tools write them loosely.
    for (std::size_t k = 0; k + kSuffixSize <= bytes.size();) {
        auto window = bytes.subspan(k, kSuffixSize);
        auto pid = read_u16_le(window, kSuffixPid);
        if (window[kSuffixSignature] == 'U' && window[kSuffixSignature + 1] == 'F' && window[kSuffixSignature + 2] == 'D'
            && pid != 0) {
            found.push_back({ k, k + kSuffixSize, read_u16_le(window, kSuffixVid), pid });
            k += kSuffixSize;
        } else {
            ++k;
        }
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
        return Firmware { DfuBinary { slice(bytes, 0, only.start), only.vid, only.pid } };
    }
    case 2: {
        auto const& first = suffixes[0];
        auto const& second = suffixes[1];
        return Firmware { TindralDual {
            { slice(bytes, 0, first.start), first.vid, first.pid },
            { slice(bytes, first.end, second.start), second.vid, second.pid },
        } };
    }
    default:
        return std::unexpected(CoreError::invalid_firmware(fmt::format("unexpected number of DFU suffixes: {}", suffixes.size())));
    }
}

} // namespace vorn_core::firmware
