// The flash record and the cable-update guard (least form: what start-up and exit need).
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include <tlx_core/clock.hpp>
#include <tlx_core/device.hpp>
#include <tlx_core/guarded.hpp>

#include <tarnell_platform/app.hpp>

namespace tarnell_lib::flash {

enum class FlashPhase {
    Idle,
};

/// The one flash record that the flash page follows.
class FlashRun {
public:
    FlashPhase phase() const;
    /// Whether a flash run occupies the keyboard.
    bool holds_keyboard() const;
    /// A device came or went; a flash waiting for its bootloader starts when it arrives.
    void on_device_attached(tarnell_platform::AppHandle& app, tlx_core::device::DeviceEvent const& event);

private:
    tlx_core::Guarded<FlashPhase> m_phase { FlashPhase::Idle };
};

/// Shared between a running cable update and the exit path.
class CableUpdate {
public:
    using CancelFlag = std::shared_ptr<std::atomic<bool>>;
    /// Waits on the condition with the lock held on entry and exit; the real one is a timed
    /// condition wait, tests pass one that runs on virtual time.
    using Wait = std::function<void(std::unique_lock<std::mutex>& lock, tlx_core::Duration limit)>;

    enum class Stop {
        NotRunning,
        Stopped,
        TimedOut,
    };

    /// A cable update starts: a fresh cancel flag replaces any older one.
    CancelFlag arm();
    /// The run ends: its flag is removed and every waiter woken.
    void finish();
    bool running() const;

    /// Asks a running update to stop and waits until its flag is gone, at most `limit` from now.
    Stop stop_and_wait(tlx_core::Clock& clock, tlx_core::Duration limit, Wait const& wait = {});

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    CancelFlag m_cancel;
};

} // namespace tarnell_lib::flash
