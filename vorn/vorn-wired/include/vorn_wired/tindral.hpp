// The Tindral bridge's control side: finding and opening it, its vendor requests with their
// retries, and the STATUS, CONFIRM_RESULT and version records.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <tlx_core/clock.hpp>
#include <tlx_core/half.hpp>
#include <vorn_wired/error.hpp>
#include <vorn_wired/usb.hpp>

namespace vorn_wired {

using tlx_core::Half;
using namespace std::chrono_literals;

inline constexpr std::uint16_t kBridgeVendorId = 0x3297;
inline constexpr std::uint16_t kBridgeProductId = 0x0792;
inline constexpr std::uint8_t kBridgeInterface = 1;

// Vendor requests to interface 1.
inline constexpr std::uint8_t kRequestIn = 0xC1;      // device to host, vendor, interface
inline constexpr std::uint8_t kRequestOut = 0x41;     // host to device, vendor, interface
inline constexpr std::uint8_t kBegin = 0x80;          // wValue 3: both halves
inline constexpr std::uint8_t kSelect = 0x81;         // wValue half + 1
inline constexpr std::uint8_t kEnd = 0x82;
inline constexpr std::uint8_t kStatus = 0x83;         // IN, 16 bytes
inline constexpr std::uint8_t kReleaseMd = 0x84;
inline constexpr std::uint8_t kResetTarget = 0x85;    // wValue 0 the bridge, 1 left, 2 right
inline constexpr std::uint8_t kConfirm = 0x86;        // wValue mode * 256 + half + 1, 32 bytes of hash
inline constexpr std::uint8_t kConfirmResult = 0x87;  // IN, 36 bytes
inline constexpr std::uint8_t kVersion = 0x92;        // IN, 16 bytes
inline constexpr tlx_core::Duration kControlTimeout = 2s;

inline constexpr std::size_t kStatusSize = 16;
inline constexpr std::size_t kConfirmResultSize = 36;
inline constexpr std::size_t kVersionSize = 16;
inline constexpr std::size_t kConfirmHashSize = 32;
inline constexpr std::uint16_t kLargestPayload = 1024;

/// The opened bridge, shared by the run, its restart guard and every pipe on it. Its lock keeps
/// control requests and bulk transfers from interleaving on the wire.
class Bridge {
public:
    Bridge(std::unique_ptr<UsbDevice> device, std::uint8_t out_endpoint, std::uint8_t in_endpoint,
        std::uint16_t in_max_packet, tlx_core::Clock& clock);

    UsbDevice& device() { return *m_device; }
    std::mutex& lock() { return m_lock; }
    tlx_core::Clock& clock() { return m_clock; }

    std::uint8_t out_endpoint;
    std::uint8_t in_endpoint;
    std::uint16_t in_max_packet;
    tlx_core::Duration retry_backoff = 2ms;
    std::uint32_t stall_attempts = 7;
    std::uint32_t fault_attempts = 10;

private:
    std::unique_ptr<UsbDevice> m_device;
    std::mutex m_lock;
    tlx_core::Clock& m_clock;
};

/// One per run. `cancel` is the run options' flag, set from another thread; `cleanup` lets the
/// restart of what a run left behind through a cancelled run's refusals.
struct RunContext {
    std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
    std::atomic<std::uint16_t> in_bootloader { 0 }; // bit 0 left, bit 1 right
    std::atomic<bool> cleanup { false };

