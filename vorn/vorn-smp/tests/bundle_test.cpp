/*
 * Tests parse_bundle and the MCUboot readers on bundle files built byte by byte. bundle_file
 * writes a header from a Layout and appends a body at offset 60; marked builds an image carrying
 * kKeyMarker and a key, and join concatenates parts. Defects checks each error and its text,
 * ImagesNamesAndKeys the bytes and names that pass, FixtureBundles the packed fixtures against
 * expected.json, and MagicDisplay how a foreign magic is shown.
 */
#include <array>
#include <fstream>
#include <iterator>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <vorn_smp/bundle.hpp>
#include <vorn_smp/mcuboot.hpp>

namespace vorn_smp {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A missing file fails the test but still returns what was read, empty for a missing file.
Bytes read_fixture(std::string const& name)
{
    std::ifstream file(std::string(VORN_SMP_BUNDLE_FIXTURES) + "/" + name, std::ios::binary);
    EXPECT_TRUE(file.good()) << name;
    return { std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>() };
}

// Writes little-endian into bytes already sized; the vector never grows.
void put_u16(Bytes& bytes, std::size_t at, std::uint16_t value)
{
    bytes[at] = static_cast<std::uint8_t>(value);
    bytes[at + 1] = static_cast<std::uint8_t>(value >> 8);
}

void put_u32(Bytes& bytes, std::size_t at, std::uint32_t value)
{
    for (std::size_t i = 0; i < 4; ++i)
        bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// The defaults point both images at offset 60, just past the header, with zero lengths and the
// name "r".
struct Layout {
    std::uint16_t format = 1;
    std::uint32_t left_offset = 60;
    std::uint32_t left_length = 0;
    std::uint32_t right_offset = 60;
    std::uint32_t right_length = 0;
    std::uint32_t key = 0;
    std::string name = "r";
};

// A bundle file: the header of `layout`, then `body` from offset 60.
Bytes bundle_file(Layout const& layout, Bytes const& body = {})
{
    // Every field not set below, including unused name bytes, stays zero.
    Bytes file(kBundleHeaderSize, 0);
    std::copy_n("BRVB", 4, file.begin());
    put_u16(file, kBundleFormat, layout.format);
    put_u32(file, kBundleLeftOffset, layout.left_offset);
    put_u32(file, kBundleLeftLength, layout.left_length);
    put_u32(file, kBundleRightOffset, layout.right_offset);
    put_u32(file, kBundleRightLength, layout.right_length);
    put_u32(file, kBundleKey, layout.key);
    std::copy_n(layout.name.begin(), std::min(layout.name.size(), kBundleNameSize), file.begin() + kBundleName);
    file.insert(file.end(), body.begin(), body.end());
    return file;
}

Bytes marked(std::uint32_t key, std::size_t before = 4, std::size_t after = 4)
{
    // 4 bytes of 0xAA, kKeyMarker, the key in little-endian, then 4 bytes of 0xBB, so the key sits
    // right after the marker.
    Bytes image(before, 0xAA);
    for (auto byte : kKeyMarker)
        image.push_back(byte);
    for (std::size_t i = 0; i < 4; ++i)
        image.push_back(static_cast<std::uint8_t>(key >> (8 * i)));
    image.resize(image.size() + after, 0xBB);
    return image;
}

Bytes join(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (auto const& part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

TEST(ParseBundle, Defects)
{
    struct Case {
        char const* name;
        Bytes file;
        BundleError want;
        char const* text;
    };
    auto const good = marked(0x1234);
    auto const bad = marked(0x9999);
    auto const size = static_cast<std::uint32_t>(good.size());
    // A valid header whose magic is overwritten with a zip signature.
    auto pk = bundle_file({}, Bytes(8, 1));
    std::copy_n("PK\x03\x04", 4, pk.begin());
    // With offset 0xFFFFFFF0 and length 0x20 the 32-bit end would wrap to 0x10, yet the 60 + 40 =
    // 100-byte file must still report an overrun. With right offset 62 and length 3 the end is 65,
    // past the 64-byte file. The key cases show the left half reported before the right, and only
    // an image's first marker being read.
    Case const cases[] = {
        { "59 bytes", Bytes(59, 'B'), BundleError::too_short(59), "the file is too short to be a bundle (59 bytes)" },
        { "10 bytes", Bytes(10, 0), BundleError::too_short(10), "the file is too short to be a bundle (10 bytes)" },
        { "a zip file", pk, BundleError::bad_magic("PK.. (504b0304)"), "not a .brvb bundle: it starts PK.. (504b0304), not \"BRVB\"" },
        { "format 2", bundle_file({ .format = 2, .left_length = 4, .right_length = 4 }, Bytes(4, 1)), BundleError::bad_format(2),
            "unsupported bundle format version 2" },
        { "only a header", bundle_file({}), BundleError::empty_image(Half::Left), "the bundle's left image is empty" },
        { "an offset that would wrap", bundle_file({ .left_offset = 0xFFFFFFF0, .left_length = 0x20 }, Bytes(40, 0)),
            BundleError::overrun(Half::Left, 4294967280, 32, 100), "the bundle's left image is truncated" },
        { "the right image runs past the end", bundle_file({ .left_length = 4, .right_offset = 62, .right_length = 3 }, Bytes(4, 1)),
            BundleError::overrun(Half::Right, 62, 3, 64), "the bundle's right image is truncated" },
        { "an empty right image", bundle_file({ .left_length = 4 }, Bytes(4, 1)), BundleError::empty_image(Half::Right),
            "the bundle's right image is empty" },
        { "the left image fails first", bundle_file({ .left_length = size, .right_offset = 60 + size, .right_length = size, .key = 0x1234 }, join({ bad, bad })),
            BundleError::key_mismatch(Half::Left, 0x1234, 0x9999), "the bundle's left image is signed with a different key" },
        { "the right image's key", bundle_file({ .left_length = size, .right_offset = 60 + size, .right_length = size, .key = 0x1234 }, join({ good, bad })),
            BundleError::key_mismatch(Half::Right, 0x1234, 0x9999), "the bundle's right image is signed with a different key" },
        { "the first marker decides", bundle_file({ .left_length = 2 * size, .right_offset = 60, .right_length = size, .key = 0x1234 }, join({ bad, good })),
            BundleError::key_mismatch(Half::Left, 0x1234, 0x9999), "the bundle's left image is signed with a different key" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto parsed = parse_bundle(c.file);
        ASSERT_FALSE(parsed);
        EXPECT_EQ(parsed.error(), c.want);
        EXPECT_EQ(fmt::format("{}", parsed.error()), c.text);
    }
}

TEST(ParseBundle, ImagesNamesAndKeys)
{
    struct Case {
        char const* name;
        Bytes file;
        std::string bundle_name;
        Bytes left;
        Bytes right;
    };
    auto const good = marked(0x1234);
    auto const bad = marked(0x9999);
    auto const size = static_cast<std::uint32_t>(good.size());
    // Eight zero bytes, the marker, then only three bytes, too few for a four-byte key; such an
    // image still parses with a key set.
    Bytes const short_tail = join({ Bytes(8, 0), Bytes(kKeyMarker.begin(), kKeyMarker.end()), Bytes { 0x99, 0x99, 0x00 } });
    auto const tail_size = static_cast<std::uint32_t>(short_tail.size());
    // Images may overlap each other and the header: right offset 61, length 2 over body {1,2,3}
    // gives {2,3}, and left offset 0, length 4 reads the magic itself. Names keep printable bytes
    // up to the first NUL or the field's end, so a 32-byte name ending in 0x7F keeps its first 31
    // characters.
    Case const cases[] = {
        { "no key: no marker is read", bundle_file({ .left_length = size, .right_offset = 60, .right_length = size }, bad), "r", bad, bad },
        { "images without a marker pass", bundle_file({ .left_length = 3, .right_offset = 61, .right_length = 2, .key = 7 }, { 1, 2, 3 }),
            "r", { 1, 2, 3 }, { 2, 3 } },
        { "a marker in the last 11 bytes passes", bundle_file({ .left_length = tail_size, .right_offset = 60, .right_length = tail_size, .key = 0x1234 }, short_tail),
            "r", short_tail, short_tail },
        { "the first marker decides", bundle_file({ .left_length = 2 * size, .right_offset = 60, .right_length = 2 * size, .key = 0x1234 }, join({ good, bad })),
            "r", join({ good, bad }), join({ good, bad }) },
        { "images anywhere, the header included", bundle_file({ .left_offset = 0, .left_length = 4, .right_offset = 60, .right_length = 1 }, { 5 }),
            "r", { 'B', 'R', 'V', 'B' }, { 5 } },
        { "unprintable name bytes are dropped up to the NUL", bundle_file({ .left_length = 1, .right_length = 1, .name = std::string("ab\x01" "c\0zz", 7) }, { 5 }),
            "abc", { 5 }, { 5 } },
        { "a name of 32 bytes without NUL", bundle_file({ .left_length = 1, .right_length = 1, .name = "0123456789abcdef0123456789ABCDE\x7F" }, { 5 }),
            "0123456789abcdef0123456789ABCDE", { 5 }, { 5 } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto parsed = parse_bundle(c.file);
        ASSERT_TRUE(parsed) << fmt::format("{}", parsed.error());
        EXPECT_EQ(parsed->name, c.bundle_name);
        EXPECT_EQ(parsed->left, c.left);
        EXPECT_EQ(parsed->right, c.right);
    }
}

// Bundles packed by the fixture script, with hashes from sha256sum.
TEST(ParseBundle, FixtureBundles)
{
    // Each fixture maps to its name, reserved value and, per half, length, version and hashes; a
    // null hash means image_identity must fail for that half.
    std::ifstream manifest(std::string(VORN_SMP_BUNDLE_FIXTURES) + "/expected.json");
    auto const expected = nlohmann::json::parse(manifest);
    for (auto const& [file, want] : expected.items()) {
        SCOPED_TRACE(file);
        auto parsed = parse_bundle(read_fixture(file));
        ASSERT_TRUE(parsed) << fmt::format("{}", parsed.error());
        EXPECT_EQ(parsed->name, want["name"]);
        EXPECT_EQ(parsed->format, 1);
        EXPECT_EQ(parsed->reserved, want["reserved"]);
        for (auto half : { Half::Left, Half::Right }) {
            SCOPED_TRACE(half_text(half));
            auto const& image = parsed->image(half);
            auto const& side = want[std::string(half_text(half))];
            EXPECT_EQ(image.size(), side["length"]);
            auto version = image_version(image);
            EXPECT_EQ(version ? nlohmann::json(version_text(*version)) : nlohmann::json(), side["version"]);
            auto identity = image_identity(image);
            if (side["hash"].is_null()) {
                EXPECT_FALSE(identity);
                continue;
            }
            ASSERT_TRUE(identity);
            EXPECT_EQ(to_hex(identity->hash), side["hash"]);
            EXPECT_EQ(to_hex(identity->sha), side["sha"]);
        }
    }
    // wrong-key.brvb must fail on its left half with exactly these two keys.
    auto wrong_key = parse_bundle(read_fixture("wrong-key.brvb"));
    ASSERT_FALSE(wrong_key);
    EXPECT_EQ(wrong_key.error(), BundleError::key_mismatch(Half::Left, 0x11111111, 0xA1B2C3D4));
}

// Bytes from '!' to '~' show as themselves, while space, 0x7F and any byte outside that range show
// as '.', followed by all four bytes in lowercase hex.
TEST(MagicDisplay, PrintableBytesAndHex)
{
    struct Case {
        std::array<std::uint8_t, 4> magic;
        char const* text;
    };
    Case const cases[] = {
        { { 0x50, 0x4B, 0x03, 0x04 }, "PK.. (504b0304)" },
        { { 0x4D, 0x5A, 0x00, 0xFF }, "MZ.. (4d5a00ff)" },
        { { 0x20, 0x7F, 0x80, 0xFF }, ".... (207f80ff)" },
        { { 0x21, 0x7E, 'B', 'R' }, "!~BR (217e4252)" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(magic_display(c.magic), c.text);
}

} // namespace
} // namespace vorn_smp
