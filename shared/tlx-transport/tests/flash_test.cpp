/*
 * Checks how firmware descriptors are built from single images, dual images, HEX files and parsed
 * bundles, and how descriptors and sources serialise to JSON. Bundle cases read fixture files and
 * also build bundles by hand. Each descriptor carries a format, a source, per-target names and
 * sizes, a byte total and an optional version.
 */
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include <tlx_transport/native/flash.hpp>

namespace tlx_transport::native::flash {
namespace {

namespace firmware = vorn_core::firmware;
using Bytes = std::vector<std::uint8_t>;

// Reads a fixture from the VORN_SMP_BUNDLE_FIXTURES directory. A missing file records a test
// failure and yields empty bytes, since the stream then reads nothing.
Bytes read_bundle(std::string const& name)
{
    std::ifstream file(std::string(VORN_SMP_BUNDLE_FIXTURES) + "/" + name, std::ios::binary);
    EXPECT_TRUE(file.good()) << name;
    return { std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>() };
}

// An image that starts with an MCUboot header of version 1.2.3+4, cut to `size` bytes.
Bytes mcuboot_start(std::size_t size)
{
    Bytes image { 0x3d, 0xb8, 0xf3, 0x96, 0, 0, 0, 0, 32, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 0, 4, 0, 0, 0, 0, 0, 0, 0 };
    // Padding is 0xEE, and a size under 32 cuts into the header itself, which the edge case below
    // relies on.
    image.resize(size, 0xEE);
    return image;
}

TEST(FirmwareDescriptor, ForImages)
{
    struct Case {
        char const* name;
        firmware::Firmware firmware;
        FirmwareDescriptor want;
    };
    firmware_source::File const file { "board.bin" };
    // An unknown product id gives an "Unknown" target. The dual image's total is 300 + 200 = 500.
    // The HEX image lists no targets, and its total is 0x0110 = 272 bytes.
    Case const cases[] = {
        { "an STM32 image", { firmware::DfuBinary { Bytes(1000, 1), 0x0483, 0xDF11 } },
            { FirmwareFormat::DfuBinary, file, { { "STM32 DFU", 1000 } }, 1000, std::nullopt } },
        { "an empty image for an unknown product", { firmware::DfuBinary { {}, 0x1234, 0x0001 } },
            { FirmwareFormat::DfuBinary, file, { { "Unknown", 0 } }, 0, std::nullopt } },
        { "a dual image", { firmware::TindralDual { { Bytes(300, 1), 0x3297, 0x0791 }, { Bytes(200, 2), 0x3297, 0x1791 } } },
            { FirmwareFormat::TindralDual, file, { { "Corvane (STM32)", 300 }, { "Corvane (GD32)", 200 } }, 500, std::nullopt } },
        { "a HEX image counts its gaps", { firmware::IntelHex { Bytes(0x0110, 0xFF) } },
            { FirmwareFormat::IntelHex, file, {}, 0x0110, std::nullopt } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(firmware_descriptor_for_image(c.firmware, file), c.want);
    }
}

TEST(FirmwareDescriptor, ForBundles)
{
    firmware_source::Radio const radio { "2.1.0" };
    auto release = vorn_smp::parse_bundle(read_bundle("release.brvb"));
    ASSERT_TRUE(release);
    EXPECT_EQ(firmware_descriptor_for_bundle(*release, radio),
        (FirmwareDescriptor { FirmwareFormat::Bundle, radio, { { "Right half v2.1.0+7", 408 }, { "Left half v1.2.3+4", 484 } }, 892,
            "Radio 2.1.0" }));

    auto plain = vorn_smp::parse_bundle(read_bundle("plain.brvb"));
    ASSERT_TRUE(plain);
    EXPECT_EQ(firmware_descriptor_for_bundle(*plain, radio),
        (FirmwareDescriptor { FirmwareFormat::Bundle, radio, { { "Right half", 48 }, { "Left half", 64 } }, 112, std::nullopt }));

    // The version is read from a header of 32 bytes or more; a shorter start names only the half.
    vorn_smp::Bundle edges;
    edges.right = mcuboot_start(32);
    // One byte short of the header, so the left half gets no version.
    edges.left = mcuboot_start(31);
    EXPECT_EQ(firmware_descriptor_for_bundle(edges, radio).targets,
        (std::vector<FirmwareTarget> { { "Right half v1.2.3+4", 32 }, { "Left half", 31 } }));
}

TEST(FirmwareDescriptor, Json)
{
    FirmwareDescriptor dual { FirmwareFormat::TindralDual, firmware_source::File { "dual.dfu" },
        { { "Corvane (STM32)", 300 }, { "Corvane (GD32)", 200 } }, 500, std::nullopt };
    // The JSON must keep field order, tag the source with its variant name, and write a missing
    // version as null.
    EXPECT_EQ(to_json(dual).dump(),
        R"j({"format":"TindralDual","source":{"File":{"name":"dual.dfu"}},"targets":[{"name":"Corvane (STM32)","bytes":300},)j"
        R"j({"name":"Corvane (GD32)","bytes":200}],"bytes":500,"version":null})j");
    FirmwareDescriptor bundle { FirmwareFormat::Bundle, firmware_source::Radio { "2.1.0" }, {}, 0, "Radio 2.1.0" };
    EXPECT_EQ(to_json(bundle).dump(),
        R"j({"format":"Bundle","source":{"Radio":{"version":"2.1.0"}},"targets":[],"bytes":0,"version":"Radio 2.1.0"})j");
    EXPECT_EQ(to_json(FirmwareSource { firmware_source::Pellum { "lay", "rev" } }).dump(),
        R"j({"Pellum":{"layout_id":"lay","revision_id":"rev"}})j");
    EXPECT_EQ(format_variant(FirmwareFormat::DfuBinary), "DfuBinary");
    EXPECT_EQ(format_variant(FirmwareFormat::IntelHex), "IntelHex");
}

} // namespace
} // namespace tlx_transport::native::flash
