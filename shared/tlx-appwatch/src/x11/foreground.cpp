#include <tlx_appwatch/x11/foreground.hpp>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <mutex>
#include <set>

#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XRes.h>

#include <tlx_appwatch/text.hpp>

namespace tlx_appwatch::x11 {

namespace {

// ---- errors: a window may go between two requests about it

/// The displays this module opened. Errors on them are expected (a window that closed under a
/// request) and are ignored; errors on any other display go to the handler installed before.
struct ErrorHandling {
    std::mutex mutex;
    std::multiset<Display*> ours;
    XErrorHandler previous { nullptr };
};

ErrorHandling& error_handling()
{
    // Never destroyed: Xlib may call the handler from any thread until the process ends.
    static auto* handling = new ErrorHandling;
    return *handling;
}

int on_x_error(Display* display, XErrorEvent* event)
{
    XErrorHandler previous = nullptr;
    {
        auto& handling = error_handling();
        std::lock_guard lock(handling.mutex);
        if (handling.ours.contains(display))
            return 0;
        previous = handling.previous;
    }
    return previous ? previous(display, event) : 0;
}

void install_error_handler()
{
    static std::once_flag once;
    std::call_once(once, [] {
        XInitThreads();
        auto previous = XSetErrorHandler(on_x_error);
        auto& handling = error_handling();
        std::lock_guard lock(handling.mutex);
        handling.previous = previous;
    });
}

// ---- one connection of this module's own

enum AtomName : std::size_t {
    ActiveWindow,
    ClientList,
    WmPid,
    WmIcon,
    WmWindowType,
    TypeDesktop,
    TypeDock,
    TypeToolbar,
    TypeMenu,
    TypeUtility,
    TypeSplash,
    WmState,
    StateSkipTaskbar,
    GtkApplicationId,
    KdeDesktopFile,
    Utf8String,
    AtomCount,
};

constexpr std::array<char const*, AtomCount> kAtomNames = {
    "_NET_ACTIVE_WINDOW",
    "_NET_CLIENT_LIST",
    "_NET_WM_PID",
    "_NET_WM_ICON",
    "_NET_WM_WINDOW_TYPE",
    "_NET_WM_WINDOW_TYPE_DESKTOP",
    "_NET_WM_WINDOW_TYPE_DOCK",
    "_NET_WM_WINDOW_TYPE_TOOLBAR",
    "_NET_WM_WINDOW_TYPE_MENU",
    "_NET_WM_WINDOW_TYPE_UTILITY",
    "_NET_WM_WINDOW_TYPE_SPLASH",
    "_NET_WM_STATE",
    "_NET_WM_STATE_SKIP_TASKBAR",
    "_GTK_APPLICATION_ID",
    "_KDE_NET_WM_DESKTOP_FILE",
    "UTF8_STRING",
};

// The largest property read: a window's icons at a few sizes up to 256 × 256 fit well inside.
constexpr long kLargestProperty = 1L << 20;

class Connection {
public:
    static std::expected<std::unique_ptr<Connection>, std::string> open(std::optional<std::string> const& name)
    {
        auto display_name = name;
        if (!display_name) {
            if (char const* value = std::getenv("DISPLAY"); value && *value)
                display_name = value;
        }
        if (!display_name || display_name->empty())
            return std::unexpected(std::string(kNoDisplayReason));
        Display* display = XOpenDisplay(display_name->c_str());
        if (!display)
            return std::unexpected(fmt::format(fmt::runtime(kDisplayRefusedReason), *display_name));
        return std::unique_ptr<Connection>(new Connection(display));
    }

    ~Connection()
    {
        XCloseDisplay(m_display);
        auto& handling = error_handling();
        std::lock_guard lock(handling.mutex);
        handling.ours.erase(handling.ours.find(m_display));
    }
    Connection(Connection const&) = delete;
    Connection& operator=(Connection const&) = delete;

    Display* display() const { return m_display; }
    Window root() const { return DefaultRootWindow(m_display); }
    Atom atom(AtomName name) const { return m_atoms[name]; }

