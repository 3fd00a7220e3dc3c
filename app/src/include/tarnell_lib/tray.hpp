// The tray icon's picture and menu model: the mark, the live layer drawn into it, the keyboard list.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnell_lib::tray {

struct RgbaImage {
    std::vector<std::uint8_t> pixels; // 4 bytes per pixel, rows top to bottom
    std::uint32_t width { 0 };
    std::uint32_t height { 0 };

    bool operator==(RgbaImage const&) const = default;
};

/// What the icon shows: whether a layer is drawn, and which.
struct IconState {
    bool layer_shown { false };
    std::uint8_t layer { 0 };
};

/// The built-in mark, decoded once.
RgbaImage const& tray_mark();

/// The mark, or, while a layer is shown, the mark turned white with the layer in black digits.
RgbaImage tray_icon_image(bool layer_shown, std::uint8_t layer);

/// Draws the layer into a picture as tray_icon_image does with the mark.
RgbaImage draw_layer(RgbaImage picture, std::uint8_t layer);

/// Whether the recorded picture must be redrawn to show the wanted one.
bool icon_needs_redraw(std::optional<IconState> recorded, IconState wanted);

/// One keyboard as the menu shows it.
struct TrayKeyboard {
    std::vector<std::string> ids; // USB id first when the keyboard is present on both transports
    std::string name;             // display name with every '&' doubled
    std::optional<std::string> battery;
    bool live { false };

    bool operator==(TrayKeyboard const&) const = default;
};

/// A display name as menu text: the menu facility takes '&' as a mnemonic marker.
std::string menu_text(std::string_view display_name);

/// "L 80% · R 75%", either part alone, or nothing.
std::optional<std::string> battery_text(std::optional<std::uint8_t> left, std::optional<std::uint8_t> right);

struct MenuItem {
    enum class Kind { Check, Plain, Separator };
    Kind kind;
    std::string id;
    std::string text;
    bool enabled { true };
    bool checked { false };

    bool operator==(MenuItem const&) const = default;
};

inline constexpr std::string_view kBoardItemPrefix = "tray:board:";
inline constexpr std::string_view kBatteryItemPrefix = "tray:battery:";

/// The menu for a keyboard list: one check item per keyboard (and its battery line), or
/// "No keyboards", then a separator, "Open Tarnell" and "Quit".
std::vector<MenuItem> build_tray_menu(std::vector<TrayKeyboard> const& keyboards);

} // namespace tarnell_lib::tray
