// The Bluetooth LE backend and characteristic link interfaces, and the board record they list.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <tlx_core/clock.hpp>
#include <vorn_ble/error.hpp>
#include <vorn_ble/uuid.hpp>

namespace vorn_ble {

using Bytes = std::vector<std::uint8_t>;

enum class BatteryPart : std::uint8_t {
    Keyboard = 0,
    Left = 1,
    Right = 2,
};

/// "Keyboard", "Left" or "Right", as log records name a part.
std::string_view part_name(BatteryPart part);

enum class LevelState : std::uint8_t {
    Absent = 0,  // no level characteristic of this part is followed
    Pending = 1, // one is followed, but no level of 0 to 100 is known
    Percent = 2, // value is the percentage
};

struct PartLevel {
    LevelState state = LevelState::Absent;
    std::uint8_t value = 0;

    bool operator==(PartLevel const&) const = default;
};

/// One board as the backend lists it.
struct BleBoard {
    std::string id;
    /// GATT services the system knows for a bonded board; empty for a board only heard.
    std::vector<Uuid> services;
    /// Service UUIDs the board's current sighting advertised.
    std::vector<Uuid> advertised;
    std::optional<std::string> name;
    /// Device-information text such as "usb:v3297p1978d0100".
    std::optional<std::string> product;
    /// Present exactly when the board has a current sighting.
    std::optional<std::int16_t> rssi;
    /// Keyboard, left and right, in that order.
    std::array<PartLevel, 3> battery {};
    bool connected = false;
    bool bonded = false;

    bool operator==(BleBoard const&) const = default;
};

/// The board carries 32970001 among its services or advertises 32970101.
bool carries_maker_service(BleBoard const& board);

/// Six two-digit lower-case hexadecimal bytes joined by ":", most significant first.
std::string format_address(std::uint64_t address);
/// Drops every ":" and "-"; the rest must be exactly 12 hexadecimal digits.
std::optional<std::uint64_t> parse_address(std::string_view text);

/// The links the backend opens are vorn_core's, so the report link worker takes them as they are.
using vorn_core::ble::GattLink;

/// A caller's handle on the Bluetooth LE backend; each user keeps its own.
///
/// Every user other than the board monitor lists, stops the scan, then opens its links:
/**
 *   auto boards = TLX_TRY(backend->list_boards());
 *   backend->stop_watcher();
 *   auto link = TLX_TRY(backend->open_link_with(id, uuids::kDfuService, uuids::kDfuAnswer, { .follow = true }));
 */
class BleBackend {
public:
    virtual ~BleBackend() = default;
    virtual std::expected<std::vector<BleBoard>, BleError> list_boards() = 0;
    /// Returns when the backend signals a change, `timeout` has passed or `stop` is requested.
    virtual void wait_for_change(tlx_core::Duration timeout, std::stop_token const& stop) = 0;
    /// The same for a caller that never stops early.
    void wait_for_change(tlx_core::Duration timeout) { wait_for_change(timeout, std::stop_token {}); }
    /// Stops the advertisement scan this handle started.
    virtual void stop_watcher() = 0;
    /// Ends the listing or link opening in flight through this handle and fails every later one,
    /// so that an owner that stops is not held for the platform's whole wait; callable from any
    /// thread. Links already opened keep going.
    virtual void cancel() { }
    virtual std::expected<std::unique_ptr<GattLink>, BleError> open_link_with(
        std::string const& device_id, Uuid service, Uuid characteristic, LinkOptions options)
        = 0;

    /// As open_link_with with `follow` and `write`.
    std::expected<std::unique_ptr<GattLink>, BleError> open_link(std::string const& device_id, Uuid service, Uuid characteristic)
    {
        return open_link_with(device_id, service, characteristic, LinkOptions { .follow = true, .write = true, .acked = false });
    }
};

} // namespace vorn_ble
