// The cable road of a wireless update: both halves through the keyboard's Tindral bridge, with the
// bridge session, each half's steps, the confirmation or revert, and the restart of whatever a
// failed run left in a bootloader.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <tlx_core/clock.hpp>
#include <vorn_core/device/usb_source.hpp>
#include <vorn_core/hid/hid_device.hpp>
#include <vorn_smp/bundle.hpp>
#include <vorn_smp/client.hpp>
#include <vorn_smp/mcuboot.hpp>
#include <vorn_update/progress.hpp>
#include <vorn_update/text.hpp>
#include <vorn_wired/tindral.hpp>
#include <vorn_wired/transport.hpp>

namespace vorn_update::wired {

using text::ErrorChain;
using vorn_smp::HalfReturn;
using vorn_wired::Bridge;
using vorn_wired::ConfirmMode;
using vorn_wired::ConfirmResult;
using vorn_wired::RunContext;
using vorn_wired::Status;
using vorn_wired::TindralError;
using vorn_wired::open_bridge;

/// What a cable run reaches the world through.
struct CableBackends {
    std::shared_ptr<vorn_wired::UsbStack> usb;
    std::shared_ptr<tlx_core::Clock> clock;
    /// One look for the keyboard back on USB, running its firmware with both halves answering
    /// (the program binds keyboard_back_on_usb). None: a wireless Corvane listed on USB running
    /// its firmware counts as back.
    std::function<bool()> keyboard_back;
};

/// The bridge and the run's context, which travel together to every request.
struct BridgePair {
    std::shared_ptr<Bridge> bridge;
    std::shared_ptr<RunContext> context;
    tlx_core::Clock& clock() const { return bridge->clock(); }
};

/**
 * Updates both halves over the cable. Runs to the end on the caller's thread; only the options'
 * cancel flag stops it early. `progress` is called on this thread.
 *   auto result = run_cable_update(backends, bundle, options, [&](UpdateProgress const& p) { … });
 */
RunResult run_cable_update(CableBackends const& backends, vorn_smp::Bundle const& bundle, UpdateOptions const& options,
    std::function<void(UpdateProgress const&)> progress);

/// One line naming the bridge's version; never fails.
std::string describe_bridge(BridgePair const& pair, vorn_wired::UsbStack& usb);
/// "The update was kept, but the keyboard did not restart."
std::string kept_but_not_restarted();
/// The failure replaced by the cancellation, the failure only logged.
ErrorChain cancelled_after_end(ErrorChain const& failure);

// --- Session and restarts ----------------------------------------------------------------------

/// Opens a session over both halves and waits until the bridge reports it active.
std::expected<Status, ErrorChain> open_session(BridgePair const& pair, tlx_core::Duration allowance, ProgressSink& sink);
/// Restarts one half out of MCUboot: the right over SMP through `client` (then SELECT left), the
/// left by RELEASE_MD and RESET_TARGET.
std::expected<void, ErrorChain> restart_halves(BridgePair const& pair, vorn_smp::SmpClient* client, tlx_core::Half half);

// --- Half steps --------------------------------------------------------------------------------

/// One half's pipe and the SMP client on it.
struct HalfLink {
    std::shared_ptr<vorn_wired::PipeTransport> transport;
    std::unique_ptr<vorn_smp::SmpClient> client;
};

HalfLink select_and_open(BridgePair const& pair, tlx_core::Half half, std::size_t bytes_per_message,
    tlx_core::Duration request_timeout);
/// Reads the pipe for up to 2 s and logs what came; the bytes are dropped.
void listen_half(BridgePair const& pair, tlx_core::Half half, std::string_view context);

struct ConfirmPoll {
    tlx_core::Duration first_pause = std::chrono::milliseconds(5);
    tlx_core::Duration interval = std::chrono::milliseconds(50);
    tlx_core::Duration resend_after = std::chrono::milliseconds(250);
    tlx_core::Duration limit = std::chrono::seconds(10);
    std::uint32_t max_resends = 2;
};

std::expected<ConfirmResult, TindralError> poll_confirm_result(BridgePair const& pair, tlx_core::Half half,
    ConfirmMode mode, std::span<std::uint8_t const> hash, ConfirmPoll const& timing);
/// Asks the bridge until it can tell which image the half runs, or the wait runs out; never fails.
HalfReturn wait_half_answer(BridgePair const& pair, vorn_wired::UsbStack* usb, tlx_core::Half half,
    std::span<std::uint8_t const> expected, tlx_core::Instant start, tlx_core::Duration budget);
/// True when the bridge answered STATUS; what is on USB is only logged.
bool bridge_status_fallback(BridgePair const& pair, vorn_wired::UsbStack* usb);

struct Version {
    std::uint32_t major = 0;
    std::uint32_t minor = 0;
    std::uint32_t patch = 0;
    friend bool operator==(Version const&, Version const&) = default;
};
std::optional<Version> parse_version(std::string_view text);

struct HalfReading {
    std::string version;
    std::vector<std::uint8_t> previous_hash;
    std::optional<std::vector<std::uint8_t>> running_hash;
    tlx_core::Half half = tlx_core::Half::Left;
};

/// Fails with "The halves are on different builds: …." naming the differences.
std::expected<void, std::string> compare_half_builds(vorn_smp::Bundle const& bundle, std::span<HalfReading const> readings);

std::optional<std::string> confirm_rc_text(vorn_wired::ConfirmRc rc, tlx_core::Half half);
ErrorChain flash_failed_text(std::span<std::pair<tlx_core::Half, HalfReturn> const> outcomes, std::string const& detail);

// --- Both halves -------------------------------------------------------------------------------

std::expected<tlx_core::update::UpdateOutcome, ErrorChain> update_halves_over_cable(BridgePair const& pair,
    vorn_wired::UsbStack* usb, vorn_smp::Bundle const& bundle, UpdateOptions const& options, ProgressSink& sink);

/// The run's safety net: restarts what is left in a bootloader when it is dropped still armed.
class RestartGuard {
public:
    explicit RestartGuard(BridgePair pair)
        : m_pair(std::move(pair))
    {
    }
    ~RestartGuard();
    RestartGuard(RestartGuard const&) = delete;
    RestartGuard& operator=(RestartGuard const&) = delete;

    BridgePair const& pair() const { return m_pair; }
    bool armed() const { return m_armed; }
    void disarm() { m_armed = false; }

private:
    BridgePair m_pair;
    bool m_armed = true;
};

/// Best effort: the right half reset over SMP, the left released and reset, END and the bridge's
/// own restart; every failure only logged. Runs at most once per guard.
void restart_left_in_bootloader(RestartGuard& guard);

/// One look for the keyboard back after a flashed run: the first wireless Corvane on USB that runs
/// its firmware is opened and probed; it is back when both halves gave a battery reading.
bool keyboard_back_on_usb(vorn_core::device::UsbBackend& usb, vorn_core::hid::HidBackend& hid, tlx_core::Clock& clock);

/// The engine's cable run bound to the program's USB stack and clock.
std::function<RunResult(vorn_smp::Bundle const&, UpdateOptions const&, std::function<void(UpdateProgress const&)>)>
cable_run(CableBackends backends);

} // namespace vorn_update::wired
