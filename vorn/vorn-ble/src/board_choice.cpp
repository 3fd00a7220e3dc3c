/*
 * Picks one board out of a listing for a firmware client and turns GATT link errors into text.
 * `find_board` keeps the boards that pass a service filter and match an optional name, keeps only
 * the connected ones if any of them are connected, and then requires exactly one board, which must
 * also be bonded. `find_board_for_update` runs that choice with the update filter and recasts its
 * errors as SMP errors. `GattLinkTransport` forwards to its link and turns each `BleError` into
 * its message.
 */
#include <vorn_ble/dfu/board_choice.hpp>
#include <vorn_ble/monitor.hpp>

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

namespace vorn_ble::dfu::client {

namespace {

bool holds(std::vector<Uuid> const& list, Uuid uuid)
{
    return std::ranges::find(list, uuid) != list.end();
}

// The cast to unsigned char keeps std::tolower defined for bytes above 127.
std::string lower(std::string_view text)
{
    std::string out(text);
    std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// The id must match in full and the name only in part, both ignoring case; "key" matches a board
// named "Keys 2".
bool matches(BleBoard const& board, std::string const& name)
{
    if (lower(board.id) == lower(name))
        return true;
    return board.name && lower(*board.name).find(lower(name)) != std::string::npos;
}

} // namespace

bool carries_keyboard_service(BleBoard const& board)
{
    // Hearing the advertised UUID is enough for all three checks below, before any services are
    // known; the DFU service also satisfies each of them.
    return holds(board.services, uuids::kDfuService) || holds(board.advertised, uuids::kAdvertised);
}

bool carries_update_service(BleBoard const& board)
{
    return holds(board.services, uuids::kSmpService) || holds(board.services, uuids::kRelayService)
        || holds(board.services, uuids::kDfuService) || holds(board.advertised, uuids::kAdvertised);
}

bool carries_live_service(BleBoard const& board)
{
    return holds(board.services, uuids::kLiveService) || holds(board.services, uuids::kDfuService)
        || holds(board.advertised, uuids::kAdvertised);
}

std::string board_label(BleBoard const& board)
{
    // The model comes from the advertised UUID first, then from parsed USB ids. With a model the
    // label is "model name" or "model (id)"; without one it is the name, else the id.
    auto model = holds(board.advertised, uuids::kAdvertised) ? monitor::kWirelessCorvane
        : board.product                                      ? monitor::parse_usb_ids(*board.product)
                                                             : monitor::kNoModel;
    if (model != monitor::kNoModel) {
        if (board.name)
            return fmt::format("{} {}", monitor::model_name(model), *board.name);
        return fmt::format("{} ({})", monitor::model_name(model), board.id);
    }
    return board.name.value_or(board.id);
}

std::expected<BleBoard, DfuClientError> find_board(std::vector<BleBoard> const& boards, std::optional<std::string> const& name,
    BoardFilter filter)
{
    std::vector<BleBoard const*> candidates;
    for (auto const& board : boards)
        if (filter(board) && (!name || matches(board, *name)))
            candidates.push_back(&board);
    // Connected boards win. Two matches of which one is connected leave only that one, but two
    // connected matches are still ambiguous.
    if (std::ranges::any_of(candidates, [](auto const* board) { return board->connected; }))
        std::erase_if(candidates, [](auto const* board) { return !board->connected; });
    if (candidates.empty())
        return std::unexpected(DfuClientError::no_board(name));
    if (candidates.size() > 1) {
        std::vector<std::string> labels;
        for (auto const* board : candidates)
            labels.push_back(board_label(*board));
        return std::unexpected(DfuClientError::ambiguous(std::move(labels)));
    }
    // Bonding is checked only after a single board is chosen, so an unbonded board is named in the
    // error rather than skipped.
    if (!candidates.front()->bonded)
        return std::unexpected(DfuClientError::ble(BleError::not_bonded(board_label(*candidates.front()))));
    return *candidates.front();
}

std::expected<BleBoard, vorn_smp::SmpError> find_board_for_update(std::vector<BleBoard> const& boards,
    std::optional<std::string> const& name)
{
    using vorn_smp::SmpError;
    auto chosen = find_board(boards, name, carries_update_service);
    if (chosen)
        return std::move(*chosen);
    auto const& error = chosen.error();
    switch (error.kind()) {
    case DfuClientErrorKind::NoBoard:
        return std::unexpected(SmpError::no_board(error.text()));
    case DfuClientErrorKind::Ambiguous:
        return std::unexpected(SmpError::ambiguous(error.labels()));
    // Any other kind of error, a board that is not bonded included, becomes a transport I/O error
    // that carries its message.
    default:
        return std::unexpected(SmpError::transport(vorn_smp::LinkError::io(message(error))));
    }
}

std::string ble_error_text(BleError const& error)
{
    return message(error);
}

std::expected<void, std::string> GattLinkTransport::write(std::span<std::uint8_t const> bytes)
{
    auto written = m_link->write(bytes);
    if (!written)
        return std::unexpected(message(written.error()));
    return {};
}

std::expected<std::optional<Bytes>, std::string> GattLinkTransport::recv_timeout(tlx_core::Duration timeout)
{
    auto got = m_link->recv_timeout(timeout);
    if (!got)
        return std::unexpected(message(got.error()));
    return std::move(*got);
}

} // namespace vorn_ble::dfu::client
