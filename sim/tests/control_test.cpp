/*
 * Tests the simulator's line-based control protocol and the environment switch that installs it.
 * run_control_line parses one command against a Bus, plus an optional BleAir and TindralBridge,
 * and answers "ok", "ok <number>" or "error ...". The tests check the parse edge cases and the
 * reports each command queues on a simulated keyboard. A small Unix-socket Client sends the same
 * lines to the server that simulation_from_environment opens when the socket variable is set. The
 * SelectBackends tests check which HID, USB, Bluetooth, configurator, release and updater settings
 * result from the variables, and that the real backends stay when the socket variable is unset.
 */
#include <chrono>
#include <cstdlib>
#include <tuple>

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <tarnell_lib/app_config.hpp>
#include <tarnell_lib/update.hpp>
#include <tlx_core/testing/temp_dir.hpp>
#include <tlx_pellum/client.hpp>
#include <tlx_sim/control.hpp>
#include <tlx_sim/simulation.hpp>
#include <vorn_core/device/identity.hpp>
#include <vorn_core/hid/link.hpp>

namespace sim {
namespace {

using namespace std::chrono_literals;
namespace proto = vorn_hid_proto;

TEST(ControlLine, ScriptsTheBus)
{
    Bus bus;
    struct Case {
        std::string line;
        std::string answer;
    };
    // The arguments are a product id and a serial; the answer carries the new device number after
    // "ok ".
    auto first = run_control_line(bus, "plug 1978 K1");
    ASSERT_TRUE(first.starts_with("ok "));
    auto device = first.substr(3);
    // The cases run in order on one bus, so their effects add up. For example, the DfuSe plug is
    // answered with device + 1 because the keyboard took the previous number. A bad value for
    // "silent" or a missing row for "press" is reported as an unknown command, not as a bad value.
    Case const cases[] = {
        { "press " + device + " 3 4", "ok" },
        { "release " + device + " 3 4", "ok" },
        { "layer " + device + " 2", "ok" },
        { "radio " + device + " 2.4.0", "ok" },
        { "radio " + device + " 2.4", "error bad radio version" },
        { "radio " + device + " 2.4.70000", "error bad radio version" },
        { "radio " + device + " 2.x.0", "error bad radio version" },
        { "silent " + device + " on", "ok" },
        { "silent " + device + " maybe", "error unknown command silent" },
        { "press " + device + " 3", "error unknown command press" },
        { "press " + device + " 300 1", "error bad column or row" },
        { "layer 99999 1", "error no keyboard with that device number" },
        { "plug zz", "error bad product id" },
        { "plug 0483:df11 X", "ok " + std::to_string(std::stoul(device) + 1) },
        { "unplug 99999", "error no such device" },
        { "", "error empty line" },
        { "dance", "error unknown command dance" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(run_control_line(bus, c.line), c.answer) << c.line;

    auto keyboard = bus.keyboard(static_cast<std::uint32_t>(std::stoul(device)));
    // "silent on" from the cases is still in effect; it is switched off before the queue is
    // drained.
    keyboard->set_silent(false);
    // The scripted reports are queued in order; the silent one (after "silent on") is not.
    std::vector<Bytes> reports;
    while (auto report = keyboard->next_report())
        reports.push_back(*report);
    // Press, release and layer each queue one report, in order, each ending with 0xFE; the radio
    // command and the press sent while silent queue nothing.
    EXPECT_EQ(reports, (std::vector<Bytes> { { 0x06, 3, 4, 0xFE }, { 0x07, 3, 4, 0xFE }, { 0x05, 2, 0xFE } }));
    // The radio report the program reads from then on carries the scripted version.
    keyboard->receive(Bytes { proto::command::kRadioInfo });
    auto radio = keyboard->next_report();
    ASSERT_TRUE(radio);
    auto parsed = proto::parse_report(*radio);
    ASSERT_TRUE(parsed.event);
    auto const* info = std::get_if<proto::RadioInfo>(&*parsed.event);
    ASSERT_TRUE(info && info->left);
    EXPECT_EQ(std::tuple(info->left->major, info->left->minor, info->left->patch), std::tuple(2, 4, 0));
    // The keyboard and the DfuSe bootloader plugged by the cases.
    EXPECT_EQ(bus.devices().size(), 2U);
    EXPECT_EQ(run_control_line(bus, "unplug " + device), "ok");
    // The handle taken before the unplug sees the disconnection.
    EXPECT_FALSE(keyboard->connected());
}

TEST(ControlLine, ScriptsTheBluetoothBoards)
{
    Bus bus;
    BleAir air;
    std::string const board = "/org/bluez/hci0/dev_C0_FF_EE_00_00_02";
    struct Case {
        std::string line;
        std::string answer;
    };
    Case const cases[] = {
        { "ble add " + board, "ok" },
        { "ble reach " + board + " nearby", "ok" },
        { "ble reach " + board + " far", "error bad reach" },
        { "ble reach /nowhere paired", "error no such board" },
        { "ble dance", "error unknown command ble" },
        { "ble remove /nowhere", "error no such board" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(run_control_line(bus, c.line, &air), c.answer) << c.line;
    // Without an air the command fails and leaves the board added earlier untouched.
    EXPECT_EQ(run_control_line(bus, "ble add " + board), "error no simulated Bluetooth");
    ASSERT_TRUE(air.keyboard(board));
    EXPECT_EQ(run_control_line(bus, "ble remove " + board, &air), "ok");
    EXPECT_FALSE(air.keyboard(board));
}

TEST(ControlLine, PlugsAndUnplugsTheBridge)
{
    Bus bus;
    tlx_core::FakeClock clock;
    auto bridge = std::make_shared<TindralBridge>(clock, TindralOptions {});
    EXPECT_EQ(run_control_line(bus, "bridge unplug", nullptr, bridge.get()), "ok");
    EXPECT_FALSE(bridge->plugged());
    EXPECT_EQ(run_control_line(bus, "bridge plug", nullptr, bridge.get()), "ok");
    EXPECT_TRUE(bridge->plugged());
    EXPECT_EQ(run_control_line(bus, "bridge dance", nullptr, bridge.get()), "error unknown command bridge");
    // Without a bridge pointer the bridge commands fail.
    EXPECT_EQ(run_control_line(bus, "bridge unplug"), "error no simulated bridge");
}

// A blocking client for the control socket: each ask sends one line and reads one
// newline-terminated answer.
class Client {
public:
    explicit Client(std::string const& path)
    {
        m_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        std::copy(path.begin(), path.end(), address.sun_path);
        m_connected = ::connect(m_fd, reinterpret_cast<sockaddr const*>(&address), sizeof(address)) == 0;
        // A 5 second receive timeout means a silent server ends ask with a partial answer instead
        // of blocking the test.
        timeval timeout { 5, 0 };
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    }
    ~Client() { ::close(m_fd); }
    bool connected() const { return m_connected; }

    std::string ask(std::string const& line)
    {
        auto text = line + "\n";
        // MSG_NOSIGNAL turns a closed peer into a send error instead of a SIGPIPE that would kill
        // the test process.
        if (::send(m_fd, text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size()))
            return "send failed";
        std::string answer;
        char c;
        // Reads one byte at a time until a newline, end of stream, error or timeout; the newline
        // is not kept.
        while (::recv(m_fd, &c, 1, 0) == 1 && c != '\n')
            answer.push_back(c);
        return answer;
    }

private:
    int m_fd { -1 };
    bool m_connected { false };
};

// Waits up to 5s. On anything but an event it marks the test failed and returns Closed so the
// caller can go on; the failure stands even where Closed was expected.
proto::HidEvent next_event(vorn_core::hid::HidLinkHandle& link)
{
    auto next = link.events.recv_timeout(5s);
    if (auto* event = std::get_if<proto::HidEvent>(&next))
        return *event;
    ADD_FAILURE() << "no event";
    return proto::Closed {};
}

// The switch end-to-end tests use: with the variable set, the program's HID and USB calls reach
// simulated keyboards that a test plugs, presses and unplugs over the socket.
TEST(SelectBackends, TheSocketDrivesTheProgramsDevices)
{
    tlx_core::testing::TempDir dir;
    auto path = (dir / "sim.sock").string();
    ::setenv(kSocketVariable, path.c_str(), 1);
    // Only a loopback configurator may stand in for the service: the sign-in token goes with it.
    ::setenv(kConfiguratorVariable, "https://pellum.example.org", 1);
    // The variables are read only while building; they are unset at once so later tests start from
    // a clean environment.
    auto simulation = simulation_from_environment();
    ::unsetenv(kSocketVariable);
    ::unsetenv(kConfiguratorVariable);
    ASSERT_TRUE(simulation);
    ASSERT_TRUE(simulation->control);
    auto const& backends = simulation->backends;
    // A configurator that is not loopback is ignored: the addresses stay at their defaults.
    EXPECT_EQ(backends.configurator, tlx_pellum::client::Addresses {});
    Client client(path);
    ASSERT_TRUE(client.connected());

    auto plugged = client.ask("plug 1978 K1");
    ASSERT_TRUE(plugged.starts_with("ok ")) << plugged;
    auto device = plugged.substr(3);
    auto boards = vorn_core::device::list_usb_boards(*backends.usb).value();
    ASSERT_EQ(boards.size(), 1U);
    EXPECT_EQ(boards[0].serial, "K1");

    auto link = vorn_core::hid::open_usb_hid_link(*backends.hid, 0x3297, 0x1978, { .serial = "K1" }).value();
    // A new link first yields the handshake and then the protocol version, before any scripted
    // report.
    EXPECT_TRUE(std::holds_alternative<proto::Handshake>(next_event(link)));
    EXPECT_TRUE(std::holds_alternative<proto::ProtocolVersion>(next_event(link)));
    EXPECT_EQ(client.ask("layer " + device + " 3"), "ok");
    EXPECT_EQ(client.ask("press " + device + " 5 1"), "ok");
    // The layer and key reports arrive in the order the lines were sent.
    EXPECT_EQ(next_event(link), proto::HidEvent(proto::Layer { 3 }));
    EXPECT_EQ(next_event(link), proto::HidEvent(proto::Key { 5, 1, true }));
    EXPECT_EQ(client.ask("unplug " + device), "ok");
    EXPECT_EQ(next_event(link), proto::HidEvent(proto::Closed {}));
    // The worker ends after reporting Closed, so the join returns.
    link.thread.join();
    EXPECT_TRUE(vorn_core::device::list_usb_boards(*backends.usb).value().empty());

    // Bluetooth LE too: the boards a test puts within reach are what the program lists.
    EXPECT_EQ(client.ask("ble add /org/bluez/hci0/dev_C0_FF_EE_00_00_02"), "ok");
    // ble() gives the simulated air's backend, so the board added over the socket is listed.
    auto listed = backends.ble()->list_boards().value();
    ASSERT_EQ(listed.size(), 1U);
    EXPECT_EQ(listed[0].id, "/org/bluez/hci0/dev_C0_FF_EE_00_00_02");
}

// A loopback configurator serves the API, the web site and, under "/static", the key pictures; the
// start script runs before the program first looks.
TEST(SelectBackends, ALoopbackConfiguratorAndTheStartScriptAreTaken)
{
    tlx_core::testing::TempDir dir;
    auto path = (dir / "sim.sock").string();
    ::setenv(kSocketVariable, path.c_str(), 1);
    ::setenv(kConfiguratorVariable, "http://127.0.0.1:4321/", 1);
    ::setenv(kStartScriptVariable, "plug 1977 A; ;plug 1978 B", 1);
    auto simulation = simulation_from_environment();
    ::unsetenv(kSocketVariable);
    ::unsetenv(kConfiguratorVariable);
    ::unsetenv(kStartScriptVariable);
    ASSERT_TRUE(simulation);
    EXPECT_EQ(simulation->backends.configurator, (tlx_pellum::client::Addresses { .production = "http://127.0.0.1:4321",
                                                      .staging = "http://127.0.0.1:4321",
                                                      .web = "http://127.0.0.1:4321",
                                                      .assets = "http://127.0.0.1:4321/static" }));
    auto boards = vorn_core::device::list_usb_boards(*simulation->backends.usb).value();
    ASSERT_EQ(boards.size(), 2U);
    EXPECT_EQ(boards[0].serial, "A");
    EXPECT_EQ(boards[1].serial, "B");
}

// Both release checks go to a loopback release server of the test's; without one (or with any
// other address) the radio check meets a closed port and the program's own keeps its servers.
TEST(SelectBackends, ALoopbackReleaseServerTakesBothChecks)
{
    struct Case {
        char const* url;
        std::string radio;
        std::vector<std::string> updater;
    };
    auto const version = std::string(tarnell_lib::app_version());
    // Only a loopback URL yields an updater. Any other URL, or none, points the radio check at
    // port 1 on loopback, where nothing listens.
    Case const cases[] = {
        { "http://127.0.0.1:4321/", "http://127.0.0.1:4321/update/brivane", { "http://127.0.0.1:4321/update/tarnell/" + version } },
        { "https://releases.example.org", "http://127.0.0.1:1/update/brivane", {} },
        { nullptr, "http://127.0.0.1:1/update/brivane", {} },
    };
    tlx_core::testing::TempDir dir;
    auto path = (dir / "sim.sock").string();
    for (auto const& c : cases) {
        // Labels each failure with the case's URL, or "unset".
        SCOPED_TRACE(c.url ? c.url : "unset");
        ::setenv(kSocketVariable, path.c_str(), 1);
        if (c.url)
            ::setenv(kReleasesVariable, c.url, 1);
        auto simulation = simulation_from_environment();
        ::unsetenv(kSocketVariable);
        ::unsetenv(kReleasesVariable);
        ASSERT_TRUE(simulation);
        auto const& backends = simulation->backends;
        ASSERT_TRUE(backends.radio);
        EXPECT_EQ(backends.radio->base, c.radio);
        EXPECT_TRUE(backends.radio->allow_http);
        if (c.updater.empty()) {
            EXPECT_FALSE(backends.updater);
            continue;
        }
        ASSERT_TRUE(backends.updater);
        EXPECT_EQ(backends.updater->endpoints, c.updater);
        // The updater reports the running program's version, the same one used in its endpoint
        // path.
        EXPECT_EQ(backends.updater->current_version, version);
        EXPECT_TRUE(backends.updater->allow_http);
        // The settings make a working updater: the key is a minisign key and plain HTTP is let through.
        EXPECT_TRUE(tarnell_lib::update::Updater::create(*backends.updater));
    }
}

TEST(SelectBackends, UnsetLeavesTheRealBackends)
{
    ::unsetenv(kSocketVariable);
    // Without the socket variable nothing is simulated, and system_backends gives hidapi, libusb,
    // default configurator addresses and no updater.
    EXPECT_FALSE(simulation_from_environment());
    auto backends = tarnell_lib::system_backends();
    EXPECT_EQ(backends.hid, vorn_core::hid::hidapi_backend());
    EXPECT_EQ(backends.usb, vorn_core::device::libusb_backend());
    EXPECT_EQ(backends.configurator, tlx_pellum::client::Addresses {});
    EXPECT_FALSE(backends.updater);
}

} // namespace
} // namespace sim
