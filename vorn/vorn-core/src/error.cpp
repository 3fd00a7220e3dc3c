#include <vorn_core/error.hpp>

#include <fmt/format.h>

namespace vorn_core {

std::string message(CoreError const& error)
{
    switch (error.kind) {
    case CoreErrorKind::Hid:
        return fmt::format("HID error: {}", error.detail);
    case CoreErrorKind::NoKeyboardFound:
        return "No Brivane keyboard found";
    }
    return {};
}

std::string_view name(CoreErrorKind kind)
{
    switch (kind) {
    case CoreErrorKind::Hid:
        return "Hid";
    case CoreErrorKind::NoKeyboardFound:
        return "NoKeyboardFound";
    }
    return {};
}

} // namespace vorn_core
