// Preparing the firmware build of a configurator layout for the flash page: the page's way of naming
// the layout read, the build fetched on this blocking worker and made the record's prepared firmware.
#include <tarnell_lib/flash.hpp>

#include <exception>

#include <fmt/format.h>

#include <tlx_core/expected.hpp>

#include <tarnell_lib/backends.hpp>
#include <tarnell_lib/connection.hpp>
#include <tarnell_lib/deep_link.hpp>
#include <tarnell_lib/pellum.hpp>
#include <tarnell_lib/pellum_account.hpp>
#include <tarnell_lib/settings.hpp>

#include "flash/commands.hpp"

namespace tarnell_lib::flash {

namespace {

namespace native = tlx_transport::native::flash;
namespace json_read = tlx_core::json_read;
using json_read::ReadError;
using json_read::Value;

// The three variant names the page may send. "latestForConnected" is accepted either as a bare
// string or as an object member holding null. "url" and "link" are accepted only as object
// members.
constexpr std::string_view kLatest = "latestForConnected";
constexpr std::string_view kUrl = "url";
constexpr std::string_view kLink = "link";

// The error lists every accepted name, so the page sees what it could have sent. It is placed at
// the end of the value that was read.
ReadError unknown_variant(Value const& value, std::string_view name)
{
    return { fmt::format("unknown variant `{}`, expected one of `{}`, `{}`, `{}`", name, kLatest, kUrl, kLink), value.end() };
}

// The link record is opened with the keys link and pid. The pid is read as an unsigned number no
// larger than 0xFFFF, so the uint16_t cast below cannot truncate.
std::expected<native::PellumSource, ReadError> read_link(Value const& value)
{
    auto record = TLX_TRY(json_read::Record::open(value, "link", { "link", "pid" }));
    auto text = TLX_TRY(record.required("link", json_read::read_string));
    auto pid = TLX_TRY(record.required("pid", [](Value const& v) { return json_read::read_unsigned(v, 0xFFFF, "u16"); }));
    auto link = deep_link::FlashLink::parse(text);
    // When the deep link does not parse, its own message becomes the read error, so the page shows
    // why the link was refused.
    if (!link)
        return std::unexpected(ReadError { deep_link::message(link.error()), value.end() });
    return native::pellum_source::Link { std::move(link->layout), std::move(link->revision),
        std::string(deep_link::slug(link->geometry)), static_cast<std::uint16_t>(pid) };
}

} // namespace

// Traced cases: "latestForConnected" gives LatestForConnected, and "other" gives the
// unknown-variant error. {"url":"…"} gives Url, and {"link":{…}} goes to read_link.
std::expected<native::PellumSource, ReadError> read_pellum_source(Value const& value)
{
    if (value.kind() == Value::Kind::String) {
        if (value.as_string() != kLatest)
            return std::unexpected(unknown_variant(value, value.as_string()));
        return native::pellum_source::LatestForConnected {};
    }
    // An object must have exactly one member, the variant's name. Arrays, numbers, null, and
    // objects with zero or several members are refused as not an enum PellumSource.
    if (value.kind() != Value::Kind::Object || value.members().size() != 1)
        return std::unexpected(json_read::invalid_type(value, "enum PellumSource"));
    auto const& [name, content] = value.members().front();
    if (name == kLatest) {
        if (!content.is_null())
            return std::unexpected(json_read::invalid_type(content, "unit variant"));
        return native::pellum_source::LatestForConnected {};
    }
    if (name == kUrl)
        return native::pellum_source::Url { TLX_TRY(json_read::read_string(content)) };
    if (name == kLink)
        return read_link(content);
    return std::unexpected(unknown_variant(value, name));
}

// Empty when the run holds nothing, or when its hold carries no layout.
std::optional<HeldLayout> last_flashed_layout(FlashRun const& run)
{
    auto held = run.hold();
    return held ? held->layout : std::nullopt;
}

std::expected<native::PellumFirmware, std::string> prepare_pellum(tarnell_platform::AppHandle& app,
    tlx_pellum::client::Addresses const& addresses, native::PellumSource const& source)
{
    auto run = app.try_state<FlashRun>();
    // The identity sent with the fetch is taken in order of preference. First comes the layout
    // last held by the flash record, then the connection's current device. It may stay empty when
    // neither exists.
    auto identity = run ? last_flashed_layout(*run) : std::nullopt;
    if (!identity) {
        if (auto connection = app.try_state<connection::ConnectionState>())
            identity = connection->current_device();
    }
    auto settings = app.try_state<settings::SettingsStore>();
    // The settings store is handed on as a pointer, which is null when the app has none.
    auto servers = pellum::pellum_servers(addresses, settings.get());

    // The command body already runs on a blocking worker; a fetch that throws ends it abnormally:
    // its description is the answer and nothing is logged.
    std::expected<native::FetchedFirmware, std::string> fetched;
    try {
        fetched = native::fetch_layout_firmware_blocking(servers, identity, source);
    } catch (std::exception const& error) {
        return std::unexpected(fmt::format("The Pellum download did not complete: {}", error.what()));
    }
    // A fetch that returns an error is logged as a Pellum warning and also returned, unlike a
    // thrown fetch.
    if (!fetched) {
        pellum_account::push_pellum_entry(logs::LogLevel::Warn, "Couldn't get the firmware from Pellum", fetched.error());
        return std::unexpected(std::move(fetched).error());
    }
    // The record is moved out first, because the fetched descriptor and image are moved into the
    // flash record next. It is returned only once the flash record has accepted the firmware.
    auto record = std::move(fetched->record);
    if (!run || !run->select_firmware(PreparedFirmware { std::move(fetched->descriptor), std::move(fetched->image) }))
        return std::unexpected(std::string("A flash is already running."));
    emit_flash_state(app);
    return record;
}

} // namespace tarnell_lib::flash

namespace tarnell_lib::commands {

CommandResult flash_prepare_pellum(CommandContext& context)
{
    auto source = TLX_TRY(context.record("source", flash::read_pellum_source));
    // The flash record is looked up only so that the command fails before any download when it is
    // absent.
    [[maybe_unused]] auto run = TLX_TRY(context.state<flash::FlashRun>("flash"));
    auto backends = TLX_TRY(context.state<Backends>("backends"));
    auto firmware = TLX_TRY(flash::prepare_pellum(context.app(), backends->configurator, source));
    return tlx_transport::native::flash::to_json(firmware);
}

} // namespace tarnell_lib::commands
