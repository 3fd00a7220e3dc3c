/*
 * Turns a firmware source into a downloaded, parsed firmware image and the records describing it.
 * A source can be the connected keyboard's newest layout, a layout link with a pinned or latest
 * revision, or a pasted web address. fetch_layout_firmware_blocking first resolves the source to a
 * layout, an optional revision, a geometry and a server list. It then runs the download through
 * server_pass, so a server lacking the layout hands over to the next one. The descriptor builders
 * sum up parsed images and bundles as a format, named targets and byte counts, and the to_json
 * overloads serialize them; server errors are logged with their step and become user text in
 * firmware_error_text.
 */
#include <tlx_transport/native/flash.hpp>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <span>
#include <utility>

#include <fmt/format.h>

#include <tlx_core/log.hpp>
#include <tlx_pellum/client.hpp>
#include <tlx_pellum/http.hpp>
#include <vorn_core/error.hpp>
#include <vorn_pellum/lookup.hpp>
#include <vorn_smp/mcuboot.hpp>

namespace tlx_transport::native::flash {

namespace {

using tlx_core::Json;
namespace firmware = vorn_core::firmware;

constexpr tlx_core::log::Target kLog { "tlx_transport::native::flash" };

// Each context names a step; server_pass carries it in StepFailure, so the log line tells
// resolving, downloading and update checking apart.
constexpr std::string_view kResolveContext = "could not resolve the layout's revision";
constexpr std::string_view kDownloadContext = "could not download the firmware";
constexpr std::string_view kCheckContext = "could not check for updates";

// The Dunmere QV boards built on the ST chip have their own firmware builds.
constexpr std::array<std::uint16_t, 3> kDunmereStPids { 0x2010, 0x2020, 0x2030 };

using vorn_pellum::Error;

/// A failed step on one server, with the step that failed.
struct StepFailure {
    std::string_view context;
    Error error;
};

// A step's result together with the server that produced it, so later look-ups such as the notes
// go to that same server.
template <typename T>
struct Answered {
    T value;
    std::string server;
};

/// Tries the step on each server in order: a 404 moves on to the next one, any other failure
/// ends the pass; when every server lacked the layout, the first one's failure stands.
template <typename Step>
auto server_pass(std::vector<std::string> const& servers, Step&& step)
    -> std::expected<Answered<typename decltype(step(std::declval<std::string const&>()))::value_type>, StepFailure>
{
    // An empty list aborts the process instead of returning, because the loop below could then end
    // without any failure to report.
    if (servers.empty()) {
        kLog.error("at least one Pellum server");
        std::abort();
    }
    std::optional<StepFailure> first_missing;
    for (auto const& server : servers) {
        auto done = step(server);
        if (done) {
            kLog.info("Pellum answered from {}", server);
            return Answered<typename decltype(done)::value_type> { std::move(*done), server };
        }
        // Only a 404 counts as a missing layout; any other failure, such as a 500 or an
        // unreachable host, ends the pass at once and later servers are never tried.
        if (done.error().error.status() != 404)
            return std::unexpected(std::move(done).error());
        kLog.info("{} has no such layout", server);
        if (!first_missing)
            first_missing = std::move(done).error();
    }
    // Reaching here means every step failed with 404, so first_missing was set on the first
    // iteration.
    return std::unexpected(std::move(*first_missing));
}

// Maps an error to the sentence shown to the user. A network 404 reads as no such layout and any
// other network failure as unreachable; the last return covers kind values outside the switch.
std::string user_text(Error const& error)
{
    switch (error.kind) {
    case Error::Kind::InvalidUrl:
        return fmt::format("That isn't an Pellum layout link. Copy it from {}.", tlx_pellum::client::WEB_HOST);
    case Error::Kind::Network:
        return std::string(error.status() == 404 ? NO_SUCH_LAYOUT : CANNOT_REACH);
    case Error::Kind::FirmwareFile:
        return std::string(UNREADABLE_FIRMWARE);
    }
    return std::string(CANNOT_REACH);
}

/// What a source names before anything is downloaded.
struct Resolved {
    std::string layout_id;
    // Empty means the server is asked for its newest revision.
    std::optional<std::string> revision_id;
    std::string geometry;
    // For the connected keyboard this holds only the server that named the newest revision, so the
    // download comes from that one.
    std::vector<std::string> servers;
    // Set only for the connected keyboard, from its identity; it drives current_note and
    // up_to_date.
    std::optional<std::string> current_revision_id;
};

struct Download {
    std::string revision_id;
    vorn_core::firmware::Firmware image;
};

/// The revision's title for a note; a failed look-up costs only the note.
std::optional<std::string> note_for(std::string_view server, Resolved const& resolved, std::string const& revision_id)
{
    auto title = vorn_pellum::revision_title(server, resolved.layout_id, revision_id, resolved.geometry);
    if (!title) {
        kLog.warn("no note for revision {}: {}", revision_id, vorn_pellum::message(title.error()));
        return std::nullopt;
    }
    return std::move(*title);
}

Json optional_text(std::optional<std::string> const& text)
{
    return text ? Json(*text) : Json(nullptr);
}

// The target is named after the model for the image's pid and sized by the image's byte count.
FirmwareTarget target_for(std::uint16_t pid, firmware::Bytes const& image)
{
    return { std::string(firmware::model_name_for_pid(pid)), image.size() };
}

// The half's name carries its image version only when vorn_smp can read one from the image;
// otherwise it is just the half's name.
FirmwareTarget half_target(std::string_view half, std::vector<std::uint8_t> const& image)
{
    auto version = vorn_smp::image_version(image);
    auto name = version ? fmt::format("{} half v{}", half, vorn_smp::version_text(*version)) : fmt::format("{} half", half);
    return { std::move(name), image.size() };
}

} // namespace

// Gives the variant name used in JSON; a value outside the switch yields an empty view.
std::string_view format_variant(FirmwareFormat format)
{
    switch (format) {
    case FirmwareFormat::DfuBinary:
        return "DfuBinary";
    case FirmwareFormat::TindralDual:
        return "TindralDual";
    case FirmwareFormat::IntelHex:
        return "IntelHex";
    case FirmwareFormat::Bundle:
        return "Bundle";
    }
    return {};
}

// Each source becomes a tagged object; a source that is neither of the first two alternatives is
// read as the Radio one.
Json to_json(FirmwareSource const& source)
{
    if (auto const* pellum = std::get_if<firmware_source::Pellum>(&source))
        return tlx_core::tagged("Pellum", Json { { "layout_id", pellum->layout_id }, { "revision_id", pellum->revision_id } });
    if (auto const* file = std::get_if<firmware_source::File>(&source))
        return tlx_core::tagged("File", Json { { "name", file->name } });
    return tlx_core::tagged("Radio", Json { { "version", std::get<firmware_source::Radio>(source).version } });
}

Json to_json(FirmwareDescriptor const& descriptor)
{
    Json targets = Json::array();
    for (auto const& target : descriptor.targets)
        targets.push_back(Json { { "name", target.name }, { "bytes", target.bytes } });
    Json out = Json::object();
    out["format"] = std::string(format_variant(descriptor.format));
    out["source"] = to_json(descriptor.source);
    out["targets"] = std::move(targets);
    out["bytes"] = descriptor.bytes;
    // An absent version is written as null rather than left out.
    out["version"] = descriptor.version ? Json(*descriptor.version) : Json(nullptr);
    return out;
}

// Describes a parsed image: a single binary gives one target, a dual image two, and an Intel HEX
// image no targets but its own size. For example, dual images of 4096 and 8192 bytes give targets
// of those sizes and a total of 12288.
FirmwareDescriptor firmware_descriptor_for_image(firmware::Firmware const& parsed, FirmwareSource source)
{
    FirmwareDescriptor descriptor { .source = std::move(source) };
    if (auto const* binary = std::get_if<firmware::DfuBinary>(&parsed.value)) {
        descriptor.format = FirmwareFormat::DfuBinary;
        descriptor.targets = { target_for(binary->pid, binary->image) };
    } else if (auto const* dual = std::get_if<firmware::TindralDual>(&parsed.value)) {
        descriptor.format = FirmwareFormat::TindralDual;
        descriptor.targets = { target_for(dual->first.pid, dual->first.image), target_for(dual->second.pid, dual->second.image) };
    } else {
        descriptor.format = FirmwareFormat::IntelHex;
        // HEX has no targets, so the sum below adds nothing and this size stands alone.
        descriptor.bytes = std::get<firmware::IntelHex>(parsed.value).image.size();
    }
    // For binaries and dual images, the total is built only from the targets.
    for (auto const& target : descriptor.targets)
        descriptor.bytes += target.bytes;
    return descriptor;
}

FirmwareDescriptor firmware_descriptor_for_bundle(vorn_smp::Bundle const& bundle, FirmwareSource source)
{
    FirmwareDescriptor descriptor { .format = FirmwareFormat::Bundle, .source = std::move(source) };
    // The right half is listed before the left; the total counts both images.
    descriptor.targets = { half_target("Right", bundle.right), half_target("Left", bundle.left) };
    descriptor.bytes = bundle.right.size() + bundle.left.size();
    // An empty bundle name leaves version unset, which to_json writes as null.
    if (!bundle.name.empty())
        descriptor.version = bundle.name;
    return descriptor;
}

Json to_json(PellumFirmware const& firmware)
{
    Json out = Json::object();
    out["firmware"] = to_json(firmware.firmware);
    out["layout_id"] = firmware.layout_id;
    out["revision_id"] = firmware.revision_id;
    out["note"] = optional_text(firmware.note);
    out["current_revision_id"] = optional_text(firmware.current_revision_id);
    out["current_note"] = optional_text(firmware.current_note);
    out["up_to_date"] = firmware.up_to_date;
    return out;
}

// Chooses the server's geometry name for a model. No model, or a value outside the switch, gives
// none, which fetch_firmware_by_geometry reports as no firmware for the model. For the one model
// split by pid, a pid found in kDunmereStPids, such as 0x2020, picks the first slug.
std::optional<std::string_view> geometry_slug(std::optional<vorn_core::device::KeyboardModel> model, std::uint16_t pid)
{
    using vorn_core::device::KeyboardModel;
    if (!model)
        return std::nullopt;
    switch (*model) {
    case KeyboardModel::DunmereQv:
        return std::ranges::find(kDunmereStPids, pid) != kDunmereStPids.end() ? "dunmere-qv-st" : "dunmere-qv";
    case KeyboardModel::KetrinQv:
        return "ketrin-qv";
    case KeyboardModel::Skelmor:
        return "skelmor";
    case KeyboardModel::Corvane:
    case KeyboardModel::WirelessCorvane:
        return "corvane";
    }
    return std::nullopt;
}

std::optional<WebLink> read_web_link(std::string_view text)
{
    auto const trimmed = tlx_pellum::client::trim_unicode(text);
    auto const prefix = fmt::format("https://{}/", tlx_pellum::client::WEB_HOST);
    if (!std::string_view(trimmed).starts_with(prefix))
        return std::nullopt;
    std::string_view rest = std::string_view(trimmed).substr(prefix.size());
    // Without this, a trailing slash would add an empty last piece that would be taken as a
    // revision.
    while (rest.ends_with('/'))
        rest.remove_suffix(1);
    std::vector<std::string_view> pieces;
    for (std::size_t start = 0;;) {
        auto slash = rest.find('/', start);
        pieces.push_back(rest.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
        if (slash == std::string_view::npos)
            break;
        start = slash + 1;
    }
    // Fewer than three pieces, or a second piece other than layouts, is not a layout link.
    if (pieces.size() < 3 || pieces[1] != "layouts")
        return std::nullopt;
    WebLink link { std::string(pieces[0]), std::string(pieces[2]), std::nullopt };
    if (pieces.size() > 3 && pieces[3] != "latest")
        link.revision_id = std::string(pieces[3]);
    return link;
}

// Picks the download's query string; for a link, the alt build takes precedence over collate. The
// returned views point at string literals, so they outlive the call. A pasted address is parsed
// again here only to read its geometry.
std::string_view query_suffix(PellumSource const& source, std::optional<LayoutIdentity> const& identity)
{
    constexpr std::string_view kAlt = "?alt=true";
    constexpr std::string_view kCollate = "?collate=true";
    if (std::holds_alternative<pellum_source::LatestForConnected>(source))
        return identity && identity->pid == ALT_BUILD_PID ? kAlt : "";
    if (auto const* link = std::get_if<pellum_source::Link>(&source)) {
        if (link->pid == ALT_BUILD_PID)
            return kAlt;
        return link->geometry == "skelmor" ? kCollate : "";
    }
    auto web = read_web_link(std::get<pellum_source::Url>(source).link);
    return web && web->geometry == "skelmor" ? kCollate : "";
}

// Asks each server for the newest revision of the keyboard's layout on its model's geometry, since
// no revision id is passed. The answering server is returned along with it.
std::expected<NewestRevision, std::string> fetch_firmware_by_geometry(LayoutIdentity const& identity,
                                                                      std::vector<std::string> const& servers)
{
    auto geometry = geometry_slug(identity.model, identity.pid);
    if (!geometry)
        return std::unexpected(std::string(NO_FIRMWARE_FOR_MODEL));
    auto found = server_pass(servers, [&](std::string const& server) -> std::expected<std::string, StepFailure> {
        auto latest = vorn_pellum::latest_revision(server, *geometry, identity.layout_id, std::nullopt);
        if (!latest)
            return std::unexpected(StepFailure { kCheckContext, std::move(latest).error() });
        return std::move(*latest);
    });
    if (!found)
        return std::unexpected(firmware_error_text(kCheckContext, found.error().error));
    return NewestRevision { std::string(*geometry), std::move(found->value), std::move(found->server) };
}

std::expected<FetchedFirmware, std::string> fetch_layout_firmware_blocking(std::vector<std::string> const& servers,
                                                                           std::optional<LayoutIdentity> const& identity,
                                                                           PellumSource const& source)
{
    Resolved resolved;
    // The connected keyboard needs an identity. Its own revision id becomes the current one, which
    // is compared against the download.
    if (std::holds_alternative<pellum_source::LatestForConnected>(source)) {
        if (!identity)
            return std::unexpected(std::string(NO_KEYBOARD));
        auto newest = fetch_firmware_by_geometry(*identity, servers);
        if (!newest)
            return std::unexpected(std::move(newest).error());
        resolved = { identity->layout_id, std::move(newest->revision_id), std::move(newest->geometry), { std::move(newest->server) },
            identity->revision_id };
    } else if (auto const* link = std::get_if<pellum_source::Link>(&source)) {
        std::optional<std::string> revision;
        // A link revision of latest means no pinned revision.
        if (link->revision_id != "latest")
            revision = link->revision_id;
        resolved = { link->layout_id, std::move(revision), link->geometry, servers, std::nullopt };
    } else {
        auto web = read_web_link(std::get<pellum_source::Url>(source).link);
        // An address that read_web_link rejects fails as an invalid link before any server is
        // asked.
        if (!web)
            return std::unexpected(user_text(Error::invalid_url()));
        resolved = { std::move(web->layout_id), std::move(web->revision_id), std::move(web->geometry), servers, std::nullopt };
    }
    auto const suffix = query_suffix(source, identity);

    auto fetched = server_pass(resolved.servers, [&](std::string const& server) -> std::expected<Download, StepFailure> {
        // The server resolves the revision, or the newest when none is pinned. The id it returns,
        // not the one asked for, names the download.
        auto revision = vorn_pellum::latest_revision(server, resolved.geometry, resolved.layout_id, resolved.revision_id);
        if (!revision)
            return std::unexpected(StepFailure { kResolveContext, std::move(revision).error() });
        // A revision id from a pasted link or a server's answer stays one segment of the path.
        auto url = fmt::format("{}/firmware/{}{}", server, tlx_pellum::http::encode_path_segment(*revision), suffix);
        auto response = vorn_pellum::blocking_get(url);
        if (!response)
            return std::unexpected(StepFailure { kDownloadContext, std::move(response).error() });
        // A response that arrived with a refusing status still fails the step, with an error
        // carrying the url and status.
        if (vorn_pellum::refused(response->status))
            return std::unexpected(StepFailure { kDownloadContext, vorn_pellum::refused_status(url, response->status) });
        auto const& body = response->body;
        // Parsing here makes an unreadable body fail the fetch as a firmware-file error instead of
        // being handed on.
        auto image = vorn_core::firmware::Firmware::parse(
            std::span(reinterpret_cast<std::uint8_t const*>(body.data()), body.size()));
        if (!image)
            return std::unexpected(StepFailure { kDownloadContext, Error::firmware_file(vorn_core::message(image.error())) });
        return Download { std::move(*revision), std::move(*image) };
    });
    // The context names whichever step failed on the last server tried.
    if (!fetched)
        return std::unexpected(firmware_error_text(fetched.error().context, fetched.error().error));

    auto const& server = fetched->server;
    auto& download = fetched->value;
    auto descriptor = firmware_descriptor_for_image(download.image, firmware_source::Pellum { resolved.layout_id, download.revision_id });
    PellumFirmware record { descriptor, resolved.layout_id, download.revision_id, note_for(server, resolved, download.revision_id),
        resolved.current_revision_id, std::nullopt, false };
    // Without a current revision, current_note stays empty and up_to_date stays false. With one,
    // its note comes from the same server, and up_to_date is an exact match of the ids.
    if (resolved.current_revision_id) {
        record.current_note = note_for(server, resolved, *resolved.current_revision_id);
        record.up_to_date = *resolved.current_revision_id == download.revision_id;
    }
    return FetchedFirmware { std::move(download.image), std::move(descriptor), std::move(record) };
}

// Logs the detailed message with its step and returns only the text meant for the user.
std::string firmware_error_text(std::string_view context, Error const& error)
{
    kLog.warn("{}: {}", context, vorn_pellum::message(error));
    return user_text(error);
}

} // namespace tlx_transport::native::flash
