// USB identity of the maker's keyboards and bootloaders by vendor and product id.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <tlx_core/device.hpp>

namespace vorn_core::device {

class UsbBackend;

// One set of models and bootloaders for the link layer and the program's records.
using KeyboardModel = tlx_core::device::KeyboardModel;
using BootloaderKind = tlx_core::device::BootloaderKind;

inline constexpr std::uint8_t kNoModel = 0xFF;       // UsbBoard::model when the table gives none
inline constexpr std::uint8_t kNoBootloader = 0xFF;  // UsbBoard::boot of a keyboard running its firmware

/// "Dunmere QV", "Ketrin QV", "Skelmor", "Corvane", "Wireless Corvane".
inline std::string_view display_name(KeyboardModel model)
{
    return tlx_core::device::model_display_name(model);
}
std::optional<KeyboardModel> keyboard_model_from_number(std::uint8_t number);
std::optional<BootloaderKind> bootloader_kind_from_number(std::uint8_t number);

struct IdentityRow {
    std::uint16_t vid;
    std::uint16_t pid;
    std::optional<KeyboardModel> model;
    std::optional<BootloaderKind> boot;  // none: a keyboard running its firmware
    std::string_view product;            // the name by product id alone; empty: "Unknown"
    std::string_view boot_name;          // a bootloader's own name; empty for a keyboard
};

inline constexpr std::uint16_t kStVendorId = 0x0483;
inline constexpr std::uint16_t kHalfkayVendorId = 0x16C0;
inline constexpr std::uint16_t kBrivaneVendorId = 0x3297;

// Firmware images name their targets by product id too, so bootloader rows carry a product name
// beside the name the device list shows.
// clang-format off
inline constexpr std::array<IdentityRow, 23> kIdentityTable { {
    { kStVendorId,      0xDF11, std::nullopt,                   BootloaderKind::Stm32Dfu,     "STM32 DFU",         "Keyboard in Reset Mode (STM32 DFU)" },
    { kHalfkayVendorId, 0x0478, KeyboardModel::DunmereQv,       BootloaderKind::Halfkay,      "",                  "Dunmere QV (HALFKAY)" },
    { kBrivaneVendorId, 0x2000, KeyboardModel::DunmereQv,       BootloaderKind::TindralStm32, "Dunmere QV Tirra",  "Dunmere QV Tirra (Tindral)" },
    { kBrivaneVendorId, 0x2001, KeyboardModel::DunmereQv,       BootloaderKind::TindralStm32, "Dunmere QV Varnel", "Dunmere QV Varnel (Tindral)" },
    { kBrivaneVendorId, 0x2002, KeyboardModel::DunmereQv,       BootloaderKind::TindralStm32, "Dunmere QV Femra",  "Dunmere QV Femra (Tindral)" },
    { kBrivaneVendorId, 0x2003, KeyboardModel::Skelmor,         BootloaderKind::TindralStm32, "Skelmor R1",        "Skelmor (Tindral)" },
    { kBrivaneVendorId, 0x0791, KeyboardModel::Corvane,         BootloaderKind::TindralStm32, "Corvane (STM32)",   "Corvane (Tindral STM32)" },
    { kBrivaneVendorId, 0x1791, KeyboardModel::Corvane,         BootloaderKind::TindralGd32,  "Corvane (GD32)",    "Corvane (Tindral GD32)" },
    { kBrivaneVendorId, 0x0792, KeyboardModel::WirelessCorvane, BootloaderKind::TindralV2,    "Wireless Corvane",  "Wireless Corvane (Tindral)" },
    { kBrivaneVendorId, 0x1307, KeyboardModel::DunmereQv,       std::nullopt,                 "Dunmere QV",        "" },
    { kBrivaneVendorId, 0x2010, KeyboardModel::DunmereQv,       std::nullopt,                 "Dunmere QV Tirra",  "" },
    { kBrivaneVendorId, 0x2020, KeyboardModel::DunmereQv,       std::nullopt,                 "Dunmere QV Varnel", "" },
    { kBrivaneVendorId, 0x2030, KeyboardModel::DunmereQv,       std::nullopt,                 "Dunmere QV Femra",  "" },
    { kBrivaneVendorId, 0x4974, KeyboardModel::DunmereQv,       std::nullopt,                 "Dunmere QV Femra",  "" },
    { kBrivaneVendorId, 0x4975, KeyboardModel::DunmereQv,       std::nullopt,                 "Dunmere QV Varnel", "" },
    { kBrivaneVendorId, 0x4976, KeyboardModel::DunmereQv,       std::nullopt,                 "Dunmere QV Tirra",  "" },
    { kBrivaneVendorId, 0x6060, KeyboardModel::KetrinQv,        std::nullopt,                 "Ketrin QV",         "" },
    { kBrivaneVendorId, 0xC6CE, KeyboardModel::KetrinQv,        std::nullopt,                 "Ketrin QV Dovel",   "" },
    { kBrivaneVendorId, 0xC6CF, KeyboardModel::KetrinQv,        std::nullopt,                 "Ketrin QV Tirra",   "" },
    { kBrivaneVendorId, 0x1969, KeyboardModel::Skelmor,         std::nullopt,                 "Skelmor R1",        "" },
    { kBrivaneVendorId, 0x1972, KeyboardModel::Skelmor,         std::nullopt,                 "Skelmor R1",        "" },
    { kBrivaneVendorId, 0x1977, KeyboardModel::Corvane,         std::nullopt,                 "Corvane",           "" },
    { kBrivaneVendorId, 0x1978, KeyboardModel::WirelessCorvane, std::nullopt,                 "Wireless Corvane",  "" },
} };
// clang-format on

/// The table's row for a vendor and product id; every pair not listed is not a board.
std::optional<IdentityRow> identify(std::uint16_t vid, std::uint16_t pid);

/// The product name by product id alone (no two rows share one), "Unknown" for an id not named.
std::string_view usb_product_name(std::uint16_t pid);
/// The name a bootloader is listed under: the wireless Corvane's whatever its ids, then the
/// bootloader rows by vendor and product id, else "Unknown".
std::string bootloader_name(std::optional<KeyboardModel> model, std::uint16_t vid, std::uint16_t pid);

/// One attached board as list_usb_boards returns it.
struct UsbBoard {
    std::optional<std::string> serial;   // keyboards running their firmware only
    std::uint16_t vid { 0 };
    std::uint16_t pid { 0 };
    std::uint8_t model { kNoModel };
    std::uint8_t boot { kNoBootloader };

