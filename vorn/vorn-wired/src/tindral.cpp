/*
 * Drives the bridge's USB interface. open_bridge finds the device by vendor and product id, opens
 * and claims the bridge interface, and stores its first bulk OUT and bulk IN endpoints in a
 * Bridge. Vendor requests go out as control transfers addressed to that interface. with_retries
 * runs them under the Bridge's lock, resubmits stalled requests and faulted IN requests after a
 * doubling pause, and maps USB failures into TindralError. The session operations (BEGIN, SELECT,
 * CONFIRM, RESET_TARGET, END) are thin wrappers over these requests, and the decode functions turn
 * fixed-layout status, confirm and version replies into records with debug text.
 */
#include <vorn_wired/tindral.hpp>

#include <algorithm>
#include <limits>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <tlx_core/log.hpp>
#include <tlx_core/text.hpp>
#include <vorn_smp/error.hpp>

namespace vorn_wired {

namespace {
constexpr tlx_core::log::Target kLog { "vorn_wired::tindral" };

// Reads two bytes as a little-endian value, so {0x34, 0x12} gives 0x1234. The caller must keep at
// + 1 in range.
std::uint16_t le16(std::span<std::uint8_t const> bytes, std::size_t at)
{
    return static_cast<std::uint16_t>(bytes[at] | (bytes[at + 1] << 8));
}

// Appends the system code when there is one, giving "text (error -3)".
std::string with_code(UsbFailure const& failure)
{
    if (failure.code)
        return fmt::format("{} (error {})", failure.text, *failure.code);
    return failure.text;
}
} // namespace

// Gives a fixed text for each kind and ignores the stack's text, except for AccessDenied. Other
// shows the code, or 0 when none was given.
std::string transfer_failure_text(UsbFailure const& failure)
{
    switch (failure.kind) {
    case UsbFailureKind::Stall:
        return "endpoint stalled";
    case UsbFailureKind::Fault:
        return "hardware fault or protocol violation";
    case UsbFailureKind::Cancelled:
        return "transfer was cancelled";
    case UsbFailureKind::Gone:
        return "device disconnected";
    case UsbFailureKind::InvalidArgument:
        return "invalid or unsupported argument";
    case UsbFailureKind::AccessDenied:
        return failure.text;
    case UsbFailureKind::Other:
        return fmt::format("unknown (error {})", failure.code.value_or(0));
    }
    return {};
}

Bridge::Bridge(std::unique_ptr<UsbDevice> device, std::uint8_t out, std::uint8_t in, std::uint16_t in_max,
    tlx_core::Clock& clock)
    : out_endpoint(out)
    , in_endpoint(in)
    , in_max_packet(in_max)
    , m_device(std::move(device))
    , m_clock(clock)
{
}

// Picks the first readable listed entry with the bridge's vendor and product ids; an entry whose
// descriptor could not be read never matches. An access-denied open is told apart so its message
// can say so, while other failures keep their text and code.
std::expected<std::shared_ptr<Bridge>, TindralError> open_bridge(UsbStack& usb, tlx_core::Clock& clock)
{
    auto listed = usb.list();
    if (!listed)
        return std::unexpected(TindralError::usb(with_code(listed.error())));
    auto const found = std::ranges::find_if(*listed, [](UsbEntry const& entry) {
        return entry.readable && entry.vid == kBridgeVendorId && entry.pid == kBridgeProductId;
    });
    if (found == listed->end())
        return std::unexpected(TindralError::no_bootloader());

    auto opened = usb.open(found->index, kBridgeInterface);
    if (!opened) {
        if (opened.error().kind == UsbFailureKind::AccessDenied)
            return std::unexpected(TindralError::access_denied(with_code(opened.error())));
        return std::unexpected(TindralError::usb(with_code(opened.error())));
    }
    // Without an endpoint list, the bulk pair cannot be found.
    if (!opened->endpoints)
        return std::unexpected(TindralError::usb(fmt::format("interface {} has no descriptor", kBridgeInterface)));

    std::vector<std::uint8_t> bulk;
    std::optional<EndpointInfo> out, in;
    for (auto const& endpoint : *opened->endpoints) {
        // In USB, bits 0 and 1 of bmAttributes give the transfer type, and 2 means bulk; bit 7 of
        // the address marks an IN endpoint. The first endpoint of each direction wins. Every bulk
        // address is collected only for the error text, for example "[1, 129]".
        if ((endpoint.attributes & 0x03) != 2)
            continue;
        bulk.push_back(endpoint.address);
        if ((endpoint.address & 0x80) == 0 && !out)
            out = endpoint;
        if ((endpoint.address & 0x80) != 0 && !in)
            in = endpoint;
    }
    if (!out || !in)
        return std::unexpected(
            TindralError::usb(fmt::format("interface {} has no bulk pair: [{}]", kBridgeInterface, fmt::join(bulk, ", "))));
    // Only the IN endpoint's packet size is kept.
    return std::make_shared<Bridge>(std::move(opened->device), out->address, in->address, in->max_packet, clock);
}

// --- Records -----------------------------------------------------------------------------------

SessionState session_state_from(std::uint8_t raw)
{
    // Raw values 0 to 3 map to the kind with that value; anything else is Unrecognised, and the
    // raw byte is kept for display.
    return { raw <= 3 ? static_cast<SessionStateKind>(raw) : SessionStateKind::Unrecognised, raw };
}

HalfState half_state_from(std::uint8_t raw)
{
    return { raw <= 3 ? static_cast<HalfStateKind>(raw) : HalfStateKind::Unrecognised, raw };
}

std::string debug_text(SessionState state)
{
    switch (state.kind) {
    case SessionStateKind::Idle:
        return "Idle";
    case SessionStateKind::Active:
        return "Active";
    case SessionStateKind::Fault:
        return "Fault";
    case SessionStateKind::Pending:
        return "Pending";
    case SessionStateKind::Unrecognised:
        return fmt::format("Unrecognised({})", state.raw);
    }
    return {};
}

std::string debug_text(HalfState state)
{
    switch (state.kind) {
    case HalfStateKind::Unknown:
        return "Unknown";
    case HalfStateKind::App:
        return "App";
    case HalfStateKind::McuBoot:
        return "McuBoot";
    case HalfStateKind::Stale:
        return "Stale";
    case HalfStateKind::Unrecognised:
        return fmt::format("Unrecognised({})", state.raw);
    }
    return {};
}

std::string_view describe(HalfState state)
{
    switch (state.kind) {
    case HalfStateKind::Unknown:
        return "not looked at";
    case HalfStateKind::App:
        return "running its application";
    case HalfStateKind::McuBoot:
        return "in MCUboot";
    case HalfStateKind::Stale:
        return "answered once and has not since";
    case HalfStateKind::Unrecognised:
        return "a state this vorn does not know";
    }
    return {};
}

// Uses a fixed layout, with the 16-bit words little-endian. Byte 0 is the layout version and must
// be 2; byte 1 is the session state; byte 2 is the target; bytes 3 and 4 are the two half states;
// bytes 5 and 6 are the error. Byte 7 is a narrow clock rate; bytes 8 and 9 are counters; bytes 10
// and 11 are the payload limit; byte 12 is the protocol version; bytes 13 and 14 are a wide clock
// rate. Because it reads through byte 14, kStatusSize must be at least 15.
std::expected<Status, TindralError> decode_status(std::span<std::uint8_t const> reply)
{
    if (reply.size() < kStatusSize)
        return std::unexpected(TindralError::short_reply(TindralErrorKind::ShortStatus, reply.size()));
    if (reply[0] != 2)
        return std::unexpected(TindralError::short_reply(TindralErrorKind::StatusVersion, reply[0]));
    // A target above 3 is reported as a pipe error instead of being cast into PipeTarget.
    if (reply[2] > 3)
        return std::unexpected(TindralError::from_pipe({ PipeErrorKind::UnknownTarget, reply[2] }));
    // A nonzero 16-bit rate wins. A 0 there falls back to byte 7, so a wide rate of 0 with byte 7
    // at 100 gives 100 kHz.
    auto const wide_khz = le16(reply, 13);
    return Status {
        .state = session_state_from(reply[1]),
        .target = static_cast<PipeTarget>(reply[2]),
        .left_state = half_state_from(reply[3]),
        .right_state = half_state_from(reply[4]),
        .error = le16(reply, 5),
        .i2c_khz = wide_khz != 0 ? wide_khz : std::uint16_t { reply[7] },
        .recover_count = reply[8],
        .rx_drops = reply[9],
        .max_payload = le16(reply, 10),
        .proto_version = reply[12],
    };
}

std::string debug_text(Status const& status)
{
    return fmt::format("Status {{ state: {}, target: {}, left_state: {}, right_state: {}, error: {}, i2c_khz: {}, "
                       "recover_count: {}, rx_drops: {}, max_payload: {}, proto_version: {} }}",
        debug_text(status.state), name(status.target), debug_text(status.left_state), debug_text(status.right_state),
        status.error, status.i2c_khz, status.recover_count, status.rx_drops, status.max_payload, status.proto_version);
}

// Bytes 0 to 2 are the state, rc and status codes, each Unrecognised past its last known value.
// Byte 3 names the half, 1 for Left and 2 for Right, and any other value leaves target empty. The
// hash follows from byte 4, so kConfirmResultSize must cover 4 + kConfirmHashSize.
std::expected<ConfirmResult, TindralError> decode_confirm_result(std::span<std::uint8_t const> reply)
{
    if (reply.size() < kConfirmResultSize)
        return std::unexpected(TindralError::short_reply(TindralErrorKind::ShortConfirm, reply.size()));
    ConfirmResult result;
    result.state = { reply[0] <= 2 ? static_cast<ConfirmStateKind>(reply[0]) : ConfirmStateKind::Unrecognised, reply[0] };
    result.rc = { reply[1] <= 3 ? static_cast<ConfirmRcKind>(reply[1]) : ConfirmRcKind::Unrecognised, reply[1] };
    result.status = { reply[2] <= 5 ? static_cast<ConfirmStatusKind>(reply[2]) : ConfirmStatusKind::Unrecognised, reply[2] };
    if (reply[3] == 1)
        result.target = Half::Left;
    else if (reply[3] == 2)
        result.target = Half::Right;
    std::copy_n(reply.begin() + 4, kConfirmHashSize, result.hash.begin());
    return result;
}

namespace {
// names ends with the Unrecognised spelling, and a kind at or past that last slot prints its raw
// byte instead. For the state list of 4, Done at index 2 prints "Done", while Unrecognised at
// index 3 prints, say, "Unrecognised(9)".
template <typename Kind>
std::string coded_text(Coded<Kind> value, std::initializer_list<std::string_view> names)
{
    auto const index = static_cast<std::size_t>(value.kind);
    if (index + 1 >= names.size())
        return fmt::format("Unrecognised({})", value.raw);
    return std::string(names.begin()[index]);
}
} // namespace

std::string debug_text(ConfirmResult const& result)
{
    auto const state = coded_text(result.state, { "Idle", "Busy", "Done", "Unrecognised" });
    auto const rc = coded_text(result.rc, { "Ok", "Timeout", "Transport", "BadReply", "Unrecognised" });
    auto const status
        = coded_text(result.status, { "Ok", "Already", "Mismatch", "Unreadable", "WriteFail", "Running", "Unrecognised" });
    auto const target = result.target ? fmt::format("Some({})", tlx_core::half_variant(*result.target)) : "None";
    return fmt::format("ConfirmResult {{ state: {}, rc: {}, status: {}, target: {}, hash: [{}] }}", state, rc, status,
        target, fmt::join(result.hash, ", "));
}

// Any mode other than Read reads as "Commit".
std::string_view name(ConfirmMode mode) { return mode == ConfirmMode::Read ? "Read" : "Commit"; }

// Byte 0 must be layout 1. Bytes 1 to 3 are major, minor and patch, and byte 4 holds the dirty
// flag in bit 0 and the diag flag in bit 1. The rest is the commit text, cut at the first zero
// byte or at the end of the field.
std::expected<BridgeVersion, TindralError> decode_version(std::span<std::uint8_t const> reply)
{
    if (reply.size() < kVersionSize)
        return std::unexpected(TindralError::short_reply(TindralErrorKind::ShortVersion, reply.size()));
    if (reply[0] != 1)
        return std::unexpected(TindralError::short_reply(TindralErrorKind::VersionLayout, reply[0]));
    // NOTE: the commit is 8-bit text; what the bridge puts there need not be valid UTF-8.
    auto const field = reply.subspan(5, kVersionSize - 5);
    auto const commit = field.first(static_cast<std::size_t>(std::ranges::find(field, 0) - field.begin()));
    return BridgeVersion { reply[1], reply[2], reply[3], (reply[4] & 1) != 0, (reply[4] & 2) != 0,
        tlx_core::utf8_lossy(std::string_view(reinterpret_cast<char const*>(commit.data()), commit.size())) };
}

std::string version_line(BridgeVersion const& version)
{
    // The commit goes in parentheses with the flags after it, for example "(abc-dirty, diag)".
    return fmt::format("{}.{}.{} ({}{}{})", version.major, version.minor, version.patch, version.commit,
        version.dirty ? "-dirty" : "", version.diag ? ", diag" : "");
}

// --- Requests ----------------------------------------------------------------------------------

TindralError map_transfer_error(std::uint8_t request, UsbFailure const& failure)
{
    // Stall and Fault keep their own kinds because with_retries retries only Stalled and Faulted.
    // Every other kind becomes a plain request failure with a fixed text. Access denied shows the
    // numeric code here instead of the stack's text.
    switch (failure.kind) {
    case UsbFailureKind::Stall:
        return TindralError::stalled(request);
    case UsbFailureKind::Fault:
        return TindralError::faulted(request, "hardware fault or protocol violation");
    case UsbFailureKind::Cancelled:
    case UsbFailureKind::Gone:
    case UsbFailureKind::InvalidArgument:
    case UsbFailureKind::Other:
        return TindralError::request_failed(request, transfer_failure_text(failure));
    case UsbFailureKind::AccessDenied:
        return TindralError::request_failed(request, fmt::format("unknown (error {})", failure.code.value_or(0)));
    }
    return TindralError::request_failed(request, failure.text);
}

std::expected<Bytes, TindralError> control_in(Bridge& bridge, std::uint8_t request, std::uint16_t length)
{
    // Vendor requests carry the bridge interface number in wIndex, and an IN request always sends
    // a value of 0.
    auto reply = bridge.device().control_in(kRequestIn, request, 0, kBridgeInterface, length, kControlTimeout);
    if (!reply)
        return std::unexpected(map_transfer_error(request, reply.error()));
    return std::move(*reply);
}

std::expected<void, TindralError> control_out(Bridge& bridge, std::uint8_t request, std::uint16_t value,
    std::span<std::uint8_t const> data)
{
    auto sent = bridge.device().control_out(kRequestOut, request, value, kBridgeInterface, data, kControlTimeout);
    if (!sent)
        return std::unexpected(map_transfer_error(request, sent.error()));
    return {};
}

namespace {
enum class Direction { In, Out };

// Checks the context only once, before taking the lock; after that, attempts run until one
// succeeds or the limits stop them. The lock stays held across attempts and pauses, so other users
// of the bridge wait out the whole backoff.
template <typename Attempt>
auto with_retries(Bridge& bridge, RunContext const& context, std::uint8_t request, Direction direction, Attempt attempt)
    -> decltype(attempt())
{
    if (context.refuses())
        return std::unexpected(TindralError::usb(kCancelledText));
    std::scoped_lock lock(bridge.lock());
    auto pause = bridge.retry_backoff;
    auto const limit = std::max(bridge.stall_attempts, bridge.fault_attempts);
    auto const first = bridge.clock().now();
    for (std::uint32_t n = 1;; ++n) {
        auto outcome = attempt();
        // limit is the larger of the two counts. Below 2 no retry is possible, so the first
        // outcome is returned.
        if (n >= limit || limit < 2 || outcome)
            return outcome;
        auto const kind = outcome.error().kind;
        bool again = false;
        std::uint32_t kind_limit = 0;
        // Stalls are retried in either direction up to stall_attempts; faults are retried only on
        // IN, up to fault_attempts. With stall_attempts at 3 and retry_backoff at 10 ms, a request
        // that keeps stalling sleeps 10 ms, then 20 ms, and the third outcome is returned as it
        // is.
        if (kind == TindralErrorKind::Stalled && n < bridge.stall_attempts) {
            again = true;
            kind_limit = bridge.stall_attempts;
        } else if (kind == TindralErrorKind::Faulted && direction == Direction::In && n < bridge.fault_attempts) {
            again = true;
            kind_limit = bridge.fault_attempts;
        }
        if (!again)
            return outcome;
        kLog.debug("vendor request {:#04x} {} on attempt {} of {}, {} after the first; submitting it again in {}", request,
            kind == TindralErrorKind::Stalled ? "stalled" : "faulted", n, kind_limit,
            vorn_smp::duration_text(bridge.clock().now() - first), vorn_smp::duration_text(pause));
        bridge.clock().sleep_for(pause);
        // Doubling stops at Duration::max instead of overflowing.
        pause = pause > tlx_core::Duration::max() / 2 ? tlx_core::Duration::max() : pause * 2;
    }
}
} // namespace

std::expected<Bytes, TindralError> vendor_in(Bridge& bridge, RunContext const& context, std::uint8_t request,
    std::uint16_t length)
{
    return with_retries(bridge, context, request, Direction::In, [&] { return control_in(bridge, request, length); });
}

std::expected<void, TindralError> vendor_out(Bridge& bridge, RunContext const& context, std::uint8_t request,
    std::uint16_t value)
{
    return with_retries(bridge, context, request, Direction::Out, [&] { return control_out(bridge, request, value); });
}

std::expected<Status, TindralError> read_status(Bridge& bridge, RunContext const& context)
{
    // A decode failure is returned as it is; only transfer failures are retried.
    auto reply = vendor_in(bridge, context, kStatus, kStatusSize);
    if (!reply)
        return std::unexpected(std::move(reply).error());
    auto status = decode_status(*reply);
    if (status)
        kLog.trace("STATUS {}", debug_text(*status));
    return status;
}

std::expected<ConfirmResult, TindralError> read_confirm_result(Bridge& bridge, RunContext const& context)
{
    auto reply = vendor_in(bridge, context, kConfirmResult, kConfirmResultSize);
    if (!reply)
        return std::unexpected(std::move(reply).error());
    auto result = decode_confirm_result(*reply);
    if (result)
        kLog.trace("CONFIRM_RESULT {}", debug_text(*result));
    return result;
}

std::expected<void, TindralError> confirm_image(Bridge& bridge, RunContext const& context, Half half, ConfirmMode mode,
    std::span<std::uint8_t const> hash)
{
    // A hash shorter than kConfirmHashSize is refused, and a longer one is cut to its first
    // kConfirmHashSize bytes.
    if (hash.size() < kConfirmHashSize)
        return std::unexpected(TindralError::short_reply(TindralErrorKind::ShortHash, hash.size()));
    kLog.debug("CONFIRM {} {}", half, name(mode));
    // wValue puts the mode's numeric value in the high byte and the half in the low byte, 1 for
    // Left and 2 for Right. Mode value 1 with Right therefore gives 0x0102.
    auto const value = static_cast<std::uint16_t>(static_cast<unsigned>(mode) * 256 + (half == Half::Left ? 1 : 2));
    auto const data = hash.first(kConfirmHashSize);
    // Calls with_retries directly because, unlike vendor_out, this request sends the hash as data.
    return with_retries(bridge, context, kConfirm, Direction::Out,
        [&] { return control_out(bridge, kConfirm, value, data); });
}

std::expected<void, TindralError> end_session(Bridge& bridge, RunContext const& context)
{
    kLog.debug("END");
    return vendor_out(bridge, context, kEnd, 0);
}

std::expected<void, TindralError> begin_session(Bridge& bridge, RunContext const& context)
{
    kLog.debug("BEGIN {:#04x}", 3);
    // If BEGIN stalls, END is sent and BEGIN is asked once more, and that outcome is returned as
    // it is. Any other failure returns at once.
    auto begun = vendor_out(bridge, context, kBegin, 3);
    if (begun || begun.error().kind != TindralErrorKind::Stalled)
        return begun;
    kLog.debug("BEGIN refused; closing the session left open and asking again");
    if (auto ended = end_session(bridge, context); !ended)
        return ended;
    return vendor_out(bridge, context, kBegin, 3);
}

std::expected<void, TindralError> select_half(Bridge& bridge, RunContext const& context, Half half)
{
    kLog.debug("SELECT {}", half);
    return vendor_out(bridge, context, kSelect, half == Half::Left ? 1 : 2);
}

std::expected<void, TindralError> release_md(Bridge& bridge, RunContext const& context)
{
    kLog.debug("RELEASE_MD");
    return vendor_out(bridge, context, kReleaseMd, 0);
}

std::expected<void, TindralError> reset_target(Bridge& bridge, RunContext const& context, std::optional<Half> half)
{
    if (half)
        kLog.debug("RESET_TARGET {}", *half);
    else
        kLog.debug("RESET_TARGET self");
    // The half uses the same 1/2 encoding as SELECT. No half sends 0, which is logged as self.
    return vendor_out(bridge, context, kResetTarget, !half ? 0 : *half == Half::Left ? 1 : 2);
}

// A value of 0, or anything above kLargestPayload, is replaced by kLargestPayload with a warning,
// so a reported 0 gives kLargestPayload.
std::uint16_t effective_payload_limit(std::uint16_t max_payload)
{
    if (max_payload >= 1 && max_payload <= kLargestPayload)
        return max_payload;
    kLog.warn("tindral reports a {}-byte payload limit; using {}", max_payload, kLargestPayload);
    return kLargestPayload;
}

} // namespace vorn_wired
