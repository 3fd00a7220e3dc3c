/*
 * Simulates a DfuSe USB bootloader with in-memory flash, a request log and injectable faults.
 * control_out accepts DNLOAD commands and data blocks, CLRSTATUS and ABORT, and control_in answers
 * GETSTATUS and GETSTATE. A download only stages work in m_pending and enters the sync state. The
 * next GETSTATUS moves to busy with a poll timeout, and a GETSTATUS once that time has passed
 * applies the staged set-address, erase or write. Failures park the machine in the error state
 * with a status code until CLRSTATUS. State sits behind m_mutex, and the request and vanish hooks
 * run with it released.
 */
#include <tlx_sim/bootloaders.hpp>

#include <algorithm>

namespace sim {

namespace {

using vorn_core::CoreError;
using vorn_core::TransferErrorKind;

// kPage is the erase granularity. kTransferSize is both the largest accepted data block and the
// address stride between consecutive block numbers.
constexpr std::uint32_t kPage = 0x800;
constexpr std::uint32_t kTransferSize = 0x800;

// Request codes recognised, by their USB DFU class numbers.
enum : std::uint8_t {
    kDnload = 1,
    kGetStatus = 3,
    kClrStatus = 4,
    kGetState = 5,
    kAbort = 6,
};

// DFU device states reported in GETSTATUS and GETSTATE replies.
enum : std::uint8_t {
    kDfuIdle = 2,
    kDnloadSync = 3,
    kDnBusy = 4,
    kDnloadIdle = 5,
    kManifestSync = 6,
    kManifest = 7,
    kError = 10,
};

// Status codes placed in the first byte of a GETSTATUS reply.
enum : std::uint8_t {
    kOk = 0x00,
    kErrTarget = 0x01,
    kErrProg = 0x06,
    kErrUnknown = 0x0E,
    kErrStalledPkt = 0x0F,
};

CoreError stalled()
{
    return CoreError::transfer_error(TransferErrorKind::Stalled, "endpoint stalled");
}

CoreError unplugged()
{
    return CoreError::transfer_error(TransferErrorKind::Disconnected, "device disconnected");
}

} // namespace

// Flash starts filled with 0x00, not erased, so a write before an erase fails with kErrProg. A
// null clock falls back to the shared system clock.
DfuBootloader::DfuBootloader(DfuOptions options, std::shared_ptr<tlx_core::Clock> clock)
    : m_options(options)
    , m_clock(clock ? std::move(clock) : tlx_core::shared_system_clock())
    , m_flash(options.flash_size, 0x00)
    , m_state(options.start_in_error ? kError : kDfuIdle)
    , m_status(options.start_in_error ? kErrUnknown : kOk)
    , m_refusals_left(options.refused_opens)
{
}

// Refuses while refusals remain, one per call; refused_opens of 2 refuses the first two opens and
// then allows every later one.
bool DfuBootloader::refuse_open()
{
    std::lock_guard lock(m_mutex);
    if (m_refusals_left <= 0)
        return false;
    --m_refusals_left;
    return true;
}

// Checks run in order: disconnected first, then the no-driver option, then the interface number,
// which must be 0.
std::expected<void, CoreError> DfuBootloader::claim_interface(std::uint8_t interface)
{
    std::lock_guard lock(m_mutex);
    if (!m_connected)
        return std::unexpected(CoreError::usb_error(vorn_core::UsbErrorKind::Disconnected, "No such device (it may have been disconnected)"));
    if (m_options.no_driver)
        return std::unexpected(CoreError::usb_error(vorn_core::UsbErrorKind::Unsupported, "incompatible driver is installed for this device"));
    if (interface != 0)
        return std::unexpected(CoreError::usb_error(vorn_core::UsbErrorKind::NotFound, "Interface not found"));
    return {};
}

// Faults accumulate. If several share an index, the one added last wins, because the lookup loops
// keep overwriting on each match.
void DfuBootloader::fault_at(std::size_t index, DfuFault fault)
{
    std::lock_guard lock(m_mutex);
    m_faults.emplace_back(index, fault);
}

void DfuBootloader::on_request(std::function<void(std::size_t)> hook)
{
    std::lock_guard lock(m_mutex);
    m_hook = std::move(hook);
}

void DfuBootloader::on_vanish(std::function<void()> hook)
{
    std::lock_guard lock(m_mutex);
    m_vanish = std::move(hook);
}

void DfuBootloader::disconnect()
{
    std::lock_guard lock(m_mutex);
    m_connected = false;
}

bool DfuBootloader::connected() const
{
    std::lock_guard lock(m_mutex);
    return m_connected;
}

std::vector<std::uint8_t> DfuBootloader::flash() const
{
    std::lock_guard lock(m_mutex);
    return m_flash;
}

void DfuBootloader::fill(std::uint8_t byte)
{
    std::lock_guard lock(m_mutex);
    std::ranges::fill(m_flash, byte);
}

std::vector<DfuRequest> DfuBootloader::requests() const
{
    std::lock_guard lock(m_mutex);
    return m_requests;
}

std::vector<std::uint32_t> DfuBootloader::erased() const
{
    std::lock_guard lock(m_mutex);
    return m_erased;
}

std::size_t DfuBootloader::early_polls() const
{
    std::lock_guard lock(m_mutex);
    return m_early;
}

bool DfuBootloader::left() const
{
    std::lock_guard lock(m_mutex);
    return m_left;
}

// Called with m_mutex held. Any staged operation is dropped, so a later GETSTATUS cannot complete
// it.
void DfuBootloader::fail_locked(std::uint8_t status)
{
    m_state = kError;
    m_status = status;
    m_pending = Pending::None;
}

// end is computed in 64 bits so that base plus size cannot wrap. Erase rounds down to a page. With
// base 0x08000000 and address 0x08001234, the offset 0x1234 becomes 0x1000, so 0x800 bytes from
// there are set to 0xFF and 0x08001000 is logged. Erase and write refuse addresses below
// protected_below, while set-address checks only the flash range.
void DfuBootloader::complete_locked()
{
    auto const base = m_options.flash_base;
    auto const end = std::uint64_t { base } + m_options.flash_size;
    auto const address = m_pending_address;
    auto pending = std::exchange(m_pending, Pending::None);
    switch (pending) {
    case Pending::SetAddress:
        if (address < base || address >= end)
            return fail_locked(kErrTarget);
        m_pointer = address;
        break;
    case Pending::Erase: {
        if (address < std::max(base, m_options.protected_below) || address >= end)
            return fail_locked(kErrTarget);
        auto page = (address - base) / kPage * kPage;
        std::fill_n(m_flash.begin() + page, kPage, 0xFF);
        m_erased.push_back(base + page);
        break;
    }
    case Pending::Write: {
        if (address < std::max(base, m_options.protected_below) || address + m_pending_data.size() > end)
            return fail_locked(kErrTarget);
        auto first = m_flash.begin() + (address - base);
        // Flash cells only go from 1 to 0: programming over old data would corrupt it.
        if (!std::all_of(first, first + static_cast<std::ptrdiff_t>(m_pending_data.size()), [](auto byte) { return byte == 0xFF; }))
            return fail_locked(kErrProg);
        std::ranges::copy(m_pending_data, first);
        break;
    }
    case Pending::Leave:
    case Pending::None:
        break;
    }
    // Each success, including Leave and None, lands in dnload-idle with OK status.
    m_state = kDnloadIdle;
    m_status = kOk;
}

// Builds the six-byte GETSTATUS reply: status, a 24-bit little-endian poll timeout, state, then 0.
// A first poll in sync enters busy, with a timeout chosen by the staged operation. A busy poll
// completes the operation once the clock reaches m_busy_until, and counts an early poll otherwise;
// a hang never completes. A write_poll_ms of 300 encodes as 0x2C, 0x01, 0x00.
std::vector<std::uint8_t> DfuBootloader::status_locked()
{
    if (m_state == kDnloadSync) {
        m_state = kDnBusy;
        m_poll_ms = m_pending == Pending::Erase ? m_options.erase_poll_ms
            : m_pending == Pending::Write      ? m_options.write_poll_ms
                                               : m_options.command_poll_ms;
        m_busy_until = m_clock->now() + std::chrono::milliseconds(m_poll_ms);
    } else if (m_state == kDnBusy) {
        if (m_hung) {
        } else if (m_clock->now() < m_busy_until)
            ++m_early;
        else
            complete_locked();
    } else if (m_state == kManifestSync) {
        m_state = kManifest;
        m_poll_ms = m_options.command_poll_ms;
    }
    auto poll = m_state == kDnBusy || m_state == kManifest ? m_poll_ms : 0;
    return { m_status, static_cast<std::uint8_t>(poll), static_cast<std::uint8_t>(poll >> 8),
        static_cast<std::uint8_t>(poll >> 16), m_state, 0 };
}

std::expected<void, CoreError> DfuBootloader::gone() const
{
    return std::unexpected(unplugged());
}

// Each request is logged, and the hook is called with its zero-based index, before connection and
// faults are checked. The hook can therefore inject a fault or disconnect just in time. The hook
// is copied under the lock and called outside it, so it can call the locked methods.
std::expected<std::vector<std::uint8_t>, CoreError> DfuBootloader::control_in(std::uint8_t request, std::uint16_t,
    std::uint16_t index, std::uint16_t length)
{
    std::function<void(std::size_t)> hook;
    std::size_t number = 0;
    {
        std::lock_guard lock(m_mutex);
        number = m_requests.size();
        m_requests.push_back({ request == kGetStatus ? DfuRequest::Kind::GetStatus : DfuRequest::Kind::Other });
        hook = m_hook;
    }
    if (hook)
        hook(number);
    std::function<void()> vanish;
    std::expected<std::vector<std::uint8_t>, CoreError> answer;
    {
        std::lock_guard lock(m_mutex);
        if (!m_connected)
            return std::unexpected(unplugged());
        std::optional<DfuFault> fault;
        for (auto const& [at, kind] : m_faults) {
            if (at == number)
                fault = kind;
        }
        // A hang fault lets this request proceed normally; only later busy polls stop completing.
        if (fault == DfuFault::Hang)
            m_hung = true;
        if (fault == DfuFault::Stall) {
            fail_locked(kErrStalledPkt);
            return std::unexpected(stalled());
        }
        if (fault == DfuFault::Disconnect) {
            m_connected = false;
            vanish = std::exchange(m_vanish, {});
            answer = std::unexpected(unplugged());
        } else {
            if (fault == DfuFault::Error)
                fail_locked(kErrUnknown);
            if (index != 0) {
                fail_locked(kErrStalledPkt);
                return std::unexpected(stalled());
            }
            if (request == kGetStatus) {
                auto bytes = status_locked();
                // The reply is cut to the host's requested length, or to 3 bytes under a Short
                // fault, whatever length was asked.
                bytes.resize(std::min<std::size_t>(bytes.size(), fault == DfuFault::Short ? 3 : length));
                answer = std::move(bytes);
                // Once it has told the host it is manifesting, the bootloader resets into the new firmware.
                if (m_state == kManifest) {
                    m_left = true;
                    m_connected = false;
                    vanish = std::exchange(m_vanish, {});
                }
            } else if (request == kGetState) {
                // GETSTATE replies with the single state byte and changes nothing.
                answer = std::vector<std::uint8_t> { m_state };
            } else {
                fail_locked(kErrStalledPkt);
                return std::unexpected(stalled());
            }
        }
    }
    // The vanish hook is taken out with exchange, so it runs once, and only after the mutex is
    // released.
    if (vanish)
        vanish();
    return answer;
}

// Classifies the request for the log. DNLOAD block 0 with 5 bytes is a command byte plus a
// little-endian address; bytes 21 00 10 00 08 give command 0x21 at 0x08001000. A zero-length
// DNLOAD with block 2 or higher is a leave, and a DNLOAD with data and block 2 or higher is a data
// block.
std::expected<void, CoreError> DfuBootloader::control_out(std::uint8_t request, std::uint16_t value, std::uint16_t index,
    std::span<std::uint8_t const> data)
{
    DfuRequest taken;
    if (request == kClrStatus)
        taken.kind = DfuRequest::Kind::ClrStatus;
    else if (request == kDnload && value == 0 && data.size() == 5)
        taken = { DfuRequest::Kind::Command, data[0],
            std::uint32_t { data[1] } | (std::uint32_t { data[2] } << 8) | (std::uint32_t { data[3] } << 16) | (std::uint32_t { data[4] } << 24) };
    else if (request == kDnload && value >= 2 && data.empty())
        taken.kind = DfuRequest::Kind::Leave;
    else if (request == kDnload && value >= 2)
        taken = { DfuRequest::Kind::Data, 0, 0, data.size() };
    std::function<void(std::size_t)> hook;
    std::size_t number = 0;
    {
        std::lock_guard lock(m_mutex);
        number = m_requests.size();
        if (taken.kind == DfuRequest::Kind::Data)
            taken.address = m_pointer + (value - 2) * kTransferSize;
        m_requests.push_back(taken);
        hook = m_hook;
    }
    if (hook)
        hook(number);
    std::function<void()> vanish;
    {
        std::lock_guard lock(m_mutex);
        if (!m_connected)
            return gone();
        std::optional<DfuFault> fault;
        for (auto const& [at, kind] : m_faults) {
            if (at == number)
                fault = kind;
        }
        if (fault == DfuFault::Hang)
            m_hung = true;
        // A nonzero interface index stalls just like an injected stall.
        if (fault == DfuFault::Stall || index != 0) {
            fail_locked(kErrStalledPkt);
            return std::unexpected(stalled());
        }
        if (fault == DfuFault::Disconnect) {
            m_connected = false;
            vanish = std::exchange(m_vanish, {});
        } else if (fault == DfuFault::Error) {
            fail_locked(kErrUnknown);
            return {};
        }
        if (!vanish) {
            if (request == kClrStatus) {
                // With sticky_error, CLRSTATUS leaves the error standing. Outside the error state
                // it changes nothing.
                if (m_state == kError && !m_options.sticky_error) {
                    m_state = kDfuIdle;
                    m_status = kOk;
                }
                return {};
            }
            // ABORT discards any staged work and returns to idle without resetting the status
            // byte.
            if (request == kAbort) {
                m_state = kDfuIdle;
                m_pending = Pending::None;
                return {};
            }
            // DNLOAD is accepted only in idle or dnload-idle. Block 1 and blocks over 0x800 bytes
            // stall.
            if (request != kDnload || (m_state != kDfuIdle && m_state != kDnloadIdle) || value == 1
                || data.size() > kTransferSize) {
                fail_locked(kErrStalledPkt);
                return std::unexpected(stalled());
            }
            if (value == 0) {
                // Only command 0x21, staged as set-address, and 0x41, staged as erase, are
                // accepted. A block 0 that is not exactly 5 bytes stalls too.
                if (taken.kind != DfuRequest::Kind::Command || (taken.command != 0x21 && taken.command != 0x41)) {
                    fail_locked(kErrStalledPkt);
                    return std::unexpected(stalled());
                }
                m_pending = taken.command == 0x21 ? Pending::SetAddress : Pending::Erase;
                m_pending_address = taken.address;
                m_state = kDnloadSync;
                return {};
            }
            // A zero-length block enters manifest-sync, and the next GETSTATUS reports manifesting
            // and vanishes. With vanish_on_leave it disconnects here instead.
            if (data.empty()) {
                m_pending = Pending::Leave;
                m_state = kManifestSync;
                if (!m_options.vanish_on_leave)
                    return {};
                m_left = true;
                m_connected = false;
                vanish = std::exchange(m_vanish, {});
            } else {
                m_pending = Pending::Write;
                m_pending_address = taken.address;
                m_pending_data.assign(data.begin(), data.end());
                m_state = kDnloadSync;
                return {};
            }
        }
    }
    if (vanish)
        vanish();
    // Whether it reset on its own or was pulled out, the host sees the request end without an answer.
    return gone();
}

} // namespace sim
