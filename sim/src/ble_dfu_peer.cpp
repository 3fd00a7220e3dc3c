/*
 * Simulates a wireless keyboard's BLE update service for tests. SimBleKeyboard lists one board and
 * opens links. SimLink sends writes on the command and data characteristics into BleDfuPeer, and
 * serves reads and notifications from its answers characteristic. SmpGattLink hands writes to the
 * two MCUboot halves and cuts their replies into notifications. BleDfuPeer keeps one state machine
 * under its mutex: START sets the expected length and CRC-32, data writes append to the image
 * until that length is reached, and the CRC then decides Done or Error. Each handled command and
 * each finished upload produces a six-byte status, queued as a notification unless the peer is
 * silent.
 */
#include <tlx_sim/ble_dfu_peer.hpp>

#include <algorithm>
#include <deque>

#include <zlib.h>

namespace sim {

using vorn_ble::BleError;
using vorn_ble::Bytes;

namespace {

// Bootloader states and faults as the DFU service reports them.
constexpr std::uint8_t kIdle = 0;
// States and faults travel as separate bytes of the answer, so kLocked sharing the value of
// kError, and kBadLength that of kNotReady, never makes them collide.
constexpr std::uint8_t kReady = 1;
constexpr std::uint8_t kDone = 2;
constexpr std::uint8_t kError = 3;
constexpr std::uint8_t kNotReady = 4;
constexpr std::uint8_t kLocked = 3;
constexpr std::uint8_t kBadLength = 4;
constexpr std::uint8_t kVerify = 5;

// Reads four bytes from `at` as a little-endian value, so bytes 10 27 00 00 give 10000. The caller
// must check the length first, as START does by requiring nine bytes for its fields at offsets 1
// and 5.
std::uint32_t le32(std::vector<std::uint8_t> const& bytes, std::size_t at)
{
    return static_cast<std::uint32_t>(bytes[at]) | (static_cast<std::uint32_t>(bytes[at + 1]) << 8)
        | (static_cast<std::uint32_t>(bytes[at + 2]) << 16) | (static_cast<std::uint32_t>(bytes[at + 3]) << 24);
}

// The DFU characteristic a SimLink stands for. It decides whether a write goes to the command
// handler, goes to the data handler or is refused, and whether a read is allowed.
enum class Role {
    Command,
    Data,
    Answers,
};

class SimLink final : public vorn_ble::GattLink {
public:
    SimLink(tlx_core::Clock& clock, std::shared_ptr<BleDfuPeer> peer, Role role, std::size_t max_write, bool follow)
        : m_clock(clock)
        , m_peer(std::move(peer))
        , m_role(role)
        , m_max_write(max_write)
        , m_follow(follow)
    {
    }

    std::size_t max_write() const override { return m_max_write; }

    std::expected<Bytes, BleError> read() override
    {
        // Only the answers characteristic is readable; each read returns the peer's current status
        // and counts as an answer read.
        if (m_role != Role::Answers)
            return std::unexpected(BleError::platform("reading: the board refused"));
        return m_peer->answer();
    }

    std::expected<void, BleError> write(std::span<std::uint8_t const> bytes) override
    {
        // A write longer than the link's limit fails before the peer sees it, as an oversized ATT
        // write would.
        if (bytes.size() > m_max_write)
            return std::unexpected(BleError::platform("a write will not fit the ATT payload"));
        Bytes copy(bytes.begin(), bytes.end());
        if (m_role == Role::Command)
            m_peer->on_command(copy);
        else if (m_role == Role::Data)
            m_peer->on_data(copy);
        else
            return std::unexpected(BleError::platform("writing: the board refused"));
        return {};
    }

