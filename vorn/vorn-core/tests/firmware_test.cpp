/*
 * Pins how Firmware::parse and read_intel_hex read Intel HEX and DFU-suffixed files, and how
 * model_name_for_pid names product ids. Hand-built inputs come from record, suffix, join and
 * counting, each giving exact bytes. Expected images come from image_of, which fills gaps with
 * 0xFF. Fixtures written by outside tools are compared with the memory images those tools make.
 * The table-driven tests run each row under SCOPED_TRACE and compare either the whole parsed value
 * or the exact InvalidFirmware text.
 */
#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <vorn_core/firmware/dfu_bin.hpp>
#include <vorn_core/firmware/firmware.hpp>
#include <vorn_core/firmware/ihex.hpp>

namespace vorn_core::firmware {
namespace {

Bytes read_fixture(std::string const& name)
{
    std::ifstream file(std::string(VORN_CORE_FIRMWARE_FIXTURES) + "/" + name, std::ios::binary);
    // A fixture that cannot be opened fails the test here instead of going on as an empty input.
    EXPECT_TRUE(file.good()) << name;
    return { std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>() };
}

Bytes bytes_of(std::string_view text) { return { text.begin(), text.end() }; }

std::expected<Firmware, CoreError> parse_text(std::string_view text)
{
    auto bytes = bytes_of(text);
    return Firmware::parse(bytes);
}

// One HEX record with its checksum: record(0x00, 0x0100, {1, 2}) is ":020100000102FA".
std::string record(std::uint8_t type, std::uint16_t address, Bytes const& data)
{
    // Count, big-endian address and type come first. The checksum is the low byte of minus the sum
    // of these and the data, so in the example 2+1+0+0+1+2 = 6 gives 0xFA.
    Bytes raw { static_cast<std::uint8_t>(data.size()), static_cast<std::uint8_t>(address >> 8),
        static_cast<std::uint8_t>(address), type };
    raw.insert(raw.end(), data.begin(), data.end());
    unsigned sum = 0;
    for (auto byte : raw)
        sum += byte;
    raw.push_back(static_cast<std::uint8_t>(-sum));
    std::string out = ":";
    for (auto byte : raw)
        out += fmt::format("{:02X}", byte);
    return out;
}

// An end-of-file record: count 0, address 0, type 1, and a checksum of 0xFF, which brings the byte
// sum to 0x100.
std::string const kEnd = ":00000001FF";

// Values wrap past 0xFF: counting(16, 0x40) gives 0x40 through 0x4F.
Bytes counting(std::size_t count, std::uint8_t first = 0)
{
    Bytes out(count);
    for (std::size_t i = 0; i < count; ++i)
        out[i] = static_cast<std::uint8_t>(first + i);
    return out;
}

// An image of `size` bytes of 0xFF with `data` written at each address.
Bytes image_of(std::size_t size, std::initializer_list<std::pair<std::size_t, Bytes>> writes)
{
    // Every write must fit inside size, because nothing grows the vector.
    Bytes out(size, 0xFF);
    for (auto const& [address, data] : writes)
        std::copy(data.begin(), data.end(), out.begin() + static_cast<std::ptrdiff_t>(address));
    return out;
}

TEST(IntelHex, EdgeCases)
{
    struct Case {
        char const* name;
        std::string text;
        std::expected<Bytes, std::string> want; // the image, or the InvalidFirmware text
    };
    // The values 0x40 to 0x4F are all distinct, so a misplaced byte shows by its value.
    auto const sixteen = counting(16, 0x40);
    // Images start at address 0, so sixteen bytes at 0x0100 give 0x0110 bytes with 0xFF below.
    // Addresses run on without wrapping: 0xFFFE plus four bytes makes 0x10002 bytes. A segment
    // base is multiplied by 16 and a linear base by 65536, and the later one replaces the earlier,
    // so linear 0x0001 then segment 0x0001 puts the byte at 0x10, after sixteen 0xFF. The limit is
    // 0x08040000: linear 0x0804 with data at 0 is refused, and so is an empty record at address 1
    // there.
    Case const cases[] = {
        { "only an end-of-file record", kEnd + "\n", std::unexpected("HEX file contains no data records") },
        { "sixteen bytes at 0x0100", record(0, 0x0100, sixteen) + "\n" + kEnd + "\n", image_of(0x0110, { { 0x0100, sixteen } }) },
        { "no end-of-file record, no final line feed", record(0, 0, { 1, 2 }), Bytes { 1, 2 } },
        { "CRLF line ends", record(0, 0, { 1 }) + "\r\n" + kEnd + "\r\n", Bytes { 1 } },
        { "lower-case digits", ":0300000001abcd84\n", Bytes { 0x01, 0xAB, 0xCD } },
        { "a later record wins", record(0, 0, { 1, 2, 3 }) + "\n" + record(0, 1, { 9 }) + "\n", Bytes { 1, 9, 3 } },
        { "a record runs on past 0xFFFF", record(0, 0xFFFE, { 1, 2, 3, 4 }) + "\n", image_of(0x10002, { { 0xFFFE, { 1, 2, 3, 4 } } }) },
        { "a count of 0 extends the image", record(0, 0x0010, {}) + "\n", Bytes(0x10, 0xFF) },
        { "a count of 0 at 0 sets nothing", record(0, 0, {}) + "\n", std::unexpected("HEX file contains no data records") },
        { "segment address", record(2, 0, { 0x10, 0x00 }) + "\n" + record(0, 0x0002, { 7 }) + "\n",
            image_of(0x10003, { { 0x10002, { 7 } } }) },
        { "linear address then segment address", record(4, 0, { 0x00, 0x01 }) + "\n" + record(2, 0, { 0x00, 0x01 }) + "\n"
                + record(0, 0, { 7 }) + "\n",
            Bytes { 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 7 } },
        { "extended addresses whose count is not 2 change nothing",
            record(4, 0, { 0x00 }) + "\n" + record(2, 0, { 0x10, 0x00, 0x00 }) + "\n" + record(0, 0, { 5 }) + "\n", Bytes { 5 } },
        { "start addresses are ignored", record(3, 0, { 0, 0, 1, 2 }) + "\n" + record(5, 0, { 0, 0, 1, 2 }) + "\n" + record(0, 0, { 5 }),
            Bytes { 5 } },
        { "the address field of other records is unused", record(4, 0x1234, { 0x00, 0x00 }) + "\n" + record(0, 0, { 5 }), Bytes { 5 } },
        { "bytes past the checksum count in the sum", record(0, 0, { 5 }) + "00\n", Bytes { 5 } },
        { "lines after end of file are not read", record(0, 0, { 5 }) + "\n" + kEnd + "\nnot hex at all\n", Bytes { 5 } },
        { "blank, white-space and Unicode-space lines are skipped",
            record(0, 0, { 5 }) + "  \n\n \t \n\t\u00A0\u3000" + record(0, 1, { 6 }) + "\u2029\n", Bytes { 5, 6 } },
        { "no ':' prefix", record(0, 0, { 5 }) + "\n" + "0000000100\n", std::unexpected("line 2: expected ':' prefix") },
        { "ten characters", ":00000001F\n", std::unexpected("line 1: too short") },
        { "an odd number of digits", ":00000001FF0\n", std::unexpected("line 1: invalid hex") },
        { "not a digit", ":00000001FG\n", std::unexpected("line 1: invalid hex") },
        { "a non-ASCII character", ":00000001FF\u00E9\n", std::unexpected("line 1: invalid hex") },
        { "bad checksum", ":0100000005FB\n", std::unexpected("line 1: bad checksum") },
        { "a byte past the checksum breaks the sum", record(0, 0, { 5 }) + "01\n", std::unexpected("line 1: bad checksum") },
        { "unknown record type on line 2", record(0, 0, { 5 }) + "\n" + record(6, 0, {}) + "\n",
            std::unexpected("line 2: unknown record type 0x06") },
        { "blank lines count: an error on line 4", record(0, 0, { 5 }) + "\n\n" + record(0, 1, { 6 }) + "\n:zz\n",
            std::unexpected("line 4: too short") },
        { "invalid UTF-8 after end of file", record(0, 0, { 5 }) + "\n" + kEnd + "\n\xC3(\n", std::unexpected("invalid UTF-8 in HEX file") },
        { "an overlong UTF-8 form", record(0, 0, { 5 }) + "\n\xC0\xAF\n", std::unexpected("invalid UTF-8 in HEX file") },
        { "an encoded surrogate", record(0, 0, { 5 }) + "\n\xED\xA0\x80\n", std::unexpected("invalid UTF-8 in HEX file") },
        // A record whose data are read must hold the bytes its count announces; the sum is checked first.
        { "a short data record with a bad sum", ":10000000010203\n", std::unexpected("line 1: bad checksum") },
        { "a short record whose sum is right", ":10000000F0\n", std::unexpected("line 1: record shorter than its count") },
        { "an extended address without its data", ":02000004FA\n", std::unexpected("line 1: record shorter than its count") },
        { "a short segment address", ":02000002FC\n", std::unexpected("line 1: record shorter than its count") },
        // Records whose data no rule reads are taken whatever their count says.
        { "a short end-of-file record stops the reading", ":0400000001020304F2\n:01000001FE\nnot hex at all\n", Bytes { 1, 2, 3, 4 } },
        { "a short start address is passed over", ":0400000001020304F2\n:04000005F7\n", Bytes { 1, 2, 3, 4 } },
        { "a short record of an unknown type", ":0400000001020304F2\n:01000006F9\n", std::unexpected("line 2: unknown record type 0x06") },
        { "a short extended address whose count is not 2", ":0400000001020304F2\n:03000004F9\n", Bytes { 1, 2, 3, 4 } },
        // Nothing past the largest flash (0x08040000) is written, so no address makes a huge image.
        { "an extended address of 0xFFFF", record(4, 0, { 0xFF, 0xFF }) + "\n" + record(0, 0, { 5 }) + "\n",
            std::unexpected("line 2: data past address 0x08040000") },
        { "one byte past the largest flash", record(4, 0, { 0x08, 0x04 }) + "\n" + record(0, 0, { 5 }) + "\n",
            std::unexpected("line 2: data past address 0x08040000") },
        { "an empty record past the largest flash", record(4, 0, { 0x08, 0x04 }) + "\n" + record(0, 1, {}) + "\n",
            std::unexpected("line 2: data past address 0x08040000") },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto parsed = parse_text(c.text);
        // Rows with an image must parse to exactly that image; rows with text must fail with
        // exactly that text.
        if (c.want) {
            ASSERT_TRUE(parsed) << fmt::format("{}", parsed.error());
            auto const* hex = std::get_if<IntelHex>(&parsed->value);
            // A HEX text must never be taken for a DFU file, so the alternative is asserted before
            // the image is read.
            ASSERT_NE(hex, nullptr);
            EXPECT_EQ(hex->image, *c.want);
        } else {
            ASSERT_FALSE(parsed);
            // Compares whole CoreError values, so both the kind and the detail text must match.
            EXPECT_EQ(parsed.error(), CoreError::invalid_firmware(c.want.error()));
        }
    }
}

// A record may end exactly at the end of the largest flash (one byte further is refused above).
// The image at the flash base itself is the python3-intelhex fixture below.
TEST(IntelHex, DataUpToTheEndOfTheLargestFlash)
{
    // Linear base 0x0803 puts address 0xFFFF at 0x0803FFFF, the last byte under the limit. The
    // image is therefore exactly kHexAddressLimit bytes and ends with the 9.
    auto at_end = read_intel_hex(bytes_of(record(4, 0, { 0x08, 0x03 }) + "\n" + record(0, 0xFFFF, { 9 })));
    ASSERT_TRUE(at_end);
    EXPECT_EQ(at_end->size(), kHexAddressLimit);
    EXPECT_EQ(at_end->back(), 9);
}

// Files written by srec_cat and python3-intelhex read to the memory image srec_cat makes of them.
TEST(IntelHex, FilesFromOtherTools)
{
    // The fixtures go through Firmware::parse rather than read_intel_hex, so format detection is
    // covered along with the records.
    for (std::string name : { "srec-linear", "srec-segment", "srec-gaps", "intelhex-crlf" }) {
        SCOPED_TRACE(name);
        auto parsed = Firmware::parse(read_fixture(name + ".hex"));
        ASSERT_TRUE(parsed) << fmt::format("{}", parsed.error());
        EXPECT_EQ(std::get<IntelHex>(parsed->value).image, read_fixture(name + ".expected.bin"));
    }
    // This file's data sits at the flash base 0x08000000 and images start at address 0, so the
    // image holds 128 MiB of fill before the data.
    auto parsed = Firmware::parse(read_fixture("intelhex-stm32.hex"));
    ASSERT_TRUE(parsed) << fmt::format("{}", parsed.error());
    auto const& image = std::get<IntelHex>(parsed->value).image;
    auto expected = read_fixture("intelhex-stm32.expected.bin");
    ASSERT_EQ(image.size(), 0x0800'0000U + expected.size());
    // Below the flash base every byte is 0xFF; compared a block at a time, as the sanitizer build is slow byte by byte.
    Bytes const erased(0x10'0000, 0xFF);
    // 0x0800'0000 / 0x10'0000 = 128 comparisons of one mebibyte each, with the offset reported on
    // a mismatch.
    for (std::size_t at = 0; at < 0x0800'0000; at += erased.size())
        ASSERT_EQ(std::memcmp(image.data() + at, erased.data(), erased.size()), 0) << at;
    // The tool's image starts at the flash base, so it is compared from that offset on.
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), image.begin() + 0x0800'0000));
}

// Files suffixed by dfu-suffix give the images in front of their suffixes with the suffixes' ids.
TEST(DfuFile, FilesFromDfuSuffix)
{
    auto stm32 = Firmware::parse(read_fixture("stm32.dfu"));
    ASSERT_TRUE(stm32);
    // The image is every byte in front of the suffix, and the vendor and product ids are those the
    // suffix carries.
    EXPECT_EQ(stm32->value, (decltype(stm32->value) { DfuBinary { read_fixture("payload-b.bin"), 0x0483, 0xDF11 } }));

    auto wireless = Firmware::parse(read_fixture("wireless.dfu"));
    ASSERT_TRUE(wireless);
    EXPECT_EQ(wireless->value, (decltype(wireless->value) { DfuBinary { read_fixture("payload-a.bin"), 0x3297, 0x0792 } }));

    auto dual = Firmware::parse(read_fixture("dual.dfu"));
    ASSERT_TRUE(dual);
    // Two suffixes make a dual file. The first image is what precedes the first suffix, and the
    // second is what lies between the two suffixes.
    EXPECT_EQ(dual->value,
        (decltype(dual->value) { TindralDual { { read_fixture("payload-b.bin"), 0x3297, 0x0791 },
            { read_fixture("payload-c.bin"), 0x3297, 0x1791 } } }));
}

// Lays out sixteen suffix bytes: 0xFF filler, then product and vendor ids low byte first, a fixed
// pair, 'U' 'F' 'D', the length 16 and four zero bytes.
Bytes suffix(std::uint16_t vid, std::uint16_t pid)
{
    return { 0xFF, 0xFF, static_cast<std::uint8_t>(pid), static_cast<std::uint8_t>(pid >> 8), static_cast<std::uint8_t>(vid),
        static_cast<std::uint8_t>(vid >> 8), 0x1A, 0x01, 'U', 'F', 'D', 16, 0, 0, 0, 0 };
}

Bytes join(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (auto const& part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

TEST(DfuFile, EdgeCases)
{
    using Variant = decltype(Firmware::value);
    struct Case {
        char const* name;
        Bytes file;
        std::expected<Variant, std::string> want;
    };
    // Forty bytes valued 1 to 40, so where each image starts and ends is visible in a failed
    // comparison.
    auto const image = counting(40, 1);
    // Product id 0: a 'UFD' window with this id is not taken as a suffix and stays part of the
    // image.
    auto const no_pid = suffix(0x0483, 0);
    // Ids that model_name_for_pid does not name. The rows below keep such a window inside an image
    // when the file's other suffixes name models.
    auto const stray = suffix(0xBEEF, 0x5678);
    std::string const not_firmware = "not a valid firmware file (no DFU suffix or Intel HEX header found)";
    // A HEX file is recognised only when it begins with its first record, so a byte-order mark or
    // a blank first line leaves no format. Suffix windows are consumed whole, so two back to back
    // give two empty images. After a pid-0 window the scan resumes one byte later and finds the
    // real suffix behind it. A 16-byte block with 'UFD' at offset 8 and a nonzero product id
    // counts as a suffix, even at the start of a file.
    Case const cases[] = {
        { "empty", {}, std::unexpected("file is empty") },
        { "15 bytes", Bytes(15, 0x00), std::unexpected(not_firmware) },
        { "just a suffix", suffix(0x0483, 0xDF11), DfuBinary { {}, 0x0483, 0xDF11 } },
        { "bytes after the only suffix are ignored", join({ image, suffix(1, 2), { 9, 9 } }), DfuBinary { image, 1, 2 } },
        { "any vendor id", join({ image, suffix(0, 0x0792) }), DfuBinary { image, 0, 0x0792 } },
        { "\"UFD\" with product id 0 is no suffix", join({ image, no_pid }), std::unexpected(not_firmware) },
        { "the scan goes on a byte after a pid-0 window", join({ { 0 }, no_pid, suffix(3, 4) }), DfuBinary { join({ { 0 }, no_pid }), 3, 4 } },
        { "suffixes do not overlap", join({ suffix(1, 2), suffix(3, 4) }), TindralDual { { {}, 1, 2 }, { {}, 3, 4 } } },
        { "three suffixes", join({ image, suffix(1, 2), image, suffix(1, 3), image, suffix(1, 4) }),
            std::unexpected("unexpected number of DFU suffixes: 3") },
        { "image data that looks like a suffix", join({ Bytes { 0, 0, 1, 0, 0, 0, 0, 0, 'U', 'F', 'D', 0, 0, 0, 0, 0 }, image, suffix(1, 2) }),
            TindralDual { { {}, 0, 1 }, { image, 1, 2 } } },
        // "UFD" by chance inside images whose real suffixes name boards.
        { "a plain image with a window naming no board inside", join({ image, stray, image, suffix(0x0483, 0xDF11) }),
            DfuBinary { join({ image, stray, image }), 0x0483, 0xDF11 } },
        { "a dual image with a window naming no board in its first part",
            join({ image, stray, suffix(0x3297, 0x0791), image, suffix(0x3297, 0x1791) }),
            TindralDual { { join({ image, stray }), 0x3297, 0x0791 }, { image, 0x3297, 0x1791 } } },
        { "a dual image with a window naming no board in its second part",
            join({ image, suffix(0x3297, 0x0791), stray, image, suffix(0x3297, 0x1791) }),
            TindralDual { { image, 0x3297, 0x0791 }, { join({ stray, image }), 0x3297, 0x1791 } } },
        { "three suffixes naming boards", join({ image, suffix(0x3297, 0x0791), image, suffix(0x3297, 0x1791), image, suffix(0x0483, 0xDF11) }),
            std::unexpected("unexpected number of DFU suffixes: 3") },
        { "a HEX file behind a byte-order mark", bytes_of("\xEF\xBB\xBF" + kEnd + "\n"), std::unexpected(not_firmware) },
        { "a HEX file whose first line is blank", bytes_of("\n" + record(0, 0, { 5 }) + "\n"), std::unexpected(not_firmware) },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto parsed = Firmware::parse(c.file);
        if (c.want) {
            ASSERT_TRUE(parsed) << fmt::format("{}", parsed.error());
            // The whole variant is compared, so a DfuBinary where TindralDual was wanted fails, as
            // well as wrong bytes or ids.
            EXPECT_EQ(parsed->value, *c.want);
        } else {
            ASSERT_FALSE(parsed);
            EXPECT_EQ(parsed.error(), CoreError::invalid_firmware(c.want.error()));
        }
    }
}

TEST(ModelName, ByProductId)
{
    struct Case {
        std::uint16_t pid;
        char const* name;
    };
    // Several product ids share one name, and the three 'Unknown' rows show that unnamed ids fall
    // back to that text.
    Case const cases[] = {
        { 0x0791, "Corvane (STM32)" }, { 0x0792, "Wireless Corvane" }, { 0x1978, "Wireless Corvane" },
        { 0x1307, "Dunmere QV" }, { 0x1791, "Corvane (GD32)" }, { 0x1969, "Skelmor R1" }, { 0x1972, "Skelmor R1" },
        { 0x2003, "Skelmor R1" }, { 0x1977, "Corvane" }, { 0x2000, "Dunmere QV Tirra" }, { 0x2010, "Dunmere QV Tirra" },
        { 0x4976, "Dunmere QV Tirra" }, { 0x2001, "Dunmere QV Varnel" }, { 0x2020, "Dunmere QV Varnel" },
        { 0x4975, "Dunmere QV Varnel" }, { 0x2002, "Dunmere QV Femra" }, { 0x2030, "Dunmere QV Femra" },
        { 0x4974, "Dunmere QV Femra" }, { 0x6060, "Ketrin QV" }, { 0xC6CE, "Ketrin QV Dovel" }, { 0xC6CF, "Ketrin QV Tirra" },
        { 0xDF11, "STM32 DFU" }, { 0x0000, "Unknown" }, { 0x0478, "Unknown" }, { 0xFFFF, "Unknown" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(model_name_for_pid(c.pid), c.name) << std::hex << c.pid;
    std::size_t named = 0;
    // Tries all 65,536 ids. The count of named ones must equal the named rows, so every id the
    // function names has to be listed in the table above.
    for (unsigned pid = 0; pid <= 0xFFFF; ++pid)
        named += model_name_for_pid(static_cast<std::uint16_t>(pid)) != "Unknown";
    // std::size(cases) - 3 leaves out the three 'Unknown' rows.
    EXPECT_EQ(named, std::size(cases) - 3);
}

} // namespace
} // namespace vorn_core::firmware
