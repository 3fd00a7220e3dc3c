// Keyboard report links: one worker thread per open link, reached through its two channels.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include <tlx_core/channel.hpp>
#include <tlx_core/clock.hpp>
#include <vorn_core/ble/link.hpp>
#include <vorn_core/error.hpp>
#include <vorn_core/hid/hid_device.hpp>
#include <vorn_hid_proto/commands.hpp>
#include <vorn_hid_proto/report.hpp>

namespace vorn_core::hid {

using vorn_hid_proto::HidCommand;
using vorn_hid_proto::HidEvent;

/// The owner's side of a link worker. Clear `running` and join `thread` to stop it; a handle
/// dropped with its thread still joinable clears `running` and lets the thread end alone.
struct HidLinkHandle {
    tlx_core::Receiver<HidEvent> events;
    tlx_core::Sender<HidCommand> commands;
    std::shared_ptr<std::atomic<bool>> running;
    std::thread thread;

    HidLinkHandle(tlx_core::Receiver<HidEvent> events_, tlx_core::Sender<HidCommand> commands_,
        std::shared_ptr<std::atomic<bool>> running_, std::thread thread_);
    HidLinkHandle(HidLinkHandle&&) noexcept = default;
    HidLinkHandle& operator=(HidLinkHandle&&) noexcept;
    ~HidLinkHandle();

private:
    void let_go();
};

/// Which interface to open when several keyboards share a vendor and product id.
struct UsbLinkTarget {
    std::optional<std::string> serial {};
    std::optional<std::string> path {};
};

/// What a worker's I/O failure carries: the library's or the link's text.
struct IoError {
    std::string message;
    friend bool operator==(IoError const&, IoError const&) = default;
};

IoError hid_io_error(std::string library_text);

inline constexpr auto kIdlePeriod = std::chrono::milliseconds(20);

/**
 * Opens the keyboard's vendor HID interface (usage page 0xFF60) through `backend` and starts its
 * worker, which sends command 0x00 first and paces its idle reads on `clock` (it keeps the clock
 * for as long as it runs). With a serial or path in `target`, only that interface is taken.
 *
 *   auto link = TLX_TRY(open_usb_hid_link(*hid, clock, board.vid, board.pid, { .serial = board.serial }));
 *   send_command(link.commands, vorn_hid_proto::command::kStatus, {});
 */
std::expected<HidLinkHandle, CoreError> open_usb_hid_link(HidBackend& backend, std::shared_ptr<tlx_core::Clock> clock,
    std::uint16_t vid, std::uint16_t pid, UsbLinkTarget const& target = {});

/// Starts the worker of a Bluetooth LE characteristic pair and sends command 0x00. Never fails.
HidLinkHandle start_link_worker(std::unique_ptr<ble::GattLink> write_link, std::unique_ptr<ble::GattLink> notify_link);

/// Queues a command; one sent after the worker has ended is dropped silently.
void send_command(tlx_core::Sender<HidCommand> const& commands, std::uint8_t id, std::span<std::uint8_t const> data);

/// Writes a 32-byte frame cut after its last non-zero byte (the id byte always goes out).
std::expected<void, IoError> write_command(ble::GattLink& link, std::span<std::uint8_t const, vorn_hid_proto::kBleFrameSize> frame);

/// Worker bodies; open_usb_hid_link and start_link_worker run them on their own threads.
void run_usb_hid_worker(std::unique_ptr<HidDevice> device, tlx_core::Sender<HidEvent> events,
    tlx_core::Receiver<HidCommand> commands, std::shared_ptr<std::atomic<bool>> running, tlx_core::Clock& clock);
void run_link_worker(std::unique_ptr<ble::GattLink> write_link, std::unique_ptr<ble::GattLink> notify_link,
    tlx_core::Sender<HidEvent> events, tlx_core::Receiver<HidCommand> commands, std::shared_ptr<std::atomic<bool>> running);

} // namespace vorn_core::hid