    /// The 32-bit values of a property (each in a long, as Xlib hands them over); none when absent.
    std::optional<std::vector<unsigned long>> cardinals(Window window, Atom property, Atom type, long count = kLargestProperty) const
    {
        Atom actual_type = None;
        int actual_format = 0;
        unsigned long items = 0;
        unsigned long after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(m_display, window, property, 0, count, False, type, &actual_type, &actual_format, &items, &after, &data) != Success)
            return std::nullopt;
        std::optional<std::vector<unsigned long>> values;
        if (data && actual_type != None && actual_format == 32) {
            auto const* longs = reinterpret_cast<unsigned long const*>(data);
            values.emplace(longs, longs + items);
        }
        if (data)
            XFree(data);
        return values;
    }

    /// An 8-bit text property; none when absent.
    std::optional<std::string> text(Window window, Atom property, Atom type) const
    {
        Atom actual_type = None;
        int actual_format = 0;
        unsigned long items = 0;
        unsigned long after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(m_display, window, property, 0, kLargestProperty, False, type, &actual_type, &actual_format, &items, &after, &data) != Success)
            return std::nullopt;
        std::optional<std::string> value;
        if (data && actual_type != None && actual_format == 8)
            value.emplace(reinterpret_cast<char const*>(data), items);
        if (data)
            XFree(data);
        return value;
    }

    std::optional<std::uint32_t> pid_of(Window window) const
    {
        if (auto values = cardinals(window, atom(WmPid), XA_CARDINAL, 1); values && !values->empty() && (*values)[0] != 0) {
            // A window of another machine names a process there.
            auto machine = text(window, XA_WM_CLIENT_MACHINE, XA_STRING);
            if (!machine || *machine == local_host())
                return static_cast<std::uint32_t>((*values)[0]);
            return std::nullopt;
        }
        if (!m_has_xres)
            return std::nullopt;
        // The server knows the process of a local client even when its window does not say.
        XResClientIdSpec spec { window, XRES_CLIENT_ID_PID_MASK };
        long count = 0;
        XResClientIdValue* ids = nullptr;
        std::optional<std::uint32_t> pid;
        if (XResQueryClientIds(m_display, 1, &spec, &count, &ids) == Success) {
            for (long i = 0; i < count && !pid; ++i) {
                if (ids[i].spec.mask & XRES_CLIENT_ID_PID_MASK) {
                    if (auto found = XResGetClientPid(&ids[i]); found > 0)
                        pid = static_cast<std::uint32_t>(found);
                }
            }
        }
        if (ids)
            XResClientIdsDestroy(count, ids);
        return pid;
    }

    std::vector<Atom> window_types(Window window) const
    {
        auto values = cardinals(window, atom(WmWindowType), XA_ATOM);
        return values ? std::vector<Atom>(values->begin(), values->end()) : std::vector<Atom> {};
    }

    std::optional<WindowClass> window_class(Window window) const
    {
        XClassHint hint {};
        if (!XGetClassHint(m_display, window, &hint))
            return std::nullopt;
        WindowClass found { hint.res_name ? text::latin1_to_utf8(hint.res_name) : std::string {},
                            hint.res_class ? text::latin1_to_utf8(hint.res_class) : std::string {} };
        if (hint.res_name)
            XFree(hint.res_name);
        if (hint.res_class)
            XFree(hint.res_class);
        return found;
    }

    /// The id the window declares for its application: GTK's application id, else the desktop
    /// entry KDE names (without ".desktop").
    std::optional<std::string> declared_app_id(Window window) const
    {
        if (auto id = text(window, atom(GtkApplicationId), atom(Utf8String))) {
            if (auto trimmed = trim_nuls(text::lossy_utf8(*id)))
                return trimmed;
        }
        if (auto file = text(window, atom(KdeDesktopFile), atom(Utf8String))) {
            auto id = text::lossy_utf8(*file);
            if (id.ends_with(".desktop"))
                id.resize(id.size() - std::string_view(".desktop").size());
            return trim_nuls(id);
        }
        return std::nullopt;
    }

