// The X11 desktop against a real server: an Xvfb of the test's own with openbox managing it, and
// xlogo windows to bring to the front.
#include <tlx_appwatch/x11/foreground.hpp>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <tlx_core/testing/temp_dir.hpp>
#include <tlx_core/thread.hpp>

#include <tlx_appwatch/running.hpp>

// The test's own environment, copied into each child's environment.
extern char** environ;

namespace tlx_appwatch {
namespace {

using namespace std::chrono_literals;

/// A child process, ended and waited for when it goes.
class Child {
public:
    // argv[0] must be a full path, because posix_spawn does not search PATH. If the spawn fails,
    // m_pid stays 0 and the destructor does nothing.
    Child(std::vector<std::string> arguments, std::vector<std::string> environment = {})
    {
        std::vector<char*> argv;
        for (auto& argument : arguments)
            argv.push_back(argument.data());
        argv.push_back(nullptr);
        // A variable given here replaces the inherited one: with two DISPLAY entries a child
        // reads the first, the display the tests themselves run under.
        auto const name_of = [](std::string const& entry) { return entry.substr(0, entry.find('=')); };
        std::vector<std::string> env_text;
        for (char** entry = environ; *entry; ++entry) {
            std::string const inherited(*entry);
            if (std::ranges::none_of(environment, [&](std::string const& given) { return name_of(given) == name_of(inherited); }))
                env_text.push_back(inherited);
        }
        env_text.insert(env_text.end(), environment.begin(), environment.end());
        std::vector<char*> envp;
        for (auto& entry : env_text)
            envp.push_back(entry.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The child's stdout and stderr go to /dev/null.
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        if (posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0)
            m_pid = 0;
        posix_spawn_file_actions_destroy(&actions);
    }
    // SIGTERM and then waitpid, so the child is reaped before the object is gone.
    ~Child()
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            ::waitpid(m_pid, nullptr, 0);
        }
    }
    // Not copyable, so only one object ever ends and waits for a given child.
    Child(Child const&) = delete;
    Child& operator=(Child const&) = delete;
    pid_t pid() const { return m_pid; }

private:
    pid_t m_pid { 0 };
};

/// Waits a little at a time for another process or thread to make the condition true.
bool eventually(std::function<bool()> const& condition, std::chrono::milliseconds limit = 10s)
{
    auto const until = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

/// How long the server, its window manager and a test's windows may take to come up; tests run
/// side by side on a busy machine.
constexpr std::chrono::seconds kStartLimit { 60 };

// One Xvfb and one openbox serve every test of the suite. not_up holds the reason when they did
// not start.
class X11Server : public ::testing::Test {
protected:
    // Each TLX_ macro is an empty string when its program was not found.
    static bool installed() { return !std::string(TLX_XVFB).empty() && !std::string(TLX_OPENBOX).empty() && !std::string(TLX_XLOGO).empty(); }

    static void SetUpTestSuite()
    {
        not_up.clear();
        if (!installed())
            return;
        start_server();
        // A server that is gone without a reason means start_server stopped at the managing check,
        // which leaves not_up empty.
        if (!server && not_up.empty())
            not_up = "the window manager did not manage a window within the start limit";
    }

    static void start_server()
    {
        // Xvfb picks a free display itself and writes its number once it listens: other servers
        // may run on this machine at the same time.
        int numbers[2] = { -1, -1 };
        // Xvfb writes its display number to the write end of this pipe.
        if (::pipe(numbers) != 0) {
            not_up = "no pipe for Xvfb's display number";
            return;
        }
        ::fcntl(numbers[0], F_SETFD, FD_CLOEXEC);
        server = std::make_unique<Child>(std::vector<std::string> { TLX_XVFB, "-displayfd", std::to_string(numbers[1]), "-screen", "0",
            "640x480x24", "-nolisten", "tcp" });
        ::close(numbers[1]);
        std::string number;
        pollfd readable { numbers[0], POLLIN, 0 };
        int const limit_ms = static_cast<int>(std::chrono::milliseconds(kStartLimit).count());
        // The loop reads until a newline arrives, poll times out after kStartLimit, or the pipe
        // closes.
        while (number.find('\n') == std::string::npos && ::poll(&readable, 1, limit_ms) > 0) {
            char buffer[16];
            auto got = ::read(numbers[0], buffer, sizeof buffer);
            if (got <= 0)
                break;
            number.append(buffer, static_cast<std::size_t>(got));
        }
        ::close(numbers[0]);
        if (number.find('\n') == std::string::npos) {
            server.reset();
            not_up = "Xvfb did not report its display within the start limit";
            return;
        }
        display = ":" + number.substr(0, number.find('\n'));
        window_manager = std::make_unique<Child>(std::vector<std::string> { TLX_OPENBOX }, std::vector<std::string> { "DISPLAY=" + display });
        Display* probe = XOpenDisplay(display.c_str());
        if (!probe) {
            // Ends both children, so SetUp later fails with this reason.
            TearDownTestSuite();
            not_up = "the test's own display " + display + " does not open";
            return;
        }
        // openbox names itself before it is ready to manage windows: it is ready once a window
        // of ours shows in its client list.
        Window ready = XCreateSimpleWindow(probe, DefaultRootWindow(probe), 0, 0, 10, 10, 0, 0, 0);
        XMapWindow(probe, ready);
        XFlush(probe);
        bool const managed = eventually(
            [&] {
                auto const windows = clients(probe);
                return std::ranges::find(windows, ready) != windows.end();
            },
            kStartLimit);
        XDestroyWindow(probe, ready);
        XFlush(probe);
        // Waits for the probe window to leave the client list, so the tests start with no windows.
        // The result is ignored.
        eventually([&] { return clients(probe).empty(); }, kStartLimit);
        if (!managed) {
            XCloseDisplay(probe);
            TearDownTestSuite();
            return;
        }
        XCloseDisplay(probe);
    }

    static void TearDownTestSuite()
    {
        // The window manager goes first, while its server is still there.
        window_manager.reset();
        server.reset();
    }

    void SetUp() override
    {
        if (!installed())
            GTEST_SKIP() << "needs Xvfb, openbox and xlogo";
        ASSERT_TRUE(server) << not_up;
        auto xlogo = std::filesystem::canonical(TLX_XLOGO).string();
        auto [sender, receiver] = tlx_core::make_channel<std::optional<std::string>>();
        // The one catalogue entry targets xlogo's canonical path, which is also the path reported
        // for the running xlogo.
        context.emplace(WatchContext {
            std::make_shared<AppLookup const>(build_app_lookup({ { "test.logo", "test.logo", xlogo, std::nullopt, std::nullopt } })),
            std::make_shared<LastReported>(), std::move(sender), {} });
        changes.emplace(std::move(receiver));
    }

    /// Starts the watch and answers its start report.
    StartReport start(std::shared_ptr<Desktop> const& desktop)
    {
        auto [report_sender, report_receiver] = tlx_core::make_channel<StartReport>();
        watch = tlx_core::spawn_named_jthread("tlx-appwatch-winevent",
            [desktop, context = std::move(*context), report = std::move(report_sender)](std::stop_token stop) mutable {
                desktop->watch(std::move(context), std::move(report), stop);
            });
        auto report = report_receiver.recv_timeout(10s);
        EXPECT_TRUE(std::holds_alternative<StartReport>(report));
        return std::holds_alternative<StartReport>(report) ? std::get<StartReport>(report) : StartReport { "no report" };
    }

    /// The changes that arrive within `window`.
    std::vector<std::optional<std::string>> changes_within(std::chrono::milliseconds window)
    {
        // Timeouts are skipped, and the loop ends when the window of time has passed.
        std::vector<std::optional<std::string>> got;
        auto const until = std::chrono::steady_clock::now() + window;
        for (auto now = std::chrono::steady_clock::now(); now < until; now = std::chrono::steady_clock::now()) {
            auto next = changes->recv_timeout(until - now);
            if (auto* change = std::get_if<std::optional<std::string>>(&next))
                got.push_back(*change);
        }
        return got;
    }

    /// Asks the window manager to bring the window to the front, as a pager does.
    static void activate(Display* x, Window window)
    {
        XEvent event {};
        event.xclient.type = ClientMessage;
        event.xclient.window = window;
        event.xclient.message_type = XInternAtom(x, "_NET_ACTIVE_WINDOW", False);
        event.xclient.format = 32;
        // The message goes to the root window with the substructure masks, so the window manager
        // receives it.
        event.xclient.data.l[0] = 2;
        event.xclient.data.l[1] = CurrentTime;
        XSendEvent(x, DefaultRootWindow(x), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
        XFlush(x);
    }

    /// The next change, waiting as long as a busy machine may need.
    std::optional<std::optional<std::string>> next_change()
    {
        auto next = changes->recv_timeout(kStartLimit);
        if (auto* change = std::get_if<std::optional<std::string>>(&next))
            return *change;
        return std::nullopt;
    }

    /// The windows the window manager manages.
    static std::vector<Window> clients(Display* x)
    {
        // Reads up to 64 windows. Xlib hands format-32 data over as longs, hence the cast to
        // unsigned long. A missing property gives an empty list.
        Atom list = XInternAtom(x, "_NET_CLIENT_LIST", False);
        Atom type = None;
        int format = 0;
        unsigned long items = 0;
        unsigned long after = 0;
        unsigned char* data = nullptr;
        XGetWindowProperty(x, DefaultRootWindow(x), list, 0, 64, False, XA_WINDOW, &type, &format, &items, &after, &data);
        std::vector<Window> windows;
        if (data) {
            auto const* values = reinterpret_cast<unsigned long const*>(data);
            windows.assign(values, values + items);
            XFree(data);
        }
        return windows;
    }

    /// Waits until the window manager manages `count` windows.
    static bool managing(Display* x, std::size_t count)
    {
        return eventually([&] { return clients(x).size() == count; }, kStartLimit);
    }

    static std::string display;
    static std::string not_up;
    static std::unique_ptr<Child> server;
    static std::unique_ptr<Child> window_manager;
    // Built in SetUp and moved out by start.
    std::optional<WatchContext> context;
    std::optional<tlx_core::Receiver<std::optional<std::string>>> changes;
    std::jthread watch;
};

std::string X11Server::display;
std::string X11Server::not_up;
std::unique_ptr<Child> X11Server::server;
std::unique_ptr<Child> X11Server::window_manager;

TEST_F(X11Server, TheWatchReportsEachChangeOfApplicationOnce)
{
    auto desktop = x11::x11_desktop(display, tlx_core::shared_system_clock());
    desktop->prepare();
    ASSERT_TRUE(std::holds_alternative<WatchStarted>(start(desktop)));
    // Nothing has been reported yet because no window exists.
    EXPECT_EQ(changes_within(300ms), std::vector<std::optional<std::string>> {}); // nothing in front yet

    Child first({ TLX_XLOGO, "-geometry", "100x100+0+0" }, { "DISPLAY=" + display });
    EXPECT_EQ(next_change(), std::optional<std::optional<std::string>>("test.logo"));

    // A second window of the same program, then back to the first: nothing to say.
    Display* x = XOpenDisplay(display.c_str());
    ASSERT_NE(x, nullptr);
    Child second({ TLX_XLOGO, "-geometry", "100x100+200+0" }, { "DISPLAY=" + display });
    // Both xlogo windows must be managed before silence is checked, since they share the id
    // test.logo.
    EXPECT_TRUE(managing(x, 2));
    EXPECT_EQ(changes_within(1500ms), std::vector<std::optional<std::string>> {});

    // The program's own window is passed over as if it had not come to the front.
    Window own = XCreateSimpleWindow(x, DefaultRootWindow(x), 0, 200, 100, 100, 0, 0, 0);
    XMapWindow(x, own);
    XFlush(x);
    // Gives the window manager time to map the window before asking it to bring the window
    // forward.
    std::this_thread::sleep_for(300ms);
    activate(x, own);
    EXPECT_EQ(changes_within(1500ms), std::vector<std::optional<std::string>> {});

    // Closing every window leaves nothing in front, once that has lasted.
    XDestroyWindow(x, own);
    XFlush(x);
    ::kill(first.pid(), SIGTERM);
    ::kill(second.pid(), SIGTERM);
    // Nothing in front is reported once, as an empty id.
    EXPECT_EQ(next_change(), std::optional<std::optional<std::string>>(std::optional<std::string> {}));
    EXPECT_EQ(changes_within(500ms), std::vector<std::optional<std::string>> {});
    XCloseDisplay(x);

    // Stopping ends the watch and with it the change channel.
    watch.request_stop();
    auto const asked = std::chrono::steady_clock::now();
    watch.join();
    // The watch has to notice the stop within 2 s.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s);
    // When the watch ends, it drops the change sender, so the receiver reports Disconnected.
    EXPECT_EQ(std::get<tlx_core::RecvStatus>(changes->recv_timeout(1s)), tlx_core::RecvStatus::Disconnected);
}

TEST_F(X11Server, ListingNamesTheApplicationWindowsWithTheirIcons)
{
    Child logo({ TLX_XLOGO }, { "DISPLAY=" + display });
    auto desktop = x11::x11_desktop(display, tlx_core::shared_system_clock());
    std::unique_ptr<WindowListing> listing;
    // The listing is repeated until xlogo's window shows up.
    ASSERT_TRUE(eventually(
        [&] {
            listing = desktop->list_windows();
            return listing && !listing->windows().empty();
        },
        kStartLimit));
    auto const& window = listing->windows().front();
    EXPECT_EQ(window.pid, static_cast<std::uint32_t>(logo.pid()));
    ASSERT_TRUE(window.info.has_value());
    EXPECT_EQ(window.info->exe_path, std::filesystem::canonical(TLX_XLOGO).string());
    // The window class holds an instance part and a class part.
    EXPECT_EQ(window.info->window_class, (WindowClass { "xlogo", "XLogo" }));
    EXPECT_EQ(window.class_name, "XLogo");
    auto icon = listing->icon(0);
    ASSERT_TRUE(icon.has_value());
    EXPECT_GT(icon->width, 0u);
    // RGBA uses 4 bytes per pixel.
    EXPECT_EQ(icon->pixels.size(), std::size_t { icon->width } * icon->height * 4);

    tlx_core::testing::TempDir icons;
    // With an empty lookup and catalogue, the id is the normalised program path, the name comes
    // from the window class, and the icon is cached under the given folder.
    auto const apps = spawn_running_lister(desktop, std::make_shared<AppLookup const>(), std::make_shared<CatalogIndex const>(),
        IconPlace { icons.path().string(), std::nullopt });
    ASSERT_EQ(apps.size(), 1u);
    EXPECT_EQ(apps[0].id, normalize_path(std::filesystem::canonical(TLX_XLOGO).string()));
    EXPECT_EQ(apps[0].name, "XLogo");
    ASSERT_TRUE(apps[0].icon.has_value());
    EXPECT_TRUE(std::filesystem::is_regular_file(*apps[0].icon->path));
}

// ":64999" is used as a display that cannot be reached.
TEST(X11DesktopStart, NoDisplayGivesTheReason)
{
    auto refused = x11::x11_desktop(":64999", tlx_core::shared_system_clock());
    auto [sender, receiver] = tlx_core::make_channel<StartReport>();
    auto [changes, change_receiver] = tlx_core::make_channel<std::optional<std::string>>();
    WatchContext context { std::make_shared<AppLookup const>(), std::make_shared<LastReported>(), std::move(changes), {} };
    // With no display, watch returns on this thread after sending the reason.
    refused->watch(std::move(context), std::move(sender), {});
    auto report = receiver.recv_timeout(1s);
    ASSERT_TRUE(std::holds_alternative<StartReport>(report));
    EXPECT_EQ(std::get<StartReport>(report), StartReport { "no X display is reachable at :64999" });
    // The change sender was dropped without any change being sent.
    EXPECT_EQ(std::get<tlx_core::RecvStatus>(change_receiver.try_recv()), tlx_core::RecvStatus::Disconnected);
    EXPECT_EQ(refused->list_windows(), nullptr);
}

} // namespace
} // namespace tlx_appwatch
