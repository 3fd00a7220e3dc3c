// A simulated wireless Corvane over Bluetooth LE behind a BleBackend: its keyboard MCU's DFU
// service, and when given, its radio halves' SMP service and relay and its battery levels.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <tlx_core/clock.hpp>
#include <tlx_sim/ble_halves.hpp>
#include <vorn_ble/backend.hpp>

namespace sim {

struct BleDfuPeerOptions {
    /// The STM32 already sits in its bootloader.
    bool in_bootloader = true;
    /// How long the STM32 takes to reach its bootloader after the reboot command.
    tlx_core::Duration reboot_time {};
    /// Another update holds the bootloader: every answer carries the Locked fault.
    bool locked = false;
    /// The keyboard answers nothing at all.
    bool silent = false;
    /// One bit of the image is lost in the air, so the CRC check fails.
    bool corrupt = false;
    /// The largest image the STM32's flash takes.
    std::size_t flash_size = 245760;
    /// The bootloader answers a START and stays idle instead of getting ready.
    bool idle_after_start = false;
};

/// The STM32 bootloader behind the board's DFU service: commands, data, answers.
class BleDfuPeer {
public:
    BleDfuPeer(tlx_core::Clock& clock, BleDfuPeerOptions options);

    void on_command(std::vector<std::uint8_t> const& bytes);
    void on_data(std::vector<std::uint8_t> const& bytes);
    /// What a read of the answer characteristic gives: state, fault, image bytes taken.
    std::vector<std::uint8_t> answer() const;
    std::optional<std::vector<std::uint8_t>> next_notification();

    /// Every command written, oldest first.
    std::vector<std::vector<std::uint8_t>> commands() const;
    std::size_t data_writes() const;
    std::size_t answer_reads() const;
    /// The image as the STM32 took it.
    std::vector<std::uint8_t> image() const;
    /// The image was complete and its CRC-32 (zlib's) matched the one START announced.
    bool verified() const;

private:
    void settle_locked();
    std::vector<std::uint8_t> answer_locked() const;
    void notify_locked();

    tlx_core::Clock& m_clock;
    BleDfuPeerOptions m_options;
    mutable std::mutex m_mutex;
    std::uint8_t m_state;
    std::uint8_t m_fault = 0;
    std::optional<tlx_core::Instant> m_rebooted_at;
    std::uint32_t m_length = 0;
    std::uint32_t m_crc = 0;
    std::vector<std::uint8_t> m_image;
    bool m_verified = false;
    std::vector<std::vector<std::uint8_t>> m_commands;
    std::size_t m_data_writes = 0;
    mutable std::size_t m_answer_reads = 0;
    std::deque<std::vector<std::uint8_t>> m_notifications;
};

struct SimBoardOptions {
    std::string id = "/org/bluez/hci0/dev_C0_FF_EE_00_00_01";
    std::string name = "Desk";
    bool bonded = true;
    bool connected = true;
    /// The largest write of each link.
    std::size_t max_write = 244;
    /// The halves behind the SMP service and the relay; none: the board offers neither.
    std::shared_ptr<BleHalves> halves {};
    /// The battery levels: main, left, right.
    std::array<vorn_ble::PartLevel, 3> battery {};
};

/// A backend that lists one board and opens its DFU characteristics on the peer, and its SMP and
/// relay characteristics on the halves.
class SimBleKeyboard final : public vorn_ble::BleBackend {
public:
    SimBleKeyboard(tlx_core::Clock& clock, std::shared_ptr<BleDfuPeer> peer, SimBoardOptions options = {});

    std::expected<std::vector<vorn_ble::BleBoard>, vorn_ble::BleError> list_boards() override;
    void wait_for_change(tlx_core::Duration timeout, std::stop_token const& stop) override;
    void stop_watcher() override;
    std::expected<std::unique_ptr<vorn_ble::GattLink>, vorn_ble::BleError> open_link_with(std::string const& device_id,
        vorn_ble::Uuid service, vorn_ble::Uuid characteristic, vorn_ble::LinkOptions options) override;

    /// Calls in order: "list", "stop", "open <characteristic hex>".
    std::vector<std::string> const& calls() const { return m_calls; }

private:
    tlx_core::Clock& m_clock;
    std::shared_ptr<BleDfuPeer> m_peer;
    SimBoardOptions m_options;
    std::vector<std::string> m_calls;
};

} // namespace sim
