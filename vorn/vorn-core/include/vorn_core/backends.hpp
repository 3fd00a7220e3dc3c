// Which HID and USB implementations the program talks to: the real libraries unless a test
// harness installs simulated ones before anything opens a device.
#pragma once

#include <memory>

#include <vorn_core/device/usb_source.hpp>
#include <vorn_core/hid/hid_device.hpp>

namespace vorn_core {

struct Backends {
    std::shared_ptr<hid::HidBackend> hid;
    std::shared_ptr<device::UsbBackend> usb;
};

/// The backends in force: hidapi and libusb unless set_backends replaced them.
Backends current_backends();

/// Replaces the backends for the rest of the process (a null member keeps the real one).
void set_backends(Backends backends);

} // namespace vorn_core
