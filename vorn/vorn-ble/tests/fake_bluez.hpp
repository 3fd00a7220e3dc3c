// A private system bus with python-dbusmock's bluez5 template, driven over D-Bus by the tests.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include <sdbus-c++/sdbus-c++.h>

namespace vorn_ble::testing {

using Props = std::map<std::string, sdbus::Variant>;
using Method = sdbus::Struct<std::string, std::string, std::string, std::string>;

class FakeBluez {
public:
    /// Starts dbus-daemon and the mock; DBUS_SYSTEM_BUS_ADDRESS points at them until destruction.
    FakeBluez();
    ~FakeBluez();
    FakeBluez(FakeBluez const&) = delete;
    FakeBluez& operator=(FakeBluez const&) = delete;

    std::string add_adapter(std::string const& name = "hci0");
    /// An unpaired, unconnected device, announced with a signal strength as if just heard.
    std::string add_device(std::string const& address, std::string const& alias, std::string const& adapter = "hci0");
    void pair(std::string const& address, std::string const& adapter = "hci0");
    void connect(std::string const& address, std::string const& adapter = "hci0");
    void disconnect(std::string const& address, std::string const& adapter = "hci0");
    void remove_device(std::string const& path, std::string const& adapter = "hci0");

    /// Changes properties and emits PropertiesChanged.
    void update(std::string const& path, std::string const& interface, Props const& changed);
    void add_object(std::string const& path, std::string const& interface, Props const& properties,
        std::vector<Method> const& methods);
    /// Replaces a method with Python code, e.g. one that raises a BlueZ error.
    void add_method(std::string const& path, std::string const& interface, std::string const& name, std::string const& code,
        std::string const& in_signature = "");
    void add_properties(std::string const& path, std::string const& interface, Props const& properties);
    /// From now on `method` never answers, as bluetoothd stuck on a board; the mock serves every
    /// other call and signal meanwhile.
    void hang(std::string const& path, std::string const& interface, std::string const& method);

    /// A GATT service, with its characteristics answering ReadValue from Value and taking every write.
    std::string add_service(std::string const& device, int handle, std::string const& uuid);
    std::string add_characteristic(std::string const& service, int handle, std::string const& uuid,
        std::vector<std::uint8_t> const& value, std::uint16_t mtu = 185);
    std::string add_descriptor(std::string const& characteristic, int handle, std::string const& uuid,
        std::vector<std::uint8_t> const& value);

    /// Arguments of every call of `method` on `path`, oldest first.
    std::vector<std::vector<sdbus::Variant>> calls(std::string const& path, std::string const& method);

    static std::string device_path(std::string const& address, std::string const& adapter = "hci0");

private:
    void mock_call(std::string const& path, std::string const& interface, std::string const& method,
        std::function<void(sdbus::MethodCall&)> const& arguments, std::function<void(sdbus::MethodReply&)> const& results = {});

    int m_daemon_pid = 0;
    int m_mock_pid = 0;
    std::unique_ptr<sdbus::IConnection> m_connection;
};

} // namespace vorn_ble::testing
