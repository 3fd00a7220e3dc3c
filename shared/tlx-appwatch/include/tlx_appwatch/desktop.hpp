// The desktop as the watch sees it: a thread that follows the window in front and reports each
// change of the application, and a listing of the application windows shown now. The X11 desktop
// is the real one; tests hand in their own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <variant>
#include <vector>

#include <tlx_core/channel.hpp>
#include <tlx_core/guarded.hpp>

#include <tlx_appwatch/icons.hpp>
#include <tlx_appwatch/identity.hpp>

namespace tlx_appwatch {

/// The watch runs (the start report of a thread that follows the desktop).
struct WatchStarted {
    bool operator==(WatchStarted const&) const = default;
};
/// What the watch thread reports once: it runs, or the reason it cannot.
using StartReport = std::variant<WatchStarted, std::string>;

/// The last application id sent; the watch thread compares each change with it.
using LastReported = tlx_core::Guarded<std::optional<std::string>>;

/// What the watch thread holds while it follows the desktop.
struct WatchContext {
    std::shared_ptr<AppLookup const> lookup;
    std::shared_ptr<LastReported> last_reported;
    /// The change channel; the watch thread holds its only sender.
    tlx_core::Sender<std::optional<std::string>> sender;
    /// Called after each send, so the receiving side need not wait on the channel.
    std::function<void()> on_sent;
};

/// The window in front: the process it belongs to and its description (none for no window, a
/// desktop or panel window, or a process whose program cannot be read).
struct ForegroundWindow {
    std::optional<std::uint32_t> pid;
    std::optional<WindowInfo> info;
};

/**
 * One foreground change: the program's own windows are passed over; otherwise the window's
 * application id (none without a description) is stored and sent when it differs from the last
 * one sent. A closed channel drops it.
 */
void report_foreground(WatchContext& context, ForegroundWindow const& window);

/// One application window of a listing.
struct ListedWindow {
    std::optional<std::uint32_t> pid;
    std::optional<WindowInfo> info;
    /// The window's class name, the name of a program outside the catalogue.
    std::optional<std::string> class_name;
};

/// The application windows of the desktop at one moment, in the window manager's order.
class WindowListing {
public:
    virtual ~WindowListing() = default;
    virtual std::vector<ListedWindow> const& windows() const = 0;
    /// The picture the window carries, fetched when asked.
    virtual std::optional<icons::RgbaImage> icon(std::size_t index) = 0;
};

class Desktop {
public:
    virtual ~Desktop() = default;
    /// Called once on the thread that starts the watch, before any thread uses the desktop.
    virtual void prepare() { }
    /**
     * The body of "tlx-appwatch-winevent": sends exactly one start report, then the window in
     * front and every later change through report_foreground, until `stop` is requested. The
     * context goes when it returns, and with it the change channel's sender.
     */
    virtual void watch(WatchContext context, tlx_core::Sender<StartReport> report, std::stop_token stop) = 0;
    /// The application windows now; null when the desktop cannot be reached.
    virtual std::unique_ptr<WindowListing> list_windows() = 0;
};

} // namespace tlx_appwatch
