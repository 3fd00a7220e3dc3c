// Scripting simulated devices from outside the process: a Unix socket speaking one command per line.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <tlx_sim/ble_keyboard.hpp>
#include <tlx_sim/bus.hpp>
#include <tlx_sim/tindral_bridge.hpp>

namespace sim {

/// Environment variable that turns the simulated backends on, naming the control socket.
inline constexpr char kSocketVariable[] = "TLX_SIM_SOCKET";
/// With the simulated backends on, sends every configurator request (API, web site, asset host)
/// to this loopback base address instead of the service.
inline constexpr char kConfiguratorVariable[] = "TLX_SIM_PELLUM_URL";
/// With the simulated backends on, asks this loopback base address instead of the release servers
/// for the radio firmware ("<base>/update/brivane") and the program's own updates
/// ("<base>/update/tarnell/<running version>").
inline constexpr char kReleasesVariable[] = "TLX_SIM_RELEASES_URL";
/// With the simulated backends on, script lines separated by ';' run before the program starts
/// (keyboards already plugged in when it looks for the first time).
inline constexpr char kStartScriptVariable[] = "TLX_SIM_START";

/**
 * Runs one script line against the bus and answers one line. Lines:
 *   plug <pid> [serial]          plug <vid>:<pid> [serial]      → "ok <device>"
 *   unplug <device>              → "ok"
 *   press|release <device> <col> <row>
 *   layer <device> <n>
 *   silent <device> on|off
 *   radio <device> <major>.<minor>.<patch>         the left half's radio version in the radio report
 *   halfkay <device> fail-writes <n>               the HalfKay bootloader's next n reports fail
 *   dfu <device> stall|error|hang|disconnect <k>   the DfuSe bootloader's request k (from 0) does so
 *   ble add <board>              a bonded wireless Corvane within reach, answering as the cable does
 *   ble reach <board> connected|nearby|paired
 *   ble remove <board>
 *   bridge plug|unplug           the wireless Corvane's Tindral bridge on its own USB stack
 * Numbers are decimal except vid and pid (hexadecimal). Failures answer "error <why>". The ble
 * lines need the air, the bridge lines the bridge.
 */
std::string run_control_line(Bus& bus, std::string_view line, BleAir* air = nullptr, TindralBridge* bridge = nullptr);

/// Listens on a Unix socket and runs each line of each connection (one at a time) against the
/// bus. Only processes of the same user may connect.
class ControlServer {
public:
    static std::expected<std::unique_ptr<ControlServer>, std::string> start(std::filesystem::path path, std::shared_ptr<Bus> bus,
        std::shared_ptr<BleAir> air = nullptr, std::shared_ptr<TindralBridge> bridge = nullptr);
    ~ControlServer();
    ControlServer(ControlServer const&) = delete;
    ControlServer& operator=(ControlServer const&) = delete;

private:
    ControlServer(std::filesystem::path path, std::shared_ptr<Bus> bus, std::shared_ptr<BleAir> air,
        std::shared_ptr<TindralBridge> bridge, int listener);
    void serve();
    void serve_connection(int connection);

    std::filesystem::path m_path;
    std::shared_ptr<Bus> m_bus;
    std::shared_ptr<BleAir> m_air;
    std::shared_ptr<TindralBridge> m_bridge;
    int m_listener;
    std::mutex m_mutex;
    int m_connection { -1 };
    bool m_stopping { false };
    std::thread m_thread;
};

} // namespace sim
