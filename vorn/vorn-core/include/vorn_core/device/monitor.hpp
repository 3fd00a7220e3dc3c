// The USB hot-plug monitor: boards present at start and every later arrival and removal.
#pragma once

#include <memory>
#include <stop_token>

#include <tlx_core/channel.hpp>
#include <vorn_core/device/identity.hpp>
#include <vorn_core/device/usb_source.hpp>

namespace vorn_core::device {

/**
 * The monitor thread's body. Reports the boards present at start as arrivals, then each
 * arrival and removal; ends at the first message its owner no longer receives, or once `stop`
 * is requested.
 *
 *   auto source = TLX_TRY(usb_backend->open_notifications());
 *   auto [sender, receiver] = tlx_core::make_channel<UsbMessage>();
 *   std::jthread monitor([&](std::stop_token stop) { run_usb_monitor(std::move(source), std::move(sender), stop); });
 */
void run_usb_monitor(std::unique_ptr<UsbNotificationSource> source, tlx_core::Sender<UsbMessage> owner, std::stop_token const& stop = {});

} // namespace vorn_core::device
