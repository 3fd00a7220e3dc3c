// 128-bit Bluetooth UUIDs as numbers, and the UUIDs of the maker's and the standard services.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vorn_ble {

/// A UUID held as a 128-bit number whose most significant digits are the first of its text form.
struct Uuid {
    std::uint64_t high {};
    std::uint64_t low {};

    constexpr auto operator<=>(Uuid const&) const = default;

    /// Reads the canonical form (8-4-4-4-12) or 32 bare hexadecimal digits, either case.
    static constexpr std::optional<Uuid> parse(std::string_view text)
    {
        Uuid uuid;
        int digits = 0;
        for (std::size_t i = 0; i < text.size(); ++i) {
            char c = text[i];
            if (c == '-') {
                if (text.size() != 36 || (i != 8 && i != 13 && i != 18 && i != 23))
                    return std::nullopt;
                continue;
            }
            int value = c >= '0' && c <= '9' ? c - '0'
                : c >= 'a' && c <= 'f'       ? c - 'a' + 10
                : c >= 'A' && c <= 'F'       ? c - 'A' + 10
                                             : -1;
            if (value < 0 || digits == 32)
                return std::nullopt;
            std::uint64_t& half = digits < 16 ? uuid.high : uuid.low;
            half = (half << 4) | static_cast<std::uint64_t>(value);
            ++digits;
        }
        if (digits != 32 || (text.size() != 32 && text.size() != 36))
            return std::nullopt;
        return uuid;
    }

    /// A 16-bit UUID assigned by the Bluetooth SIG, on the Bluetooth base UUID.
    static constexpr Uuid from_short(std::uint16_t value)
    {
        return Uuid { (static_cast<std::uint64_t>(value) << 32) | 0x0000'1000ULL, 0x8000'0080'5f9b'34fbULL };
    }

    /// The first 16 bits: the first four hexadecimal digits of the text form.
    constexpr std::uint16_t prefix16() const { return static_cast<std::uint16_t>(high >> 48); }

    /// 32 lower-case hexadecimal digits with leading zeros and no hyphens.
    std::string hex() const;
    /// The canonical lower-case text form with hyphens.
    std::string text() const;
};

/// Parses a UUID known to be well formed at compile time.
consteval Uuid uuid(std::string_view text)
{
    auto parsed = Uuid::parse(text);
    if (!parsed)
        throw "malformed UUID literal";
    return *parsed;
}

namespace uuids {

inline constexpr Uuid kDfuService = uuid("32970001-e5aa-4f42-a596-1ea5a0200001");      // keyboard-MCU DFU service
inline constexpr Uuid kDfuCommand = uuid("32970002-e5aa-4f42-a596-1ea5a0200001");      // written with response
inline constexpr Uuid kDfuData = uuid("32970003-e5aa-4f42-a596-1ea5a0200001");         // written without response
inline constexpr Uuid kDfuAnswer = uuid("32970004-e5aa-4f42-a596-1ea5a0200001");       // notified and read
inline constexpr Uuid kAdvertised = uuid("32970101-e5aa-4f42-a596-1ea5a0200001");      // what the board advertises
inline constexpr Uuid kRelayService = uuid("32970201-e5aa-4f42-a596-1ea5a0200001");    // update relay to the right half
inline constexpr Uuid kLiveService = uuid("32970301-e5aa-4f42-a596-1ea5a0200001");     // live keyboard service
inline constexpr Uuid kLiveWrite = uuid("32970302-e5aa-4f42-a596-1ea5a0200001");       // host commands
inline constexpr Uuid kLiveNotify = uuid("32970303-e5aa-4f42-a596-1ea5a0200001");      // input reports
inline constexpr Uuid kSmpService = uuid("8d53dc1d-1db7-4cd3-868b-8a527460aa84");      // SMP over GATT
inline constexpr Uuid kBatteryService = Uuid::from_short(0x180F);
inline constexpr Uuid kBatteryLevel = Uuid::from_short(0x2A19);
inline constexpr Uuid kPresentationFormat = Uuid::from_short(0x2904);

/// Advertised service UUIDs of the maker's boards begin with these 16 bits.
inline constexpr std::uint16_t kMakerPrefix = 0x3297;

} // namespace uuids

} // namespace vorn_ble
