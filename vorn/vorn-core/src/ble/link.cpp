/*
 * Turns Bluetooth LE values into text: a UUID as bare hex or in dashed form, and a BleError or its
 * kind into a message or a name.
 */
#include <vorn_core/ble/link.hpp>

#include <fmt/format.h>

namespace vorn_core::ble {

std::string Uuid::hex() const
{
    // Each 64-bit half is padded to 16 digits, high half first, so the result is always 32 digits.
    return fmt::format("{:016x}{:016x}", high, low);
}

std::string Uuid::text() const
{
    // The 32 digits are cut 8-4-4-4-12 and joined with dashes; the last substr takes the remaining
    // 12.
    auto digits = hex();
    return fmt::format("{}-{}-{}-{}-{}", digits.substr(0, 8), digits.substr(8, 4), digits.substr(12, 4),
        digits.substr(16, 4), digits.substr(20));
}

std::string message(BleError const& error)
{
    switch (error.kind()) {
    case BleErrorKind::NoAdapter:
        return "no Bluetooth adapter";
    case BleErrorKind::Unsupported:
        return fmt::format("{} is not supported on this platform", error.detail());
    case BleErrorKind::NotFound:
        return error.detail();
    case BleErrorKind::Missing:
        return fmt::format("{} does not carry characteristic {}", error.detail(), error.characteristic().hex());
    case BleErrorKind::NotBonded:
        return fmt::format("{} is not bonded to this machine", error.detail());
    case BleErrorKind::Platform:
        return error.detail();
    }
    // Reached only for a value outside the enumerators, which yields an empty message; name()
    // below ends the same way.
    return {};
}

std::string_view name(BleErrorKind kind)
{
    switch (kind) {
    case BleErrorKind::NoAdapter:
        return "NoAdapter";
    case BleErrorKind::Unsupported:
        return "Unsupported";
    case BleErrorKind::NotFound:
        return "NotFound";
    case BleErrorKind::Missing:
        return "Missing";
    case BleErrorKind::NotBonded:
        return "NotBonded";
    case BleErrorKind::Platform:
        return "Platform";
    }
    return {};
}

} // namespace vorn_core::ble
