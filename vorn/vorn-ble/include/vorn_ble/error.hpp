// The one error of every Bluetooth LE operation (vorn_core's), and the options a characteristic
// link is opened with.
#pragma once

#include <vorn_ble/uuid.hpp>
#include <vorn_core/ble/link.hpp>

namespace vorn_ble {

using vorn_core::ble::BleError;
using vorn_core::ble::BleErrorKind;
using vorn_core::ble::message;
using vorn_core::ble::name;

/// How a characteristic link is opened.
struct LinkOptions {
    /// Subscribe to notifications or indications at once and queue them for recv_timeout.
    bool follow = false;
    /// The caller will write; kept with the link, nothing depends on it.
    bool write = false;
    /// Writes are requests answered by the board rather than commands.
    bool acked = false;

    bool operator==(LinkOptions const&) const = default;
};

} // namespace vorn_ble
