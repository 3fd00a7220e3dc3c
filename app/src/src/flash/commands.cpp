// The flash page's small commands on the flash record (hold, cancel, reset, read) and the bodies the
// dispatcher runs for every flash command.
#include "flash/commands.hpp"

#include <fmt/format.h>

#include <tlx_core/expected.hpp>

#include <tarnell_lib/connection.hpp>
#include <tarnell_lib/device.hpp>
#include <tarnell_lib/flash.hpp>

#include "flash/internal.hpp"

namespace tarnell_lib::flash {

// Does nothing when either the flash record or the connection state is missing. The layout is read
// only from a live session. The log entry says which of three cases applied: layout and revision
// known, live without a handshake, or no live session.
void flash_hold(tarnell_platform::AppHandle& app, tlx_core::device::DeviceId const& id)
{
    auto run = app.try_state<FlashRun>();
    auto connection = app.try_state<connection::ConnectionState>();
    if (!run || !connection)
        return;
    bool const live = connection->is_live(id);
    auto layout = live ? connection->current_device() : std::nullopt;
    std::string detail = layout ? fmt::format("layout {}, revision {}", layout->layout_id, layout->revision_id)
        : live                  ? "live session, no handshake"
                                : "no live session";
    detail::add_entry(logs::LogLevel::Info, "Flash page holds the keyboard", std::move(detail), id);
    std::optional<DeviceInfo> known;
    // Without a device map, or when the map has no entry for the id, the hold keeps any device
    // info recorded by an earlier hold of the same id.
    if (auto map = app.try_state<device::DeviceMap>())
        known = map->get(id);
    run->hold(id, std::move(known), std::move(layout));
    // Closed only once the record is released: the two locks are never held together.
    if (live)
        connection::close_connection(app, connection::CloseReason::requested());
}

// The connection is resumed even when there was nothing to release, since release's result is
// ignored.
void release_hold(tarnell_platform::AppHandle& app)
{
    auto run = app.try_state<FlashRun>();
    if (!run)
        return;
    run->release();
    connection::resume_after_flash(app);
}

namespace {

enum class Forget : bool { No, Yes };

/// SelectingFirmware unless a flash or an update runs; answers whether the state changed.
bool leave_for_selection(FlashRun& run, Forget forget)
{
    // The check and the change happen under one lock, so a flash that starts at the same moment
    // cannot be overwritten.
    return run.with_locked([&](FlashRecord& record) {
        if (detail::running(record.state))
            return false;
        record.state = flash_state::SelectingFirmware {};
        // Yes drops the chosen firmware and leaves the hold alone. No keeps the firmware and the
        // hold's device and layout, and only clears the holding flag.
        if (forget == Forget::Yes) {
            record.descriptor.reset();
            record.image.reset();
        } else if (record.hold) {
            record.hold->holding = false;
        }
        return true;
    });
}

} // namespace

// Returns a snapshot whether or not the state changed. Only a real change emits flash-state and
// lets the connection resume.
FlashSnapshot flash_cancel(tarnell_platform::AppHandle& app)
{
    auto run = app.try_state<FlashRun>();
    if (leave_for_selection(*run, Forget::No)) {
        emit_flash_state(app);
        connection::resume_after_flash(app);
    }
    return run->snapshot();
}

// Unlike cancel, this neither resumes the connection nor touches the hold.
FlashSnapshot flash_reset(tarnell_platform::AppHandle& app)
{
    auto run = app.try_state<FlashRun>();
    if (leave_for_selection(*run, Forget::Yes))
        emit_flash_state(app);
    return run->snapshot();
}

} // namespace tarnell_lib::flash

namespace tarnell_lib::commands {

// The FlashRun lookup is unused, but its failure ends the command with an error before the file is
// read.
CommandResult flash_prepare_file(CommandContext& context)
{
    auto path = TLX_TRY(context.text("path"));
    [[maybe_unused]] auto run = TLX_TRY(context.state<flash::FlashRun>("flash"));
    auto descriptor = TLX_TRY(flash::prepare_file(context.app(), std::filesystem::path(path)));
    return tlx_transport::native::flash::to_json(descriptor);
}

// A missing "force" counts as false.
CommandResult flash_start(CommandContext& context)
{
    auto id = TLX_TRY(context.text("deviceId"));
    auto force = TLX_TRY(context.optional_boolean("force"));
    [[maybe_unused]] auto run = TLX_TRY(context.state<flash::FlashRun>("flash"));
    auto snapshot = TLX_TRY(flash::flash_start(context.app(), id, force.value_or(false)));
    return flash::to_json(snapshot);
}

// A present deviceId holds that keyboard, and an absent one releases any hold. Either way the
// command answers with JSON null.
CommandResult flash_hold(CommandContext& context)
{
    auto id = TLX_TRY(context.optional_text("deviceId"));
    [[maybe_unused]] auto run = TLX_TRY(context.state<flash::FlashRun>("flash"));
    if (id)
        flash::flash_hold(context.app(), *id);
    else
        flash::release_hold(context.app());
    return tlx_core::Json(nullptr);
}

CommandResult flash_cancel(CommandContext& context)
{
    [[maybe_unused]] auto run = TLX_TRY(context.state<flash::FlashRun>("flash"));
    return flash::to_json(flash::flash_cancel(context.app()));
}

CommandResult flash_reset(CommandContext& context)
{
    [[maybe_unused]] auto run = TLX_TRY(context.state<flash::FlashRun>("flash"));
    return flash::to_json(flash::flash_reset(context.app()));
}

// Reading the state also advances the record's revision, because snapshot increments it on every
// call.
CommandResult get_flash(CommandContext& context)
{
    auto run = TLX_TRY(context.state<flash::FlashRun>("flash"));
    return flash::to_json(run->snapshot());
}

} // namespace tarnell_lib::commands
