// The error of the firmware side's configurator look-ups and downloads, and its sentences.
#pragma once

#include <optional>
#include <string>

namespace vorn_pellum {

/// What the HTTP client reported, whole: the address, the refused status if there was one, and
/// the client's own text.
struct NetworkError {
    std::string url;
    /// The status of an answer refused for it (400 to 599); none for a transport, time-out or
    /// body failure.
    std::optional<int> status;
    std::string text;
    bool operator==(NetworkError const&) const = default;
};

struct Error {
    enum class Kind {
        FirmwareFile, // a downloaded firmware the firmware core cannot read
        InvalidUrl,   // a layout link that does not read
        Network,      // any failure of the HTTP exchange
    };

    Kind kind;
    /// The firmware core's sentence for FirmwareFile.
    std::string firmware;
    NetworkError network;

    static Error firmware_file(std::string text) { return { Kind::FirmwareFile, std::move(text), {} }; }
    static Error invalid_url() { return { Kind::InvalidUrl, {}, {} }; }
    static Error network_error(NetworkError error) { return { Kind::Network, {}, std::move(error) }; }

    /// The refused status of a Network error.
    std::optional<int> status() const { return kind == Kind::Network ? network.status : std::nullopt; }
    bool operator==(Error const&) const = default;
};

/// "Firmware error: {}", "Not a valid Pellum URL", "Network error: {}".
std::string message(Error const& error);

/// "FirmwareFile", "InvalidUrl", "Network" for log lines.
char const* name(Error::Kind kind);

inline std::string format_as(Error const& error) { return message(error); }

} // namespace vorn_pellum
