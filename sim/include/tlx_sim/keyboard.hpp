// A simulated keyboard firmware speaking the HID report protocol, scripted by tests.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <tlx_core/channel.hpp>
#include <tlx_sim/report_pipe.hpp>
#include <vorn_hid_proto/report.hpp>

namespace sim {

using Bytes = std::vector<std::uint8_t>;

/// What the status answer (code 0x0D) reports; encode_status turns it into the record's bytes.
struct StatusFields {
    std::uint8_t left_battery { 80 };
    std::uint8_t right_battery { 75 };
    bool left_charging { false };
    bool right_charging { false };
    std::uint16_t charge_setting_ma { 1500 };
    std::uint8_t trrs { 0 };         // 0 unplugged, 1 plugged in
    std::uint8_t radio_link { 1 };   // 0 not linked, 1 linked, 2 key mismatch
    std::uint8_t charge_power { 0 }; // 0 normal, 1 lowered, 2 lowest
};

/// The full 32-byte status record (version 1, length 29).
Bytes encode_status(StatusFields const& fields);

/// The left half's radio firmware version as the radio report (code 0x12) carries it.
struct RadioVersion {
    std::uint8_t major { 2 };
    std::uint8_t minor { 5 };
    std::uint16_t patch { 266 };
};

/// The radio report of a keyboard whose halves both report their images, the left one at `version`.
Bytes encode_radio_info(RadioVersion const& version);

/// A freeze block (blob 0) as the firmware stores it: "BFRZ", the record kind, the stalled
/// threads, the flags (0x01 unread) and the freeze count, the uptime in milliseconds.
struct FreezeFields {
    std::uint8_t kind { 1 };
    std::uint8_t stalled { 0x08 };
    std::uint8_t flags { 0x01 };
    std::uint8_t freezes { 1 };
    std::uint32_t uptime_ms { 3'723'000 };
    std::uint32_t error_code { 0 };
};
Bytes encode_freeze_block(FreezeFields const& fields);
/// A healthy keyboard MCU record (records 0 and 1): 50 bytes, format 1, link up, on USB.
Bytes stm32_boot_record(std::uint16_t boot_count);
/// A healthy left-half record (records 2 and 3): 90 bytes, format 1, link up, no host.
Bytes nrf_boot_record(std::uint16_t boot_count);
/// The four diagnostic records of a healthy keyboard.
std::map<std::uint8_t, Bytes> healthy_records();

struct HostSlotFields {
    bool paired { false };
    bool connected { false };
    std::optional<std::array<std::uint8_t, 6>> address;  // least significant byte first
};

struct KeyboardConfig {
    std::string layout_id { "sim01" };
    std::string revision_id { "rev01" };
    std::uint8_t protocol_version { 6 };
    StatusFields status {};
    std::vector<HostSlotFields> host_slots { { true, true, std::array<std::uint8_t, 6> { 1, 2, 3, 4, 5, 6 } }, {}, {} };
    std::map<std::uint8_t, Bytes> records;   // record id → whole record, served in 24-byte pages
    std::map<std::uint8_t, Bytes> blobs;     // blob id → whole blob, served in 24-byte chunks
    std::uint8_t freeze_answer { vorn_hid_proto::kFreezeDone };
};

/**
 * The firmware side of one keyboard. The host's commands go in through receive(); the input
 * reports the keyboard sends go to every host that opened it (a USB host's buffer of 64 reports,
 * a Bluetooth LE subscription) and, while none has, come out of next_report(). Safe to use from
 * several threads.
 *
 *   sim::Keyboard keyboard;
 *   keyboard.receive(Bytes { 0x00 });       // hello
 *   auto handshake = keyboard.next_report(); // 00 "sim01/rev01" FE
 *   keyboard.press(3, 1);
 */
class Keyboard {
public:
    explicit Keyboard(KeyboardConfig config = {});

    // ---- the host's side
    /// One command frame as it arrived: the command id, then its data (bytes missing at the end
    /// read as zero).
    void receive(std::span<std::uint8_t const> frame);
    /// The next report sent while no host had the keyboard open.
    std::optional<Bytes> next_report();
    /// A USB host opened the vendor interface: like a fresh hidraw handle, it has a buffer of its
    /// own for kHostReportLimit reports, padded to the USB report size, and sees only reports sent
    /// from now on; reports sent while it is full are lost (and counted). The keyboard lets go of
    /// the buffer when its host does, and closes it when unplugged.
    std::expected<std::shared_ptr<ReportPipe>, std::string> open_usb_host();
    /// A Bluetooth LE host subscribed to the reports: they arrive unpadded on the channel, whose
    /// descriptor a reader can wait on, from now on; the channel closes when the keyboard goes.
    std::expected<tlx_core::Receiver<Bytes>, std::string> subscribe();
    /// Reports lost to full USB host buffers since the keyboard was made.
    std::uint64_t dropped_reports() const;
    /// Every frame written by the host, exactly as it was written (USB reports with their id).
    std::vector<Bytes> host_writes() const;
    void record_host_write(std::span<std::uint8_t const> bytes);

    // ---- scripting
    void press(std::uint8_t col, std::uint8_t row);
    void release(std::uint8_t col, std::uint8_t row);
    void set_layer(std::uint8_t layer);
    /// A silent keyboard neither answers nor reports anything, like a frozen one.
    void set_silent(bool silent);
    void set_status(StatusFields fields);
    /// Answers `busy_answers` blob requests with "busy" before serving them again.
    void set_blob_busy(unsigned busy_answers);
    /// The "busy" answers still to give; 0 once the last one is on its way to the host.
    unsigned blob_busy_left() const;
    void set_freeze_answer(std::uint8_t status);
    /// The firmware records a freeze: blob 0 becomes that block.
    void record_freeze(FreezeFields fields);
    /// The stored freeze block, as marking it reported left it.
    std::optional<Bytes> freeze_block() const;
    /// Queues an input report as it is, for cases the firmware model does not produce itself.
    void send_raw(Bytes report);
    /// The system refuses the next `count` opens of the keyboard's HID interface, as it does
    /// while a udev rule has not been applied yet.
    void refuse_opens(unsigned count);
    /// Answers whether this open is refused, counting it.
    bool take_refusal();
    /// Replaces the firmware's answer to one command: the given report, or no answer at all.
    void set_reply(std::uint8_t command, std::optional<Bytes> report);
    /// Pulls the plug: every later read and write of an open link fails.
    void disconnect();
    /// Back within reach after disconnect(): new links work again.
    void reconnect();
    bool connected() const;
    std::uint8_t layer() const;

private:
    void answer(std::uint8_t id, std::span<std::uint8_t const> data);
    void queue_locked(Bytes report);

    mutable std::mutex m_mutex;
    KeyboardConfig m_config;
    std::deque<Bytes> m_reports;
    std::vector<std::weak_ptr<ReportPipe>> m_usb_hosts;
    std::vector<tlx_core::Sender<Bytes>> m_subscribers;
    std::uint64_t m_dropped { 0 };
    std::vector<Bytes> m_host_writes;
    std::map<std::uint8_t, std::optional<Bytes>> m_replies;
    std::uint8_t m_layer { 0 };
    std::uint8_t m_base_layer { 0 };
    unsigned m_blob_busy { 0 };
    unsigned m_refused_opens { 0 };
    bool m_silent { false };
    bool m_connected { true };
};

} // namespace sim
