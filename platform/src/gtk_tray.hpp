// The tray of the GTK shell.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <tarnell_platform/facilities.hpp>

#include "gtk_main.hpp"

namespace tarnell_platform::detail {

/// `dispatch` receives every click on an enabled item, on the main thread.
std::unique_ptr<Tray> make_gtk_tray(MainThread main, std::string identifier, MenuEventFn dispatch);

/// A menu text of the program ("&&" for '&') as a GTK mnemonic label ('_' doubled).
std::string gtk_menu_text(std::string_view text);

} // namespace tarnell_platform::detail
