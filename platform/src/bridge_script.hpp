// The script injected at document start into the main window's own origin: window.__TARNELL__.
#pragma once

#include <string_view>

namespace tarnell_platform::detail {

std::string_view bridge_script();

} // namespace tarnell_platform::detail
