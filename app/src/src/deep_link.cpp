/*
 * Registers an empty pending-link slot as app state, with no link scheme or listener set up.
 */
#include <tarnell_lib/deep_link.hpp>

namespace tarnell_lib::deep_link {

void setup_deep_links(tarnell_platform::AppHandle& app)
{
    app.manage(std::make_shared<PendingLink>());
}

} // namespace tarnell_lib::deep_link
