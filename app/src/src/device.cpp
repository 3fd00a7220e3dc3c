/*
 * Registers an empty device map without starting any watch; the start-up connect does nothing.
 */
#include <tarnell_lib/device.hpp>

namespace tarnell_lib::device {

std::expected<void, std::string> start_device_watch(tarnell_platform::AppHandle& app)
{
    app.manage(std::make_shared<DeviceMap>());
    return {};
}

void connect_at_startup(tarnell_platform::AppHandle&)
{
}

} // namespace tarnell_lib::device
