// Status polling of a cabled wireless Corvane (least form).
#pragma once

#include <tarnell_platform/app.hpp>

namespace tarnell_lib::usb_telemetry {

void start_usb_telemetry(tarnell_platform::AppHandle& app);

} // namespace tarnell_lib::usb_telemetry
