// The Bluetooth LE vocabulary of the keyboard links and the BLE backend: UUIDs, the one error of
// every Bluetooth LE operation, and the opened characteristic link. It lives here so that the
// report link worker can read a characteristic pair without depending on the backend.
#pragma once

#include <chrono>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace vorn_core::ble {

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

/// The kinds of BleError. Values are never renumbered or reused.
enum class BleErrorKind : std::uint8_t {
    NoAdapter = 0,
    Unsupported = 1,     // the detail names the feature
    NotFound = 2,
    Missing = 3,         // the detail is the device id
    NotBonded = 4,       // the detail is the board label
    Platform = 5,        // the detail is a step label and a reason
};

/// The error of every Bluetooth LE operation.
class BleError {
public:
    static BleError no_adapter() { return BleError(BleErrorKind::NoAdapter, {}); }
    /// `feature` names what is missing: "{feature} is not supported on this platform".
    static BleError unsupported(std::string feature) { return BleError(BleErrorKind::Unsupported, std::move(feature)); }
    static BleError not_found(std::string text) { return BleError(BleErrorKind::NotFound, std::move(text)); }
    static BleError missing(std::string device, Uuid characteristic)
    {
        BleError error(BleErrorKind::Missing, std::move(device));
        error.m_characteristic = characteristic;
        return error;
    }
    /// `label` names the board as board_label() does.
    static BleError not_bonded(std::string label) { return BleError(BleErrorKind::NotBonded, std::move(label)); }
    /// A step label and a reason, e.g. "connecting: the board is out of reach".
    static BleError platform(std::string text) { return BleError(BleErrorKind::Platform, std::move(text)); }

    BleErrorKind kind() const { return m_kind; }
    /// The variant's own text: the feature, the not-found text, the device id, the label or the platform text.
    std::string const& detail() const { return m_text; }
    /// The characteristic a `Missing` error names.
    Uuid characteristic() const { return m_characteristic; }

    bool operator==(BleError const&) const = default;

private:
    BleError(BleErrorKind kind, std::string text)
        : m_kind(kind)
        , m_text(std::move(text))
    {
    }

    BleErrorKind m_kind;
    std::string m_text;
    Uuid m_characteristic {};
};

/// The text callers show or log, e.g. "no Bluetooth adapter" or "{} is not bonded to this machine".
std::string message(BleError const& error);
/// The variant's identifier, for logs.
std::string_view name(BleErrorKind kind);

/// Why an operation on a link whose board disconnected or reconnected fails.
inline constexpr char kLinkClosedText[] = "the board closed the link";

/**
 * One opened GATT characteristic of a bonded board, owned by whoever opened it; dropping it
 * unsubscribes. Once its board disconnects every operation fails with kLinkClosedText.
 *
 *   while (auto next = link.recv_timeout(20ms); next && *next) handle(**next);
 *   pollfd wait { link.notification_descriptor(), POLLIN, 0 }; // or wait beside other descriptors
 */
class GattLink {
public:
    virtual ~GattLink() = default;

    /// Largest payload of one write, fixed when the link was opened.
    virtual std::size_t max_write() const = 0;
    virtual std::expected<std::vector<std::uint8_t>, BleError> read() = 0;
    virtual std::expected<void, BleError> write(std::span<std::uint8_t const> bytes) = 0;
    /// The next notification, nothing when none came within `timeout`, or the link's failure
    /// (the end of the notification stream included).
    virtual std::expected<std::optional<std::vector<std::uint8_t>>, BleError> recv_timeout(
        std::chrono::nanoseconds timeout)
        = 0;
    /// Readable (for poll(2)) while a notification waits and once the link has closed, so that a
    /// reader can wait on it beside other descriptors; -1 (which poll skips) for a link that does
    /// not follow its characteristic.
    virtual int notification_descriptor() const = 0;
    /// Ends a read or write in flight and fails every later one, so that an owner that stops is
    /// not held for the platform's whole wait; callable from any thread.
    virtual void cancel() { }
};

} // namespace vorn_core::ble

/// fmt::format("{}", error) prints the error's display text; fmt 9 formats only enumerations
/// through format_as, so the sentence gets a formatter of its own.
template <>
struct fmt::formatter<vorn_core::ble::BleError> : fmt::formatter<std::string> {
    template <typename Context>
    auto format(vorn_core::ble::BleError const& error, Context& context) const
    {
        return fmt::formatter<std::string>::format(vorn_core::ble::message(error), context);
    }
};
