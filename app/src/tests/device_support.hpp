// Scripted device sources for tests: the simulated USB bus and a Bluetooth LE backend whose
// boards a test sets.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <tlx_sim/bus.hpp>
#include <vorn_ble/backend.hpp>
#include <vorn_ble/uuid.hpp>

#include <tarnell_lib/backends.hpp>
#include <tarnell_lib/device.hpp>

namespace tarnell_lib::testing {

/// The boards a test lists; every change wakes the monitor at once.
class ScriptedBle {
public:
    void set_boards(std::vector<vorn_ble::BleBoard> boards)
    {
        {
            std::lock_guard lock(m_mutex);
            m_boards = std::move(boards);
            m_changed = true;
        }
        m_ready.notify_all();
    }

private:
    friend class ScriptedBleBackend;
    std::mutex m_mutex;
    std::condition_variable_any m_ready;
    std::vector<vorn_ble::BleBoard> m_boards;
    bool m_changed { false };
};

class ScriptedBleBackend final : public vorn_ble::BleBackend {
public:
    explicit ScriptedBleBackend(std::shared_ptr<ScriptedBle> script)
        : m_script(std::move(script))
    {
    }
    std::expected<std::vector<vorn_ble::BleBoard>, vorn_ble::BleError> list_boards() override
    {
        std::lock_guard lock(m_script->m_mutex);
        return m_script->m_boards;
    }
    void wait_for_change(tlx_core::Duration timeout, std::stop_token const& stop) override
    {
        std::unique_lock lock(m_script->m_mutex);
        m_script->m_ready.wait_for(lock, stop, timeout, [&] { return m_script->m_changed; });
        m_script->m_changed = false;
    }
    void stop_watcher() override { }
    std::expected<std::unique_ptr<vorn_ble::GattLink>, vorn_ble::BleError> open_link_with(
        std::string const&, vorn_ble::Uuid, vorn_ble::Uuid, vorn_ble::LinkOptions) override
    {
        return std::unexpected(vorn_ble::BleError::no_adapter());
    }

private:
    std::shared_ptr<ScriptedBle> m_script;
};

/// A HID backend that runs a hook before each listing, which every open of a link starts with;
/// the hook may refuse it with the HID library's text. Whatever the hook uses it must hold: a
/// background read may still list as a test ends.
class HookedHid final : public vorn_core::hid::HidBackend {
public:
    using Hook = std::function<std::optional<std::string>()>;

    HookedHid(std::shared_ptr<vorn_core::hid::HidBackend> inner, Hook hook)
        : m_inner(std::move(inner))
        , m_hook(std::move(hook))
    {
    }
    std::expected<std::vector<vorn_core::hid::HidDeviceInfo>, std::string> enumerate(std::uint16_t vid, std::uint16_t pid) override
    {
        if (auto refused = m_hook())
            return std::unexpected(std::move(*refused));
        return m_inner->enumerate(vid, pid);
    }
    std::expected<std::unique_ptr<vorn_core::hid::HidDevice>, std::string> open(std::string const& path) override
    {
        return m_inner->open(path);
    }

private:
    std::shared_ptr<vorn_core::hid::HidBackend> m_inner;
    Hook m_hook;
};

/// A bonded wireless Corvane (it advertises the keyboard's service), or a board of the maker's
/// without a model.
inline vorn_ble::BleBoard ble_board(std::string id, bool wireless_corvane, bool connected, std::optional<std::uint8_t> left = {})
{
    vorn_ble::BleBoard board;
    board.id = std::move(id);
    board.services = { vorn_ble::uuids::kDfuService };
    if (wireless_corvane)
        board.advertised = { vorn_ble::uuids::kAdvertised };
    board.connected = connected;
    board.bonded = true;
    if (!connected && wireless_corvane)
        board.rssi = -60;
    if (left)
        board.battery[1] = { vorn_ble::LevelState::Percent, *left };
    return board;
}

/// Backends over a simulated bus and scripted Bluetooth LE boards, on the given clock; the
/// services' addresses are the program's own.
inline Backends scripted_backends(std::shared_ptr<sim::Bus> bus, std::shared_ptr<ScriptedBle> ble, std::shared_ptr<tlx_core::Clock> clock)
{
    Backends backends;
    backends.hid = bus->hid_backend();
    backends.usb = bus->usb_backend();
    backends.ble = [ble]() -> std::unique_ptr<vorn_ble::BleBackend> { return std::make_unique<ScriptedBleBackend>(ble); };
    backends.clock = std::move(clock);
    backends.start_thread = start_named_thread;
    // A radio check reaches no server: a loopback port nobody listens on refuses it at once.
    backends.radio = RadioReleases { "http://127.0.0.1:1/update/brivane", "", tlx_pellum::http::make_curl_client(), true };
    return backends;
}

/// Waits, a few milliseconds at a time, for another thread to make the condition true.
inline bool eventually(std::function<bool()> const& condition, std::chrono::milliseconds limit = std::chrono::seconds(10))
{
    auto const until = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

/// Whether the host has written that command to the keyboard.
inline bool host_asked(sim::Keyboard const& keyboard, std::uint8_t command)
{
    return std::ranges::any_of(keyboard.host_writes(), [command](auto const& write) { return write.size() > 1 && write[1] == command; });
}

} // namespace tarnell_lib::testing
