/*
 * Carries packets over a USB bridge's bulk endpoints as pipe messages, each a 4-byte header of
 * type, target and little-endian 16-bit length followed by its payload. PipeTransport encodes
 * outgoing packets into NLIP lines and writes them as data messages followed by a control message.
 * Incoming bulk reads collect in m_raw, where cut_messages splits off whole messages, handles
 * bridge events and feeds data payloads to m_decoder until a frame appears. read_frame drives that
 * loop against a deadline, and PipeLink maps the resulting TindralErrors to vorn_smp link errors.
 * Every USB transfer holds the bridge lock.
 */
#include <vorn_wired/transport.hpp>

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include <tlx_core/expected.hpp>
#include <tlx_core/log.hpp>

namespace vorn_wired {

namespace {
constexpr tlx_core::log::Target kTindralLog { "vorn_wired::tindral" };
constexpr tlx_core::log::Target kLog { "vorn_wired::transport" };
// For the left target, read_frame sends a first newline after 250 ms without any reply, then one
// per second, at most four in one call.
constexpr tlx_core::Duration kFirstWakeUp = 250ms;
constexpr tlx_core::Duration kWakeUpEvery = 1s;
constexpr int kMostWakeUps = 4;

// Checked before building trace text so dump() only runs when trace output is enabled.
bool tracing() { return tlx_core::log::max_level() >= static_cast<std::uint8_t>(tlx_core::log::Level::Trace); }

long long whole_ms(tlx_core::Duration duration)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
}
} // namespace

// Renders at most the first 48 bytes for logs: printable ASCII as itself, anything else as \xNN,
// with an ellipsis when bytes were cut; for example {'O','K',0x0D} becomes OK\x0d.
std::string dump(std::span<std::uint8_t const> bytes)
{
    std::string text;
    for (auto byte : bytes.first(std::min<std::size_t>(bytes.size(), 48))) {
        if (byte >= 0x20 && byte <= 0x7E)
            text.push_back(static_cast<char>(byte));
        else
            text += fmt::format("\\x{:02x}", byte);
    }
    if (bytes.size() > 48)
        text += "…";
    return text;
}

// Header-only message of type kPipeControl with zero length; every send path and each wake-up
// writes one after its data messages.
Bytes make_pipe_control(PipeTarget target) { return { kPipeControl, static_cast<std::uint8_t>(target), 0, 0 }; }

std::expected<void, TindralError> write_pipe_data(Bridge& bridge, RunContext const& context, PipeTarget target,
    std::span<std::uint8_t const> payload)
{
    if (tracing())
        kTindralLog.trace("-> {} {} bytes: {}", name(target), payload.size(), dump(payload));
    // The length field is two bytes, so payloads above kLargestPayload are refused before anything
    // is written.
    if (payload.size() > kLargestPayload)
        return std::unexpected(TindralError::from_pipe({ PipeErrorKind::PayloadTooLong, payload.size() }));
    // Length goes little-endian: a 300-byte payload gives header bytes 0x2C then 0x01.
    Bytes message { kPipeData, static_cast<std::uint8_t>(target), static_cast<std::uint8_t>(payload.size()),
        static_cast<std::uint8_t>(payload.size() >> 8) };
    message.insert(message.end(), payload.begin(), payload.end());
    return write_pipe(bridge, context, message);
}

std::expected<void, TindralError> write_pipe(Bridge& bridge, RunContext const& context, std::span<std::uint8_t const> message)
{
    // A refusing context fails the write before taking the lock or touching the device.
    if (context.refuses())
        return std::unexpected(TindralError::usb(kCancelledText));
    std::scoped_lock lock(bridge.lock());
    auto written = bridge.device().bulk_out(bridge.out_endpoint, message, kWriteTimeout);
    if (written)
        return {};
    // A cancelled transfer is reported as a stall after kWriteTimeout, which to_link_error turns
    // into a closed link rather than an I/O error.
    if (written.error().kind == UsbFailureKind::Cancelled)
        return std::unexpected(TindralError::write_stalled(kWriteTimeout));
    return std::unexpected(TindralError::usb(transfer_failure_text(written.error())));
}

