/*
 * Starts a private dbus-daemon, points DBUS_SYSTEM_BUS_ADDRESS at it, and runs python-dbusmock's
 * bluez5 template as a child process on that bus. Every helper then goes through mock_call, which
 * opens a proxy on org.bluez at the given path, lets one lambda append arguments and, when given,
 * another lambda read the reply. Device, pairing and connection helpers call the mock's
 * org.bluez.Mock methods on "/". Object, method and property helpers call
 * org.freedesktop.DBus.Mock to add GATT services, characteristics and descriptors under a device
 * path. The destructor closes the connection first, then stops the mock and the daemon, and
 * finally clears the variable.
 */
#include "fake_bluez.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

namespace vorn_ble::testing {

namespace {

// Reads one line of at most 511 characters and strips any trailing newline or carriage return; a
// stream that ends before any line throws.
std::string read_line(FILE* file)
{
    char buffer[512] {};
    if (std::fgets(buffer, sizeof buffer, file) == nullptr)
        throw std::runtime_error("dbus-daemon printed nothing");
    std::string line(buffer);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.pop_back();
    return line;
}

} // namespace

FakeBluez::FakeBluez()
{
    // With --fork the daemon detaches, so pclose returns while the bus stays up; the code reads
    // the address line first, then the pid line.
    FILE* daemon = ::popen("dbus-daemon --session --fork --print-address=1 --print-pid=1", "r");
    if (daemon == nullptr)
        throw std::runtime_error("cannot start dbus-daemon");
    auto address = read_line(daemon);
    // stoi throws when the second line is not a number.
    m_daemon_pid = std::stoi(read_line(daemon));
    ::pclose(daemon);
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);

    // fork comes after setenv, so the child inherits the private bus address and the mock's
    // --system bus is this daemon.
    m_mock_pid = ::fork();
    if (m_mock_pid == 0) {
        // The child's stdout and stderr go to /dev/null; if execl fails, _exit(127) keeps the
        // child from running on into the test's own code.
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::execl("/usr/bin/python3", "python3", "-m", "dbusmock", "--system", "-t", "bluez5", nullptr);
        ::_exit(127);
    }
    // gdbus waits up to 10 s for the name org.bluez to appear on the system bus, which now means
    // the private one.
    if (std::system("gdbus wait --system --timeout 10 org.bluez") != 0)
        throw std::runtime_error("the BlueZ mock did not come up");
    // The connection is made only after the mock owns its name, so the first mock_call finds it.
    m_connection = sdbus::createSystemBusConnection();
}

