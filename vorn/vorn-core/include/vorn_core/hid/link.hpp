// Keyboard report links: one worker thread per open link, reached through its two channels.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include <tlx_core/channel.hpp>
#include <vorn_core/ble/link.hpp>
#include <vorn_core/error.hpp>
#include <vorn_core/hid/hid_device.hpp>
#include <vorn_hid_proto/commands.hpp>
#include <vorn_hid_proto/report.hpp>

namespace vorn_core::hid {

using vorn_hid_proto::HidCommand;
using vorn_hid_proto::HidEvent;

/**
 * The owner's side of a link worker: the events it hands on, the commands it writes, and the
 * worker itself, which waits on the device, on the commands and on a stop at once. Dropping the
 * handle (or stop()) stops the worker and joins it. `events.descriptor()` lets the owner wait on
 * the events beside descriptors of its own.
 *
 *   auto link = TLX_TRY(open_usb_hid_link(*hid, board.vid, board.pid));
 *   send_command(link.commands, vorn_hid_proto::command::kStatus, {});
 *   link.stop(); // returns once the worker has ended
 */
struct HidLinkHandle {
    tlx_core::Receiver<HidEvent> events;
    tlx_core::Sender<HidCommand> commands;
    std::jthread thread;

    HidLinkHandle(tlx_core::Receiver<HidEvent> events_, tlx_core::Sender<HidCommand> commands_, std::jthread thread_);

    /// Asks the worker to stop and waits for it; whatever it waits for, it ends at once.
    void stop();
    /// Whether a stop was asked for, or the handle holds no worker: nothing more is read.
    bool stopping() const;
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

/// The longest a worker waits before looking again when nothing at all happens. Reports, commands
/// and a stop each end the wait at once; this bound only keeps a lost wake-up from lasting.
inline constexpr auto kWaitBound = std::chrono::seconds(1);

/**
 * Opens the keyboard's vendor HID interface (usage page 0xFF60) through `backend` and starts its
 * worker ("tlx-hid-link"), which sends command 0x00 first. With a serial or path in `target`,
 * only that interface is taken.
 *
 *   auto link = TLX_TRY(open_usb_hid_link(*hid, board.vid, board.pid, { .serial = board.serial }));
 *   send_command(link.commands, vorn_hid_proto::command::kStatus, {});
 */
std::expected<HidLinkHandle, CoreError> open_usb_hid_link(HidBackend& backend, std::uint16_t vid, std::uint16_t pid,
    UsbLinkTarget const& target = {});

/// Starts the worker ("tlx-ble-link") of a Bluetooth LE characteristic pair, whose notify link
/// follows its characteristic, and sends command 0x00. Like std::jthread, throws std::system_error
/// only when the system refuses a thread or a descriptor.
HidLinkHandle start_link_worker(std::unique_ptr<ble::GattLink> write_link, std::unique_ptr<ble::GattLink> notify_link);

/// Queues a command; one sent after the worker has ended is dropped silently.
void send_command(tlx_core::Sender<HidCommand> const& commands, std::uint8_t id, std::span<std::uint8_t const> data);

/// Writes a 32-byte frame cut after its last non-zero byte (the id byte always goes out).
std::expected<void, IoError> write_command(ble::GattLink& link, std::span<std::uint8_t const, vorn_hid_proto::kBleFrameSize> frame);

} // namespace vorn_core::hid
