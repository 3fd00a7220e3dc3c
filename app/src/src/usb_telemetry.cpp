/*
 * Defines start_usb_telemetry taking only the application handle, with an empty body.
 */
#include <tarnell_lib/usb_telemetry.hpp>

namespace tarnell_lib::usb_telemetry {

void start_usb_telemetry(tarnell_platform::AppHandle&)
{
}

} // namespace tarnell_lib::usb_telemetry
