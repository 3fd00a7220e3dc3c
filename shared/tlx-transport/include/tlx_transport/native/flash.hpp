// How the flash page sees a prepared firmware: its format, where it came from, and what it writes to which chip.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <tlx_core/json.hpp>
#include <vorn_core/firmware/firmware.hpp>
#include <vorn_smp/bundle.hpp>

namespace tlx_transport::native::flash {

enum class FirmwareFormat : std::uint8_t {
    DfuBinary = 0,
    TindralDual = 1,
    IntelHex = 2,
    Bundle = 3,
};

std::string_view format_variant(FirmwareFormat format);

namespace firmware_source {
struct Pellum {
    std::string layout_id;
    std::string revision_id;
    friend bool operator==(Pellum const&, Pellum const&) = default;
};
struct File {
    std::string name;
    friend bool operator==(File const&, File const&) = default;
};
struct Radio {
    std::string version;
    friend bool operator==(Radio const&, Radio const&) = default;
};
} // namespace firmware_source

/// A configurator build, a file the user chose, or the radio-firmware release.
using FirmwareSource = std::variant<firmware_source::Pellum, firmware_source::File, firmware_source::Radio>;

/// One image and the chip or half it is for.
struct FirmwareTarget {
    std::string name;
    std::uint64_t bytes = 0;
    friend bool operator==(FirmwareTarget const&, FirmwareTarget const&) = default;
};

struct FirmwareDescriptor {
    FirmwareFormat format = FirmwareFormat::DfuBinary;
    FirmwareSource source {};
    std::vector<FirmwareTarget> targets {};
    std::uint64_t bytes = 0; // every image's bytes together
    std::optional<std::string> version {};
    friend bool operator==(FirmwareDescriptor const&, FirmwareDescriptor const&) = default;
};

/// {"File":{"name":"a.bin"}}, …
tlx_core::Json to_json(FirmwareSource const& source);
/// Fields in the order format, source, targets, bytes, version.
tlx_core::Json to_json(FirmwareDescriptor const& descriptor);

/// Targets named by the suffixes' product ids ("Corvane (STM32)"); a HEX image has none, and its
/// bytes run from address 0 to its end, gaps included.
FirmwareDescriptor firmware_descriptor_for_image(vorn_core::firmware::Firmware const& firmware, FirmwareSource source);

/// The right half's image first, then the left's, each named with its MCUboot version when it has
/// one ("Right half v2.1.0+7", else "Right half"); the version is the bundle's name unless empty.
FirmwareDescriptor firmware_descriptor_for_bundle(vorn_smp::Bundle const& bundle, FirmwareSource source);

} // namespace tlx_transport::native::flash
