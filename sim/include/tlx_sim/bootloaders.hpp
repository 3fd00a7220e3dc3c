// Simulated USB bootloaders: HalfKay over HID reports, and the STM32 ROM / Tindral bridge DfuSe
// bootloader over class control requests, each with faults a test can ask for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <tlx_core/clock.hpp>
#include <vorn_core/error.hpp>
#include <vorn_core/flash/progress.hpp>

namespace sim {

/// A Teensy-style HalfKay bootloader: 131-byte reports write 128-byte blocks below 0x7E00; the
/// reboot report (address 0xFFFF) starts the firmware.
class HalfkayBootloader {
public:
    static constexpr std::size_t kFlashSize = 0x7E00;

    HalfkayBootloader();

    /// One HID output report, report id first.
    std::expected<void, std::string> write(std::span<std::uint8_t const> report);

    /// The next `count` writes fail (the device is busy); later ones succeed.
    void fail_writes(int count);
    /// The next `count` opens are refused for lack of permission; 0 lets the next one through.
    void refuse_opens(int count);
    /// Whether an open is refused now; counts the refusal.
    bool refuse_open();
    /// Called with the number of the report (from 0) before it is taken; a test may unplug here.
    void on_report(std::function<void(std::size_t)> hook);
    void disconnect();
    bool connected() const;

    std::vector<std::uint8_t> flash() const;
    /// Block addresses of the reports taken, in order; the reboot report is 0xFFFF.
    std::vector<std::uint16_t> addresses() const;
    std::size_t failed_writes() const;
    bool rebooted() const;

private:
    mutable std::mutex m_mutex;
    std::vector<std::uint8_t> m_flash;
    std::vector<std::uint16_t> m_addresses;
    std::function<void(std::size_t)> m_hook;
    std::size_t m_seen { 0 };
    int m_failures { 0 };
    int m_refusals { 0 };
    std::size_t m_failed { 0 };
    bool m_connected { true };
    bool m_rebooted { false };
};

struct DfuOptions {
    std::uint32_t flash_base { 0x08000000 };
    std::uint32_t flash_size { 0x40000 };
    /// Pages below this address hold the bootloader itself and refuse erase and write; 0 takes
    /// the application base of the plugged bootloader's kind.
    std::uint32_t protected_below { 0 };
    /// Declared bwPollTimeout of an erase, a data block and any other command.
    std::uint32_t erase_poll_ms { 0 };
    std::uint32_t write_poll_ms { 0 };
    std::uint32_t command_poll_ms { 0 };
    /// The device starts in dfuERROR; `sticky_error` keeps it there whatever CLRSTATUS does.
    bool start_in_error { false };
    bool sticky_error { false };
    /// Opens refused with a permission error before one succeeds.
    int refused_opens { 0 };
    /// The interface's driver is not one the transfers can go through.
    bool no_driver { false };
    /// Leaves the bus as soon as it takes the leave request, before answering any status.
    bool vanish_on_leave { false };
};

/// One request as the DfuSe bootloader took it.
struct DfuRequest {
    enum class Kind { GetStatus, ClrStatus, Command, Data, Leave, Other };
    Kind kind { Kind::Other };
    std::uint8_t command { 0 };   // Command: 0x21 or 0x41
    std::uint32_t address { 0 };  // Command: its address; Data: where it was written
    std::size_t length { 0 };     // Data: bytes
    friend bool operator==(DfuRequest const&, DfuRequest const&) = default;
};

/// What a test makes one request do instead of its normal work.
/// Stall: the request stalls. Disconnect: the device drops off the bus. Error: the device goes to
/// dfuERROR with errUNKNOWN. Hang: from this request on, a busy operation never finishes. Short: a
/// status request is answered with its first 3 bytes only.
enum class DfuFault { Stall, Disconnect, Error, Hang, Short };

/**
 * A DfuSe bootloader of 2048-byte pages. Erase sets a page to 0xFF; programming a byte that is not
 * 0xFF is refused with errPROG; operations finish only after their declared poll time has passed
 * on the given clock.
 */
class DfuBootloader {
public:
    DfuBootloader(DfuOptions options, std::shared_ptr<tlx_core::Clock> clock);

    std::expected<void, vorn_core::CoreError> claim_interface(std::uint8_t interface);
    std::expected<std::vector<std::uint8_t>, vorn_core::CoreError> control_in(std::uint8_t request, std::uint16_t value,
        std::uint16_t index, std::uint16_t length);
    std::expected<void, vorn_core::CoreError> control_out(std::uint8_t request, std::uint16_t value, std::uint16_t index,
        std::span<std::uint8_t const> data);

    /// Whether an open is refused now; counts the refusal.
    bool refuse_open();

    /// Request number `index` (from 0) fails as `fault` asks.
    void fault_at(std::size_t index, DfuFault fault);
    /// Called with the request's number before it is taken.
    void on_request(std::function<void(std::size_t)> hook);
    /// Called once when the device leaves the bus by itself (reset after leaving, a fault).
    void on_vanish(std::function<void()> hook);
    void disconnect();
    bool connected() const;

    std::vector<std::uint8_t> flash() const;
    /// Fills the whole flash, as an earlier firmware would have left it.
    void fill(std::uint8_t byte);
    std::vector<DfuRequest> requests() const;
    /// Page addresses erased, in order.
    std::vector<std::uint32_t> erased() const;
    /// Status requests that came before a busy operation's poll time was over.
    std::size_t early_polls() const;
    bool left() const;
    DfuOptions const& options() const { return m_options; }

private:
    enum class Pending { None, SetAddress, Erase, Write, Leave };
    std::vector<std::uint8_t> status_locked();
    void complete_locked();
    void fail_locked(std::uint8_t status);
    std::expected<void, vorn_core::CoreError> gone() const;

    DfuOptions m_options;
    std::shared_ptr<tlx_core::Clock> m_clock;
    mutable std::mutex m_mutex;
    std::vector<std::uint8_t> m_flash;
    std::vector<DfuRequest> m_requests;
    std::vector<std::uint32_t> m_erased;
    std::vector<std::pair<std::size_t, DfuFault>> m_faults;
    std::function<void(std::size_t)> m_hook;
    std::function<void()> m_vanish;
    std::uint8_t m_state;
    std::uint8_t m_status { 0 };
    std::uint32_t m_pointer { 0 };
    Pending m_pending { Pending::None };
    std::uint32_t m_pending_address { 0 };
    std::vector<std::uint8_t> m_pending_data;
    std::uint32_t m_poll_ms { 0 };
    tlx_core::Instant m_busy_until {};
    std::size_t m_early { 0 };
    int m_refusals_left;
    bool m_connected { true };
    bool m_left { false };
    bool m_hung { false };
};

} // namespace sim
