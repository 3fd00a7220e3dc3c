// Host command ids, what each awaits, and the two wire forms of a command (USB report, BLE frame).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include <vorn_hid_proto/report.hpp>

namespace vorn_hid_proto {

namespace command {
inline constexpr std::uint8_t kHello = 0x00;          // answered by a handshake
inline constexpr std::uint8_t kPairing = 0x01;        // six zero bytes, after a handshake
inline constexpr std::uint8_t kPairingEcho = 0x02;    // echoes a 0x01 report's six bytes
inline constexpr std::uint8_t kSmartLayer = 0x04;     // [on, layer]
inline constexpr std::uint8_t kStatus = 0x0D;
inline constexpr std::uint8_t kHalfStatus = 0x0E;
inline constexpr std::uint8_t kPowerStatus = 0x0F;
inline constexpr std::uint8_t kRecordPage = 0x11;     // [record, page, arg]
inline constexpr std::uint8_t kRadioInfo = 0x12;
inline constexpr std::uint8_t kHostSlot = 0x13;       // [slot index]
inline constexpr std::uint8_t kBlobChunk = 0x14;      // [blob id, offset low, offset high]
inline constexpr std::uint8_t kMarkFreezeReported = 0x15;
inline constexpr std::uint8_t kProtocolVersion = 0xFE;
} // namespace command

/// Input code of the answer a command awaits; none for 0x01, 0x02 and 0x04.
struct HostCommandInfo {
    std::uint8_t id;
    std::size_t data_length;                           // bytes of data the command carries
    std::optional<std::uint8_t> answer;
    std::string_view name;
};

inline constexpr std::array<HostCommandInfo, 13> kHostCommands { {
    { command::kHello, 0, 0x00, "hello" },
    { command::kPairing, 6, std::nullopt, "pairing" },
    { command::kProtocolVersion, 0, 0xFE, "protocol version" },
    { command::kPairingEcho, 6, std::nullopt, "pairing echo" },
    { command::kSmartLayer, 2, std::nullopt, "smart layer" },
    { command::kStatus, 0, 0x0D, "status" },
    { command::kHalfStatus, 0, 0x0E, "half status" },
    { command::kPowerStatus, 0, 0x0F, "power status" },
    { command::kRecordPage, 3, 0x11, "record page" },
    { command::kRadioInfo, 0, 0x12, "radio info" },
    { command::kHostSlot, 1, 0x13, "host slot" },
    { command::kBlobChunk, 3, 0x14, "blob chunk" },
    { command::kMarkFreezeReported, 0, 0x15, "mark freeze reported" },
} };

/// The table row of a command id, or nothing for an id the host never builds itself.
std::optional<HostCommandInfo> host_command(std::uint8_t id);

inline constexpr std::size_t kMaxCommandData = 31;
inline constexpr std::size_t kUsbReportSize = 33;      // report id 0x00, command id, 31 data bytes
inline constexpr std::size_t kBleFrameSize = 32;       // command id, 31 data bytes
inline constexpr std::size_t kUsbInputSize = 33;       // largest USB input report read at once

using UsbOutputReport = std::array<std::uint8_t, kUsbReportSize>;

/// The 33-byte output report: 0x00, the id, the first 31 data bytes, zeros.
UsbOutputReport usb_output_report(HidCommand const& command);

/// The 32-byte frame [id, first 31 data bytes, zeros].
std::array<std::uint8_t, kBleFrameSize> ble_frame(HidCommand const& command);

/// How many bytes of a frame go out over Bluetooth LE: up to the last non-zero byte after the
/// id, and at least the id. The keyboard reads missing bytes as zero.
std::size_t ble_frame_length(std::span<std::uint8_t const, kBleFrameSize> frame);

// Builders of the commands the host makes itself.
HidCommand smart_layer_command(bool on, std::uint8_t layer);
HidCommand record_page_command(std::uint8_t record, std::uint8_t page, std::uint8_t arg);
HidCommand host_slot_command(std::uint8_t slot);
HidCommand blob_chunk_command(std::uint8_t blob, std::uint16_t offset);

} // namespace vorn_hid_proto