    std::expected<std::optional<Bytes>, BleError> recv_timeout(tlx_core::Duration timeout) override
    {
        // With follow set, a status already queued by the peer comes back at once without
        // sleeping; without follow the peer's queue is never drained here.
        if (m_follow)
            if (auto next = m_peer->next_notification())
                return next;
        // Nothing arrives while the caller waits: the peer answers only what is written to it.
        m_clock.sleep_for(timeout);
        return std::nullopt;
    }
    // NOTE: the update client reads its answers with recv_timeout on the session clock and never
    // waits on a descriptor, so this peer offers none.
    int notification_descriptor() const override { return -1; }

private:
    tlx_core::Clock& m_clock;
    std::shared_ptr<BleDfuPeer> m_peer;
    Role m_role;
    std::size_t m_max_write;
    bool m_follow;
};

/// The SMP characteristic of the left half, or the relay's to the right half: every write is a
/// piece of a request, every reply comes back in notifications of at most the largest write.
class SmpGattLink final : public vorn_ble::GattLink {
public:
    SmpGattLink(tlx_core::Clock& clock, std::shared_ptr<BleHalves> halves, tlx_core::Half half, std::size_t max_write)
        : m_clock(clock)
        , m_halves(std::move(halves))
        , m_half(half)
        , m_max_write(max_write)
    {
    }

    std::size_t max_write() const override { return m_max_write; }

    std::expected<Bytes, BleError> read() override { return std::unexpected(BleError::platform("reading: the board refused")); }

    std::expected<void, BleError> write(std::span<std::uint8_t const> bytes) override
    {
        if (bytes.size() > m_max_write)
            return std::unexpected(BleError::platform("a write will not fit the ATT payload"));
        // Each write goes to the half as it is. Every reply frame is cut into notifications no
        // longer than max_write, so a 600-byte frame with a max_write of 244 queues 244, 244 and
        // 112 bytes, in that order.
        for (auto const& frame : m_halves->exchange(m_half, bytes)) {
            for (std::size_t at = 0; at < frame.size(); at += m_max_write) {
                auto const end = std::min(frame.size(), at + m_max_write);
                m_notifications.emplace_back(frame.begin() + static_cast<std::ptrdiff_t>(at), frame.begin() + static_cast<std::ptrdiff_t>(end));
            }
        }
        return {};
    }

