/*
 * Watches the BLE backend for the maker's boards and reports what changes. run_ble_monitor lists
 * boards repeatedly and turns each one through board_entry into a BleMonitorEntry, with presence,
 * a model from advertising or USB ids, and an address taken from the backend id. It diffs each
 * listing against the previous one by id, stores the full list in the shared Snapshot, and then
 * sends Added, Changed and Removed messages to the owner. The loop ends on a stop request, when
 * the owner's receiver is gone, or when a send fails; a stop also cancels a listing in progress.
 */
#include <vorn_ble/monitor.hpp>

#include <algorithm>
#include <chrono>
#include <map>

#include <tlx_core/log.hpp>
#include <vorn_core/device/identity.hpp>

namespace vorn_ble::monitor {

namespace {

constexpr tlx_core::log::Target kLog { "vorn_ble::monitor" };
constexpr auto kWait = std::chrono::seconds(3);

bool is_hex(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Accepts an optional leading '+' followed by one or more hex digits up to 0xFFFF. The range is
// checked after each digit, so the value never grows past 20 bits; (c | 0x20) folds uppercase
// letters to lowercase.
std::optional<std::uint16_t> parse_hex16(std::string_view text)
{
    if (text.starts_with('+'))
        text.remove_prefix(1);
    if (text.empty())
        return std::nullopt;
    std::uint32_t value = 0;
    for (char c : text) {
        if (!is_hex(c))
            return std::nullopt;
        value = value * 16 + static_cast<std::uint32_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
        if (value > 0xFFFF)
            return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

bool holds(std::vector<Uuid> const& list, Uuid uuid)
{
    return std::ranges::find(list, uuid) != list.end();
}

} // namespace

// Empty when the number names no known keyboard model.
std::string_view model_name(std::uint8_t model)
{
    auto known = vorn_core::device::keyboard_model_from_number(model);
    return known ? vorn_core::device::display_name(*known) : std::string_view {};
}

// id is not compared. A battery value counts only while its state is Percent, so differing values
// under any other state still compare equal.
bool BleMonitorEntry::operator==(BleMonitorEntry const& other) const
{
    if (name != other.name || address != other.address || model != other.model || presence != other.presence)
        return false;
    for (std::size_t i = 0; i < battery.size(); ++i) {
        if (battery[i].state != other.battery[i].state)
            return false;
        if (battery[i].state == LevelState::Percent && battery[i].value != other.battery[i].value)
            return false;
    }
    return true;
}

// Reads a modalias of the form usb:v<vendor>p<product>d<rest>: the vendor runs up to the first
// 'p', the product up to the next 'd' or the end. A malformed string, another vendor, a bootloader
// row or a row without a model gives kNoModel.
std::uint8_t parse_usb_ids(std::string_view product)
{
    if (product.size() <= 4 || !product.starts_with("usb:v"))
        return kNoModel;
    auto rest = product.substr(5);
    auto p = rest.find('p');
    if (p == std::string_view::npos)
        return kNoModel;
    auto vendor = parse_hex16(rest.substr(0, p));
    auto after = rest.substr(p + 1);
    auto id = parse_hex16(after.substr(0, after.find('d')));
    if (!vendor || !id || *vendor != vorn_core::device::kBrivaneVendorId)
        return kNoModel;
    // Only a keyboard running its firmware names a model here; bootloaders do not.
    auto row = vorn_core::device::identify(*vendor, *id);
    if (!row || row->boot || !row->model)
        return kNoModel;
    return static_cast<std::uint8_t>(*row->model);
}

// Takes the part after the last '-' for ids with the BluetoothLE# prefix, otherwise the part after
// dev_ in the last path segment. It must split on '_' or ':' into six two-digit hex pieces, which
// are rejoined with ':' in their original case; e.g. /org/bluez/hci0/dev_C0_FF_EE_00_00_01 gives
// C0:FF:EE:00:00:01.
std::optional<std::string> board_address(std::string_view id)
{
    constexpr std::string_view kWindowsPrefix = "BluetoothLE#";
    std::string_view kept;
    if (id.starts_with(kWindowsPrefix)) {
        auto rest = id.substr(kWindowsPrefix.size());
        auto dash = rest.rfind('-');
        kept = dash == std::string_view::npos ? rest : rest.substr(dash + 1);
    } else {
        auto slash = id.rfind('/');
        auto last = slash == std::string_view::npos ? id : id.substr(slash + 1);
        if (!last.starts_with("dev_"))
            return std::nullopt;
        kept = last.substr(4);
    }
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= kept.size(); ++i) {
        if (i == kept.size() || kept[i] == '_' || kept[i] == ':') {
            pieces.push_back(kept.substr(start, i - start));
            start = i + 1;
        }
    }
    if (pieces.size() != 6)
        return std::nullopt;
    std::string address;
    for (auto piece : pieces) {
        if (piece.size() != 2 || !is_hex(piece[0]) || !is_hex(piece[1]))
            return std::nullopt;
        if (!address.empty())
            address += ':';
        address += piece;
    }
    return address;
}

// Keeps a board only if it has the DFU service or the advertised UUID, and only if it is
// connected, heard (rssi present) or bonded, tested in that order. The model is the wireless
// constant for advertisers, else parsed from the product string, else kNoModel.
std::optional<BleMonitorEntry> board_entry(BleBoard const& board)
{
    bool advertises = holds(board.advertised, uuids::kAdvertised);
    if (!holds(board.services, uuids::kDfuService) && !advertises)
        return std::nullopt;
    BleMonitorEntry entry;
    if (board.connected)
        entry.presence = Presence::Connected;
    else if (board.rssi)
        entry.presence = Presence::Nearby;
    else if (board.bonded)
        entry.presence = Presence::Paired;
    else
        return std::nullopt;
    entry.model = advertises ? kWirelessCorvane : board.product ? parse_usb_ids(*board.product) : kNoModel;
    entry.id = board.id;
    entry.name = board.name;
    entry.battery = board.battery;
    entry.address = board_address(board.id);
    return entry;
}

void run_ble_monitor(tlx_core::Sender<BleMonitorMessage> owner, BleBackend& backend, std::shared_ptr<Snapshot> snapshot,
    std::stop_token const& stop)
{
    // A failed listing leaves previous and the snapshot untouched, so the next success is diffed
    // against the last good state.
    std::map<std::string, BleMonitorEntry> previous;
    // Set while listings keep failing, so only one warning is logged for each failing streak.
    bool failing = false;
    // A listing can wait on the system for tens of seconds (a board's profiling); a stop ends it.
    std::stop_callback cancel_listing(stop, [&backend] { backend.cancel(); });
    // NOTE: also checked before each scan, so a monitor whose owner left ends without waiting for a change.
    while (!stop.stop_requested() && owner.receiver_alive()) {
        auto boards = backend.list_boards();
        // A listing cut short by the stop is no failure worth a warning.
        if (stop.stop_requested())
            return;
        if (!boards) {
            if (!failing)
                kLog.warn("BLE scan failed: {}", message(boards.error()));
            failing = true;
        } else {
            failing = false;
            std::vector<BleMonitorMessage> messages;
            std::map<std::string, BleMonitorEntry> current;
            for (auto const& board : *boards) {
                auto entry = board_entry(board);
                if (!entry)
                    continue;
                auto before = previous.find(entry->id);
                if (before == previous.end())
                    messages.emplace_back(Added { *entry });
                else if (!(before->second == *entry))
                    messages.emplace_back(Changed { *entry });
                current.insert_or_assign(entry->id, std::move(*entry));
            }
            // Additions and changes come in listing order, followed by removals in id order.
            for (auto const& [id, entry] : previous)
                if (!current.contains(id))
                    messages.emplace_back(Removed { id });
            previous = std::move(current);

            std::vector<BleMonitorEntry> ordered;
            ordered.reserve(previous.size());
            for (auto const& [id, entry] : previous)
                ordered.push_back(entry);
            // The snapshot is written before any message is sent, so an owner reacting to a
            // message already sees the new list, which is sorted by id.
            snapshot->write([&](auto& entries) { entries = std::move(ordered); });
            // A failed send means the owner is gone, so the monitor returns without waiting.
            for (auto& message : messages)
                if (!owner.send(std::move(message)))
                    return;
        }
        // Sleeps up to kWait, or until the backend reports a change or the stop is requested, and
        // then lists again.
        backend.wait_for_change(kWait, stop);
    }
}

} // namespace vorn_ble::monitor
