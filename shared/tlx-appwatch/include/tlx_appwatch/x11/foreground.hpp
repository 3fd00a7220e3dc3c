// The X11 desktop: the window in front from the root window's _NET_ACTIVE_WINDOW, the process
// behind a window from _NET_WM_PID (or the X-Resource extension) and /proc/<pid>/exe, and the
// application windows from _NET_CLIENT_LIST with their _NET_WM_ICON.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <tlx_core/clock.hpp>

#include <tlx_appwatch/desktop.hpp>

namespace tlx_appwatch::x11 {

/// Window managers clear _NET_ACTIVE_WINDOW for a moment between two windows: "no window" counts
/// only once it has lasted this long.
inline constexpr auto kNoWindowSettle = std::chrono::milliseconds(250);
/// The longest the watch waits on the display before it looks at its stop request and timers.
inline constexpr auto kEventWindow = std::chrono::milliseconds(500);

/// The reason when no display is named.
inline constexpr char kNoDisplayReason[] = "no X display is reachable: DISPLAY is not set (the foreground watch needs X11)";
/// The reason when the named display refuses; the placeholder is its name.
inline constexpr char kDisplayRefusedReason[] = "no X display is reachable at {}";

/**
 * The desktop of an X display; `display` none means $DISPLAY when the watch starts. Waits for the
 * settling of "no window" run on `clock`.
 *
 *   backends.desktop = tlx_appwatch::x11::x11_desktop(std::nullopt, tlx_core::shared_system_clock());
 */
std::shared_ptr<Desktop> x11_desktop(std::optional<std::string> display, std::shared_ptr<tlx_core::Clock> clock);

} // namespace tlx_appwatch::x11
