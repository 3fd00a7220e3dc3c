// The keyboard-MCU update client: a new image for the wireless Corvane's STM32 over its DFU service.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <tlx_core/clock.hpp>
#include <vorn_ble/backend.hpp>
#include <vorn_ble/dfu/board_choice.hpp>
#include <vorn_ble/dfu/error.hpp>

namespace vorn_ble::dfu::client {

struct BootloaderStep {
    enum class Kind : std::uint8_t {
        AlreadyThere, // answered from its bootloader at once
        Rebooting,    // the reboot command is sent
        StillWaiting, // with the time since the first status request
        Arrived,      // with the time since the first status request
    };
    Kind kind;
    tlx_core::Duration elapsed {};
    bool operator==(BootloaderStep const&) const = default;
};

enum class DfuStage : std::uint8_t {
    Erasing,
    Writing,
    Verifying,
    Finished,
};

/// How the caller follows a run.
class DfuObserver {
public:
    virtual ~DfuObserver() = default;
    virtual void step(BootloaderStep step) = 0;
    virtual void progress(DfuStage stage, std::size_t done, std::size_t size) = 0;
};

/// CRC-32 of IEEE 802.3, as zlib computes it, over the whole image.
std::uint32_t image_crc(std::span<std::uint8_t const> image);

/// Discards notifications left over from earlier commands.
void drain_notifications(GattLink& answers);
/// Reads the answer characteristic once.
std::expected<DfuAnswer, DfuClientError> read_answer(GattLink& answers);

/// One run on one board: connect, flash_keyboard_mcu, drop.
/**
 *   auto client = TLX_TRY(DfuClient::connect(*backend, std::nullopt));
 *   TLX_TRY_VOID(client.flash_keyboard_mcu(image, observer));
 */
class DfuClient {
public:
    /// Lists the boards, picks the one with the DFU service (by `name` when given), stops the scan, opens its links.
    static std::expected<DfuClient, DfuClientError> connect(BleBackend& backend, std::optional<std::string> const& name,
        tlx_core::Clock& clock = tlx_core::system_clock());
    /// As above on a backend handle made for the occasion.
    static std::expected<DfuClient, DfuClientError> connect(std::optional<std::string> const& name);

    std::expected<DfuAnswer, DfuClientError> dfu_request(std::span<std::uint8_t const> command, tlx_core::Duration limit,
        std::string_view doing);
    std::expected<void, DfuClientError> flash_keyboard_mcu(std::span<std::uint8_t const> image, DfuObserver& observer);

    /// The data link's largest write, rounded down to an even number of bytes.
    std::size_t chunk() const { return m_chunk; }

private:
    DfuClient(std::unique_ptr<GattLink> command, std::unique_ptr<GattLink> data, std::unique_ptr<GattLink> answers,
        tlx_core::Clock& clock);

    std::expected<DfuAnswer, DfuClientError> await_answer(tlx_core::Duration limit, std::string_view doing);
    std::expected<void, DfuClientError> reach_bootloader(DfuObserver& observer);

    std::unique_ptr<GattLink> m_command;
    std::unique_ptr<GattLink> m_data;
    std::unique_ptr<GattLink> m_answers;
    std::size_t m_chunk;
    tlx_core::Duration m_timeout;
    tlx_core::Clock* m_clock;
};

} // namespace vorn_ble::dfu::client