// Returns the first non-empty bulk read, or empty bytes once the limit runs out or the device
// reports a completed empty transfer.
std::expected<Bytes, TindralError> bulk_read(Bridge& bridge, RunContext const& context, tlx_core::Duration limit)
{
    auto& clock = bridge.clock();
    auto const deadline = clock.now() + limit;
    while (true) {
        if (context.refuses())
            return std::unexpected(TindralError::usb(kCancelledText));
        // Reads in slices of at most kReadSlice so cancellation is rechecked between them and the
        // bridge lock is released for writers.
        auto const left = std::max(tlx_core::Duration::zero(), deadline - clock.now());
        auto const slice = std::min(left, kReadSlice);
        std::expected<BulkSlice, UsbFailure> got;
        {
            std::scoped_lock lock(bridge.lock());
            // Asks for 16 packets' worth; the max with 1 keeps the request non-zero if
            // in_max_packet is 0.
            got = bridge.device().bulk_in(bridge.in_endpoint, std::size_t { 16 } * std::max<std::uint16_t>(bridge.in_max_packet, 1), slice);
        }
        if (!got)
            return std::unexpected(TindralError::usb(transfer_failure_text(got.error())));
        if (!got->bytes.empty()) {
            if (tracing())
                kTindralLog.trace("<- {} bytes: {}", got->bytes.size(), dump(got->bytes));
            return std::move(got->bytes);
        }
        // left <= kReadSlice means this slice already ran to the deadline, so there is no time for
        // another.
        if (left <= kReadSlice || got->completed)
            return Bytes {};
    }
}

// m_max_frame is the largest packet whose encoded lines fit bytes_per_message, as computed by
// largest_frame.
PipeTransport::PipeTransport(std::shared_ptr<Bridge> bridge, std::shared_ptr<RunContext> context, PipeTarget target,
    std::size_t bytes_per_message)
    : m_bridge(std::move(bridge))
    , m_context(std::move(context))
    , m_target(target)
    , m_max_frame(largest_frame(bytes_per_message))
{
    kLog.debug("{}: {} bytes per message is {} bytes of frame", name(target), bytes_per_message, m_max_frame);
}

std::shared_ptr<PipeTransport> open_pipe(std::shared_ptr<Bridge> bridge, std::shared_ptr<RunContext> context,
    PipeTarget target, std::size_t bytes_per_message)
{
    return std::make_shared<PipeTransport>(std::move(bridge), std::move(context), target, bytes_per_message);
}

std::expected<void, TindralError> PipeTransport::send(std::span<std::uint8_t const> packet)
{
    // Left gets the whole encoded frame in one data message; other targets get one data message
    // per NLIP line. Both paths end with a control message.
    return m_target == PipeTarget::Left ? send_whole(packet) : nlip_write(packet);
}

std::expected<void, TindralError> PipeTransport::send_whole(std::span<std::uint8_t const> packet)
{
    auto lines = nlip_encode(packet);
    if (!lines)
        return std::unexpected(TindralError::from_nlip(std::move(lines).error()));
    Bytes joined;
    for (auto const& line : *lines)
        joined.insert(joined.end(), line.begin(), line.end());
    // Joining the lines can exceed one message's payload even when each line fits, so the total is
    // checked here.
    if (joined.size() > kLargestPayload)
        return std::unexpected(TindralError::frame_too_long(joined.size(), kLargestPayload));
    TLX_TRY_VOID(write_pipe_data(*m_bridge, *m_context, m_target, joined));
    return write_pipe(*m_bridge, *m_context, make_pipe_control(m_target));
}

std::expected<void, TindralError> PipeTransport::nlip_write(std::span<std::uint8_t const> packet)
{
    auto lines = nlip_encode(packet);
    if (!lines)
        return std::unexpected(TindralError::from_nlip(std::move(lines).error()));
    for (auto const& line : *lines)
        TLX_TRY_VOID(write_pipe_data(*m_bridge, *m_context, m_target, line));
    return write_pipe(*m_bridge, *m_context, make_pipe_control(m_target));
}

std::expected<std::optional<Bytes>, TindralError> PipeTransport::cut_messages()
{
    while (m_raw.size() >= kPipeHeaderSize) {
        // Payload length is little-endian in header bytes 2 and 3.
        std::size_t const length = m_raw[2] | (std::size_t { m_raw[3] } << 8);
        if (length > kLargestPayload) {
            // The message boundaries are lost with it: nothing held can be trusted.
            m_raw.clear();
            kLog.warn("{}", message(PipeError { PipeErrorKind::PayloadTooLong, length }));
            // The buffer is now empty, so continue ends the loop.
            continue;
        }
        // A partial message stays in m_raw until a later read completes it.
        if (m_raw.size() < length + kPipeHeaderSize)
            break;
        auto const type = m_raw[0];
        auto const target = m_raw[1];
        Bytes payload(m_raw.begin() + kPipeHeaderSize, m_raw.begin() + static_cast<std::ptrdiff_t>(kPipeHeaderSize + length));
        m_raw.erase(m_raw.begin(), m_raw.begin() + static_cast<std::ptrdiff_t>(kPipeHeaderSize + length));
        // The message is already erased, so a bad target or type drops only that message and
        // parsing resumes at the next header.
        if (target > 3) {
            kLog.warn("{}", message(PipeError { PipeErrorKind::UnknownTarget, target }));
            continue;
        }
        if (type == kPipeEvent) {
            if (payload.size() < 3) {
                kLog.warn("{}", message(PipeError { PipeErrorKind::ShortEvent, payload.size() }));
                continue;
            }
            // An event payload is a code byte followed by a 16-bit little-endian value; bytes past
            // the third are ignored.
            auto const event = BridgeEvent::from_wire(payload[0], static_cast<std::uint16_t>(payload[1] | (payload[2] << 8)));
            kLog.debug("{}", message(event));
            // These two events end the read with an error; other events are only logged.
            if (event.kind == EventCode::MailboxGone || event.kind == EventCode::TargetNotSelected)
                return std::unexpected(TindralError::from_event(event));
            continue;
        }
        if (type == kPipeData) {
            m_decoder.push(payload);
            // Returns as soon as one frame is complete, leaving any further messages in m_raw for
            // the next call.
            if (auto frame = m_decoder.next())
                return frame;
            continue;
        }
        kLog.warn("{}", message(PipeError { PipeErrorKind::UnknownType, type }));
    }
    // Lines may already be buffered from an earlier read.
    if (auto frame = m_decoder.next())
        return frame;
    return std::optional<Bytes> {};
}

