// The flash record and the cable-update guard (least form: what start-up and exit need).
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include <tlx_core/clock.hpp>
#include <tlx_core/device.hpp>
#include <tlx_core/guarded.hpp>
#include <vorn_pellum/by_geometry.hpp>

#include <tarnell_platform/app.hpp>

namespace tarnell_lib::flash {

enum class FlashPhase {
    Idle,
};

/// The keyboard the flash page holds, with the layout it ran when it was taken.
struct HeldKeyboard {
    tlx_core::device::DeviceId id;
    std::optional<vorn_pellum::LayoutIdentity> layout;
};

struct FlashRecord {
    FlashPhase phase { FlashPhase::Idle };
    std::optional<HeldKeyboard> held;
};

/// The one flash record that the flash page follows.
class FlashRun {
public:
    FlashPhase phase() const;
    std::optional<HeldKeyboard> held() const;
    /// Whether a flash run or the flash page occupies the keyboard.
    bool holds_keyboard() const;
    /// A device came or went; a flash waiting for its bootloader starts when it arrives.
    void on_device_attached(tarnell_platform::AppHandle& app, tlx_core::device::DeviceEvent const& event);

    /// Remembers the held keyboard; a layout already remembered for it stays when none is given.
    void hold(tlx_core::device::DeviceId id, std::optional<vorn_pellum::LayoutIdentity> layout);
    /// Answers whether a keyboard was held.
    bool release();

private:
    tlx_core::Guarded<FlashRecord> m_record;
};

/// The flash page takes the keyboard: the live connection closes and automatic connection, moves
/// and background reads keep off it until release_hold.
void flash_hold(tarnell_platform::AppHandle& app, tlx_core::device::DeviceId const& id);
/// The flash page lets go of the keyboard; devices that appeared meanwhile are tried again.
void release_hold(tarnell_platform::AppHandle& app);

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