    /// True when a request must refuse to run.
    bool refuses() const { return cancel && cancel->load() && !cleanup.load(); }
};

inline constexpr std::uint16_t kLeftMark = 1;
inline constexpr std::uint16_t kRightMark = 2;
constexpr std::uint16_t mark_of(Half half) { return half == Half::Left ? kLeftMark : kRightMark; }
constexpr PipeTarget target_of(Half half) { return half == Half::Left ? PipeTarget::Left : PipeTarget::Right; }

/// Opens the first attached bridge and its bulk pair; tries once.
std::expected<std::shared_ptr<Bridge>, TindralError> open_bridge(UsbStack& usb, tlx_core::Clock& clock);

// --- Records -----------------------------------------------------------------------------------

/// A byte-valued state with an `Unrecognised` form that keeps the byte.
template <typename Kind>
struct Coded {
    Kind kind {};
    std::uint8_t raw = 0;
    friend bool operator==(Coded const&, Coded const&) = default;
};

enum class SessionStateKind : std::uint8_t { Idle = 0, Active = 1, Fault = 2, Pending = 3, Unrecognised = 4 };
enum class HalfStateKind : std::uint8_t { Unknown = 0, App = 1, McuBoot = 2, Stale = 3, Unrecognised = 4 };
using SessionState = Coded<SessionStateKind>;
using HalfState = Coded<HalfStateKind>;

SessionState session_state_from(std::uint8_t raw);
HalfState half_state_from(std::uint8_t raw);
/// "Active", "Unrecognised(9)".
std::string debug_text(SessionState state);
std::string debug_text(HalfState state);
/// "in MCUboot", "running its application", …
std::string_view describe(HalfState state);

/// The STATUS record; multi-byte fields little-endian on the wire.
struct Status {
    SessionState state;
    PipeTarget target = PipeTarget::Selected;
    HalfState left_state;
    HalfState right_state;
    std::uint16_t error = 0;
    std::uint16_t i2c_khz = 0;
    std::uint8_t recover_count = 0;
    std::uint8_t rx_drops = 0;
    std::uint16_t max_payload = 0;
    std::uint8_t proto_version = 0;
    friend bool operator==(Status const&, Status const&) = default;
};

/// Reads a STATUS reply: ShortStatus, StatusVersion, or Pipe(UnknownTarget).
std::expected<Status, TindralError> decode_status(std::span<std::uint8_t const> reply);
/// "Status { state: Active, target: Selected, … }".
std::string debug_text(Status const& status);

enum class ConfirmStateKind : std::uint8_t { Idle = 0, Busy = 1, Done = 2, Unrecognised = 3 };
enum class ConfirmRcKind : std::uint8_t { Ok = 0, Timeout = 1, Transport = 2, BadReply = 3, Unrecognised = 4 };
enum class ConfirmStatusKind : std::uint8_t {
    Ok = 0, Already = 1, Mismatch = 2, Unreadable = 3, WriteFail = 4, Running = 5, Unrecognised = 6
};
using ConfirmState = Coded<ConfirmStateKind>;
using ConfirmRc = Coded<ConfirmRcKind>;
using ConfirmStatus = Coded<ConfirmStatusKind>;

/// The CONFIRM_RESULT record.
struct ConfirmResult {
    ConfirmState state;
    ConfirmRc rc;
    ConfirmStatus status;
    std::optional<Half> target;
    std::array<std::uint8_t, kConfirmHashSize> hash {};
    friend bool operator==(ConfirmResult const&, ConfirmResult const&) = default;
};

std::expected<ConfirmResult, TindralError> decode_confirm_result(std::span<std::uint8_t const> reply);
std::string debug_text(ConfirmResult const& result);

enum class ConfirmMode : std::uint8_t { Read = 0, Commit = 1 };
/// "Read", "Commit".
std::string_view name(ConfirmMode mode);

/// The version request's record.
struct BridgeVersion {
    std::uint8_t major = 0;
    std::uint8_t minor = 0;
    std::uint8_t patch = 0;
    bool dirty = false;
    bool diag = false;
    std::string commit;
    friend bool operator==(BridgeVersion const&, BridgeVersion const&) = default;
};

/// ShortVersion or VersionLayout on a reply it cannot read.
std::expected<BridgeVersion, TindralError> decode_version(std::span<std::uint8_t const> reply);
/// "1.4.0 (a1b2c3d-dirty, diag)".
std::string version_line(BridgeVersion const& version);

// --- Requests ----------------------------------------------------------------------------------

/// The failure of one control transfer as a bridge error.
TindralError map_transfer_error(std::uint8_t request, UsbFailure const& failure);

/// One IN transfer, no lock and no retry.
std::expected<Bytes, TindralError> control_in(Bridge& bridge, std::uint8_t request, std::uint16_t length);
/// One OUT transfer, no lock and no retry.
std::expected<void, TindralError> control_out(Bridge& bridge, std::uint8_t request, std::uint16_t value,
    std::span<std::uint8_t const> data = {});

/// IN request with stalls and faults retried under the lock.
std::expected<Bytes, TindralError> vendor_in(Bridge& bridge, RunContext const& context, std::uint8_t request,
    std::uint16_t length);
/// OUT request without data; stalls retried, a fault never sent again.
std::expected<void, TindralError> vendor_out(Bridge& bridge, RunContext const& context, std::uint8_t request,
    std::uint16_t value);

std::expected<Status, TindralError> read_status(Bridge& bridge, RunContext const& context);
std::expected<ConfirmResult, TindralError> read_confirm_result(Bridge& bridge, RunContext const& context);
std::expected<void, TindralError> confirm_image(Bridge& bridge, RunContext const& context, Half half, ConfirmMode mode,
    std::span<std::uint8_t const> hash);
std::expected<void, TindralError> begin_session(Bridge& bridge, RunContext const& context);
std::expected<void, TindralError> end_session(Bridge& bridge, RunContext const& context);
std::expected<void, TindralError> select_half(Bridge& bridge, RunContext const& context, Half half);
std::expected<void, TindralError> release_md(Bridge& bridge, RunContext const& context);
/// None restarts the bridge itself.
std::expected<void, TindralError> reset_target(Bridge& bridge, RunContext const& context, std::optional<Half> half);

/// The bridge's payload budget, 1024 when it reports none it could mean.
std::uint16_t effective_payload_limit(std::uint16_t max_payload);

} // namespace vorn_wired
