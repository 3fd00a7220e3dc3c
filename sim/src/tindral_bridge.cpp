/*
 * Simulates a USB bridge that relays SMP packets to two MCUboot keyboard halves, so update code
 * can run against it without hardware. SimStack lists and opens the bridge, and SimDevice forwards
 * each transfer to TindralBridge, which keeps all of its state behind one mutex. Control requests
 * drive the session, half selection, resets and confirms. Bulk out carries framed pipe messages
 * whose payloads are decoded per half and passed to McubootHalf, and the replies are framed again
 * and queued for bulk in. Test hooks queue stalls, faults, unplugs, refusals and closed links, and
 * each hook is used up as matching requests arrive.
 */
#include <tlx_sim/tindral_bridge.hpp>

#include <algorithm>

#include <fmt/format.h>

#include <vorn_smp/client.hpp>
#include <vorn_smp/img.hpp>
#include <vorn_wired/transport.hpp>

namespace sim {

namespace {

using vorn_wired::UsbFailure;
using vorn_wired::UsbFailureKind;

// Little-endian: 0x1234 is pushed as 0x34, then 0x12.
void put16(Bytes& out, std::uint16_t value)
{
    out.push_back(static_cast<std::uint8_t>(value));
    out.push_back(static_cast<std::uint8_t>(value >> 8));
}
// The low halfword goes first, so the whole value is little-endian.
void put32(Bytes& out, std::uint32_t value)
{
    put16(out, static_cast<std::uint16_t>(value));
    put16(out, static_cast<std::uint16_t>(value >> 16));
}

UsbFailure gone() { return { UsbFailureKind::Gone, "No such device", -4 }; }

// Frame layout: type, target, two-byte little-endian payload length, then the payload. A 3-byte
// payload puts 03 00 in bytes 2 and 3. bulk_out parses frames in the same layout.
Bytes pipe_message(std::uint8_t type, std::uint8_t target, std::span<std::uint8_t const> payload)
{
    Bytes out { type, target };
    put16(out, static_cast<std::uint16_t>(payload.size()));
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

McubootHalfOptions with_image_readers(McubootHalfOptions options)
{
    // A half reports the hash in an image's own TLV and the version in its header, as MCUboot does.
    if (!options.image_hash)
        options.image_hash = [](std::span<std::uint8_t const> image) {
            // An image whose header does not parse reports an empty hash.
            return vorn_smp::parse_mcuboot_header(image).value_or(Bytes {});
        };
    if (!options.image_version)
        options.image_version = [](std::span<std::uint8_t const> image) {
            auto const version = vorn_smp::image_version(image);
            // An image without a readable version reports 0.0.0.
            return version ? fmt::format("{}.{}.{}", version->major, version->minor, version->revision) : std::string("0.0.0");
        };
    return options;
}

// Hands every transfer to the shared bridge. The request type, index, endpoint and timeout
// arguments are dropped, except the bulk-in slice, which bounds the bridge's wait.
class SimDevice final : public vorn_wired::UsbDevice {
public:
    explicit SimDevice(std::shared_ptr<TindralBridge> bridge)
        : m_bridge(std::move(bridge))
    {
    }
    std::expected<Bytes, UsbFailure> control_in(std::uint8_t, std::uint8_t request, std::uint16_t value, std::uint16_t,
        std::uint16_t length, tlx_core::Duration) override
    {
        return m_bridge->control_in(request, value, length);
    }
    std::expected<void, UsbFailure> control_out(std::uint8_t, std::uint8_t request, std::uint16_t value, std::uint16_t,
        std::span<std::uint8_t const> data, tlx_core::Duration) override
    {
        return m_bridge->control_out(request, value, data);
    }
    std::expected<void, UsbFailure> bulk_out(std::uint8_t, std::span<std::uint8_t const> data, tlx_core::Duration) override
    {
        return m_bridge->bulk_out(data);
    }
    std::expected<vorn_wired::BulkSlice, UsbFailure> bulk_in(std::uint8_t, std::size_t length, tlx_core::Duration slice) override
    {
        return m_bridge->bulk_in(length, slice);
    }

private:
    std::shared_ptr<TindralBridge> m_bridge;
};

class SimStack final : public vorn_wired::UsbStack {
public:
    explicit SimStack(std::shared_ptr<TindralBridge> bridge)
        : m_bridge(std::move(bridge))
    {
    }
    // Lists a fixed entry at index 0, the bridge at 1 while it is plugged, and a keyboard at 2
    // after the bridge resets into keyboard firmware.
    std::expected<std::vector<vorn_wired::UsbEntry>, UsbFailure> list() override
    {
        std::vector<vorn_wired::UsbEntry> entries { { 0, 0x1d6b, 0x0002, 0x0515, true } };
        if (m_bridge->plugged())
            entries.push_back({ 1, vorn_wired::kBridgeVendorId, vorn_wired::kBridgeProductId, m_bridge->bcd_device(), true });
        if (m_bridge->keyboard_running())
            entries.push_back({ 2, vorn_wired::kBridgeVendorId, 0x1978, 0x0100, true });
        return entries;
    }
    std::expected<vorn_wired::OpenedDevice, UsbFailure> open(std::size_t index, std::uint8_t) override
    {
        // Only index 1 can be opened, and only while the bridge is plugged. Each queued refusal
        // then fails one otherwise valid open.
        if (index != 1 || !m_bridge->plugged())
            return std::unexpected(gone());
        if (auto refused = m_bridge->open_check(); !refused)
            return std::unexpected(refused.error());
        // Each open makes a new SimDevice that shares the same bridge, so state survives a reopen.
        return vorn_wired::OpenedDevice { std::make_unique<SimDevice>(m_bridge), m_bridge->endpoints() };
    }

private:
    std::shared_ptr<TindralBridge> m_bridge;
};

} // namespace

// Builds a 32-byte header holding the magic, header size, body size and version, then the body,
// then a TLV area carrying the hash. with_image_readers reads the version and hash back out of
// such an image.
Bytes make_mcuboot_image(vorn_smp::ImageVersion version, Bytes const& hash, std::size_t body)
{
    Bytes out;
    put32(out, vorn_smp::kImageMagic);
    put32(out, 0);
    put16(out, 32);
    put16(out, 0);
    put32(out, static_cast<std::uint32_t>(body));
    put32(out, 0);
    out.push_back(version.major);
    out.push_back(version.minor);
    put16(out, version.revision);
    put32(out, version.build);
    put32(out, 0);
    // Body byte i is i*7 plus the hash's first byte, kept to 8 bits. With a first byte of 0x0A,
    // byte 3 is 21 + 10 = 31.
    for (std::size_t i = 0; i < body; ++i)
        out.push_back(static_cast<std::uint8_t>(i * 7 + hash.front()));
    // The entry type follows the hash length: 64 bytes give 0x12, 48 give 0x11, and any other
    // length gives 0x10.
    std::uint16_t const type = hash.size() == 64 ? 0x12 : hash.size() == 48 ? 0x11 : 0x10;
    put16(out, vorn_smp::kTlvMagic);
    // The area length counts the four-byte area header, the four-byte entry header and the hash,
    // so a 32-byte hash gives 40.
    put16(out, static_cast<std::uint16_t>(4 + 4 + hash.size()));
    put16(out, type);
    put16(out, static_cast<std::uint16_t>(hash.size()));
    out.insert(out.end(), hash.begin(), hash.end());
    return out;
}

// with_image_readers adds the default hash and version readers only where the options leave them
// unset.
TindralBridge::TindralBridge(tlx_core::Clock& clock, TindralOptions options)
    : m_clock(clock)
    , m_options(std::move(options))
    , m_left(std::make_shared<McubootHalf>(clock, with_image_readers(m_options.left)))
    , m_right(std::make_shared<McubootHalf>(clock, with_image_readers(m_options.right)))
{
}

// The bridge must already be owned by a shared_ptr, as shared_from_this requires. The stack then
// keeps the bridge alive.
std::shared_ptr<vorn_wired::UsbStack> TindralBridge::usb() { return std::make_shared<SimStack>(shared_from_this()); }

// Clears m_keyboard, so the keyboard entry leaves the list once the bridge is back.
void TindralBridge::plug()
{
    std::scoped_lock lock(m_mutex);
    m_plugged = true;
    m_keyboard = false;
}

// Drops the session and any buffered pipe bytes in both directions. The selection, pending confirm
// and queued hooks stay as they are.
void TindralBridge::unplug()
{
    std::scoped_lock lock(m_mutex);
    m_plugged = false;
    m_session = Session::Idle;
    m_pipe_out.clear();
    m_pipe_in.clear();
}

bool TindralBridge::plugged() const
{
    std::scoped_lock lock(m_mutex);
    return m_plugged;
}

bool TindralBridge::keyboard_running() const
{
    std::scoped_lock lock(m_mutex);
    return m_keyboard;
}

// Each count is added to a per-request counter, and injected spends one unit per matching request.
void TindralBridge::stall(std::uint8_t request, std::size_t count) { std::scoped_lock lock(m_mutex); m_stalls[request] += count; }
void TindralBridge::fault(std::uint8_t request, std::size_t count) { std::scoped_lock lock(m_mutex); m_faults[request] += count; }
// Replaces any earlier countdown: with nth 1 the next matching request unplugs the bridge, and
// with nth 3 the third one does.
void TindralBridge::unplug_at(std::uint8_t request, std::size_t nth) { std::scoped_lock lock(m_mutex); m_unplug_at[request] = nth; }
void TindralBridge::refuse_access(std::size_t count) { std::scoped_lock lock(m_mutex); m_refusals += count; }
// deliver spends one unit per packet sent to that half.
void TindralBridge::close_link(Half half, std::size_t count) { std::scoped_lock lock(m_mutex); line(half).closed += count; }
void TindralBridge::ignore_confirms(std::size_t count) { std::scoped_lock lock(m_mutex); m_ignore_confirms += count; }
void TindralBridge::set_confirm_rc(std::uint8_t rc) { std::scoped_lock lock(m_mutex); m_confirm_rc = rc; }

// The next write packet with 1 and 0 in bytes 5 and 7 is passed to the half only if delivered is
// true. Either way it gets no reply, and the mark then clears.
void TindralBridge::lose_mark(Half which, bool delivered) { std::scoped_lock lock(m_mutex); line(which).lose_mark = delivered; }

void TindralBridge::reboot(Half which)
{
    std::scoped_lock lock(m_mutex);
    restart_half(which);
}

// The payload is the code followed by the little-endian detail, framed as an event for the target.
void TindralBridge::send_event(std::uint8_t target, std::uint8_t code, std::uint16_t detail)
{
    std::scoped_lock lock(m_mutex);
    Bytes payload { code };
    put16(payload, detail);
    auto const message = pipe_message(vorn_wired::kPipeEvent, target, payload);
    m_pipe_out.insert(m_pipe_out.end(), message.begin(), message.end());
}

// Appended unframed, so a test can feed bulk_in any bytes, including malformed frames.
void TindralBridge::queue_raw(Bytes bytes)
{
    std::scoped_lock lock(m_mutex);
    m_pipe_out.insert(m_pipe_out.end(), bytes.begin(), bytes.end());
}

std::shared_ptr<McubootHalf> TindralBridge::half(Half which) const { return which == Half::Left ? m_left : m_right; }

std::vector<ControlSeen> TindralBridge::controls() const
{
    std::scoped_lock lock(m_mutex);
    return m_controls;
}

// Counts recorded requests, including those failed by hooks, but not those refused while the
// bridge was unplugged.
std::size_t TindralBridge::count(std::uint8_t request) const
{
    std::scoped_lock lock(m_mutex);
    return static_cast<std::size_t>(std::ranges::count_if(m_controls, [&](auto const& seen) { return seen.request == request; }));
}

std::expected<void, UsbFailure> TindralBridge::open_check()
{
    std::scoped_lock lock(m_mutex);
    if (m_refusals > 0) {
        --m_refusals;
        return std::unexpected(UsbFailure { UsbFailureKind::AccessDenied, "Access denied (insufficient permissions)", -3 });
    }
    return {};
}

// Runs with m_mutex held. While unplugged, a request fails without being recorded. Every other
// request is recorded first, so controls() and count() see failed attempts too. The callers then
// set value on that last entry. The unplug countdown is checked before stalls and faults, so a
// request that unplugs the bridge leaves its stalls and faults unspent.
std::optional<UsbFailure> TindralBridge::injected(std::uint8_t request)
{
    if (!m_plugged)
        return gone();
    m_controls.push_back({ request, 0 });
    if (auto at = m_unplug_at.find(request); at != m_unplug_at.end()) {
        if (--at->second == 0) {
            m_unplug_at.erase(at);
            m_plugged = false;
            m_session = Session::Idle;
            return gone();
        }
    }
    if (auto& stalls = m_stalls[request]; stalls > 0) {
        --stalls;
        return UsbFailure { UsbFailureKind::Stall, "Pipe error", -9 };
    }
    if (auto& faults = m_faults[request]; faults > 0) {
        --faults;
        return UsbFailure { UsbFailureKind::Fault, "Input/Output Error", -1 };
    }
    return std::nullopt;
}

// A Pending session turns Active only here, on the first status poll at or after m_active_at, and
// both lines then move to McuBoot. Byte 1 is 0 for idle, 1 for active, 2 for fault and 3 for any
// other state. Byte 2 is the selected half as 1 or 2, or 0 when none is selected.
Bytes TindralBridge::status_reply()
{
    if (m_session == Session::Pending && m_clock.now() >= m_active_at) {
        m_session = Session::Active;
        m_left_line.state = m_right_line.state = vorn_wired::HalfStateKind::McuBoot;
    }
    std::uint8_t const state = m_session == Session::Idle ? 0 : m_session == Session::Active ? 1 : m_session == Session::Fault ? 2 : 3;
    Bytes out { 2, state, static_cast<std::uint8_t>(m_selected ? (*m_selected == Half::Left ? 1 : 2) : 0),
        static_cast<std::uint8_t>(m_left_line.state), static_cast<std::uint8_t>(m_right_line.state) };
    put16(out, m_session_error);
    out.push_back(0);
    out.push_back(0);
    out.push_back(0);
    put16(out, m_options.max_payload);
    out.push_back(1);
    put16(out, 400);
    out.push_back(0);
    return out;
}

// Feeds one packet to the half and joins every reply it produces into one buffer. An empty result
// means the half gave no reply.
Bytes TindralBridge::smp_to_half(Half which, Bytes const& packet)
{
    auto& half = half_of(which);
    half->receive(packet);
    Bytes replies;
    for (auto const& reply : half->take_replies())
        replies.insert(replies.end(), reply.begin(), reply.end());
    return replies;
}

void TindralBridge::restart_half(Half which)
{
    // The bridge restarts a half by the same SMP reset the host would send it.
    auto const body = vorn_smp::cbor::encode_cbor({});
    vorn_smp::SmpHeader const header { .op = 2, .length = static_cast<std::uint16_t>(body.size()), .group = 0, .sequence = 0xEE, .id = 5 };
    auto const head = header.encode();
    Bytes packet(head.begin(), head.end());
    packet.insert(packet.end(), body.begin(), body.end());
    smp_to_half(which, packet);
    // The line is marked App whether or not the half replied.
    line(which).state = vorn_wired::HalfStateKind::App;
}

// Returns 36 bytes, all zero when no confirm is pending. Byte 0 is 1 while the confirm is busy and
// 2 once it is done. Byte 1 is the set rc and byte 3 the half. Bytes 4 onward hold up to 32 bytes
// of the running hash. Byte 2 is the outcome: 3 for no primary image, 2 for a hash mismatch, 1 for
// already confirmed, 5 for unconfirmed in mode 0, and 0 or 4 after a confirm write that took or
// did not take.
Bytes TindralBridge::confirm_reply()
{
    Bytes out(36, 0);
    if (!m_confirm)
        return out;
    auto& confirm = *m_confirm;
    out[3] = confirm.half == Half::Left ? 1 : 2;
    if (m_clock.now() < confirm.done_at) {
        out[0] = 1;
        return out;
    }
    out[0] = 2;
    out[1] = m_confirm_rc;
    auto const& half = half_of(confirm.half);
    auto const& primary = half->primary();
    if (!primary || primary->hash.empty()) {
        out[2] = 3;
        return out;
    }
    auto const running = std::span(primary->hash).first(std::min<std::size_t>(32, primary->hash.size()));
    std::copy(running.begin(), running.end(), out.begin() + 4);
    // A confirm hash shorter than the running prefix has a different length, so it never matches.
    // A longer one is compared on its first bytes only.
    if (!std::ranges::equal(running, std::span(confirm.hash).first(std::min(confirm.hash.size(), running.size())))) {
        out[2] = 2;
        return out;
    }
    if (confirm.mode == 0) {
        out[2] = half->primary_confirmed() ? 1 : 5;
        return out;
    }
    if (half->primary_confirmed()) {
        out[2] = 1;
        return out;
    }
    // In any nonzero mode the bridge itself writes a confirming image state to the half, then
    // reports whether it took.
    auto const body = vorn_smp::write_image_state(primary->hash, true);
    vorn_smp::SmpHeader const header { .op = 2, .length = static_cast<std::uint16_t>(body.size()), .group = 1, .sequence = 0xEF, .id = 0 };
    auto const head = header.encode();
    Bytes packet(head.begin(), head.end());
    packet.insert(packet.end(), body.begin(), body.end());
    smp_to_half(confirm.half, packet);
    out[2] = half->primary_confirmed() ? 0 : 4;
    m_confirm->mode = 0; // a later poll reads the kept image
    return out;
}

// Unknown requests stall but stay recorded. The reply is cut to length, so a length of 3 returns
// the first three bytes of the status reply.
std::expected<Bytes, UsbFailure> TindralBridge::control_in(std::uint8_t request, std::uint16_t value, std::uint16_t length)
{
    std::scoped_lock lock(m_mutex);
    if (auto failure = injected(request))
        return std::unexpected(*failure);
    m_controls.back().value = value;
    Bytes reply;
    switch (request) {
    case vorn_wired::kStatus:
        reply = status_reply();
        break;
    case vorn_wired::kConfirmResult:
        reply = confirm_reply();
        break;
    case vorn_wired::kVersion:
        reply = m_options.version_reply.value_or(Bytes { 1, 1, 4, 0, 0, 'a', '1', 'b', '2', 'c', '3', 'd', 0, 0, 0, 0 });
        break;
    default:
        return std::unexpected(UsbFailure { UsbFailureKind::Stall, "Pipe error", -9 });
    }
    if (reply.size() > length)
        reply.resize(length);
    return reply;
}

// As in control_in, the value goes onto the entry that injected has just recorded.
std::expected<void, UsbFailure> TindralBridge::control_out(std::uint8_t request, std::uint16_t value,
    std::span<std::uint8_t const> data)
{
    std::scoped_lock lock(m_mutex);
    if (auto failure = injected(request))
        return std::unexpected(*failure);
    m_controls.back().value = value;
    auto const stall = UsbFailure { UsbFailureKind::Stall, "Pipe error", -9 };
    switch (request) {
    case vorn_wired::kBegin:
        // A session still opening or open holds the halves; a faulted one is begun again.
        if (m_session == Session::Pending || m_session == Session::Active)
            return std::unexpected(stall);
        // Each begin takes the next queued fault code. With two faults queued, the first two
        // begins fault and the third opens a Pending session.
        if (!m_options.session_faults.empty()) {
            m_session = Session::Fault;
            m_session_error = m_options.session_faults.front();
            m_options.session_faults.pop_front();
        } else {
            m_session = Session::Pending;
            m_session_error = 0;
            // The session stays Pending for pending_for, until status_reply promotes it.
            m_active_at = m_clock.now() + m_options.pending_for;
        }
        return {};
    case vorn_wired::kEnd:
        m_session = Session::Idle;
        return {};
    case vorn_wired::kSelect:
        // Any value other than 1 or 2 stalls and keeps the previous selection.
        if (value != 1 && value != 2)
            return std::unexpected(stall);
        m_selected = value == 1 ? Half::Left : Half::Right;
        return {};
    case vorn_wired::kReleaseMd:
        return {};
    case vorn_wired::kResetTarget:
        if (value == 0) {
            // The bridge's own MCU restarts into the keyboard firmware and leaves the bus.
            m_plugged = false;
            m_session = Session::Idle;
            m_keyboard = m_options.keyboard_returns;
            return {};
        }
        // Any nonzero value other than 1 restarts the right half.
        restart_half(value == 1 ? Half::Left : Half::Right);
        return {};
    case vorn_wired::kConfirm: {
        // The low byte picks the half (1 is left, anything else right) and the high byte is the
        // mode. Value 0x0101 asks to confirm the left half with mode 1, and data is the expected
        // hash.
        auto const half = (value & 0xFF) == 1 ? Half::Left : Half::Right;
        if (m_ignore_confirms > 0) {
            --m_ignore_confirms;
            // An ignored confirm also drops any earlier one, so later polls read all zeros.
            m_confirm.reset();
            return {};
        }
        m_confirm = Confirm { half, static_cast<std::uint8_t>(value >> 8), Bytes(data.begin(), data.end()),
            m_clock.now() + m_options.confirm_busy };
        return {};
    }
    default:
        return std::unexpected(stall);
    }
}

// Runs with m_mutex held, called from bulk_out. Bytes collect in the line's decoder, which can
// hold a partial packet across calls, and each whole packet is then handled in turn.
void TindralBridge::deliver(Half which, std::span<std::uint8_t const> bytes)
{
    auto& serial = line(which);
    serial.decoder.push(bytes);
    while (auto packet = serial.decoder.next()) {
        auto const target = static_cast<std::uint8_t>(which == Half::Left ? 1 : 2);
        // While the link counts as closed, the packet is dropped and event 7 with detail 0 is
        // queued in its place.
        if (serial.closed > 0) {
            --serial.closed;
            Bytes payload { 7 };
            put16(payload, 0);
            auto const event = pipe_message(vorn_wired::kPipeEvent, target, payload);
            m_pipe_out.insert(m_pipe_out.end(), event.begin(), event.end());
            continue;
        }
        // A write is any packet of at least 8 bytes whose first byte modulo 8 is 2. A write with 0
        // and 5 in bytes 5 and 7 counts as a reset, and its line returns to App after the half
        // handles it.
        bool const write = packet->size() >= 8 && (*packet)[0] % 8 == 2;
        bool const reset = write && (*packet)[5] == 0 && (*packet)[7] == 5;
        if (write && (*packet)[5] == 1 && (*packet)[7] == 0 && serial.lose_mark) {
            auto const delivered = *serial.lose_mark;
            serial.lose_mark.reset();
            if (delivered)
                smp_to_half(which, *packet);
            continue;
        }
        auto const replies = smp_to_half(which, *packet);
        if (reset)
            serial.state = vorn_wired::HalfStateKind::App;
        if (replies.empty())
            continue;
        auto lines = vorn_wired::nlip_encode(replies);
        if (!lines)
            continue;
        if (which == Half::Left) {
            Bytes joined;
            for (auto const& one : *lines)
                joined.insert(joined.end(), one.begin(), one.end());
            // Left-half replies are cut into data messages of at most 1024 bytes: 2500 bytes give
            // 1024, 1024 and 452.
            for (std::size_t at = 0; at < joined.size(); at += 1024) {
                auto const piece = std::span(joined).subspan(at, std::min<std::size_t>(1024, joined.size() - at));
                auto const message = pipe_message(vorn_wired::kPipeData, target, piece);
                m_pipe_out.insert(m_pipe_out.end(), message.begin(), message.end());
            }
        } else {
            // The right half's answer comes through the left half's relay one line at a time.
            for (auto const& one : *lines) {
                auto const message = pipe_message(vorn_wired::kPipeData, target, one);
                m_pipe_out.insert(m_pipe_out.end(), message.begin(), message.end());
            }
        }
    }
}

// Bytes collect in m_pipe_in until a whole frame (a four-byte header plus its length) is present,
// so one frame can span calls and one call can carry several frames. Frames that are not data are
// consumed and dropped.
std::expected<void, UsbFailure> TindralBridge::bulk_out(std::span<std::uint8_t const> data)
{
    std::scoped_lock lock(m_mutex);
    if (!m_plugged)
        return std::unexpected(gone());
    m_pipe_in.insert(m_pipe_in.end(), data.begin(), data.end());
    while (m_pipe_in.size() >= 4) {
        // Little-endian length: bytes 05 01 give 261.
        std::size_t const length = m_pipe_in[2] | (std::size_t { m_pipe_in[3] } << 8);
        if (m_pipe_in.size() < 4 + length)
            break;
        auto const type = m_pipe_in[0];
        auto const target = m_pipe_in[1];
        Bytes payload(m_pipe_in.begin() + 4, m_pipe_in.begin() + static_cast<std::ptrdiff_t>(4 + length));
        m_pipe_in.erase(m_pipe_in.begin(), m_pipe_in.begin() + static_cast<std::ptrdiff_t>(4 + length));
        if (type != vorn_wired::kPipeData)
            continue;
        std::optional<Half> half;
        // Target 1 or 2 names a half, and 0 means the selected half. A frame that resolves to no
        // half, or to a half other than the selected one, gets event 8 with the target as detail.
        if (target == 1 || target == 2)
            half = target == 1 ? Half::Left : Half::Right;
        else if (target == 0)
            half = m_selected;
        if (!half || half != m_selected) {
            Bytes event { 8 };
            put16(event, target);
            auto const message = pipe_message(vorn_wired::kPipeEvent, target, event);
            m_pipe_out.insert(m_pipe_out.end(), message.begin(), message.end());
            continue;
        }
        deliver(*half, payload);
    }
    return {};
}

std::expected<vorn_wired::BulkSlice, UsbFailure> TindralBridge::bulk_in(std::size_t length, tlx_core::Duration slice)
{
    {
        std::scoped_lock lock(m_mutex);
        if (!m_plugged)
            return std::unexpected(gone());
        if (!m_pipe_out.empty()) {
            // Returns at most length bytes. The rest stays queued for the next call.
            auto const count = std::min(length, m_pipe_out.size());
            Bytes bytes(m_pipe_out.begin(), m_pipe_out.begin() + static_cast<std::ptrdiff_t>(count));
            m_pipe_out.erase(m_pipe_out.begin(), m_pipe_out.begin() + static_cast<std::ptrdiff_t>(count));
            return vorn_wired::BulkSlice { std::move(bytes), true };
        }
    }
    // Nothing comes on its own: the slice passes and the transfer is cancelled empty.
    m_clock.sleep_for(slice);
    return vorn_wired::BulkSlice { {}, false };
}

} // namespace sim