    ForegroundWindow describe(Window window) const
    {
        if (window == None)
            return {};
        ForegroundWindow found;
        found.pid = pid_of(window);
        auto types = window_types(window);
        // The desktop and the panels are no application.
        if (std::ranges::any_of(types, [&](Atom type) { return type == atom(TypeDesktop) || type == atom(TypeDock); }))
            return found;
        if (!found.pid)
            return found;
        std::error_code error;
        auto exe = std::filesystem::read_symlink(fmt::format("/proc/{}/exe", *found.pid), error);
        if (error || exe.empty())
            return found;
        WindowInfo info;
        info.exe_path = text::lossy_utf8(exe.string());
        info.aumid = declared_app_id(window);
        info.window_class = window_class(window);
        found.info = std::move(info);
        return found;
    }

    Window active_window() const
    {
        auto values = cardinals(root(), atom(ActiveWindow), XA_WINDOW, 1);
        return values && !values->empty() ? static_cast<Window>((*values)[0]) : Window { None };
    }

private:
    explicit Connection(Display* display)
        : m_display(display)
    {
        {
            auto& handling = error_handling();
            std::lock_guard lock(handling.mutex);
            handling.ours.insert(display);
        }
        std::array<char*, AtomCount> names {};
        for (std::size_t i = 0; i < AtomCount; ++i)
            names[i] = const_cast<char*>(kAtomNames[i]);
        XInternAtoms(m_display, names.data(), AtomCount, False, m_atoms.data());
        int event_base = 0;
        int error_base = 0;
        m_has_xres = XResQueryExtension(m_display, &event_base, &error_base);
    }

    static std::string const& local_host()
    {
        static std::string const host = [] {
            std::array<char, 256> name {};
            if (::gethostname(name.data(), name.size() - 1) != 0)
                return std::string {};
            return std::string(name.data());
        }();
        return host;
    }

    Display* m_display;
    std::array<Atom, AtomCount> m_atoms {};
    bool m_has_xres { false };
};

// ---- the listing

class X11Listing final : public WindowListing {
public:
    explicit X11Listing(std::unique_ptr<Connection> connection)
        : m_connection(std::move(connection))
    {
        auto const& x = *m_connection;
        auto clients = x.cardinals(x.root(), x.atom(ClientList), XA_WINDOW);
        if (!clients)
            return;
        for (auto value : *clients) {
            auto window = static_cast<Window>(value);
            if (!is_app_window(window))
                continue;
            auto described = x.describe(window);
            auto window_class = x.window_class(window);
            m_windows.push_back({ described.pid, std::move(described.info),
                                  window_class && !window_class->name.empty() ? std::optional(window_class->name) : std::nullopt });
            m_ids.push_back(window);
        }
    }

    std::vector<ListedWindow> const& windows() const override { return m_windows; }

    std::optional<icons::RgbaImage> icon(std::size_t index) override
    {
        if (index >= m_ids.size())
            return std::nullopt;
        auto values = m_connection->cardinals(m_ids[index], m_connection->atom(WmIcon), XA_CARDINAL);
        if (!values)
            return std::nullopt;
        return icons::net_wm_icon_to_rgba(*values);
    }

private:
    /// A window the taskbar would show: no owner, not a panel, tool, menu or splash window, and
    /// not kept off the taskbar.
    bool is_app_window(Window window) const
    {
        auto const& x = *m_connection;
        Window owner = None;
        if (XGetTransientForHint(x.display(), window, &owner) && owner != None)
            return false;
        for (auto type : x.window_types(window)) {
            for (auto excluded : { TypeDesktop, TypeDock, TypeToolbar, TypeMenu, TypeUtility, TypeSplash }) {
                if (type == x.atom(excluded))
                    return false;
            }
        }
        if (auto states = x.cardinals(window, x.atom(WmState), XA_ATOM)) {
            if (std::ranges::find(*states, x.atom(StateSkipTaskbar)) != states->end())
                return false;
        }
        return true;
    }

    std::unique_ptr<Connection> m_connection;
    std::vector<ListedWindow> m_windows;
    std::vector<Window> m_ids;
};

// ---- the desktop

