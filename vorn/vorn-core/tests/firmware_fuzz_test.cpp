// Seeded mutation runs over the firmware readers: whatever file the user picks, reading ends in a
// firmware or an InvalidFirmware error, never a crash, a read past the input or an unbounded image.
// The sanitizer build runs this too; the round count, not a clock, bounds it.
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <vorn_core/firmware/dfu_bin.hpp>
#include <vorn_core/firmware/firmware.hpp>
#include <vorn_core/firmware/ihex.hpp>

namespace vorn_core::firmware {
namespace {

// Reads the fixture in binary mode, so line ends such as CRLF reach the parser unchanged.
Bytes read_fixture(std::string const& name)
{
    std::ifstream file(std::string(VORN_CORE_FIRMWARE_FIXTURES) + "/" + name, std::ios::binary);
    return { std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>() };
}

// Each input lives in a heap block of exactly its size, so a read past its end is caught.
void check(Bytes const& source)
{
    auto block = std::make_unique<std::uint8_t[]>(source.size());
    std::copy(source.begin(), source.end(), block.get());
    std::span<std::uint8_t const> input(block.get(), source.size());
    auto parsed = Firmware::parse(input);
    // A refusal must be of the InvalidFirmware kind and carry a non-empty detail, so no input
    // fails through another kind or with an empty message.
    if (!parsed) {
        EXPECT_EQ(parsed.error().kind, CoreErrorKind::InvalidFirmware);
        EXPECT_FALSE(parsed.error().detail.empty());
        return;
    }
    if (auto const* hex = std::get_if<IntelHex>(&parsed->value)) {
        EXPECT_FALSE(hex->image.empty());
        // Holding the image under kHexAddressLimit bounds what any HEX file can make the reader
        // allocate, whatever addresses its records name.
        EXPECT_LE(hex->image.size(), kHexAddressLimit);
    } else if (auto const* binary = std::get_if<DfuBinary>(&parsed->value)) {
        // A DFU image is taken from bytes in front of its suffix, so the image plus one suffix can
        // never outgrow the input; the dual check below is the same with two suffixes.
        EXPECT_LE(binary->image.size() + kSuffixSize, input.size());
    } else {
        auto const& dual = std::get<TindralDual>(parsed->value);
        EXPECT_LE(dual.first.image.size() + dual.second.image.size() + 2 * kSuffixSize, input.size());
    }
}

class Mutator {
public:
    explicit Mutator(std::uint32_t seed)
        : m_random(seed)
    {
    }

    // Draws uniformly from 0 to bound inclusive: pick(7) gives eight values, and pick(size - 1)
    // gives any index of a non-empty range.
    std::size_t pick(std::size_t bound) { return std::uniform_int_distribution<std::size_t>(0, bound)(m_random); }

    // A well-formed record, so mutations get past the checksum; addresses stay where images are small.
    std::string record()
    {
        static constexpr std::uint16_t kBases[] = { 0x0000, 0x0001, 0x0804, 0xFFFF, 0x1000 };
        // Types reach 7, past those the reader knows, so the unknown-type error is driven as well
        // as the record rules.
        std::uint8_t type = static_cast<std::uint8_t>(pick(7));
        // Extended-address types always get exactly two data bytes; other types get 0 to 20 random
        // ones.
        Bytes data(type == 2 || type == 4 ? 2 : pick(20));
        for (auto& byte : data)
            byte = static_cast<std::uint8_t>(pick(255));
        if (data.size() == 2 && (type == 2 || type == 4)) {
            auto base = kBases[pick(std::size(kBases) - 1)];
            data = { static_cast<std::uint8_t>(base >> 8), static_cast<std::uint8_t>(base) };
        }
        std::string out = fmt::format(":{:02X}{:04X}{:02X}", data.size(), pick(0xFFFF), type);
        unsigned sum = 0;
        // The header is ':' plus eight hex digits. Starting at index 1, the loop sums its four
        // bytes at indices 1, 3, 5 and 7, and stops before a pair could run off the string.
        for (std::size_t i = 1; i + 1 < out.size(); i += 2)
            sum += static_cast<unsigned>(std::stoi(out.substr(i, 2), nullptr, 16));
        for (auto byte : data) {
            out += fmt::format("{:02X}", byte);
            sum += byte;
        }
        // Now and then a record cut short or given a wrong count.
        if (pick(9) == 0)
            out.resize(out.size() - std::min(out.size() - 1, pick(6)));
        // This is the two's-complement byte. A sum of 0x1FA gives (0x100 - 0xFA) % 256 = 0x06. A
        // sum of 0x100 gives 0 rather than 0x100, thanks to the outer modulo.
        out += fmt::format("{:02X}\n", (0x100 - sum % 256) % 256);
        return out;
    }

