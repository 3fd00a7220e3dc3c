// The tray's managed state (least form: whether the icon should be shown).
#pragma once

#include <tlx_core/guarded.hpp>

#include <tarnell_platform/app.hpp>

namespace tarnell_lib::tray {

struct TrayRecord {
    bool shown { false };
};

class TrayState {
public:
    bool shown() const;
    void set_shown(bool shown);

private:
    tlx_core::Guarded<TrayRecord> m_record;
};

/// Hands over TrayState and applies the tray setting.
void manage_tray(tarnell_platform::AppHandle& app);
/// Rebuilds the tray menu's keyboard entries from the device map.
void refresh_tray_menu(tarnell_platform::AppHandle& app);
/// Shows the icon unless the setting `tray` is false, removes it when it is.
void apply_tray_setting(tarnell_platform::AppHandle& app);

} // namespace tarnell_lib::tray
