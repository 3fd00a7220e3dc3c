// Background battery reads of a cabled wireless Corvane that nobody else is using: its status
// record over its vendor HID interface, every 15 s while it answers, backing off while it fails.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include <tlx_core/clock.hpp>
#include <tlx_core/device.hpp>
#include <vorn_core/hid/hid_device.hpp>

#include <tarnell_platform/app.hpp>

namespace tarnell_lib {
struct Backends;
}

namespace tarnell_lib::usb_telemetry {

using tlx_core::device::Battery;
using tlx_core::device::DeviceInfo;

inline constexpr auto kTick = std::chrono::seconds(1);
inline constexpr auto kFirstRead = std::chrono::seconds(1);
inline constexpr auto kReadPeriod = std::chrono::seconds(15);
inline constexpr auto kLongestBackOff = std::chrono::seconds(300);
/// How long one read waits for the status answer.
inline constexpr auto kStatusAnswerLimit = std::chrono::milliseconds(500);

/// Why one read gave no battery. Values are never renumbered or reused.
enum class UsbTelemetryErrorKind : std::uint8_t {
    Unsupported = 0,
    Busy = 1,
    NotFound = 2,
    Open = 3, // carries `text`
    NoAnswer = 4,
};

struct UsbTelemetryError {
    UsbTelemetryErrorKind kind { UsbTelemetryErrorKind::NoAnswer };
    std::string text;

    bool operator==(UsbTelemetryError const&) const = default;
};

/// `NoAnswer`, or `Open("the text")` with the text as a quoted literal.
std::string debug_text(UsbTelemetryError const& error);

/// One device's place in the schedule.
struct ScheduleEntry {
    std::optional<UsbTelemetryError> last_error;
    tlx_core::Instant next_read {};
    std::uint32_t failures { 0 };
};

/// min(15 s × 2^failures, 300 s).
tlx_core::Duration back_off(std::uint32_t failures);
/// Books one read that ended at `end`; answers whether its error is new and worth a debug line
/// (never for Busy).
bool record_outcome(ScheduleEntry& entry, std::expected<Battery, UsbTelemetryError> const& outcome, tlx_core::Instant end);

/// One status read under the HID-open lock, which it only tries; a stop ends its wait for the
/// answer (NoAnswer).
std::expected<Battery, UsbTelemetryError> probe_usb_status(DeviceInfo const& device, vorn_core::hid::HidBackend& hid, tlx_core::Clock& clock,
    std::stop_token const& stop = {});

/// "tlx-usb-telemetry", managed on the application: stop() or its end stops and joins it.
class TelemetryThread {
public:
    explicit TelemetryThread(std::jthread thread);
    ~TelemetryThread();
    TelemetryThread(TelemetryThread const&) = delete;
    TelemetryThread& operator=(TelemetryThread const&) = delete;

    /// Asks the thread to end and waits for it; later calls find nothing to do.
    void stop();

private:
    std::mutex m_mutex;
    std::jthread m_thread;
};

/// The body of "tlx-usb-telemetry": reads through `hid` and ticks on `clock` for as long as the
/// application lives and no stop is asked for.
void run_usb_telemetry(std::weak_ptr<tarnell_platform::AppHandle> app, std::shared_ptr<vorn_core::hid::HidBackend> hid,
    std::shared_ptr<tlx_core::Clock> clock, std::stop_token const& stop);
/// Starts "tlx-usb-telemetry" on the backends' HID, clock and threads; a thread that cannot start
/// is only logged. The thread belongs to the application: call stop_usb_telemetry before letting
/// it go.
void start_usb_telemetry(tarnell_platform::AppHandle& app, Backends const& backends);
/// Stops the application's TelemetryThread, when it has one.
void stop_usb_telemetry(tarnell_platform::AppHandle& app);

} // namespace tarnell_lib::usb_telemetry
