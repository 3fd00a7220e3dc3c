/*
 * Builds little-endian MCUboot images byte by byte from a spec and checks the readers of them: the
 * hash lookup in the TLV block, the header's version and its text, the image's identity, the hex
 * forms of a hash, and the sentence that says what a restarted half runs. image() lays out the
 * 32-byte header, the body, an optional protected block and the TLV block. Any spec field can be
 * set against the others, such as a wrong magic or a size or total that disagrees with the bytes,
 * so the cases reach the parser's bounds checks.
 */
#include <string>

#include <gtest/gtest.h>

#include <vorn_smp/mcuboot.hpp>

namespace vorn_smp {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Low byte first, as the header and TLV fields are little-endian; append_u32 builds on it with the
// low half first.
void append_u16(Bytes& bytes, std::uint16_t value)
{
    bytes.push_back(static_cast<std::uint8_t>(value));
    bytes.push_back(static_cast<std::uint8_t>(value >> 8));
}

void append_u32(Bytes& bytes, std::uint32_t value)
{
    append_u16(bytes, static_cast<std::uint16_t>(value));
    append_u16(bytes, static_cast<std::uint16_t>(value >> 16));
}

// Consecutive byte values from first, wrapping past 255, so a hash shows where it came from:
// filled(4, 0xA0) gives a0 a1 a2 a3.
Bytes filled(std::size_t count, std::uint8_t first)
{
    Bytes out(count);
    for (std::size_t i = 0; i < count; ++i)
        out[i] = static_cast<std::uint8_t>(first + i);
    return out;
}

// One TLV entry; the length lets a case claim more bytes than it carries, such as 0xFFF0 over an
// empty value.
struct Tlv {
    std::uint16_t type;
    Bytes value;
    std::optional<std::uint16_t> length {}; // a length other than the value's
};

// The defaults make a well-formed image with a 16-byte body and no protected block; the optional
// sizes, when set, replace the header's and the TLV block's fields so they disagree with the
// bytes.
struct ImageSpec {
    std::uint32_t magic = kImageMagic;
    std::size_t body = 16;
    Bytes protected_block {}; // whole protected block, magic included
    std::optional<std::uint16_t> protected_size {};
    std::uint16_t tlv_magic = kTlvMagic;
    std::vector<Tlv> tlvs {};
    std::optional<std::uint16_t> tlv_total {};
};

// An MCUboot image: 32-byte header (version 1.2.3+4), a body, a protected block and a TLV block.
Bytes image(ImageSpec const& spec)
{
    Bytes out;
    append_u32(out, spec.magic);
    append_u32(out, 0);
    append_u16(out, 32);
    // This field tells the parser how far past the body the TLV block starts.
    append_u16(out, spec.protected_size.value_or(static_cast<std::uint16_t>(spec.protected_block.size())));
    append_u32(out, static_cast<std::uint32_t>(spec.body));
    append_u32(out, 0);
    // Major 1 and minor 2, then revision 3 and build 4 below, which the version test reads back as
    // 1.2.3+4; the last four bytes pad the header to 32.
    out.insert(out.end(), { 1, 2 });
    append_u16(out, 3);
    append_u32(out, 4);
    append_u32(out, 0);
    // The body is filler; only its length, stated in the header, matters.
    out.resize(out.size() + spec.body, 0x5A);
    out.insert(out.end(), spec.protected_block.begin(), spec.protected_block.end());
    Bytes entries;
    for (auto const& tlv : spec.tlvs) {
        append_u16(entries, tlv.type);
        append_u16(entries, tlv.length.value_or(static_cast<std::uint16_t>(tlv.value.size())));
        entries.insert(entries.end(), tlv.value.begin(), tlv.value.end());
    }
    append_u16(out, spec.tlv_magic);
    // The total counts the block's own four-byte head, so an empty block totals 4 and tlv_total =
    // 4 covers no entries.
    append_u16(out, spec.tlv_total.value_or(static_cast<std::uint16_t>(4 + entries.size())));
    out.insert(out.end(), entries.begin(), entries.end());
    return out;
}

TEST(McubootHeader, HashEntries)
{
    struct Case {
        char const* name;
        Bytes image;
        std::optional<Bytes> want;
    };
    // Each hash has its own range of values, so a match shows which entry was taken.
    auto const sha256 = filled(32, 0x10);
    auto const sha384 = filled(48, 0x40);
    auto const sha512 = filled(64, 0x80);
    // An 8-byte protected block: its magic 0x6908, a total of 8 that counts itself, and four bytes
    // of content.
    Bytes protected_block;
    append_u16(protected_block, 0x6908);
    append_u16(protected_block, 8);
    append_u32(protected_block, 7);
    // Dropping the last byte leaves the hash entry one byte short of the 32 its length claims.
    auto truncated = image({ .tlvs = { { 0x10, sha256 } } });
    truncated.resize(truncated.size() - 1);
    // The header claims a 1000-byte body, but only 40 bytes remain, 8 past the header.
    auto long_body = image({ .body = 1000, .tlvs = { { 0x10, sha256 } } });
    long_body.resize(40);
    // As the cases show, type 0x10 counts only with 32 bytes, 0x11 with 48 and 0x12 with 64. An
    // entry that overruns the image, or entries past the block's total, end the walk, while a
    // total past the image is cut to the image's end.
    Case const cases[] = {
        { "SHA-256", image({ .tlvs = { { 0x10, sha256 } } }), sha256 },
        { "SHA-384", image({ .tlvs = { { 0x11, sha384 } } }), sha384 },
        { "SHA-512 after a short 0x10 entry", image({ .tlvs = { { 0x10, filled(20, 0) }, { 0x12, sha512 } } }), sha512 },
        { "after other entries", image({ .tlvs = { { 0x01, filled(32, 0) }, { 0x22, filled(3, 0) }, { 0x10, sha256 } } }), sha256 },
        { "behind a protected block", image({ .protected_block = protected_block, .tlvs = { { 0x10, sha256 } } }), sha256 },
        { "no hash entry", image({ .tlvs = { { 0x01, filled(32, 0) } } }), std::nullopt },
        { "a hash entry past the image's end", truncated, std::nullopt },
        { "an entry past the end hides a later one", image({ .tlvs = { { 0x22, {}, 0xFFF0 }, { 0x10, sha256 } }, .tlv_total = 0xFFFF }), std::nullopt },
        { "entries past the block's total are not read", image({ .tlvs = { { 0x10, sha256 } }, .tlv_total = 4 }), std::nullopt },
        { "a total past the image reads to its end", image({ .tlvs = { { 0x10, sha256 } }, .tlv_total = 0xFFFF }), sha256 },
        { "no TLV block", image({ .tlv_magic = 0x1234, .tlvs = { { 0x10, sha256 } } }), std::nullopt },
        { "a protected size pointing past the block", image({ .protected_block = protected_block, .protected_size = 2, .tlvs = { { 0x10, sha256 } } }),
            std::nullopt },
        { "another magic", image({ .magic = 0x96f3b83c, .tlvs = { { 0x10, sha256 } } }), std::nullopt },
        { "31 bytes", Bytes(31, 0), std::nullopt },
        { "a body past the end", long_body, std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse_mcuboot_header(c.image), c.want);
    }
}

TEST(McubootHeader, VersionAndIdentity)
{
    auto const hash = filled(64, 0x80);
    auto const with_hash = image({ .tlvs = { { 0x12, hash } } });
    EXPECT_EQ(image_version(with_hash), (ImageVersion { 1, 2, 3, 4 }));
    EXPECT_EQ(version_text(ImageVersion { 2, 1, 0, 7 }), "2.1.0+7");
    EXPECT_EQ(version_text(ImageVersion { 255, 0, 65535, 4294967295 }), "255.0.65535+4294967295");
    // 31 bytes are one short of a header, and 32 zero bytes carry the wrong magic, so neither
    // yields a version.
    EXPECT_EQ(image_version(Bytes(with_hash.begin(), with_hash.begin() + 31)), std::nullopt);
    EXPECT_EQ(image_version(Bytes(32, 0)), std::nullopt);

    auto identity = image_identity(with_hash);
    ASSERT_TRUE(identity);
    // The identity keeps only the first 32 bytes of the 64-byte SHA-512 hash, and its sha is 32
    // bytes long.
    EXPECT_EQ(identity->hash, Bytes(hash.begin(), hash.begin() + 32));
    EXPECT_EQ(identity->sha.size(), 32U);
    // An image without a hash entry has no identity.
    EXPECT_EQ(image_identity(image({})), std::nullopt);
}

TEST(HashText, HexAndShortForms)
{
    EXPECT_EQ(to_hex(Bytes {}), "");
    EXPECT_EQ(to_hex(Bytes { 0x00, 0xAB, 0x0F }), "00ab0f");
    EXPECT_EQ(short_hash(Bytes {}), "");
    // Up to ten bytes print whole; from eleven on, only the first and last four show around an
    // ellipsis, so f0 to fa gives f0f1f2f3 and f7f8f9fa.
    EXPECT_EQ(short_hash(filled(10, 0xF0)), "f0f1f2f3f4f5f6f7f8f9");
    EXPECT_EQ(short_hash(filled(11, 0xF0)), "f0f1f2f3…f7f8f9fa");
    EXPECT_EQ(short_hash(filled(32, 0x00)), "00010203…1c1d1e1f");
}

TEST(DescribeImage, Sentences)
{
    using namespace half_return;
    struct Case {
        Half half;
        HalfReturn answer;
        char const* text;
    };
    // A written image reads the same whether its flag is true or false. An Other with no hash
    // reports nothing running, and one with an empty version text shows "(no version)".
    Case const cases[] = {
        { Half::Right, Written { filled(32, 0), true }, "The right half came back running 00010203…1c1d1e1f." },
        { Half::Left, Written { filled(4, 0xA0), false }, "The left half came back running a0a1a2a3." },
        { Half::Right, Other { {}, "2.1.0+7" }, "The right half came back but reports nothing running." },
        { Half::Left, Other { filled(4, 1), "2.1.0+7" }, "The left half came back running 01020304 (2.1.0+7), not the image that was written." },
        { Half::Left, Other { filled(4, 1), "" }, "The left half came back running 01020304 ((no version)), not the image that was written." },
        { Half::Right, Text { "Could not read the right half's images: the link is closed." },
            "Could not read the right half's images: the link is closed." },
    };
    for (auto const& c : cases)
        EXPECT_EQ(describe_image(c.half, c.answer), c.text);
}

} // namespace
} // namespace vorn_smp
