// Simulated wireless Corvanes over Bluetooth LE: bonded boards within the adapter's reach, each
// with its keyboard firmware behind the live service, listed and opened through a BleBackend.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <tlx_sim/keyboard.hpp>
#include <vorn_ble/backend.hpp>

namespace sim {

/// How far a bonded board is: linked to this computer, only heard advertising, or out of reach.
enum class Reach : std::uint8_t {
    Connected,
    Nearby,
    Paired,
};

/**
 * The boards a test puts within reach. Every change wakes the backends' waits at once, so a
 * Bluetooth monitor over backend() sees it on its next listing.
 *
 *   auto air = std::make_shared<sim::BleAir>();
 *   auto keyboard = air->add_wireless_corvane("/org/bluez/hci0/dev_C0_FF_EE_00_00_02");
 *   auto backend = air->backend(); // lists the board, opens its live-service links
 *   air->set_reach("/org/bluez/hci0/dev_C0_FF_EE_00_00_02", sim::Reach::Paired);
 */
class BleAir : public std::enable_shared_from_this<BleAir> {
public:
    /// Adds a bonded wireless Corvane (or replaces the one with that id); answers its firmware.
    std::shared_ptr<Keyboard> add_wireless_corvane(std::string id, KeyboardConfig config = {}, Reach reach = Reach::Connected);
    /// Out of reach, the board's open links fail; back in reach, new links work again. False for
    /// an unknown board.
    bool set_reach(std::string const& id, Reach reach);
    /// The battery service's levels of the two halves.
    void set_battery(std::string const& id, std::optional<std::uint8_t> left, std::optional<std::uint8_t> right);
    bool remove(std::string const& id);
    std::shared_ptr<Keyboard> keyboard(std::string const& id) const;

    /// A new handle on the air, as each user of the Bluetooth LE backend keeps its own.
    std::unique_ptr<vorn_ble::BleBackend> backend();

private:
    friend class BleAirBackend;

    struct Board {
        std::shared_ptr<Keyboard> keyboard;
        Reach reach { Reach::Connected };
        std::array<vorn_ble::PartLevel, 3> battery {};
    };

    std::vector<vorn_ble::BleBoard> list() const;
    void changed_locked();
    /// Waits until a change newer than `seen`, the timeout or a stop; answers the newest change.
    std::uint64_t wait_change(std::uint64_t seen, tlx_core::Duration timeout, std::stop_token const& stop);

    mutable std::mutex m_mutex;
    std::condition_variable_any m_changed;
    std::map<std::string, Board> m_boards;
    std::uint64_t m_version { 0 };
};

} // namespace sim
