/*
 * Tests the Base64 helpers by round trip and by refused input, then checks minisign verification
 * against signatures made by the real `minisign` command-line tool. `Signed` owns a temporary
 * directory and the signed payload. `make_key` writes a key pair there and returns the public key
 * file's text. `sign` writes the payload and signs it in either the prehashed or the legacy
 * format. The tool must be on the PATH. A failed command only fails its EXPECT, so the test goes
 * on and reads whatever the output file holds.
 */
#include <tlx_core/base64.hpp>
#include <tlx_core/minisign.hpp>

#include <cstdlib>
#include <gtest/gtest.h>

#include <tlx_core/testing/temp_dir.hpp>

using namespace tlx_core;
using tlx_core::testing::read_text_file;
using tlx_core::testing::TempDir;
using tlx_core::testing::write_text_file;

namespace {

// Views the string's own bytes without copying, so the span is valid only while that string lives.
// A temporary passed in lasts until the end of the full expression, which covers the call it
// feeds.
std::span<std::uint8_t const> bytes_of(std::string const& text)
{
    return { reinterpret_cast<std::uint8_t const*>(text.data()), text.size() };
}

// Throwaway keys and signatures from Debian's minisign, so the check is against the real tool.
struct Signed {
    TempDir dir;
    std::string data { "firmware bytes\n" };

    std::string make_key(std::string const& name)
    {
        // -W leaves the secret key without a password, so generation never stops for a prompt. The
        // tool's output is thrown away so that only the exit status counts.
        auto command = "minisign -G -W -p " + (dir / (name + ".pub")).string() + " -s " + (dir / (name + ".sec")).string() + " >/dev/null 2>&1";
        EXPECT_EQ(std::system(command.c_str()), 0);
        return read_text_file(dir / (name + ".pub"));
    }

    std::string sign(std::string const& key, bool legacy)
    {
        write_text_file(dir / "data", data);
        // -l selects the legacy signature format. -t sets the trusted comment that `verify`
        // returns on success. The signature lands beside the data as "data.minisig".
        auto command = "minisign -S " + std::string(legacy ? "-l " : "") + "-s " + (dir / (key + ".sec")).string() + " -m "
            + (dir / "data").string() + " -t 'release 2.1.2' >/dev/null 2>&1";
        EXPECT_EQ(std::system(command.c_str()), 0);
        return read_text_file(dir / "data.minisig");
    }
};

} // namespace

TEST(Base64, RoundTripAndRefusals)
{
    // The lengths 0 to 4 cover every amount of padding: none, two "=" and one "=".
    for (std::string text : { "", "f", "fo", "foo", "foob", "\xff\x00\x80" }) {
        auto encoded = base64_encode(bytes_of(text));
        auto decoded = base64_decode(encoded);
        ASSERT_TRUE(decoded) << encoded;
        EXPECT_EQ(std::string(decoded->begin(), decoded->end()), text);
    }
    // "foob" is four bytes: three fill "Zm9v", and the one left over gives two characters padded
    // with "==".
    EXPECT_EQ(base64_encode(bytes_of("foob")), "Zm9vYg==");
    // The decoder is strict: it refuses a missing "=", a line break inside the text and any
    // character outside the alphabet.
    EXPECT_FALSE(base64_decode("Zm9vYg="));
    EXPECT_FALSE(base64_decode("Zm9v\nYg=="));
    EXPECT_FALSE(base64_decode("Zm9*"));
}

TEST(Minisign, VerifiesWhatTheToolSignsAndRefusesTampering)
{
    Signed s;
    auto public_text = s.make_key("a");
    s.make_key("b");
    auto key = minisign::PublicKey::from_text(public_text);
    ASSERT_TRUE(key) << key.error();
    // The whole public key file, Base64-encoded once more as a single value, must yield the same
    // key as the plain text.
    auto from_config = minisign::PublicKey::from_base64_text(base64_encode(bytes_of(public_text)));
    ASSERT_TRUE(from_config);
    EXPECT_EQ(from_config->key, key->key);

    // Both signature formats the tool can write must verify the same way.
    for (bool legacy : { false, true }) {
        SCOPED_TRACE(legacy ? "legacy" : "prehashed");
        auto signature = s.sign("a", legacy);
        EXPECT_EQ(minisign::verify(*key, bytes_of(s.data), signature), "release 2.1.2");
        EXPECT_EQ(minisign::verify(*key, bytes_of(s.data + "x"), signature).error(), "The signature does not match the downloaded file.");
        auto altered = signature;
        // Changes only the trusted comment's text. The signature over that comment must then fail,
        // while the signature over the data alone would still match.
        altered.replace(altered.find("release"), 7, "RELEASE");
        EXPECT_EQ(minisign::verify(*key, bytes_of(s.data), altered).error(), "The signature's trusted comment has been altered.");
        auto other = s.sign("b", legacy);
        EXPECT_EQ(minisign::verify(*key, bytes_of(s.data), other).error(), "The signature was made with a different key.");
        EXPECT_EQ(minisign::verify(*key, bytes_of(s.data), "garbage").error(), "The signature is not a valid minisign signature.");
        // `Legacy::Refuse` turns away only legacy signatures; a prehashed one still returns its
        // trusted comment.
        auto strict = minisign::verify(*key, bytes_of(s.data), signature, minisign::Legacy::Refuse);
        if (legacy)
            EXPECT_EQ(strict.error(), "The signature uses the legacy minisign algorithm.");
        else
            EXPECT_EQ(strict, "release 2.1.2");
    }
}
