/*
 * Firmware::parse chooses a reader from the file's first byte. A colon sends the bytes to
 * read_intel_hex and wraps the image as IntelHex; anything else goes to read_dfu_file.
 * model_name_for_pid turns a USB product id into a display name by binary search over a table
 * sorted by id, an order that a static_assert checks at compile time. Several ids may map to the
 * same name.
 */
#include <vorn_core/firmware/firmware.hpp>

#include <algorithm>
#include <array>

#include <vorn_core/firmware/dfu_bin.hpp>
#include <vorn_core/firmware/ihex.hpp>

namespace vorn_core::firmware {

namespace {

struct ModelName {
    std::uint16_t pid;
    std::string_view name;
};

// Keyboards by their firmware's product id and bootloaders by theirs.
constexpr std::array kModelNames {
    ModelName { 0x0791, "Corvane (STM32)" },
    ModelName { 0x0792, "Wireless Corvane" },
    ModelName { 0x1307, "Dunmere QV" },
    ModelName { 0x1791, "Corvane (GD32)" },
    ModelName { 0x1969, "Skelmor R1" },
    ModelName { 0x1972, "Skelmor R1" },
    ModelName { 0x1977, "Corvane" },
    ModelName { 0x1978, "Wireless Corvane" },
    ModelName { 0x2000, "Dunmere QV Tirra" },
    ModelName { 0x2001, "Dunmere QV Varnel" },
    ModelName { 0x2002, "Dunmere QV Femra" },
    ModelName { 0x2003, "Skelmor R1" },
    ModelName { 0x2010, "Dunmere QV Tirra" },
    ModelName { 0x2020, "Dunmere QV Varnel" },
    ModelName { 0x2030, "Dunmere QV Femra" },
    ModelName { 0x4974, "Dunmere QV Femra" },
    ModelName { 0x4975, "Dunmere QV Varnel" },
    ModelName { 0x4976, "Dunmere QV Tirra" },
    ModelName { 0x6060, "Ketrin QV" },
    ModelName { 0xC6CE, "Ketrin QV Dovel" },
    ModelName { 0xC6CF, "Ketrin QV Tirra" },
    ModelName { 0xDF11, "STM32 DFU" },
};
// lower_bound in model_name_for_pid depends on this order; a new row added out of order fails the
// build.
static_assert(std::ranges::is_sorted(kModelNames, {}, &ModelName::pid));

} // namespace

std::expected<Firmware, CoreError> Firmware::parse(std::span<std::uint8_t const> bytes)
{
    // An empty file is refused here, before either reader sees it.
    if (bytes.empty())
        return std::unexpected(CoreError::invalid_firmware("file is empty"));
    // Only the first byte decides: a HEX file behind a byte-order mark or a blank line is scanned
    // for suffixes and fails there.
    if (bytes.front() == ':') {
        auto image = read_intel_hex(bytes);
        if (!image)
            return std::unexpected(std::move(image).error());
        return Firmware { IntelHex { std::move(*image) } };
    }
    return read_dfu_file(bytes);
}

std::string_view model_name_for_pid(std::uint16_t pid)
{
    auto found = std::ranges::lower_bound(kModelNames, pid, {}, &ModelName::pid);
    // lower_bound lands on the first id not below pid, so a miss is either the end or a larger id;
    // 0x1970 lands on 0x1972 and gives "Unknown".
    if (found == kModelNames.end() || found->pid != pid)
        return "Unknown";
    return found->name;
}

} // namespace vorn_core::firmware