    friend bool operator==(UsbBoard const&, UsbBoard const&) = default;
};

/// One enumerated USB device as the platform layer describes it.
struct UsbDeviceDescription {
    std::uint32_t device { 0 };          // unique among attached devices; see usb_device_number
    std::uint16_t vid { 0 };
    std::uint16_t pid { 0 };
    std::optional<std::string> serial;
    std::uint8_t bus { 0 };
    std::vector<std::uint8_t> ports;     // from the root hub down to the device

    friend bool operator==(UsbDeviceDescription const&, UsbDeviceDescription const&) = default;
};

/// The device number of an attached device: its bus and address, which stay fixed while it
/// is attached, so an arrival and its removal carry the same number.
constexpr std::uint32_t usb_device_number(std::uint8_t bus, std::uint8_t address)
{
    return (std::uint32_t { bus } << 8) | address;
}

/// "{bus}-{p1.p2…}", how the registry shows where a board is plugged in; an empty chain keeps the hyphen.
std::string port_text(std::string_view bus, std::span<std::uint8_t const> ports);

// Messages of the USB monitor to its owner.
struct KeyboardArrived {
    std::string serial;                  // empty when the device reports none
    std::string bus;                     // the root hub: the bus number as text
    std::vector<std::uint8_t> ports;
    std::uint32_t device { 0 };
    std::uint16_t pid { 0 };             // the vendor is always kBrivaneVendorId
    KeyboardModel model { KeyboardModel::DunmereQv };
    friend bool operator==(KeyboardArrived const&, KeyboardArrived const&) = default;
};
struct KeyboardLeft {
    std::uint32_t device { 0 };
    friend bool operator==(KeyboardLeft const&, KeyboardLeft const&) = default;
};
struct BootloaderArrived {
    std::string bus;
    std::vector<std::uint8_t> ports;
    std::uint32_t device { 0 };
    std::uint16_t vid { 0 };
    std::uint16_t pid { 0 };
    BootloaderKind kind { BootloaderKind::Stm32Dfu };
    std::optional<KeyboardModel> model;
    friend bool operator==(BootloaderArrived const&, BootloaderArrived const&) = default;
};
struct BootloaderLeft {
    std::uint32_t device { 0 };
    friend bool operator==(BootloaderLeft const&, BootloaderLeft const&) = default;
};

using UsbMessage = std::variant<KeyboardArrived, KeyboardLeft, BootloaderArrived, BootloaderLeft>;

/// Classifies one enumerated device: the data of its arrival message, or nothing.
std::optional<UsbMessage> identify_usb_board(UsbDeviceDescription const& description);

/// Every attached board the table knows, in enumeration order.
std::expected<std::vector<UsbBoard>, std::string> list_usb_boards(UsbBackend& backend);

} // namespace vorn_core::device