class X11Desktop final : public Desktop {
public:
    X11Desktop(std::optional<std::string> display, std::shared_ptr<tlx_core::Clock> clock)
        : m_display(std::move(display))
        , m_clock(std::move(clock))
    {
    }

    void prepare() override { install_error_handler(); }

    void watch(WatchContext context, tlx_core::Sender<StartReport> report, std::stop_token stop) override
    {
        install_error_handler();
        auto opened = Connection::open(m_display);
        if (!opened) {
            report.send(opened.error());
            return;
        }
        auto& x = **opened;
        // Declared before the stop callback that writes to it, so it is closed after that is gone.
        struct WakeEvent {
            int fd { ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK) };
            ~WakeEvent()
            {
                if (fd >= 0)
                    ::close(fd);
            }
        } const wake_event;
        int const wake = wake_event.fd;
        if (wake < 0) {
            report.send(std::string("the foreground watch could not make its wake-up event"));
            return;
        }
        std::stop_callback wake_on_stop(stop, [wake] {
            std::uint64_t one = 1;
            [[maybe_unused]] auto written = ::write(wake, &one, sizeof one);
        });

        XSelectInput(x.display(), x.root(), PropertyChangeMask);
        XFlush(x.display());
        report.send(WatchStarted {});
        report.close();

        // The window in front is followed too: a window manager may leave _NET_ACTIVE_WINDOW naming
        // a window that has closed when no other takes its place.
        Window followed = None;
        auto follow = [&](Window window) {
            if (followed != None && followed != window)
                XSelectInput(x.display(), followed, NoEventMask);
            if (window != None && window != followed)
                XSelectInput(x.display(), window, StructureNotifyMask);
            followed = window;
        };
        auto const first = x.active_window();
        follow(first);
        report_foreground(context, x.describe(first));
        // When the window in front went away; none while one is there. (A flag and a time rather
        // than an optional time point, which g++ 12 warns about at -O2.)
        bool no_window = false;
        tlx_core::Instant no_window_since {};
        while (!stop.stop_requested()) {
            bool changed = false;
            bool closed = false;
            while (XPending(x.display()) > 0) {
                XEvent event;
                XNextEvent(x.display(), &event);
                if (event.type == PropertyNotify && event.xproperty.window == x.root() && event.xproperty.atom == x.atom(ActiveWindow))
                    changed = true;
                else if (event.type == DestroyNotify && event.xdestroywindow.window == followed)
                    closed = true;
            }
            if (changed) {
                auto active = x.active_window();
                follow(active);
                if (active == None) {
                    if (!no_window)
                        no_window_since = m_clock->now();
                    no_window = true;
                } else {
                    no_window = false;
                    report_foreground(context, x.describe(active));
                }
            } else if (closed) {
                followed = None;
                if (!no_window)
                    no_window_since = m_clock->now();
                no_window = true;
            }
            auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(kEventWindow);
            if (no_window) {
                auto const settled = no_window_since + kNoWindowSettle;
                auto const now = m_clock->now();
                if (now >= settled) {
                    no_window = false;
                    report_foreground(context, {});
                } else {
                    wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(settled - now));
                }
            }
            std::array<pollfd, 2> fds { pollfd { ConnectionNumber(x.display()), POLLIN, 0 }, pollfd { wake, POLLIN, 0 } };
            if (::poll(fds.data(), fds.size(), static_cast<int>(wait.count())) < 0 && errno != EINTR)
                break;
            if (fds[0].revents & (POLLHUP | POLLERR))
                break;
        }
    }

    std::unique_ptr<WindowListing> list_windows() override
    {
        install_error_handler();
        auto opened = Connection::open(m_display);
        if (!opened)
            return nullptr;
        return std::make_unique<X11Listing>(std::move(*opened));
    }

private:
    std::optional<std::string> m_display;
    std::shared_ptr<tlx_core::Clock> m_clock;
};

} // namespace

std::shared_ptr<Desktop> x11_desktop(std::optional<std::string> display, std::shared_ptr<tlx_core::Clock> clock)
{
    return std::make_shared<X11Desktop>(std::move(display), std::move(clock));
}

} // namespace tlx_appwatch::x11
