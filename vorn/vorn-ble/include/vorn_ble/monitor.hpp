// The Bluetooth LE board monitor: the maker's boards within reach, and a message per change.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <tlx_core/channel.hpp>
#include <tlx_core/guarded.hpp>
#include <vorn_ble/backend.hpp>

namespace vorn_ble::monitor {

enum class Presence : std::uint8_t {
    Connected = 0,
    Nearby = 1,
    Paired = 2,
};

/// Keyboard model numbers; kNoModel where there is none.
inline constexpr std::uint8_t kDunmereQv = 0;
inline constexpr std::uint8_t kKetrinQv = 1;
inline constexpr std::uint8_t kSkelmor = 2;
inline constexpr std::uint8_t kCorvane = 3;
inline constexpr std::uint8_t kWirelessCorvane = 4;
inline constexpr std::uint8_t kNoModel = 0xFF;

/// "Dunmere QV" … "Wireless Corvane"; empty for kNoModel.
std::string_view model_name(std::uint8_t model);

/// One board as the monitor keeps it.
struct BleMonitorEntry {
    std::string id;
    std::optional<std::string> name;
    std::optional<std::string> address;
    std::array<PartLevel, 3> battery {};
    Presence presence = Presence::Paired;
    std::uint8_t model = kNoModel;

    /// Equal for the monitor: a level's value counts only when it is a percentage.
    bool operator==(BleMonitorEntry const& other) const;
};

struct Added {
    BleMonitorEntry entry;
};
struct Changed {
    BleMonitorEntry entry;
};
struct Removed {
    std::string id;
};
using BleMonitorMessage = std::variant<Added, Changed, Removed>;

/// Every current entry in id order, shared with the owner.
using Snapshot = tlx_core::RwGuarded<std::vector<BleMonitorEntry>>;

/// The thread body: lists, reports changes, waits up to 3 s for the backend to signal one, again.
/// Returns when the owner's receiving end is gone or `stop` is requested.
void run_ble_monitor(tlx_core::Sender<BleMonitorMessage> owner, BleBackend& backend, std::shared_ptr<Snapshot> snapshot,
    std::stop_token const& stop = {});

/// The board as an entry, or nothing for a board without a maker service or out of every reach.
std::optional<BleMonitorEntry> board_entry(BleBoard const& board);
/// The Bluetooth address within a device id ("…-aa:bb:cc:dd:ee:ff" or "…/dev_AA_BB_CC_DD_EE_FF").
std::optional<std::string> board_address(std::string_view id);
/// The model of a "usb:v3297p…" device-information text, else kNoModel.
std::uint8_t parse_usb_ids(std::string_view product);

} // namespace vorn_ble::monitor
