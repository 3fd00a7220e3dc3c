/*
 * Holds the process-wide HID and USB backend choice behind a lock, so tests and the simulator can
 * install their own.
 */
#include <vorn_core/backends.hpp>

#include <tlx_core/guarded.hpp>

namespace vorn_core {

namespace {

tlx_core::Guarded<Backends>& slot()
{
    static tlx_core::Guarded<Backends> backends;
    return backends;
}

} // namespace

Backends current_backends()
{
    // The copy is taken under the lock and the defaults fill only that copy, so an empty slot
    // stays empty and a later set_backends still takes effect.
    auto chosen = slot().with_locked([](Backends const& backends) { return backends; });
    if (!chosen.hid)
        chosen.hid = hid::hidapi_backend();
    if (!chosen.usb)
        chosen.usb = device::libusb_backend();
    return chosen;
}

void set_backends(Backends backends)
{
    slot().with_locked([&](Backends& current) { current = std::move(backends); });
}

} // namespace vorn_core