    std::expected<std::optional<Bytes>, BleError> recv_timeout(tlx_core::Duration timeout) override
    {
        // Queued pieces come back one per call without waiting; only an empty queue sleeps the
        // full timeout.
        if (!m_notifications.empty()) {
            auto next = std::move(m_notifications.front());
            m_notifications.pop_front();
            return next;
        }
        m_clock.sleep_for(timeout);
        return std::nullopt;
    }
    int notification_descriptor() const override { return -1; }

private:
    tlx_core::Clock& m_clock;
    std::shared_ptr<BleHalves> m_halves;
    tlx_core::Half m_half;
    std::size_t m_max_write;
    std::deque<Bytes> m_notifications;
};

/// The SMP characteristic of the left half and the relay's characteristic to the right one.
constexpr auto kSmpCharacteristic = vorn_core::ble::uuid("da2e7828-fbce-4e01-ae9e-261174997c48");
constexpr auto kRelayCharacteristic = vorn_core::ble::uuid("32970202-e5aa-4f42-a596-1ea5a0200001");

} // namespace

// A peer that is not in its bootloader starts NotReady and needs the reboot command before START
// is accepted.
BleDfuPeer::BleDfuPeer(tlx_core::Clock& clock, BleDfuPeerOptions options)
    : m_clock(clock)
    , m_options(options)
    , m_state(options.in_bootloader ? kIdle : kNotReady)
{
}

// Ends a pending reboot once reboot_time has passed on the clock, moving to Idle. Only on_command
// calls this, so a data write or an answer read after that time still sees NotReady until the next
// command, such as status 0x03, arrives.
void BleDfuPeer::settle_locked()
{
    if (m_rebooted_at && m_clock.now() - *m_rebooted_at >= m_options.reboot_time) {
        m_state = kIdle;
        m_rebooted_at.reset();
    }
}

// Status layout: state, fault, then the byte count received so far as 32-bit little-endian; 300
// bytes taken give 2C 01 00 00. With the locked option the fault byte is kLocked whatever m_fault
// holds.
std::vector<std::uint8_t> BleDfuPeer::answer_locked() const
{
    auto taken = static_cast<std::uint32_t>(m_image.size());
    std::uint8_t fault = m_options.locked ? kLocked : m_fault;
    return { m_state, fault, static_cast<std::uint8_t>(taken), static_cast<std::uint8_t>(taken >> 8),
        static_cast<std::uint8_t>(taken >> 16), static_cast<std::uint8_t>(taken >> 24) };
}

// A silent peer queues nothing, so its status can then be seen only by reading the answers
// characteristic.
void BleDfuPeer::notify_locked()
{
    if (!m_options.silent)
        m_notifications.push_back(answer_locked());
}

void BleDfuPeer::on_command(std::vector<std::uint8_t> const& bytes)
{
    std::lock_guard lock(m_mutex);
    // Every command is recorded, even an empty one, and the state is settled before the command is
    // handled.
    m_commands.push_back(bytes);
    settle_locked();
    if (bytes.empty())
        return;
    switch (bytes[0]) {
    case 0x03: // status
        break;
    case 0x04: // reboot into the bootloader
        // A reboot starts only from NotReady and is not restarted while one is pending. Settling
        // right after it means a zero reboot_time reaches Idle within this same command.
        if (m_state == kNotReady && !m_rebooted_at)
            m_rebooted_at = m_clock.now();
        settle_locked();
        break;
    case 0x01: // START: length, CRC-32
        // A locked peer ignores START but still queues a status, so the host learns of the kLocked
        // fault.
        if (m_options.locked)
            break;
        // START needs the command byte plus two 32-bit fields and is accepted only from Idle or
        // Ready, so a repeated START restarts an unfinished upload.
        if (bytes.size() < 9 || (m_state != kIdle && m_state != kReady)) {
            m_state = kError;
            m_fault = kBadLength;
            break;
        }
        m_length = le32(bytes, 1);
        m_crc = le32(bytes, 5);
        // A new START drops any image received so far and the earlier verdict.
        m_image.clear();
        m_verified = false;
        if (m_length == 0 || m_length > m_options.flash_size) {
            m_state = kError;
            m_fault = kBadLength;
        } else if (!m_options.idle_after_start) {
            m_state = kReady; // erased
            m_fault = 0;
        }
        break;
    default:
        break;
    }
    // Every non-empty command, unknown bytes included, queues a status.
    notify_locked();
}

void BleDfuPeer::on_data(std::vector<std::uint8_t> const& bytes)
{
    std::lock_guard lock(m_mutex);
    // Data writes are counted even when dropped. Only the Ready state stores them, so bytes sent
    // before START, or after Done or Error, are lost.
    ++m_data_writes;
    if (m_state != kReady)
        return;
    m_image.insert(m_image.end(), bytes.begin(), bytes.end());
    // Nothing is verified or queued until the image reaches the announced length, so the pieces
    // before that produce no status.
    if (m_image.size() < m_length)
        return;
    if (m_options.corrupt)
        m_image[m_image.size() / 2] ^= 0x01;
    // The bootloader checks the whole image with the CRC-32 that zlib computes.
    auto crc = static_cast<std::uint32_t>(crc32(crc32(0L, Z_NULL, 0), m_image.data(), static_cast<uInt>(m_image.size())));
    // If the last write runs past the announced length, the image is longer than m_length, and
    // that alone makes verification fail.
    m_verified = m_image.size() == m_length && crc == m_crc;
    if (m_verified) {
        m_state = kDone;
    } else {
        m_state = kError;
        m_fault = kVerify;
    }
    notify_locked();
}

std::vector<std::uint8_t> BleDfuPeer::answer() const
{
    std::lock_guard lock(m_mutex);
    // The read counter changes inside a const method, so it must be mutable.
    ++m_answer_reads;
    return answer_locked();
}

std::optional<std::vector<std::uint8_t>> BleDfuPeer::next_notification()
{
    std::lock_guard lock(m_mutex);
    if (m_notifications.empty())
        return std::nullopt;
    auto next = std::move(m_notifications.front());
    m_notifications.pop_front();
    return next;
}

std::vector<std::vector<std::uint8_t>> BleDfuPeer::commands() const
{
    std::lock_guard lock(m_mutex);
    return m_commands;
}

std::size_t BleDfuPeer::data_writes() const
{
    std::lock_guard lock(m_mutex);
    return m_data_writes;
}

std::size_t BleDfuPeer::answer_reads() const
{
    std::lock_guard lock(m_mutex);
    return m_answer_reads;
}

std::vector<std::uint8_t> BleDfuPeer::image() const
{
    std::lock_guard lock(m_mutex);
    return m_image;
}

bool BleDfuPeer::verified() const
{
    std::lock_guard lock(m_mutex);
    return m_verified;
}

SimBleKeyboard::SimBleKeyboard(tlx_core::Clock& clock, std::shared_ptr<BleDfuPeer> peer, SimBoardOptions options)
    : m_clock(clock)
    , m_peer(std::move(peer))
    , m_options(std::move(options))
{
}

// Records "list" and reports a single board under the configured id. The SMP and relay services
// appear only when halves are configured.
std::expected<std::vector<vorn_ble::BleBoard>, BleError> SimBleKeyboard::list_boards()
{
    m_calls.push_back("list");
    vorn_ble::BleBoard board;
    board.id = m_options.id;
    board.services = { vorn_ble::uuids::kDfuService, vorn_ble::uuids::kLiveService };
    if (m_options.halves) {
        board.services.push_back(vorn_ble::uuids::kSmpService);
        board.services.push_back(vorn_ble::uuids::kRelayService);
    }
    board.battery = m_options.battery;
    board.advertised = { vorn_ble::uuids::kAdvertised };
    board.name = m_options.name;
    board.rssi = -50;
    board.connected = m_options.connected;
    board.bonded = m_options.bonded;
    return std::vector { board };
}

void SimBleKeyboard::wait_for_change(tlx_core::Duration timeout, std::stop_token const& stop)
{
    m_clock.sleep_for_or_stop(timeout, stop);
}

void SimBleKeyboard::stop_watcher()
{
    m_calls.push_back("stop");
}

std::expected<std::unique_ptr<vorn_ble::GattLink>, BleError> SimBleKeyboard::open_link_with(std::string const& device_id,
    vorn_ble::Uuid service, vorn_ble::Uuid characteristic, vorn_ble::LinkOptions options)
{
    m_calls.push_back("open " + characteristic.hex());
    // The id is checked before the service, so an unknown board fails with not_found whatever was
    // asked for.
    if (device_id != m_options.id)
        return std::unexpected(BleError::not_found(device_id + " is not a device BlueZ knows"));
    Role role;
    // The SMP service reaches the left half and the relay service the right one, each only through
    // its own characteristic. A pending failed open in BleHalves is used up only after the
    // characteristic has matched.
    if (m_options.halves && (service == vorn_ble::uuids::kSmpService || service == vorn_ble::uuids::kRelayService)) {
        auto const half = service == vorn_ble::uuids::kSmpService ? tlx_core::Half::Left : tlx_core::Half::Right;
        if (characteristic != (half == tlx_core::Half::Left ? kSmpCharacteristic : kRelayCharacteristic))
            return std::unexpected(BleError::missing(device_id, characteristic));
        if (m_options.halves->take_failed_open())
            return std::unexpected(BleError::platform("connecting: the board is out of reach"));
        return std::make_unique<SmpGattLink>(m_clock, m_options.halves, half, m_options.max_write);
    }
    if (service != vorn_ble::uuids::kDfuService)
        return std::unexpected(BleError::missing(device_id, characteristic));
    if (characteristic == vorn_ble::uuids::kDfuCommand)
        role = Role::Command;
    else if (characteristic == vorn_ble::uuids::kDfuData)
        role = Role::Data;
    else if (characteristic == vorn_ble::uuids::kDfuAnswer)
        role = Role::Answers;
    else
        return std::unexpected(BleError::missing(device_id, characteristic));
    // The follow flag from the link options decides whether recv_timeout drains the peer's
    // notifications.
    return std::make_unique<SimLink>(m_clock, m_peer, role, m_options.max_write, options.follow);
}

} // namespace sim
