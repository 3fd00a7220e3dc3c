// Choosing the board to talk to among the listed Bluetooth LE boards, and a link for other transports' users.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <vorn_ble/backend.hpp>
#include <vorn_ble/dfu/error.hpp>
#include <vorn_smp/error.hpp>

namespace vorn_ble::dfu::client {

/// The DFU service, or the advertised one.
bool carries_keyboard_service(BleBoard const& board);
/// SMP, the relay or the DFU service, or the advertised one.
bool carries_update_service(BleBoard const& board);
/// The live or the DFU service, or the advertised one.
bool carries_live_service(BleBoard const& board);

using BoardFilter = bool (*)(BleBoard const&);

/// Connected candidates win over the rest; answers NoBoard, Ambiguous, or Ble(NotBonded) for an unbonded one.
std::expected<BleBoard, DfuClientError> find_board(std::vector<BleBoard> const& boards, std::optional<std::string> const& name,
    BoardFilter filter);
/// "Wireless Corvane Desk", "Wireless Corvane (id)", else the name or the id.
std::string board_label(BleBoard const& board);

/// The board for an SMP update: NoBoard with the filter, Ambiguous with the labels, or Transport
/// (an Io link error) with the text of any other failure, such as an unbonded board.
std::expected<BleBoard, vorn_smp::SmpError> find_board_for_update(std::vector<BleBoard> const& boards,
    std::optional<std::string> const& name);

std::string ble_error_text(BleError const& error);

/// A GattLink offered to users that speak error texts: the update engine's SMP transport, the report link worker.
class GattLinkTransport {
public:
    explicit GattLinkTransport(std::unique_ptr<GattLink> link)
        : m_link(std::move(link))
    {
    }
    std::size_t max_write() const { return m_link->max_write(); }
    std::expected<void, std::string> write(std::span<std::uint8_t const> bytes);
    std::expected<std::optional<Bytes>, std::string> recv_timeout(tlx_core::Duration timeout);

private:
    std::unique_ptr<GattLink> m_link;
};

} // namespace vorn_ble::dfu::client
