/*
 * Maps a keyboard's model and product id to the configurator's geometry name, asks each server in
 * turn for the newest revision of the keyboard's layout for that geometry, and turns any failure
 * into the sentence shown to the user. fetch_firmware_by_geometry relies on latest_revision for
 * each request and on firmware_error_text, which logs the error before choosing its sentence.
 */
#include <vorn_pellum/by_geometry.hpp>

#include <algorithm>
#include <array>
#include <cstdlib>

#include <fmt/format.h>

#include <tlx_core/log.hpp>
#include <tlx_pellum/client.hpp>
#include <vorn_pellum/lookup.hpp>

namespace vorn_pellum {

namespace {

constexpr tlx_core::log::Target kLog { "vorn_pellum" };

// The Dunmere QV boards built on the ST chip have their own firmware builds.
constexpr std::array<std::uint16_t, 3> kDunmereStPids { 0x2010, 0x2020, 0x2030 };

} // namespace

std::optional<std::string_view> geometry_slug(std::optional<vorn_core::device::KeyboardModel> model, std::uint16_t pid)
{
    using vorn_core::device::KeyboardModel;
    if (!model)
        return std::nullopt;
    switch (*model) {
    case KeyboardModel::DunmereQv:
        // Only the Dunmere QV splits by product id: 0x2020 gives "dunmere-qv-st", while 0x2011
        // gives "dunmere-qv".
        return std::ranges::find(kDunmereStPids, pid) != kDunmereStPids.end() ? "dunmere-qv-st" : "dunmere-qv";
    case KeyboardModel::KetrinQv:
        return "ketrin-qv";
    case KeyboardModel::Skelmor:
        return "skelmor";
    case KeyboardModel::Corvane:
    case KeyboardModel::WirelessCorvane:
        return "corvane";
    }
    // Reached only for a model value outside the listed enumerators, which then has no geometry.
    return std::nullopt;
}

std::expected<NewestRevision, std::string> fetch_firmware_by_geometry(LayoutIdentity const& identity,
                                                                      std::vector<std::string> const& servers)
{
    constexpr std::string_view kContext = "could not check for updates";
    auto geometry = geometry_slug(identity.model, identity.pid);
    // A model with no geometry fails at once, with no request and no warning logged.
    if (!geometry)
        return std::unexpected(std::string(NO_FIRMWARE_FOR_MODEL));
    // An empty server list is a caller error; it is logged and the process aborts.
    if (servers.empty()) {
        kLog.error("at least one Pellum server");
        std::abort();
    }

    std::optional<Error> first_missing;
    for (auto const& server : servers) {
        auto latest = latest_revision(server, *geometry, identity.layout_id, std::nullopt);
        if (latest) {
            kLog.info("Pellum answered from {}", server);
            return NewestRevision { std::string(*geometry), std::move(*latest), server };
        }
        // Only a 404 moves on to the next server; any other failure stops the walk.
        if (latest.error().status() != 404)
            return std::unexpected(firmware_error_text(kContext, latest.error()));
        kLog.info("{} has no such layout", server);
        if (!first_missing)
            first_missing = std::move(latest).error();
    }
    // Every server answered 404, so first_missing holds the first server's error, set on the first
    // pass, and the sentence becomes NO_SUCH_LAYOUT.
    return std::unexpected(firmware_error_text(kContext, *first_missing));
}

std::string firmware_error_text(std::string_view context, Error const& error)
{
    kLog.warn("{}: {}", context, message(error));
    switch (error.kind) {
    case Error::Kind::InvalidUrl:
        return fmt::format("That isn't an Pellum layout link. Copy it from {}.", tlx_pellum::client::WEB_HOST);
    case Error::Kind::Network:
        // A 404 means the layout is missing; every other network failure, including a transport
        // error with no status, reads as unreachable.
        return std::string(error.status() == 404 ? NO_SUCH_LAYOUT : CANNOT_REACH);
    case Error::Kind::FirmwareFile:
        return std::string(UNREADABLE_FIRMWARE);
    }
    return std::string(CANNOT_REACH);
}

} // namespace vorn_pellum
