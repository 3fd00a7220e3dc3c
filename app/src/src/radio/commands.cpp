/*
 * Dispatcher entry points for the radio firmware. Each first requires a state object (the flash
 * run, the radio state or settings) to be registered, returning early through TLX_TRY if it is
 * not, even where the object goes unused. Each then works through the app handle.
 */
#include "radio/commands.hpp"

#include <tlx_core/expected.hpp>

#include <tarnell_lib/radio.hpp>
#include <tarnell_lib/settings.hpp>

namespace tarnell_lib::commands {

CommandResult flash_prepare_radio(CommandContext& context)
{
    [[maybe_unused]] auto run = TLX_TRY(context.state<flash::FlashRun>("flash"));
    // A failed preparation is returned as the command's error by TLX_TRY, before any conversion.
    return flash::to_json(TLX_TRY(flash::prepare_radio(context.app())));
}

CommandResult get_radio_offer(CommandContext& context)
{
    [[maybe_unused]] auto radio = TLX_TRY(context.state<radio::RadioState>("radio"));
    return radio::to_json(radio::visible_offer(context.app()));
}

CommandResult last_radio_offer(CommandContext& context)
{
    [[maybe_unused]] auto radio = TLX_TRY(context.state<radio::RadioState>("radio"));
    return radio::to_json(radio::last_offer(context.app()));
}

CommandResult dismiss_radio_offer(CommandContext& context)
{
    auto version = TLX_TRY(context.text("version"));
    [[maybe_unused]] auto settings = TLX_TRY(context.state<settings::SettingsStore>("settings"));
    // Returns null; the cleared offer reaches the page through the radio-offer event.
    radio::dismiss_offer(context.app(), std::move(version));
    return tlx_core::Json(nullptr);
}

} // namespace tarnell_lib::commands
