// How the flash page sees a prepared firmware: its format, where it came from, and what it writes to which chip;
// and the firmware build of a configurator layout, found, downloaded and parsed.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <tlx_core/json.hpp>
#include <vorn_core/firmware/firmware.hpp>
#include <vorn_pellum/error.hpp>
#include <vorn_pellum/identity.hpp>
#include <vorn_smp/bundle.hpp>

namespace tlx_transport::native::flash {

enum class FirmwareFormat : std::uint8_t {
    DfuBinary = 0,
    TindralDual = 1,
    IntelHex = 2,
    Bundle = 3,
};

std::string_view format_variant(FirmwareFormat format);

namespace firmware_source {
struct Pellum {
    std::string layout_id;
    std::string revision_id;
    friend bool operator==(Pellum const&, Pellum const&) = default;
};
struct File {
    std::string name;
    friend bool operator==(File const&, File const&) = default;
};
struct Radio {
    std::string version;
    friend bool operator==(Radio const&, Radio const&) = default;
};
} // namespace firmware_source

/// A configurator build, a file the user chose, or the radio-firmware release.
using FirmwareSource = std::variant<firmware_source::Pellum, firmware_source::File, firmware_source::Radio>;

/// One image and the chip or half it is for.
struct FirmwareTarget {
    std::string name;
    std::uint64_t bytes = 0;
    friend bool operator==(FirmwareTarget const&, FirmwareTarget const&) = default;
};

struct FirmwareDescriptor {
    FirmwareFormat format = FirmwareFormat::DfuBinary;
    FirmwareSource source {};
    std::vector<FirmwareTarget> targets {};
    std::uint64_t bytes = 0; // every image's bytes together
    std::optional<std::string> version {};
    friend bool operator==(FirmwareDescriptor const&, FirmwareDescriptor const&) = default;
};

/// {"File":{"name":"a.bin"}}, …
tlx_core::Json to_json(FirmwareSource const& source);
/// Fields in the order format, source, targets, bytes, version.
tlx_core::Json to_json(FirmwareDescriptor const& descriptor);

/// Targets named by the suffixes' product ids ("Corvane (STM32)"); a HEX image has none, and its
/// bytes run from address 0 to its end, gaps included.
FirmwareDescriptor firmware_descriptor_for_image(vorn_core::firmware::Firmware const& firmware, FirmwareSource source);

/// The right half's image first, then the left's, each named with its MCUboot version when it has
/// one ("Right half v2.1.0+7", else "Right half"); the version is the bundle's name unless empty.
FirmwareDescriptor firmware_descriptor_for_bundle(vorn_smp::Bundle const& bundle, FirmwareSource source);

// ---- the firmware build of a configurator layout

using vorn_pellum::LayoutIdentity;

inline constexpr std::string_view NO_KEYBOARD = "Connect the keyboard you want to update before checking Pellum.";
inline constexpr std::string_view NO_FIRMWARE_FOR_MODEL = "Pellum has no firmware for this keyboard model.";
inline constexpr std::string_view NO_SUCH_LAYOUT = "Pellum has no layout at that link. Check the link and try again.";
inline constexpr std::string_view CANNOT_REACH = "Couldn't reach Pellum. Check your internet connection and try again.";
inline constexpr std::string_view UNREADABLE_FIRMWARE = "Pellum sent a firmware Tarnell can't read. Try again later.";

/// The product id of the boards whose builds come from the alternative address.
inline constexpr std::uint16_t ALT_BUILD_PID = 0x1972;

namespace pellum_source {
/// The newest revision of the layout the keyboard at hand runs.
struct LatestForConnected {
    friend bool operator==(LatestForConnected const&, LatestForConnected const&) = default;
};
/// A configurator web link as the user pasted it.
struct Url {
    std::string link;
    friend bool operator==(Url const&, Url const&) = default;
};
/// A read flash link and the product id of the keyboard it is meant for.
struct Link {
    std::string layout_id;
    /// "latest" asks for the newest revision.
    std::string revision_id;
    /// The configurator's geometry name of the link ("skelmor", …).
    std::string geometry;
    std::uint16_t pid { 0 };
    friend bool operator==(Link const&, Link const&) = default;
};
} // namespace pellum_source

using PellumSource = std::variant<pellum_source::LatestForConnected, pellum_source::Url, pellum_source::Link>;

/// What the flash page shows of a configurator build.
struct PellumFirmware {
    FirmwareDescriptor firmware;
    std::string layout_id;
    /// Never "latest": a request for the newest revision is resolved to its id.
    std::string revision_id;
    std::optional<std::string> note;
    /// Only for LatestForConnected: the revision the keyboard runs now.
    std::optional<std::string> current_revision_id;
    std::optional<std::string> current_note;
    bool up_to_date { false };
    friend bool operator==(PellumFirmware const&, PellumFirmware const&) = default;
};

/// Fields in the order firmware, layout_id, revision_id, note, current_revision_id, current_note,
/// up_to_date; absent values as null.
tlx_core::Json to_json(PellumFirmware const& firmware);

struct FetchedFirmware {
    vorn_core::firmware::Firmware image;
    FirmwareDescriptor descriptor;
    PellumFirmware record;
};

/// The configurator's geometry name of a model: "dunmere-qv" ("dunmere-qv-st" for the product
/// ids 0x2010, 0x2020 and 0x2030), "ketrin-qv", "skelmor", "corvane"; none without a model.
std::optional<std::string_view> geometry_slug(std::optional<vorn_core::device::KeyboardModel> model, std::uint16_t pid);

/// What a pasted configurator web link names: https://{web host}/{geometry}/layouts/{layout}[/{revision}].
struct WebLink {
    std::string geometry;
    std::string layout_id;
    /// None for the newest revision.
    std::optional<std::string> revision_id;
    friend bool operator==(WebLink const&, WebLink const&) = default;
};

/// Reads a pasted link by the configurator web site's address rules; none when it is not one.
std::optional<WebLink> read_web_link(std::string_view text);

/// "", "?alt=true" or "?collate=true": the variant of a build the keyboard takes.
std::string_view query_suffix(PellumSource const& source, std::optional<LayoutIdentity> const& identity);

struct NewestRevision {
    std::string geometry;
    std::string revision_id;
    /// The base address of the server that answered.
    std::string server;
    bool operator==(NewestRevision const&) const = default;
};

/// Asks each server in order for the layout's newest revision for the model's geometry; a 404
/// moves on to the next server, any other failure stops. Blocking; downloads nothing. A failure
/// is the user's sentence.
std::expected<NewestRevision, std::string> fetch_firmware_by_geometry(LayoutIdentity const& identity,
                                                                      std::vector<std::string> const& servers);

/// Resolves the source to a revision, downloads its build from the first server that knows it,
/// parses it and looks up the notes. Blocking. A failure is the user's sentence.
std::expected<FetchedFirmware, std::string> fetch_layout_firmware_blocking(std::vector<std::string> const& servers,
                                                                           std::optional<LayoutIdentity> const& identity,
                                                                           PellumSource const& source);

/// Logs "{context}: {error}" as a warning and returns the user's sentence for the error.
std::string firmware_error_text(std::string_view context, vorn_pellum::Error const& error);

} // namespace tlx_transport::native::flash
