/*
 * Simulates the air around wireless keyboards. BleAir keeps boards by id, each with a Keyboard, a
 * reach and battery levels, under one mutex, and bumps a version and wakes waiters on every
 * change. BleAirBackend lists those boards, waits on the version and opens links on the live
 * service: LiveWriteLink feeds each write to the keyboard as a host command, and LiveNotifyLink
 * reads input reports from a subscription. Every link fails with the link-closed text once its
 * keyboard is disconnected, which happens when a board becomes Paired or is removed.
 */
#include <tlx_sim/ble_keyboard.hpp>

#include <fmt/format.h>

#include <vorn_ble/uuid.hpp>
#include <vorn_core/ble/link.hpp>

namespace sim {

namespace {

namespace uuids = vorn_ble::uuids;

constexpr std::size_t kLargestWrite = 244;

// Uses the core library's link-closed text, so a simulated drop reads the same as a closed link.
vorn_ble::BleError link_closed()
{
    return vorn_ble::BleError::platform(vorn_core::ble::kLinkClosedText);
}

/// A characteristic of the live service on one simulated keyboard; unreadable, and closed once the
/// keyboard is.
class LiveLink : public vorn_ble::GattLink {
public:
    explicit LiveLink(std::shared_ptr<Keyboard> keyboard)
        : m_keyboard(std::move(keyboard))
    {
    }
    std::size_t max_write() const override { return kLargestWrite; }
    std::expected<vorn_ble::Bytes, vorn_ble::BleError> read() override
    {
        // A connected keyboard answers a read with an empty value.
        if (!m_keyboard->connected())
            return std::unexpected(link_closed());
        return vorn_ble::Bytes {};
    }

protected:
    std::shared_ptr<Keyboard> m_keyboard;
};

/// The live service's write characteristic: each write is one host command frame.
class LiveWriteLink final : public LiveLink {
public:
    using LiveLink::LiveLink;
    std::expected<void, vorn_ble::BleError> write(std::span<std::uint8_t const> bytes) override
    {
        if (!m_keyboard->connected())
            return std::unexpected(link_closed());
        // The write is recorded exactly as the host sent it before the keyboard handles it.
        m_keyboard->record_host_write(bytes);
        m_keyboard->receive(bytes);
        return {};
    }
    std::expected<std::optional<vorn_ble::Bytes>, vorn_ble::BleError> recv_timeout(tlx_core::Duration) override
    {
        if (!m_keyboard->connected())
            return std::unexpected(link_closed());
        // Returns at once without waiting, since the write characteristic carries no
        // notifications.
        return std::optional<vorn_ble::Bytes> {};
    }
    int notification_descriptor() const override { return -1; }
};

/// The live service's notify characteristic: the keyboard's input reports, unpadded, from the
/// subscription it was opened with; nothing without one.
class LiveNotifyLink final : public LiveLink {
public:
    LiveNotifyLink(std::shared_ptr<Keyboard> keyboard, std::optional<tlx_core::Receiver<Bytes>> reports)
        : LiveLink(std::move(keyboard))
        , m_reports(std::move(reports))
    {
    }
    std::expected<void, vorn_ble::BleError> write(std::span<std::uint8_t const>) override
    {
        return std::unexpected(vorn_ble::BleError::platform("writing: the board refused"));
    }
    std::expected<std::optional<vorn_ble::Bytes>, vorn_ble::BleError> recv_timeout(tlx_core::Duration timeout) override
    {
        if (!m_keyboard->connected())
            return std::unexpected(link_closed());
        // A link opened without follow has no subscription and returns nothing at once, without
        // waiting.
        if (!m_reports)
            return std::optional<vorn_ble::Bytes> {};
        auto next = m_reports->recv_timeout(timeout);
        if (auto* report = std::get_if<Bytes>(&next))
            return std::move(*report);
        // A timeout with the keyboard still connected gives an empty result; a closed channel or a
        // dropped keyboard gives the closed error.
        if (std::get<tlx_core::RecvStatus>(next) == tlx_core::RecvStatus::Disconnected || !m_keyboard->connected())
            return std::unexpected(link_closed());
        return std::optional<vorn_ble::Bytes> {};
    }
    int notification_descriptor() const override { return m_reports ? m_reports->descriptor() : -1; }

private:
    std::optional<tlx_core::Receiver<Bytes>> m_reports;
};

} // namespace

class BleAirBackend final : public vorn_ble::BleBackend {
public:
    explicit BleAirBackend(std::shared_ptr<BleAir> air)
        : m_air(std::move(air))
    {
    }

    std::expected<std::vector<vorn_ble::BleBoard>, vorn_ble::BleError> list_boards() override { return m_air->list(); }

    void wait_for_change(tlx_core::Duration timeout, std::stop_token const& stop) override
    {
        // Keeps the last version seen, so each call waits only for changes made after the previous
        // one returned. The first call returns at once if any change has ever happened.
        m_seen = m_air->wait_change(m_seen, timeout, stop);
    }

    void stop_watcher() override { }

