#include <vorn_core/ble/link.hpp>

#include <fmt/format.h>

namespace vorn_core::ble {

std::string uuid_hex(Uuid uuid)
{
    return fmt::format("{:016x}{:016x}", uuid.high, uuid.low);
}

std::string message(BleError const& error)
{
    switch (error.kind) {
    case BleErrorKind::NoAdapter:
        return "no Bluetooth adapter";
    case BleErrorKind::Unsupported:
        return fmt::format("{} is not supported on this platform", error.text);
    case BleErrorKind::NotFound:
        return error.text;
    case BleErrorKind::Missing:
        return fmt::format("{} does not carry characteristic {}", error.text, uuid_hex(error.characteristic));
    case BleErrorKind::NotBonded:
        return fmt::format("{} is not bonded to this machine", error.text);
    case BleErrorKind::Platform:
        return error.text;
    }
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
