/*
 * Maps USB vendor and product ids onto the board identity table and builds what the rest of the
 * core sees from it: range-checked model and bootloader numbers, product and bootloader names,
 * sysfs-style port paths, arrival messages for the monitor, and the board list. Lookups by both
 * ids go through identify(), where the first matching row wins. A row with a boot kind marks a
 * bootloader; a row without one marks a keyboard running its firmware.
 */
#include <vorn_core/device/identity.hpp>
#include <vorn_core/device/usb_source.hpp>

#include <algorithm>

#include <fmt/format.h>

namespace vorn_core::device {

std::optional<KeyboardModel> keyboard_model_from_number(std::uint8_t number)
{
    // Every number from 0 up to WirelessCorvane's value is cast as is; anything larger has no
    // model.
    if (number > static_cast<std::uint8_t>(KeyboardModel::WirelessCorvane))
        return std::nullopt;
    return static_cast<KeyboardModel>(number);
}

std::optional<BootloaderKind> bootloader_kind_from_number(std::uint8_t number)
{
    if (number > static_cast<std::uint8_t>(BootloaderKind::Halfkay))
        return std::nullopt;
    return static_cast<BootloaderKind>(number);
}

std::optional<IdentityRow> identify(std::uint16_t vid, std::uint16_t pid)
{
    for (auto const& row : kIdentityTable) {
        if (row.vid == vid && row.pid == pid)
            return row;
    }
    return std::nullopt;
}

std::string_view usb_product_name(std::uint16_t pid)
{
    // The first row with this product id supplies the name; no row, or a row with an empty name,
    // gives "Unknown".
    auto found = std::ranges::find(kIdentityTable, pid, &IdentityRow::pid);
    return found == kIdentityTable.end() || found->product.empty() ? "Unknown" : found->product;
}

std::string bootloader_name(std::optional<KeyboardModel> model, std::uint16_t vid, std::uint16_t pid)
{
    // A WirelessCorvane bootloader is named from the model's display name plus "(Tindral)",
    // whatever the ids.
    if (model == KeyboardModel::WirelessCorvane)
        return fmt::format("{} (Tindral)", display_name(*model));
    auto row = identify(vid, pid);
    return row && !row->boot_name.empty() ? std::string(row->boot_name) : "Unknown";
}

std::string port_text(std::string_view bus, std::span<std::uint8_t const> ports)
{
    // Bus, then ports joined by dots: bus "1" with ports {2, 3} gives "1-2.3", the name
    // read_serial uses for the sysfs directory.
    return fmt::format("{}-{}", bus, fmt::join(ports, "."));
}

std::optional<UsbMessage> identify_usb_board(UsbDeviceDescription const& description)
{
    auto row = identify(description.vid, description.pid);
    if (!row)
        return std::nullopt;
    auto bus = std::to_string(description.bus);
    // A keyboard row's model is dereferenced unchecked, so every row without a boot kind must
    // carry one; a missing serial becomes an empty string.
    if (!row->boot) {
        return KeyboardArrived {
            .serial = description.serial.value_or(""),
            .bus = std::move(bus),
            .ports = description.ports,
            .device = description.device,
            .pid = description.pid,
            .model = *row->model,
        };
    }
    return BootloaderArrived {
        .bus = std::move(bus),
        .ports = description.ports,
        .device = description.device,
        .vid = description.vid,
        .pid = description.pid,
        .kind = *row->boot,
        .model = row->model,
    };
}

std::expected<std::vector<UsbBoard>, std::string> list_usb_boards(UsbBackend& backend)
{
    auto devices = backend.list();
    // A listing failure is passed on with the backend's text; devices that match no row are
    // skipped.
    if (!devices)
        return std::unexpected(devices.error());
    std::vector<UsbBoard> boards;
    for (auto const& device : *devices) {
        auto row = identify(device.vid, device.pid);
        if (!row)
            continue;
        boards.push_back(UsbBoard {
            .serial = row->boot ? std::nullopt : device.serial,
            .vid = device.vid,
            .pid = device.pid,
            .model = row->model ? static_cast<std::uint8_t>(*row->model) : kNoModel,
            .boot = row->boot ? static_cast<std::uint8_t>(*row->boot) : kNoBootloader,
        });
    }
    return boards;
}

} // namespace vorn_core::device
