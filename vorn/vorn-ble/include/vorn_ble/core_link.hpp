// Characteristic links handed to the report link worker, which speaks vorn_core's link interface.
#pragma once

#include <memory>

#include <vorn_ble/backend.hpp>
#include <vorn_core/ble/link.hpp>

namespace vorn_ble {

/// The same error in vorn_core's terms: the variants share their numbers and their texts.
vorn_core::ble::BleError to_core_error(BleError const& error);

/// Wraps a link for start_link_worker; dropping the wrapper drops (and so unsubscribes) the link.
/**
 *   auto write = TLX_TRY(backend->open_link_with(id, uuids::kLiveService, uuids::kLiveWrite, { .write = true }));
 *   auto notify = TLX_TRY(backend->open_link_with(id, uuids::kLiveService, uuids::kLiveNotify, { .follow = true }));
 *   auto handle = vorn_core::hid::start_link_worker(core_link(std::move(write)), core_link(std::move(notify)));
 */
std::unique_ptr<vorn_core::ble::GattLink> core_link(std::unique_ptr<GattLink> link);

} // namespace vorn_ble
