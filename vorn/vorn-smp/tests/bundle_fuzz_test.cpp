// Seeded mutation runs over the bundle reader and the MCUboot header reader: whatever a bundle file
// or a downloaded release holds, reading ends in a bundle, a BundleError or nothing, never a crash
// or a read outside the input. The sanitizer build runs this too; the round count bounds it.
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include <vorn_smp/bundle.hpp>
#include <vorn_smp/mcuboot.hpp>

namespace vorn_smp {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes read_fixture(std::string const& name)
{
    std::ifstream file(std::string(VORN_SMP_BUNDLE_FIXTURES) + "/" + name, std::ios::binary);
    return { std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>() };
}

void check_image(std::span<std::uint8_t const> image)
{
    if (auto hash = parse_mcuboot_header(image)) {
        EXPECT_TRUE(hash->size() == 32 || hash->size() == 48 || hash->size() == 64) << hash->size();
        auto identity = image_identity(image);
        ASSERT_TRUE(identity);
        EXPECT_EQ(identity->hash.size(), 32U);
    }
    (void)image_version(image);
}

// Each input lives in a heap block of exactly its size, so a read past its end is caught.
void check(Bytes const& source)
{
    auto block = std::make_unique<std::uint8_t[]>(source.size());
    std::copy(source.begin(), source.end(), block.get());
    std::span<std::uint8_t const> input(block.get(), source.size());
    check_image(input);
    auto parsed = parse_bundle(input);
    if (!parsed) {
        EXPECT_FALSE(message(parsed.error()).empty());
        return;
    }
    EXPECT_EQ(parsed->left.size(), parsed->left_length);
    EXPECT_EQ(parsed->right.size(), parsed->right_length);
    EXPECT_LE(parsed->left.size(), input.size());
    EXPECT_LE(parsed->right.size(), input.size());
    EXPECT_LE(parsed->name.size(), kBundleNameSize);
    check_image(parsed->left);
    check_image(parsed->right);
}

class Mutator {
public:
    explicit Mutator(std::uint32_t seed)
        : m_random(seed)
    {
    }

    std::size_t pick(std::size_t bound) { return std::uniform_int_distribution<std::size_t>(0, bound)(m_random); }

    std::uint32_t number()
    {
        static constexpr std::uint32_t kSpecial[] = { 0, 1, 4, 31, 32, 59, 60, 0x6907, 0x6908, 0xFFFF, 0xFFFFFFF0, 0xFFFFFFFF };
        return pick(1) == 0 ? kSpecial[pick(std::size(kSpecial) - 1)] : static_cast<std::uint32_t>(pick(0x1000));
    }

    void mutate(Bytes& bytes)
    {
        // Header fields of the bundle and of an MCUboot image at offset 60, and anywhere at all.
        static constexpr std::size_t kFields[] = { 4, 8, 12, 16, 20, 24, 60 + 8, 60 + 10, 60 + 12 };
        auto rounds = 1 + pick(3);
        for (std::size_t i = 0; i < rounds; ++i) {
            if (bytes.empty()) {
                bytes.push_back(static_cast<std::uint8_t>(pick(255)));
                continue;
            }
            auto at = pick(bytes.size() - 1);
            switch (pick(4)) {
            case 0:
                bytes[at] = static_cast<std::uint8_t>(pick(255));
                break;
            case 1: {
                auto field = kFields[pick(std::size(kFields) - 1)];
                auto value = number();
                for (std::size_t b = 0; b < 4 && field + b < bytes.size(); ++b)
                    bytes[field + b] = static_cast<std::uint8_t>(value >> (8 * b));
                break;
            }
            case 2:
                bytes.erase(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                    bytes.begin() + static_cast<std::ptrdiff_t>(std::min(bytes.size(), at + 1 + pick(64))));
                break;
            case 3:
                bytes.resize(at);
                break;
            default: {
                Bytes marker(kKeyMarker.begin(), kKeyMarker.end());
                bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(at), marker.begin(), marker.end());
            }
            }
        }
    }

private:
    std::mt19937 m_random;
};

TEST(BundleFuzz, MutatedBundlesAndImages)
{
    auto const release = read_fixture("release.brvb");
    auto const parsed = parse_bundle(release);
    ASSERT_TRUE(parsed);
    // The release's images as inputs of their own put MCUboot headers at offset 0.
    Bytes const seeds[] = { release, read_fixture("plain.brvb"), read_fixture("wrong-key.brvb"), parsed->left, parsed->right, Bytes {} };
    Mutator mutator(0xB5B);
    for (int round = 0; round < 100'000; ++round) {
        auto bytes = seeds[mutator.pick(std::size(seeds) - 1)];
        mutator.mutate(bytes);
        check(bytes);
        if (::testing::Test::HasFailure())
            FAIL() << "round " << round;
    }
}

} // namespace
} // namespace vorn_smp
