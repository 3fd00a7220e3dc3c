// A simulated Tindral bridge on USB with the wireless Corvane's two MCUboot halves behind it: the
// vendor control requests with stalls, faults and unplugs on demand, the session, STATUS and
// CONFIRM engines, the bulk pipe with its EVENT messages, and the halves' serial lines in NLIP
// (the right one line by line through its relay).
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <tlx_core/clock.hpp>
#include <tlx_core/half.hpp>
#include <tlx_sim/mcuboot_half.hpp>
#include <vorn_smp/mcuboot.hpp>
#include <vorn_wired/nlip.hpp>
#include <vorn_wired/tindral.hpp>
#include <vorn_wired/usb.hpp>

namespace sim {

using tlx_core::Half;

/// An MCUboot image: header with `version`, `body` bytes, and a hash TLV holding `hash` (32, 48
/// or 64 bytes give SHA-256, -384 or -512 entries).
Bytes make_mcuboot_image(vorn_smp::ImageVersion version, Bytes const& hash, std::size_t body = 64);

struct TindralOptions {
    McubootHalfOptions left {};
    McubootHalfOptions right {};
    std::uint16_t max_payload = 1024;
    /// The session stays Pending this long after BEGIN.
    tlx_core::Duration pending_for {};
    /// Each BEGIN takes the next code and faults with it; Active once they are used up.
    std::deque<std::uint16_t> session_faults {};
    /// A CONFIRM's result stays Busy this long.
    tlx_core::Duration confirm_busy = std::chrono::milliseconds(20);
    std::uint16_t bcd_device = 0x0140;
    /// The version reply; 1.4.0 (a1b2c3d) when not given.
    std::optional<Bytes> version_reply {};
    std::vector<vorn_wired::EndpointInfo> endpoints { { 0x01, 2, 64 }, { 0x81, 2, 64 } };
    /// The keyboard comes back on USB after the bridge restarts itself.
    bool keyboard_returns = true;
};

/// A control request as the bridge saw it.
struct ControlSeen {
    std::uint8_t request = 0;
    std::uint16_t value = 0;
    friend bool operator==(ControlSeen const&, ControlSeen const&) = default;
};

class TindralBridge : public std::enable_shared_from_this<TindralBridge> {
public:
    TindralBridge(tlx_core::Clock& clock, TindralOptions options);

    /// The USB stack that lists this bridge (while plugged) and the keyboard (once it is back).
    std::shared_ptr<vorn_wired::UsbStack> usb();

    void plug();
    void unplug();
    bool plugged() const;
    bool keyboard_running() const;

    // Faults on demand: the next `count` requests of that byte stall, fault or unplug the bridge.
    void stall(std::uint8_t request, std::size_t count);
    void fault(std::uint8_t request, std::size_t count);
    void unplug_at(std::uint8_t request, std::size_t nth = 1);
    /// The next `count` opens are refused as permission denied.
    void refuse_access(std::size_t count);
    /// The next `count` packets to the half are lost and the mailbox reports itself gone.
    void close_link(Half half, std::size_t count);
    /// The next `count` CONFIRMs never take: the result block stays Idle.
    void ignore_confirms(std::size_t count);
    /// Every later CONFIRM_RESULT carries this rc byte.
    void set_confirm_rc(std::uint8_t rc);
    /// The half's next image-state write is lost: its reply only (`delivered`), or the request too.
    void lose_mark(Half half, bool delivered);
    /// The half restarts on its own, as after a brown-out.
    void reboot(Half half);
    /// An EVENT message queued on the pipe.
    void send_event(std::uint8_t target, std::uint8_t code, std::uint16_t detail);
    /// Bytes queued on the pipe as they are.
    void queue_raw(Bytes bytes);

    std::shared_ptr<McubootHalf> half(Half half) const;
    std::vector<ControlSeen> controls() const;
    std::size_t count(std::uint8_t request) const;

    // The device side, called by the simulated USB stack.
    std::expected<Bytes, vorn_wired::UsbFailure> control_in(std::uint8_t request, std::uint16_t value, std::uint16_t length);
    std::expected<void, vorn_wired::UsbFailure> control_out(std::uint8_t request, std::uint16_t value,
        std::span<std::uint8_t const> data);
    std::expected<void, vorn_wired::UsbFailure> bulk_out(std::span<std::uint8_t const> data);
    std::expected<vorn_wired::BulkSlice, vorn_wired::UsbFailure> bulk_in(std::size_t length, tlx_core::Duration slice);
    std::expected<void, vorn_wired::UsbFailure> open_check();
    std::uint16_t bcd_device() const { return m_options.bcd_device; }
    std::vector<vorn_wired::EndpointInfo> const& endpoints() const { return m_options.endpoints; }

private:
    struct Line {
        vorn_wired::NlipDecoder decoder;
        std::size_t closed = 0;
        std::optional<bool> lose_mark;
        vorn_wired::HalfStateKind state = vorn_wired::HalfStateKind::App;
    };
    struct Confirm {
        Half half;
        std::uint8_t mode = 0;
        Bytes hash;
        tlx_core::Instant done_at;
    };

    std::optional<vorn_wired::UsbFailure> injected(std::uint8_t request);
    void deliver(Half half, std::span<std::uint8_t const> bytes);
    void restart_half(Half half);
    Bytes smp_to_half(Half half, Bytes const& packet);
    Bytes status_reply();
    Bytes confirm_reply();
    Line& line(Half half) { return half == Half::Left ? m_left_line : m_right_line; }
    std::shared_ptr<McubootHalf>& half_of(Half half) { return half == Half::Left ? m_left : m_right; }

    tlx_core::Clock& m_clock;
    TindralOptions m_options;
    mutable std::mutex m_mutex;
    bool m_plugged = true;
    bool m_keyboard = false;
    std::shared_ptr<McubootHalf> m_left;
    std::shared_ptr<McubootHalf> m_right;
    Line m_left_line;
    Line m_right_line;
    Bytes m_pipe_in;  // host to bridge, not yet cut
    Bytes m_pipe_out; // bridge to host

    enum class Session { Idle, Pending, Active, Fault } m_session = Session::Idle;
    std::uint16_t m_session_error = 0;
    tlx_core::Instant m_active_at {};
    std::optional<Half> m_selected;
    std::optional<Confirm> m_confirm;
    std::size_t m_ignore_confirms = 0;
    std::uint8_t m_confirm_rc = 0;

    std::map<std::uint8_t, std::size_t> m_stalls;
    std::map<std::uint8_t, std::size_t> m_faults;
    std::map<std::uint8_t, std::size_t> m_unplug_at;
    std::size_t m_refusals = 0;
    std::vector<ControlSeen> m_controls;
};

} // namespace sim
