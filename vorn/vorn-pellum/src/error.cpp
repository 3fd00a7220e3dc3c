/*
 * Turns a lookup Error into the sentence a user reads and an Error kind into its name. The
 * switches name every listed kind, and a value outside them falls through to a fixed fallback
 * text.
 */
#include <vorn_pellum/error.hpp>

#include <fmt/format.h>

namespace vorn_pellum {

std::string message(Error const& error)
{
    switch (error.kind) {
    case Error::Kind::FirmwareFile:
        return fmt::format("Firmware error: {}", error.firmware);
    case Error::Kind::InvalidUrl:
        return "Not a valid Pellum URL";
    case Error::Kind::Network:
        return fmt::format("Network error: {}", error.network.text);
    }
    // Reached only by a kind value that none of the three cases names.
    return "Pellum look-up failed";
}

char const* name(Error::Kind kind)
{
    switch (kind) {
    case Error::Kind::FirmwareFile:
        return "FirmwareFile";
    case Error::Kind::InvalidUrl:
        return "InvalidUrl";
    case Error::Kind::Network:
        return "Network";
    }
    return "Unknown";
}

} // namespace vorn_pellum
