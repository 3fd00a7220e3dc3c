// What the Bluetooth update's source files share and no caller needs.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include <tlx_core/log.hpp>
#include <vorn_update/ble.hpp>

namespace vorn_update::ble {

inline constexpr tlx_core::log::Target kLog { "vorn_update::ble" };

/// The SMP service of the left half, and the relay to the right half on the left half.
struct Endpoint {
    vorn_ble::Uuid service;
    vorn_ble::Uuid characteristic;
};
inline constexpr Endpoint kLeftEndpoint { vorn_ble::uuids::kSmpService, vorn_core::ble::uuid("da2e7828-fbce-4e01-ae9e-261174997c48") };
inline constexpr Endpoint kRightEndpoint { vorn_ble::uuids::kRelayService, vorn_core::ble::uuid("32970202-e5aa-4f42-a596-1ea5a0200001") };

inline Endpoint const& endpoint_of(Half half)
{
    return half == Half::Left ? kLeftEndpoint : kRightEndpoint;
}

inline tlx_core::update::UpdateWait connecting_note(Half half)
{
    return { tlx_core::update::UpdateWait::Kind::Connecting, half };
}

inline tlx_core::update::UpdateWait wait_note(tlx_core::update::UpdateWait::Kind kind)
{
    return { kind, std::nullopt };
}

inline progress::Phase phase(tlx_core::update::UpdatePhase::Kind kind, std::optional<Half> half = std::nullopt)
{
    return { { kind, half } };
}

inline ChipCode chip_of(Half half)
{
    return half == Half::Left ? kLeftRadio : kRightRadio;
}

std::uint64_t whole_seconds(tlx_core::Duration duration);
std::string error_text(ErrorChain const& error);

/// connect_smp with the half's connecting note open meanwhile.
std::expected<vorn_smp::SmpClient, ErrorChain> connect_with_note(BleAccess const& access, BleUpdateContext& context, Half half);

/// The last stage of a run: verify the restarted halves, then confirm them or put them back.
struct VerifyInput {
    vorn_smp::Bundle const& bundle;
    InstallState true_left;
    InstallState true_right;
    vorn_smp::Bytes previous_left;
    vorn_smp::Bytes previous_right;
    DeclaredSession& session;
};
RunResult verify_and_confirm(BleAccess const& access, BleUpdateContext& context, VerifyInput input);

} // namespace vorn_update::ble
