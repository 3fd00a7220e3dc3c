/*
 * Dispatcher entry points for the Pellum account. Each takes the AccountStore registered as
 * "store"; sign-in also takes the phrase and the configurator addresses. Each forwards to the
 * matching pellum_account function, and TLX_TRY returns early when an argument or state is
 * missing.
 */
#include "pellum_account/commands.hpp"

#include <tlx_core/expected.hpp>

#include <tarnell_lib/backends.hpp>
#include <tarnell_lib/pellum_account.hpp>

namespace tarnell_lib::commands {

using pellum_account::AccountStore;

CommandResult pellum_account(CommandContext& context)
{
    auto store = TLX_TRY(context.state<AccountStore>("store"));
    return pellum_account::pellum_account(*store);
}

CommandResult pellum_sign_in(CommandContext& context)
{
    auto phrase = TLX_TRY(context.text("phrase"));
    auto store = TLX_TRY(context.state<AccountStore>("store"));
    auto backends = TLX_TRY(context.state<Backends>("backends"));
    return pellum_account::pellum_sign_in(*store, backends->configurator, phrase);
}

CommandResult pellum_sign_out(CommandContext& context)
{
    auto store = TLX_TRY(context.state<AccountStore>("store"));
    return pellum_account::pellum_sign_out(*store);
}

} // namespace tarnell_lib::commands
