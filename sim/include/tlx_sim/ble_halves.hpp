// The two radio halves of a simulated wireless Corvane as Bluetooth LE reaches them: the left
// half's SMP service, and its relay that carries SMP to the right half over the halves' own radio
// link. Each half is an MCUboot half of its own (slots, test, confirm, revert on restart).
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include <tlx_core/half.hpp>
#include <tlx_sim/mcuboot_half.hpp>

namespace sim {

/**
 * Shared by every backend a test's factory makes, so the halves keep their slots across the
 * short-lived connections of an update.
 *
 *   auto halves = std::make_shared<sim::BleHalves>(clock, left_options, right_options);
 *   SimBoardOptions board { .halves = halves };
 */
class BleHalves {
public:
    /// The left half offers the update-session group; the right one does not.
    BleHalves(tlx_core::Clock& clock, McubootHalfOptions left, McubootHalfOptions right);

    McubootHalf& half(tlx_core::Half which);
    /// While the halves' radio link is down the relay carries nothing and the left half does not see the right one.
    void set_radio_link(bool up);
    /// The next `count` links opened to either half fail, as a board out of reach; with `after`,
    /// only once that many more have opened.
    void fail_opens(std::size_t count, std::size_t after = 0);
    /// Answers whether this open fails, counting it down.
    bool take_failed_open();

    /// One write to the half's characteristic; answers the reply frames it gives back.
    std::vector<Bytes> exchange(tlx_core::Half which, std::span<std::uint8_t const> bytes);

private:
    void sync_right_locked();

    std::mutex m_mutex;
    std::shared_ptr<McubootHalf> m_left;
    std::shared_ptr<McubootHalf> m_right;
    bool m_radio_up = true;
    std::size_t m_failed_opens = 0;
    std::size_t m_opens_before_failing = 0;
};

} // namespace sim
