// A firmware file read into what a bootloader writes: a DFU image, a dual image or an Intel HEX memory image.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include <vorn_core/error.hpp>

namespace vorn_core::firmware {

using Bytes = std::vector<std::uint8_t>;

/// The bytes in front of a file's only DFU suffix, with that suffix's ids.
struct DfuBinary {
    Bytes image;
    std::uint16_t vid = 0;
    std::uint16_t pid = 0;
    friend bool operator==(DfuBinary const&, DfuBinary const&) = default;
};

/// One image of a dual file and the ids of the suffix behind it.
struct DualPart {
    Bytes image;
    std::uint16_t vid = 0;
    std::uint16_t pid = 0;
    friend bool operator==(DualPart const&, DualPart const&) = default;
};

/// Two images, each followed by its own suffix, in file order.
struct TindralDual {
    DualPart first;
    DualPart second;
    friend bool operator==(TindralDual const&, TindralDual const&) = default;
};

/// The memory image of a HEX file, indexed by absolute address from 0; bytes no record sets are 0xFF.
struct IntelHex {
    Bytes image;
    friend bool operator==(IntelHex const&, IntelHex const&) = default;
};

struct Firmware {
    std::variant<DfuBinary, TindralDual, IntelHex> value;

    /**
     * Reads a firmware file by its first byte: ":" is Intel HEX, anything else is scanned for DFU
     * suffixes. Every failure is `InvalidFirmware` with what is wrong:
     *   auto firmware = Firmware::parse(bytes); // "Invalid firmware: line 4: bad checksum"
     */
    static std::expected<Firmware, CoreError> parse(std::span<std::uint8_t const> bytes);

    friend bool operator==(Firmware const&, Firmware const&) = default;
};

/// The display name of the keyboard or bootloader with this USB product id ("Corvane (STM32)"),
/// or "Unknown"; the vendor id plays no part.
std::string_view model_name_for_pid(std::uint16_t pid);

} // namespace vorn_core::firmware
