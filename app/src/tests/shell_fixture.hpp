// A headless application with temporary XDG folders, set up as the program sets itself up.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <tlx_core/testing/temp_dir.hpp>

#include <tarnell_lib/app_config.hpp>
#include <tarnell_lib/backends.hpp>
#include <tarnell_lib/battery.hpp>
#include <tarnell_lib/dispatcher.hpp>
#include <tarnell_lib/lib.hpp>
#include <tarnell_lib/logs.hpp>
#include <tarnell_lib/usb_telemetry.hpp>
#include <tarnell_platform/headless.hpp>

#include "device_support.hpp"
#include "stepping_clock.hpp"
#include "thread_clocks.hpp"

namespace tarnell_lib::testing {

/// Log entries added from now on.
class LogWatch {
public:
    LogWatch()
    {
        logs::install_logger();
        auto entries = logs::LogBuffer::global().snapshot().entries;
        m_after = entries.empty() ? 0 : entries.back().seq;
    }

    std::vector<logs::LogEntry> entries() const
    {
        auto all = logs::LogBuffer::global().snapshot().entries;
        std::erase_if(all, [&](auto const& entry) { return entry.seq <= m_after; });
        return all;
    }

    /// The entries of `target`, only those whose message starts with `prefix` if one is given.
    std::vector<logs::LogEntry> with_target(std::string_view target, std::string_view prefix = {}) const
    {
        auto found = entries();
        std::erase_if(found, [&](auto const& entry) { return entry.target != target || !entry.message.starts_with(prefix); });
        return found;
    }

private:
    std::uint64_t m_after { 0 };
};

class ShellTest : public ::testing::Test {
protected:
    ShellTest()
        : app(tarnell_platform::HeadlessApp::create(dir.path(), "io.brivane.tarnell", window_configs(tarnell_config::app_config())))
    {
        // The background battery reads wait on a clock nobody steps unless a test routes them
        // elsewhere; link workers pace their reads in real time, as the simulated keyboards answer;
        // every other wait runs on real time unless a test sets another default.
        clocks->route("tlx-usb-telemetry", idle_telemetry_clock);
        clocks->route("tlx-hid-link", tlx_core::shared_system_clock());
    }

    std::filesystem::path config_dir() const { return dir.path() / "config/io.brivane.tarnell"; }
    std::filesystem::path data_dir() const { return dir.path() / "data/io.brivane.tarnell"; }
    std::filesystem::path cache_dir() const { return dir.path() / "cache/io.brivane.tarnell"; }

    ~ShellTest() override
    {
        idle_telemetry_clock->stop();
        // The application's own threads end as on quitting, while everything they use is still here.
        device::stop_device_watch(*app);
        usb_telemetry::stop_usb_telemetry(*app);
        if (auto connection = app->try_state<connection::ConnectionState>())
            connection->join_sessions();
        if (auto recorder = app->try_state<battery::Recorder>())
            recorder->close();
        // A connect or move still running holds the application: joining the pools lets it end
        // before the test's folders and fakes, and after the last test the process's statics, go.
        app->runtime().shutdown();
    }

    /// Runs setup on `backends`, as the program does on its own.
    std::expected<void, std::string> run_setup()
    {
        return app->start([backends = backends](tarnell_platform::AppHandle& handle) { return setup(handle, backends); });
    }

    void start() { ASSERT_TRUE(run_setup().has_value()); }

    tarnell_platform::Answer call(std::string command, tarnell_platform::Payload payload = tlx_core::Json::object())
    {
        return app->invoke(invoke_handler, std::move(command), std::move(payload)).get();
    }

    /// The payloads of every event of that name the program has emitted so far, in order.
    std::vector<tlx_core::Json> payloads(std::string_view name) const
    {
        std::vector<tlx_core::Json> found;
        for (auto const& event : app->events()) {
            if (event.name == name)
                found.push_back(event.payload);
        }
        return found;
    }

    LogWatch log;
    tlx_core::testing::TempDir dir;
    std::shared_ptr<tarnell_platform::HeadlessApp> app;
    std::shared_ptr<sim::Bus> bus { std::make_shared<sim::Bus>() };
    std::shared_ptr<ScriptedBle> ble { std::make_shared<ScriptedBle>() };
    std::shared_ptr<SteppingClock> idle_telemetry_clock { std::make_shared<SteppingClock>() };
    std::shared_ptr<ThreadClocks> clocks { std::make_shared<ThreadClocks>(tlx_core::shared_system_clock()) };
    /// What setup runs on, so that no test reaches the machine's USB devices or Bluetooth adapter.
    /// Tests change it before start().
    Backends backends = scripted_backends(bus, ble, clocks);
};

} // namespace tarnell_lib::testing
