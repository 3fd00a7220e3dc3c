#include <tlx_sim/simulation.hpp>

#include <cstdlib>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include <tarnell_config/config.hpp>
#include <tarnell_lib/app_config.hpp>
#include <tlx_core/clock.hpp>
#include <tlx_core/log.hpp>

namespace sim {

namespace {

constexpr tlx_core::log::Target kLog { "sim::control" };

// Only a loopback address: the switch exists so that end-to-end tests can serve layouts, and must
// never become a way to send the user's sign-in token elsewhere.
bool is_loopback_base(std::string_view url)
{
    for (std::string_view prefix : { "http://127.0.0.1:", "http://[::1]:", "http://localhost:" }) {
        if (url.starts_with(prefix))
            return true;
    }
    return false;
}

/// The environment variable's address without trailing slashes; nothing when it is unset, or not
/// on loopback (then the service stays in use).
std::optional<std::string> loopback_base(char const* variable)
{
    char const* url = std::getenv(variable);
    if (url == nullptr || *url == '\0')
        return std::nullopt;
    if (!is_loopback_base(url)) {
        kLog.error("{} must be a loopback http address; the service stays in use", variable);
        return std::nullopt;
    }
    std::string base(url);
    while (base.ends_with('/'))
        base.pop_back();
    return base;
}

/// The configurator at the base (API, web site, and the asset host under "/static"), or nothing.
std::optional<tlx_pellum::client::Addresses> loopback_configurator()
{
    auto base = loopback_base(kConfiguratorVariable);
    if (!base)
        return std::nullopt;
    kLog.info("configurator requests go to {}", *base);
    return tlx_pellum::client::Addresses { .production = *base, .staging = *base, .web = *base, .assets = *base + "/static" };
}

/// The program's own update check against the test's release server. The key stays the program's
/// own: the pictured screens need only the check, and no package the test could sign is installed.
tarnell_lib::update::UpdaterSettings loopback_updater(std::string const& base)
{
    tarnell_lib::update::UpdaterSettings settings;
    settings.current_version = std::string(tarnell_lib::app_version());
    settings.endpoints = { fmt::format("{}/update/tarnell/{}", base, settings.current_version) };
    settings.public_key = tarnell_config::app_config().plugins.updater.pubkey;
    settings.client = tlx_pellum::http::make_curl_client();
    settings.allow_http = true;
    return settings;
}

/// Shows and opens nothing on the test's desktop: what would have been shown goes to the log.
class LoggingOpener final : public tarnell_platform::Opener {
public:
    std::expected<void, std::string> reveal_file(std::filesystem::path const& file) override
    {
        kLog.info("would show {}", file.string());
        return {};
    }
    std::expected<void, std::string> open_uri(std::string const& uri) override
    {
        kLog.info("would open {}", uri);
        return {};
    }
};

/// The wireless Corvane's bridge with both halves on 2.0.0, the build before the test bundle's.
std::shared_ptr<TindralBridge> cabled_bridge()
{
    TindralOptions options;
    options.left.primary = make_mcuboot_image({ 2, 0, 0, 0 }, Bytes(32, 0x0A));
    options.right.primary = make_mcuboot_image({ 2, 0, 0, 0 }, Bytes(32, 0x0B));
    options.left.primary_version = options.right.primary_version = "2.0.0";
    return std::make_shared<TindralBridge>(tlx_core::system_clock(), std::move(options));
}

void run_start_script(Bus& bus, BleAir& air, TindralBridge& bridge, std::string_view lines)
{
    while (!lines.empty()) {
        auto end = lines.find(';');
        auto line = lines.substr(0, end);
        if (line.find_first_not_of(" \t\r") != std::string_view::npos)
            kLog.info("start script: {}: {}", line, run_control_line(bus, line, &air, &bridge));
        lines = end == std::string_view::npos ? std::string_view {} : lines.substr(end + 1);
    }
}

} // namespace

std::optional<Simulation> simulation_from_environment()
{
    char const* path = std::getenv(kSocketVariable);
    if (path == nullptr || *path == '\0')
        return std::nullopt;
    auto bus = std::make_shared<Bus>();
    auto air = std::make_shared<BleAir>();
    Simulation simulation { tarnell_lib::system_backends(), nullptr, nullptr };
    simulation.backends.hid = bus->hid_backend();
    simulation.backends.usb = bus->usb_backend();
    simulation.backends.flash = bus->flash_backend();
    simulation.backends.ble = [air] { return air->backend(); };
    simulation.backends.opener = std::make_shared<LoggingOpener>();
    simulation.bridge = cabled_bridge();
    simulation.backends.update_engine = tarnell_lib::wireless_update_engine(simulation.backends, simulation.bridge->usb());
    // The radio check stays on this machine: the test's release server when it has one, else a
    // loopback port nobody listens on refuses it. Without one, the program's own check keeps the
    // configured servers; it runs only when the settings or the user ask for it.
    auto releases = loopback_base(kReleasesVariable);
    simulation.backends.radio = tarnell_lib::RadioReleases { releases.value_or("http://127.0.0.1:1") + "/update/brivane", "",
        tlx_pellum::http::make_curl_client(), true };
    if (releases) {
        kLog.info("release checks go to {}", *releases);
        simulation.backends.updater = loopback_updater(*releases);
    }
    if (char const* script = std::getenv(kStartScriptVariable))
        run_start_script(*bus, *air, *simulation.bridge, script);
    auto started = ControlServer::start(path, bus, air, simulation.bridge);
    if (!started) {
        kLog.error("simulated devices cannot be scripted: {}", started.error());
        return simulation;
    }
    simulation.control = std::move(*started);
    kLog.info("simulated keyboards in use, scripted over {}", path);
    if (auto configurator = loopback_configurator())
        simulation.backends.configurator = std::move(*configurator);
    return simulation;
}

} // namespace sim
