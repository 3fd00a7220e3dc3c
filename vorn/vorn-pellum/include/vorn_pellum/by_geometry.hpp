// Finding the newest configurator revision of a keyboard's layout for its model's geometry,
// walking the configurator servers in order, and the user's sentence for a failed look-up.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <vorn_core/device/identity.hpp>
#include <vorn_pellum/error.hpp>

namespace vorn_pellum {

/// The configurator layout a keyboard runs, as its handshake told it.
struct LayoutIdentity {
    std::string layout_id;
    std::string revision_id;
    /// The keyboard's USB product id.
    std::uint16_t pid { 0 };
    std::optional<vorn_core::device::KeyboardModel> model;
    bool operator==(LayoutIdentity const&) const = default;
};

inline constexpr std::string_view NO_FIRMWARE_FOR_MODEL = "Pellum has no firmware for this keyboard model.";
inline constexpr std::string_view NO_SUCH_LAYOUT = "Pellum has no layout at that link. Check the link and try again.";
inline constexpr std::string_view CANNOT_REACH = "Couldn't reach Pellum. Check your internet connection and try again.";
inline constexpr std::string_view UNREADABLE_FIRMWARE = "Pellum sent a firmware Tarnell can't read. Try again later.";

/// The configurator's geometry name of a model: "dunmere-qv" ("dunmere-qv-st" for the product
/// ids 0x2010, 0x2020 and 0x2030), "ketrin-qv", "skelmor", "corvane"; none without a model.
std::optional<std::string_view> geometry_slug(std::optional<vorn_core::device::KeyboardModel> model, std::uint16_t pid);

struct NewestRevision {
    std::string geometry;
    std::string revision_id;
    /// The base address of the server that answered.
    std::string server;
    bool operator==(NewestRevision const&) const = default;
};

/// Asks each server in order for the layout's newest revision for the model's geometry; a 404
/// moves on to the next server, any other failure stops. Blocking; downloads nothing. A failure
/// is the user's sentence.
std::expected<NewestRevision, std::string> fetch_firmware_by_geometry(LayoutIdentity const& identity,
                                                                      std::vector<std::string> const& servers);

/// Logs "{context}: {error}" as a warning and returns the user's sentence for the error.
std::string firmware_error_text(std::string_view context, Error const& error);

} // namespace vorn_pellum
