/*
 * Gives each device enum a fixed variant name for JSON and a spaced name for people, and turns
 * device kinds, batteries, device infos and connect or disconnect events into tagged JSON. It also
 * builds the key a pinned device is known by. Over USB that key is the product id plus the layout
 * id taken from the serial; over Ble it is the bond of a WirelessCorvane. matches compares a
 * device's key with a stored one, and merge folds a newer key into an older one so a stored key
 * can carry both kinds.
 */
#include <tlx_core/device.hpp>

namespace tlx_core::device {

// Quotes the id the way a string literal would, with a backslash before each quote or backslash,
// so an id a"b reads DeviceId("a\"b").
std::string debug_text(DeviceId const& id)
{
    std::string text = "DeviceId(\"";
    for (char c : id) {
        if (c == '"' || c == '\\')
            text += '\\';
        text += c;
    }
    return text + "\")";
}

// These are the enumerators' own spellings, used as JSON variant strings by to_json below; a value
// outside the enumerators falls through the switch and reads as the first variant, as in the
// functions after it.
std::string_view model_variant(KeyboardModel model)
{
    switch (model) {
    case KeyboardModel::DunmereQv: return "DunmereQv";
    case KeyboardModel::KetrinQv: return "KetrinQv";
    case KeyboardModel::Skelmor: return "Skelmor";
    case KeyboardModel::Corvane: return "Corvane";
    case KeyboardModel::WirelessCorvane: return "WirelessCorvane";
    }
    return "DunmereQv";
}

// Spaced names for showing to people, unlike the variant strings; it has the same first-model
// fallback.
std::string_view model_display_name(KeyboardModel model)
{
    switch (model) {
    case KeyboardModel::DunmereQv: return "Dunmere QV";
    case KeyboardModel::KetrinQv: return "Ketrin QV";
    case KeyboardModel::Skelmor: return "Skelmor";
    case KeyboardModel::Corvane: return "Corvane";
    case KeyboardModel::WirelessCorvane: return "Wireless Corvane";
    }
    return "Dunmere QV";
}

std::string_view bootloader_variant(BootloaderKind kind)
{
    switch (kind) {
    case BootloaderKind::Stm32Dfu: return "Stm32Dfu";
    case BootloaderKind::TindralStm32: return "TindralStm32";
    case BootloaderKind::TindralGd32: return "TindralGd32";
    case BootloaderKind::TindralV2: return "TindralV2";
    case BootloaderKind::Halfkay: return "Halfkay";
    }
    return "Stm32Dfu";
}

std::string_view transport_variant(Transport transport)
{
    switch (transport) {
    case Transport::Usb: return "Usb";
    case Transport::Ble: return "Ble";
    }
    return "Usb";
}

std::string_view presence_variant(Presence presence)
{
    switch (presence) {
    case Presence::Connected: return "Connected";
    case Presence::Nearby: return "Nearby";
    case Presence::Paired: return "Paired";
    }
    return "Connected";
}

// A Connected event carries the full info and takes its id from there; any other event must hold
// the bare DeviceId in value, since std::get throws otherwise.
DeviceId const& DeviceEvent::id() const
{
    if (auto const* found = info())
        return found->id;
    return std::get<DeviceId>(value);
}

// A keyboard has no bootloader and is tagged Keyboard alone; a bootloader device is tagged
// Bootloader with its kind's variant name.
Json to_json(DeviceKind const& kind)
{
    if (!kind.bootloader)
        return tagged("Keyboard");
    return tagged("Bootloader", std::string(bootloader_variant(*kind.bootloader)));
}

Json to_json(Battery const& battery)
{
    Json json = Json::object();
    json["keyboard"] = optional_json(battery.keyboard);
    json["left"] = optional_json(battery.left);
    json["right"] = optional_json(battery.right);
    json["left_charging"] = optional_json(battery.left_charging);
    json["right_charging"] = optional_json(battery.right_charging);
    json["charge_unstable"] = battery.charge_unstable;
    return json;
}

Json to_json(DeviceInfo const& info)
{
    Json json = Json::object();
    json["id"] = info.id;
    // An unknown model is written as null rather than left out, so the key is still present.
    json["model"] = info.model ? Json(std::string(model_variant(*info.model))) : Json(nullptr);
    json["kind"] = to_json(info.kind);
    json["friendly_name"] = info.friendly_name;
    json["vid"] = info.vid;
    json["pid"] = info.pid;
    json["serial"] = optional_json(info.serial);
    json["port"] = optional_json(info.port);
    json["transport"] = std::string(transport_variant(info.transport));
    json["presence"] = std::string(presence_variant(info.presence));
    json["battery"] = to_json(info.battery);
    json["bond"] = optional_json(info.bond);
    return json;
}

// The event becomes Connected with the whole device, or Disconnected with only its id.
Json to_json(DeviceEvent const& event)
{
    if (auto const* info = event.info())
        return tagged("Connected", to_json(*info));
    return tagged("Disconnected", event.id());
}

// Over Ble only a WirelessCorvane with a bond gets a key, which holds just the bond, with pid 0
// and no layout; over USB the key is the pid and the serial's layout id.
std::optional<PinKey> PinKey::from_device(DeviceInfo const& device)
{
    if (device.transport == Transport::Ble) {
        if (device.model != KeyboardModel::WirelessCorvane || !device.bond)
            return std::nullopt;
        return PinKey { 0, {}, device.bond };
    }
    if (!device.serial)
        return std::nullopt;
    // The firmware writes "{layout id}/{revision id}" as its serial number.
    auto layout_id = device.serial->substr(0, device.serial->find('/'));
    // With no slash, find gives npos and the whole serial becomes the layout id: "ab/3" and "ab"
    // both give "ab", while "/3" gives an empty id and so no key.
    if (layout_id.empty())
        return std::nullopt;
    return PinKey { device.pid, std::move(layout_id), std::nullopt };
}

// A device matches by layout id and pid when it has a layout id equal to the pinned one, and
// otherwise by an equal bond; a device with no key of its own never matches.
bool PinKey::matches(DeviceInfo const& device, PinKey const& pinned)
{
    auto own = from_device(device);
    if (!own)
        return false;
    if (!own->layout_id.empty() && own->layout_id == pinned.layout_id && own->pid == pinned.pid)
        return true;
    return own->bond && pinned.bond && *own->bond == *pinned.bond;
}

// The merge keeps first's fields except where other has something. A non-empty layout id brings
// its pid along, and a bond replaces the old one, so a key merged from a USB and a Ble sighting
// holds both and matches either way.
PinKey PinKey::merge(PinKey first, PinKey const& other)
{
    if (!other.layout_id.empty()) {
        first.layout_id = other.layout_id;
        first.pid = other.pid;
    }
    if (other.bond)
        first.bond = other.bond;
    return first;
}

} // namespace tlx_core::device
