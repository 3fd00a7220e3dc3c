// The Bluetooth LE characteristic link and error that keyboard links share with the BLE backend.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace vorn_core::ble {

/// A 128-bit UUID; `high` holds the first 16 hex digits of its text form.
struct Uuid {
    std::uint64_t high { 0 };
    std::uint64_t low { 0 };

    friend bool operator==(Uuid const&, Uuid const&) = default;
};

/// 32 lower-case hexadecimal digits, no hyphens.
std::string uuid_hex(Uuid uuid);

/// The error of every Bluetooth LE operation. Values are never renumbered or reused.
enum class BleErrorKind : std::uint8_t {
    NoAdapter = 0,
    Unsupported = 1,     // `text` names the feature
    NotFound = 2,
    Missing = 3,         // `text` is the device id
    NotBonded = 4,       // `text` is the board label
    Platform = 5,        // `text` is a step label and a reason
};

struct BleError {
    BleErrorKind kind { BleErrorKind::Platform };
    std::string text;
    Uuid characteristic {};

    friend bool operator==(BleError const&, BleError const&) = default;
};

/// The text callers show or log, e.g. "no Bluetooth adapter" or "{} is not bonded to this machine".
std::string message(BleError const& error);
std::string_view name(BleErrorKind kind);

/// Why an operation on a link whose board disconnected or reconnected fails.
inline constexpr char kLinkClosedText[] = "the board closed the link";

/**
 * One opened GATT characteristic of a bonded board, owned by whoever opened it; dropping it
 * unsubscribes. Once its board disconnects every operation fails with kLinkClosedText.
 *
 *   while (auto next = link.recv_timeout(20ms); next && *next) handle(**next);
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
};

} // namespace vorn_core::ble

/// fmt::format("{}", error) prints the error's display text.
template <>
struct fmt::formatter<vorn_core::ble::BleError> : fmt::formatter<std::string_view> {
    auto format(vorn_core::ble::BleError const& error, fmt::format_context& context) const -> decltype(context.out())
    {
        return fmt::formatter<std::string_view>::format(vorn_core::ble::message(error), context);
    }
};
