/*
 * Keeps only a shown flag for the tray, taken from the tray setting with true as the default,
 * under TrayState's lock. Registering the state and applying the setting happen in manage_tray.
 * Refreshing the menu does nothing here, because this tray lists no keyboards.
 */
#include <tarnell_lib/tray_state.hpp>

#include <tarnell_lib/settings.hpp>

namespace tarnell_lib::tray {

bool TrayState::shown() const
{
    return m_record.with_locked([](auto const& record) { return record.shown; });
}

void TrayState::set_shown(bool shown)
{
    m_record.with_locked([&](auto& record) { record.shown = shown; });
}

void refresh_tray_menu(tarnell_platform::AppHandle&)
{
    // The menu lists no keyboards yet, so there is nothing to rebuild.
}

void manage_tray(tarnell_platform::AppHandle& app)
{
    app.manage(std::make_shared<TrayState>());
    apply_tray_setting(app);
}

void apply_tray_setting(tarnell_platform::AppHandle& app)
{
    auto state = app.try_state<TrayState>();
    auto settings = app.try_state<settings::SettingsStore>();
    if (!state || !settings)
        return;
    state->set_shown(settings->get().tray.value_or(true));
}

} // namespace tarnell_lib::tray