FakeBluez::~FakeBluez()
{
    // The connection is closed before the daemon it is attached to is killed.
    m_connection.reset();
    // The mock is a child here and is reaped with waitpid; the daemon forked itself away, so it is
    // only signalled.
    if (m_mock_pid > 0) {
        ::kill(m_mock_pid, SIGTERM);
        ::waitpid(m_mock_pid, nullptr, 0);
    }
    if (m_daemon_pid > 0)
        ::kill(m_daemon_pid, SIGTERM);
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

// For example "aa:bb:cc:dd:ee:ff" on hci0 gives "/org/bluez/hci0/dev_AA_BB_CC_DD_EE_FF"; no bus is
// involved.
std::string FakeBluez::device_path(std::string const& address, std::string const& adapter)
{
    std::string name = address;
    std::ranges::replace(name, ':', '_');
    // The cast to unsigned char keeps toupper's argument non-negative.
    std::ranges::transform(name, name.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return fmt::format("/org/bluez/{}/dev_{}", adapter, name);
}

void FakeBluez::mock_call(std::string const& path, std::string const& interface, std::string const& method,
    std::function<void(sdbus::MethodCall&)> const& arguments, std::function<void(sdbus::MethodReply&)> const& results)
{
    auto proxy = sdbus::createProxy(*m_connection, "org.bluez", path);
    auto call = proxy->createMethodCall(interface, method);
    arguments(call);
    // sdbus takes the timeout in microseconds, so 5'000'000 is five seconds.
    auto reply = proxy->callMethod(call, 5'000'000);
    // Calls with no return value pass an empty results function and skip the reply.
    if (results)
        results(reply);
}

std::string FakeBluez::add_adapter(std::string const& name)
{
    std::string path;
    mock_call("/", "org.bluez.Mock", "AddAdapter", [&](auto& call) { call << name << std::string("test host"); },
        [&](auto& reply) { reply >> path; });
    return path;
}

std::string FakeBluez::add_device(std::string const& address, std::string const& alias, std::string const& adapter)
{
    std::string path;
    mock_call("/", "org.bluez.Mock", "AddDevice", [&](auto& call) { call << adapter << address << alias; },
        [&](auto& reply) { reply >> path; });
    return path;
}

void FakeBluez::pair(std::string const& address, std::string const& adapter)
{
    mock_call("/", "org.bluez.Mock", "PairDevice", [&](auto& call) { call << adapter << address << std::int32_t { 0 }; });
}

void FakeBluez::connect(std::string const& address, std::string const& adapter)
{
    mock_call("/", "org.bluez.Mock", "ConnectDevice", [&](auto& call) { call << adapter << address; });
}

void FakeBluez::disconnect(std::string const& address, std::string const& adapter)
{
    mock_call("/", "org.bluez.Mock", "DisconnectDevice", [&](auto& call) { call << adapter << address; });
}

void FakeBluez::remove_device(std::string const& path, std::string const& adapter)
{
    // RemoveDevice goes through the adapter's own Adapter1 interface, not the Mock one, and the
    // path is sent typed as an object path.
    mock_call("/org/bluez/" + adapter, "org.bluez.Adapter1", "RemoveDevice",
        [&](auto& call) { call << sdbus::ObjectPath(path); });
}

void FakeBluez::update(std::string const& path, std::string const& interface, Props const& changed)
{
    mock_call(path, "org.freedesktop.DBus.Mock", "UpdateProperties", [&](auto& call) { call << interface << changed; });
}

void FakeBluez::add_object(std::string const& path, std::string const& interface, Props const& properties,
    std::vector<Method> const& methods)
{
    mock_call("/", "org.freedesktop.DBus.Mock", "AddObject",
        [&](auto& call) { call << path << interface << properties << methods; });
}

void FakeBluez::add_method(std::string const& path, std::string const& interface, std::string const& name,
    std::string const& code, std::string const& in_signature)
{
    // The out signature is empty, so the replaced method returns nothing.
    mock_call(path, "org.freedesktop.DBus.Mock", "AddMethod",
        [&](auto& call) { call << interface << name << in_signature << std::string() << code; });
}

void FakeBluez::add_properties(std::string const& path, std::string const& interface, Props const& properties)
{
    mock_call(path, "org.freedesktop.DBus.Mock", "AddProperties", [&](auto& call) { call << interface << properties; });
}

void FakeBluez::hang(std::string const& path, std::string const& interface, std::string const& method)
{
    // NOTE: dbus-python answers a method whose function names reply callbacks only when they are
    // called; the mock's methods take such keywords and drop them, so the call is never answered.
    add_method(path, "org.bluez.Mock.Test", "Hang",
        "self.methods[args[0]][args[1]][3]._dbus_async_callbacks = ('hang_reply', 'hang_error')", "ss");
    // The helper is installed on `path` before it is called, and each hang reinstalls it there.
    mock_call(path, "org.bluez.Mock.Test", "Hang", [&](auto& call) { call << interface << method; });
}

std::string FakeBluez::add_service(std::string const& device, int handle, std::string const& uuid)
{
    // The handle becomes four lower-case hex digits: handle 10 gives device + "/service000a".
    auto path = fmt::format("{}/service{:04x}", device, handle);
    add_object(path, "org.bluez.GattService1",
        Props { { "UUID", sdbus::Variant(uuid) }, { "Device", sdbus::Variant(sdbus::ObjectPath(device)) },
            { "Primary", sdbus::Variant(true) } },
        {});
    return path;
}

std::string FakeBluez::add_characteristic(std::string const& service, int handle, std::string const& uuid,
    std::vector<std::uint8_t> const& value, std::uint16_t mtu)
{
    auto path = fmt::format("{}/char{:04x}", service, handle);
    // ReadValue returns the current Value property, so a later update() of Value changes what
    // reads return.
    std::string read = "ret = self.props['org.bluez.GattCharacteristic1']['Value']";
    // WriteValue, StartNotify and StopNotify carry no code, so they accept their arguments and
    // return nothing; calls() shows what they received.
    add_object(path, "org.bluez.GattCharacteristic1",
        Props { { "UUID", sdbus::Variant(uuid) }, { "Service", sdbus::Variant(sdbus::ObjectPath(service)) },
            { "Value", sdbus::Variant(value) }, { "Notifying", sdbus::Variant(false) },
            { "Flags", sdbus::Variant(std::vector<std::string> { "read", "write", "write-without-response", "notify" }) },
            { "MTU", sdbus::Variant(mtu) } },
        { Method { "ReadValue", "a{sv}", "ay", read }, Method { "WriteValue", "aya{sv}", "", "" },
            Method { "StartNotify", "", "", "" }, Method { "StopNotify", "", "", "" } });
    return path;
}

std::string FakeBluez::add_descriptor(std::string const& characteristic, int handle, std::string const& uuid,
    std::vector<std::uint8_t> const& value)
{
    // For example, handle 16 gives characteristic + "/desc0010".
    auto path = fmt::format("{}/desc{:04x}", characteristic, handle);
    std::string read = "ret = self.props['org.bluez.GattDescriptor1']['Value']";
    add_object(path, "org.bluez.GattDescriptor1",
        Props { { "UUID", sdbus::Variant(uuid) }, { "Characteristic", sdbus::Variant(sdbus::ObjectPath(characteristic)) },
            { "Value", sdbus::Variant(value) } },
        { Method { "ReadValue", "a{sv}", "ay", read } });
    return path;
}

std::vector<std::vector<sdbus::Variant>> FakeBluez::calls(std::string const& path, std::string const& method)
{
    std::vector<sdbus::Struct<std::uint64_t, std::vector<sdbus::Variant>>> raw;
    mock_call(path, "org.freedesktop.DBus.Mock", "GetMethodCalls", [&](auto& call) { call << method; },
        [&](auto& reply) { reply >> raw; });
    std::vector<std::vector<sdbus::Variant>> out;
    // The uint64 first member of each entry is dropped; only the argument lists are kept, in the
    // order the mock returned them.
    for (auto const& entry : raw)
        out.push_back(std::get<1>(entry));
    return out;
}

} // namespace vorn_ble::testing
