/*
 * Decides, for the flash page, whether Pellum holds a newer revision of the layout running on a
 * keyboard. flash_check_pellum prefers the held keyboard over the live one and asks the firmware
 * service for the newest revision by geometry. It logs each outcome to the Pellum log and returns
 * null when no layout is known or nothing is newer. When a newer revision exists, it tries to load
 * that revision through the layout cache to add a title and creation time. It then returns the
 * PellumUpdate as JSON.
 */
#include <tarnell_lib/pellum_check.hpp>

#include <fmt/format.h>

#include <tlx_pellum/client.hpp>
#include <tlx_transport/native/flash.hpp>

namespace tarnell_lib::pellum {

namespace {

// The model's variant name, as the log's description of a check shows it.
std::string_view variant_name(vorn_core::device::KeyboardModel model)
{
    using vorn_core::device::KeyboardModel;
    // Any model value not listed falls through to "Unknown" after the switch.
    switch (model) {
    case KeyboardModel::DunmereQv:
        return "DunmereQv";
    case KeyboardModel::KetrinQv:
        return "KetrinQv";
    case KeyboardModel::Skelmor:
        return "Skelmor";
    case KeyboardModel::Corvane:
        return "Corvane";
    case KeyboardModel::WirelessCorvane:
        return "WirelessCorvane";
    }
    return "Unknown";
}

} // namespace

tlx_core::Json to_json(PellumUpdate const& update)
{
    tlx_core::Json out = tlx_core::Json::object();
    out["layout_id"] = update.layout_id;
    out["revision_id"] = update.revision_id;
    // An absent title or creation time becomes JSON null rather than a missing key, so the page
    // always sees all four fields.
    out["title"] = update.title ? tlx_core::Json(*update.title) : tlx_core::Json(nullptr);
    out["created_at"] = update.created_at ? tlx_core::Json(*update.created_at) : tlx_core::Json(nullptr);
    return out;
}

std::string check_description(RunningLayout const& layout)
{
    // Example: model Skelmor with pid 42 gives "layout L, running revision R, model Some(Skelmor),
    // pid 0x002a"; with no model the text reads "model None".
    auto model = layout.model ? fmt::format("Some({})", variant_name(*layout.model)) : std::string("None");
    return fmt::format("layout {}, running revision {}, model {}, pid 0x{:04x}", layout.layout_id, layout.revision_id,
        model, layout.pid);
}

std::expected<tlx_core::Json, std::string> flash_check_pellum(Cache const& cache,
                                                              tlx_pellum::client::Addresses const& addresses,
                                                              pellum_account::AccountStore const& account,
                                                              settings::SettingsStore const* settings,
                                                              FlashCheckInput const& input)
{
    // The held keyboard wins: the flash page is about it, and it may be in its bootloader.
    auto const& running = input.held ? input.held : input.live;
    if (!running) {
        pellum_account::push_pellum_entry(logs::LogLevel::Info, "No layout known for this keyboard, Pellum not checked");
        // Null means there is no update to offer, not an error.
        return nullptr;
    }

    auto description = check_description(*running);
    auto newest = tlx_transport::native::flash::fetch_firmware_by_geometry(*running, pellum_servers(addresses, settings));
    if (!newest) {
        pellum_account::push_pellum_entry(logs::LogLevel::Warn, "Couldn't check Pellum for a newer layout",
            fmt::format("{}: {}", description, newest.error()));
        return std::unexpected(std::move(newest).error());
    }

    // Only equality is compared: any newest revision that differs from the running one counts as
    // newer, with no ordering of revisions.
    bool same = newest->revision_id == running->revision_id;
    pellum_account::push_pellum_entry(logs::LogLevel::Info,
        same ? "Pellum's newest revision is the one running" : "Pellum has a newer revision",
        fmt::format("{}, geometry {}, Pellum's newest {}", description, newest->geometry, newest->revision_id));
    if (same)
        return nullptr;

    // Title and creation time start empty and are filled only if the new revision loads.
    PellumUpdate update { running->layout_id, newest->revision_id, std::nullopt, std::nullopt };
    // A layout that does not load (private and signed out, unknown, offline) costs only the title.
    if (auto layout = load_layout(cache, addresses, account.token(), running->layout_id, newest->revision_id, newest->geometry)) {
        // A title that is blank after trimming stays null instead of becoming an empty string.
        auto title = tlx_pellum::client::trim_unicode(layout->title);
        if (!title.empty())
            update.title = std::move(title);
        update.created_at = layout->revision.createdAt;
    }
    return to_json(update);
}

} // namespace tarnell_lib::pellum
