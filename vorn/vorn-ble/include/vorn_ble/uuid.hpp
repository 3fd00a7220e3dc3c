// The UUIDs of the maker's and the standard services.
#pragma once

#include <cstdint>

#include <vorn_core/ble/link.hpp>
#include <vorn_core/device/identity.hpp>

namespace vorn_ble {

using vorn_core::ble::Uuid;
using vorn_core::ble::uuid;

namespace uuids {

inline constexpr Uuid kDfuService = uuid("32970001-e5aa-4f42-a596-1ea5a0200001");      // keyboard-MCU DFU service
inline constexpr Uuid kDfuCommand = uuid("32970002-e5aa-4f42-a596-1ea5a0200001");      // written with response
inline constexpr Uuid kDfuData = uuid("32970003-e5aa-4f42-a596-1ea5a0200001");         // written without response
inline constexpr Uuid kDfuAnswer = uuid("32970004-e5aa-4f42-a596-1ea5a0200001");       // notified and read
inline constexpr Uuid kAdvertised = uuid("32970101-e5aa-4f42-a596-1ea5a0200001");      // what the board advertises
inline constexpr Uuid kRelayService = uuid("32970201-e5aa-4f42-a596-1ea5a0200001");    // update relay to the right half
inline constexpr Uuid kLiveService = uuid("32970301-e5aa-4f42-a596-1ea5a0200001");     // live keyboard service
inline constexpr Uuid kLiveWrite = uuid("32970302-e5aa-4f42-a596-1ea5a0200001");       // host commands
inline constexpr Uuid kLiveNotify = uuid("32970303-e5aa-4f42-a596-1ea5a0200001");      // input reports
inline constexpr Uuid kSmpService = uuid("8d53dc1d-1db7-4cd3-868b-8a527460aa84");      // SMP over GATT
inline constexpr Uuid kBatteryService = Uuid::from_short(0x180F);
inline constexpr Uuid kBatteryLevel = Uuid::from_short(0x2A19);
inline constexpr Uuid kPresentationFormat = Uuid::from_short(0x2904);

/// Advertised service UUIDs of the maker's boards begin with these 16 bits: its USB vendor id.
inline constexpr std::uint16_t kMakerPrefix = vorn_core::device::kBrivaneVendorId;

} // namespace uuids

} // namespace vorn_ble
