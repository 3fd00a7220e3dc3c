/*
 * Command that takes the waiting flash link and returns its canonical text as optional JSON;
 * taking empties the slot, so a second call gets nothing.
 */
#include "deep_link/commands.hpp"

#include <tlx_core/expected.hpp>

#include <tarnell_lib/deep_link.hpp>

namespace tarnell_lib::commands {

CommandResult take_flash_link(CommandContext& context)
{
    auto pending = TLX_TRY(context.state<deep_link::PendingLink>("pending"));
    return tlx_core::optional_json(deep_link::take_flash_link(*pending));
}

} // namespace tarnell_lib::commands
