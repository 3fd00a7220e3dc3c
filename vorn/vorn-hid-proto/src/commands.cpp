/*
 * Turns host commands into the bytes written to the keyboard and looks up command metadata.
 * usb_output_report puts the id after a leading zero byte, while ble_frame puts it first;
 * ble_frame_length then trims the frame so a BLE write carries only up to the last nonzero byte.
 * Both encoders cut data at kMaxCommandData and leave unused bytes zero. The builders produce
 * fixed-shape data for four commands, and host_command scans kHostCommands linearly by id.
 */
#include <vorn_hid_proto/commands.hpp>

#include <algorithm>

namespace vorn_hid_proto {

std::optional<HostCommandInfo> host_command(std::uint8_t id)
{
    for (auto const& row : kHostCommands) {
        if (row.id == id)
            return row;
    }
    return std::nullopt;
}

UsbOutputReport usb_output_report(HidCommand const& command)
{
    // Value-initialised, so byte 0 and every byte past the data stay zero.
    UsbOutputReport report {};
    report[1] = command.id;
    auto count = std::min(command.data.size(), kMaxCommandData);
    std::copy_n(command.data.begin(), count, report.begin() + 2);
    return report;
}

std::array<std::uint8_t, kBleFrameSize> ble_frame(HidCommand const& command)
{
    std::array<std::uint8_t, kBleFrameSize> frame {};
    frame[0] = command.id;
    auto count = std::min(command.data.size(), kMaxCommandData);
    std::copy_n(command.data.begin(), count, frame.begin() + 1);
    return frame;
}

std::size_t ble_frame_length(std::span<std::uint8_t const, kBleFrameSize> frame)
{
    // The id byte always goes out, even when it is zero.
    std::size_t length = 1;
    // Only the last nonzero byte sets the length, so inner zeros stay and trailing zeros go:
    // {0x04, 0, 3} sends three bytes, {0x11, 0, 0, 0} sends one.
    for (std::size_t i = 1; i < frame.size(); ++i) {
        if (frame[i] != 0)
            length = i + 1;
    }
    return length;
}

HidCommand smart_layer_command(bool on, std::uint8_t layer)
{
    return { command::kSmartLayer, { static_cast<std::uint8_t>(on ? 1 : 0), layer } };
}

HidCommand record_page_command(std::uint8_t record, std::uint8_t page, std::uint8_t arg)
{
    return { command::kRecordPage, { record, page, arg } };
}

HidCommand host_slot_command(std::uint8_t slot)
{
    return { command::kHostSlot, { slot } };
}

HidCommand blob_chunk_command(std::uint8_t blob, std::uint16_t offset)
{
    // Offset goes low byte first: 0x0102 becomes 0x02, 0x01.
    return { command::kBlobChunk, { blob, static_cast<std::uint8_t>(offset & 0xFF), static_cast<std::uint8_t>(offset >> 8) } };
}

} // namespace vorn_hid_proto
