/*
 * Small BLE helpers: display names for battery parts, a test of whether a listed board carries the
 * DFU service or advertises the maker UUID, and conversion of 48-bit Bluetooth addresses to and
 * from colon-separated hex.
 */
#include <vorn_ble/backend.hpp>
#include <vorn_ble/error.hpp>

#include <algorithm>

#include <fmt/format.h>

namespace vorn_ble {

std::string_view part_name(BatteryPart part)
{
    switch (part) {
    case BatteryPart::Keyboard:
        return "Keyboard";
    case BatteryPart::Left:
        return "Left";
    case BatteryPart::Right:
        return "Right";
    }
    return "unknown";
}

bool carries_maker_service(BleBoard const& board)
{
    auto holds = [](std::vector<Uuid> const& list, Uuid uuid) { return std::ranges::find(list, uuid) != list.end(); };
    return holds(board.services, uuids::kDfuService) || holds(board.advertised, uuids::kAdvertised);
}

// Only the low 48 bits are printed, in lowercase; e.g. 0xC0FFEE000001 gives c0:ff:ee:00:00:01.
std::string format_address(std::uint64_t address)
{
    return fmt::format("{:02x}:{:02x}:{:02x}:{:02x}:{:02x}:{:02x}", (address >> 40) & 0xFF, (address >> 32) & 0xFF,
        (address >> 24) & 0xFF, (address >> 16) & 0xFF, (address >> 8) & 0xFF, address & 0xFF);
}

// Colons and dashes may appear anywhere and are skipped. Exactly 12 hex digits are needed, and a
// 13th is refused before it could shift bits out.
std::optional<std::uint64_t> parse_address(std::string_view text)
{
    std::uint64_t address = 0;
    int digits = 0;
    for (char c : text) {
        if (c == ':' || c == '-')
            continue;
        int value = c >= '0' && c <= '9' ? c - '0'
            : c >= 'a' && c <= 'f'       ? c - 'a' + 10
            : c >= 'A' && c <= 'F'       ? c - 'A' + 10
                                         : -1;
        if (value < 0 || ++digits > 12)
            return std::nullopt;
        address = (address << 4) | static_cast<std::uint64_t>(value);
    }
    if (digits != 12)
        return std::nullopt;
    return address;
}

} // namespace vorn_ble
