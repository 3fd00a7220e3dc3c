// The configurator layout a keyboard runs, as the firmware side's look-ups name it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <vorn_core/device/identity.hpp>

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

} // namespace vorn_pellum