    std::expected<std::unique_ptr<vorn_ble::GattLink>, vorn_ble::BleError> open_link_with(
        std::string const& device_id, vorn_ble::Uuid service, vorn_ble::Uuid characteristic, vorn_ble::LinkOptions options) override
    {
        std::shared_ptr<Keyboard> keyboard;
        {
            std::lock_guard lock(m_air->m_mutex);
            auto found = m_air->m_boards.find(device_id);
            if (found == m_air->m_boards.end())
                return std::unexpected(vorn_ble::BleError::not_found(device_id));
            // A Paired board is known but out of range, so no link opens to it.
            if (found->second.reach == Reach::Paired)
                return std::unexpected(vorn_ble::BleError::platform("connecting: the board is out of reach"));
            keyboard = found->second.keyboard;
        }
        if (service != uuids::kLiveService || (characteristic != uuids::kLiveWrite && characteristic != uuids::kLiveNotify))
            return std::unexpected(vorn_ble::BleError::missing(device_id, characteristic));
        if (characteristic == uuids::kLiveWrite)
            return std::make_unique<LiveWriteLink>(std::move(keyboard));
        // A new subscription sees only the reports sent from now on.
        std::optional<tlx_core::Receiver<Bytes>> reports;
        if (options.follow) {
            auto subscribed = keyboard->subscribe();
            if (!subscribed)
                return std::unexpected(vorn_ble::BleError::platform(fmt::format("subscribing: {}", subscribed.error())));
            reports.emplace(std::move(*subscribed));
        }
        return std::make_unique<LiveNotifyLink>(std::move(keyboard), std::move(reports));
    }

private:
    std::shared_ptr<BleAir> m_air;
    std::uint64_t m_seen { 0 };
};

// A board added as Paired starts disconnected. Adding an id that already exists replaces that
// entry, with empty battery levels.
std::shared_ptr<Keyboard> BleAir::add_wireless_corvane(std::string id, KeyboardConfig config, Reach reach)
{
    auto keyboard = std::make_shared<Keyboard>(std::move(config));
    if (reach == Reach::Paired)
        keyboard->disconnect();
    std::lock_guard lock(m_mutex);
    m_boards.insert_or_assign(std::move(id), Board { keyboard, reach, {} });
    changed_locked();
    return keyboard;
}

bool BleAir::set_reach(std::string const& id, Reach reach)
{
    std::lock_guard lock(m_mutex);
    auto found = m_boards.find(id);
    if (found == m_boards.end())
        return false;
    auto& board = found->second;
    // Moving to Paired disconnects the keyboard and moving away from Paired reconnects it; moves
    // between the other reaches leave the connection as it is.
    if (reach == Reach::Paired)
        board.keyboard->disconnect();
    else if (board.reach == Reach::Paired)
        board.keyboard->reconnect();
    board.reach = reach;
    changed_locked();
    return true;
}

void BleAir::set_battery(std::string const& id, std::optional<std::uint8_t> left, std::optional<std::uint8_t> right)
{
    std::lock_guard lock(m_mutex);
    auto found = m_boards.find(id);
    if (found == m_boards.end())
        return;
    // A missing level becomes the default PartLevel. Slots 1 and 2 hold the left and right halves,
    // and slot 0 is left as it was.
    auto level = [](std::optional<std::uint8_t> value) {
        return value ? vorn_ble::PartLevel { vorn_ble::LevelState::Percent, *value } : vorn_ble::PartLevel {};
    };
    found->second.battery[1] = level(left);
    found->second.battery[2] = level(right);
    changed_locked();
}

bool BleAir::remove(std::string const& id)
{
    std::lock_guard lock(m_mutex);
    auto found = m_boards.find(id);
    if (found == m_boards.end())
        return false;
    // Disconnecting first makes links already open on this keyboard fail as closed.
    found->second.keyboard->disconnect();
    m_boards.erase(found);
    changed_locked();
    return true;
}

std::shared_ptr<Keyboard> BleAir::keyboard(std::string const& id) const
{
    std::lock_guard lock(m_mutex);
    auto found = m_boards.find(id);
    return found == m_boards.end() ? nullptr : found->second.keyboard;
}

std::unique_ptr<vorn_ble::BleBackend> BleAir::backend()
{
    return std::make_unique<BleAirBackend>(shared_from_this());
}

std::vector<vorn_ble::BleBoard> BleAir::list() const
{
    std::lock_guard lock(m_mutex);
    std::vector<vorn_ble::BleBoard> boards;
    for (auto const& [id, board] : m_boards) {
        vorn_ble::BleBoard listed;
        listed.id = id;
        listed.name = "Corvane";
        listed.services = { uuids::kDfuService, uuids::kLiveService };
        listed.bonded = true;
        // Only Connected counts as connected; a reach that is neither Paired nor Connected is
        // listed as advertising but not connected.
        listed.connected = board.reach == Reach::Connected;
        if (board.reach != Reach::Paired) {
            // Only a board heard advertising tells the wireless keyboard's service.
            listed.advertised = { uuids::kAdvertised };
            listed.rssi = -60;
        }
        // The device information names the model even while the board is out of reach.
        listed.product = "usb:v3297p1978d0100";
        listed.battery = board.battery;
        boards.push_back(std::move(listed));
    }
    return boards;
}

// The caller must hold m_mutex. Every change bumps the version, so any waiter holding an older
// version wakes.
void BleAir::changed_locked()
{
    ++m_version;
    m_changed.notify_all();
}

std::uint64_t BleAir::wait_change(std::uint64_t seen, tlx_core::Duration timeout, std::stop_token const& stop)
{
    std::unique_lock lock(m_mutex);
    // Returns on a new version, a timeout or a stop, and always reports the current version. With
    // seen 3 and version 3 it waits, and a board added meanwhile makes it return 4.
    m_changed.wait_for(lock, stop, timeout, [&] { return m_version != seen; });
    return m_version;
}

} // namespace sim