    Bytes suffix()
    {
        // pick(3) is 0 for one value in four, so a quarter of the windows get product id 0 and the
        // rest get any id. Both kinds of window are therefore produced.
        std::uint16_t pid = pick(3) == 0 ? 0 : static_cast<std::uint16_t>(pick(0xFFFF));
        return { 0x00, 0x01, static_cast<std::uint8_t>(pid), static_cast<std::uint8_t>(pid >> 8), 0x97, 0x32, 0x1A, 0x01, 'U', 'F', 'D', 16, 1, 2, 3, 4 };
    }

    void mutate(Bytes& bytes)
    {
        static constexpr std::uint8_t kSpecial[] = { ':', '\n', '\r', ' ', '0', 'F', 'U', 'D', 0x00, 0xFF, 0xC3, 0xA0 };
        auto rounds = 1 + pick(3);
        for (std::size_t i = 0; i < rounds; ++i) {
            // On an empty input at is 0 and where is clamped to the end, so every case below has a
            // valid position.
            auto at = bytes.empty() ? 0 : pick(bytes.size() - 1);
            auto where = bytes.begin() + static_cast<std::ptrdiff_t>(std::min(at, bytes.size()));
            // pick(6) yields 0 to 6, so a 6 falls to the default and inserts one special byte.
            switch (pick(6)) {
            case 0:
                if (!bytes.empty())
                    bytes[at] = static_cast<std::uint8_t>(pick(255));
                break;
            case 1:
                if (!bytes.empty())
                    bytes[at] = kSpecial[pick(std::size(kSpecial) - 1)];
                break;
            case 2:
                if (!bytes.empty())
                    bytes.erase(where, where + static_cast<std::ptrdiff_t>(std::min(bytes.size() - at, 1 + pick(40))));
                break;
            case 3: {
                auto text = record();
                bytes.insert(where, text.begin(), text.end());
                break;
            }
            case 4: {
                auto window = suffix();
                bytes.insert(where, window.begin(), window.end());
                break;
            }
            case 5:
                // Truncates at the chosen point; an empty input stays empty.
                bytes.resize(at);
                break;
            default:
                bytes.insert(where, kSpecial[pick(std::size(kSpecial) - 1)]);
            }
        }
    }

private:
    std::mt19937 m_random;
};

// Fills each length with one byte value. The lengths are one byte, eleven (a shortest HEX line),
// sixteen (a DFU suffix), seventeen (one past) and forty. Every byte value is thus tried as the
// start of a file at each size near a format boundary.
TEST(FirmwareFuzz, EveryFirstByte)
{
    for (unsigned first = 0; first < 256; ++first) {
        for (std::size_t length : { 1, 11, 16, 17, 40 }) {
            Bytes file(length, static_cast<std::uint8_t>(first));
            file[0] = static_cast<std::uint8_t>(first);
            check(file);
        }
    }
}

TEST(FirmwareFuzz, MutatedFiles)
{
    Bytes const seeds[] = {
        read_fixture("srec-linear.hex"),
        read_fixture("srec-segment.hex"),
        read_fixture("intelhex-crlf.hex"),
        read_fixture("stm32.dfu"),
        read_fixture("dual.dfu"),
        Bytes { ':' },
        Bytes {},
    };
    // A fixed seed makes the sequence of inputs the same on every run, so the round number
    // reported below names one exact input.
    Mutator mutator(0x22F1);
    for (int round = 0; round < 50'000; ++round) {
        // The empty and ':'-only seeds let mutations build files up from nothing, as well as break
        // real ones.
        auto bytes = seeds[mutator.pick(std::size(seeds) - 1)];
        mutator.mutate(bytes);
        check(bytes);
        // Stops at the first failing round, so a failure is reported once with the round that made
        // it rather than repeated for the rest of the 50,000.
        if (::testing::Test::HasFailure())
            FAIL() << "round " << round;
    }
}

} // namespace
} // namespace vorn_core::firmware