std::expected<std::optional<Bytes>, TindralError> PipeTransport::read_frame(tlx_core::Duration limit)
{
    auto& clock = m_bridge->clock();
    auto const start = clock.now();
    auto const deadline = start + limit;
    // Only the left half's serial reader wants a newline to wake it.
    bool armed = m_target == PipeTarget::Left;
    tlx_core::Instant wake_up = start + kFirstWakeUp;
    int wake_ups = 0;

    while (true) {
        // Buffered data is parsed before any read, so a frame left over from an earlier call
        // returns without touching the device.
        auto frame = TLX_TRY(cut_messages());
        if (frame)
            return frame;

        auto const now = clock.now();
        auto timed_out = [&] {
            kLog.debug("{}: read timed out holding {} bytes of an unfinished pipe message and {} of an unfinished frame",
                name(m_target), m_raw.size(), m_decoder.line.size() + m_decoder.frame_text.size());
            return std::optional<Bytes> {};
        };
        if (now >= deadline)
            return timed_out();
        // Reads only until the next wake-up if one is due before the deadline; with a 3 s limit
        // and no reply, newlines go out near 250 ms, 1.25 s and 2.25 s, and the next, at 3.25 s,
        // falls past the deadline.
        bool const waking = armed && wake_up < deadline;
        auto const until = waking ? wake_up : deadline;
        auto bytes = TLX_TRY(bulk_read(*m_bridge, *m_context, std::max(tlx_core::Duration::zero(), until - now)));
        if (!bytes.empty()) {
            m_raw.insert(m_raw.end(), bytes.begin(), bytes.end());
            // Any received bytes disarm further wake-ups for this call, even if they do not yet
            // finish a frame.
            armed = false;
            continue;
        }
        if (!waking)
            return timed_out();
        kLog.debug("{}: no reply after {} ms, sending a wake-up newline", name(m_target), whole_ms(clock.now() - start));
        std::uint8_t const newline[] { 0x0A };
        auto sent = write_pipe_data(*m_bridge, *m_context, m_target, newline);
        if (sent)
            sent = write_pipe(*m_bridge, *m_context, make_pipe_control(m_target));
        // A failed wake-up is only logged; the read keeps waiting until the deadline.
        if (!sent)
            kLog.debug("{}: wake-up newline not sent: {}", name(m_target), message(sent.error()));
        ++wake_ups;
        // After four wake-ups armed stays false and the remaining time is one plain read.
        armed = wake_ups < kMostWakeUps;
        wake_up = clock.now() + kWakeUpEvery;
    }
}

vorn_smp::LinkError to_link_error(TindralError const& error)
{
    // A stalled write and the two events that end a read count as a closed link; every other error
    // becomes an I/O error carrying its message.
    if (error.kind == TindralErrorKind::WriteStalled
        || (error.kind == TindralErrorKind::Event
            && (error.event.kind == EventCode::MailboxGone || error.event.kind == EventCode::TargetNotSelected)))
        return vorn_smp::LinkError::closed();
    return vorn_smp::LinkError::io(message(error));
}

std::expected<void, vorn_smp::LinkError> PipeLink::write(std::span<std::uint8_t const> bytes)
{
    auto sent = m_transport->send(bytes);
    if (!sent)
        return std::unexpected(to_link_error(sent.error()));
    return {};
}

std::expected<std::optional<Bytes>, vorn_smp::LinkError> PipeLink::read(tlx_core::Duration timeout)
{
    // A timeout with no frame comes back as an empty optional, not an error.
    auto frame = m_transport->read_frame(timeout);
    if (!frame)
        return std::unexpected(to_link_error(frame.error()));
    return std::move(*frame);
}

} // namespace vorn_wired
