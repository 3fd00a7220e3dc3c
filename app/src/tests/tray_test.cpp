/*
 * Checks the tray's pure helpers: the icon picture with and without a layer number, the redraw
 * decision, the menu model and the battery text. black_box finds where the drawn digits land by
 * scanning for opaque black pixels. That lets the tests check the placement and scale of digits
 * without comparing whole pictures.
 */
#include <tarnell_lib/tray.hpp>

#include <gtest/gtest.h>

using namespace tarnell_lib::tray;

namespace {

// A half-open box: a single pixel at (3, 4) gives left 3, top 4, right 4 and bottom 5.
struct Box {
    std::uint32_t left, top, right, bottom; // right and bottom one past the last
};

// The bounding box of the black digit pixels drawn over a white picture.
Box black_box(RgbaImage const& picture)
{
    // The box starts inverted, so the first black pixel sets all four edges. With no black pixel
    // it stays inverted, and left ends up greater than right.
    Box box { picture.width, picture.height, 0, 0 };
    for (std::uint32_t y = 0; y < picture.height; ++y) {
        for (std::uint32_t x = 0; x < picture.width; ++x) {
            // Pixels are RGBA, four bytes each, row by row. On a 64-wide picture, pixel (2, 1)
            // starts at byte (64 + 2) * 4 = 264.
            auto const* p = &picture.pixels[(y * picture.width + x) * 4];
            if (p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 255) {
                box.left = std::min(box.left, x);
                box.top = std::min(box.top, y);
                box.right = std::max(box.right, x + 1);
                box.bottom = std::max(box.bottom, y + 1);
            }
        }
    }
    return box;
}

} // namespace

TEST(TrayIcon, MarkHasItsOpaqueBox)
{
    auto const& mark = tray_mark();
    ASSERT_EQ(mark.width, 64u);
    ASSERT_EQ(mark.height, 64u);
    // With no layer to show, the picture is exactly the mark, whatever layer number is passed.
    EXPECT_EQ(tray_icon_image(false, 9), mark);
    // The alpha bytes down column 32 show that the mark's opaque box runs from row 6 to row 57
    // inclusive.
    EXPECT_EQ(mark.pixels[(6 * 64 + 32) * 4 + 3], 255);
    EXPECT_EQ(mark.pixels[(5 * 64 + 32) * 4 + 3], 0);
    EXPECT_EQ(mark.pixels[(57 * 64 + 32) * 4 + 3], 255);
    EXPECT_EQ(mark.pixels[(58 * 64 + 32) * 4 + 3], 0);
}

// The boxes match digits 3 cells wide and 5 tall, with one blank cell between digits. Two digits
// at scale 5 are (3 + 1 + 3) * 5 = 35 wide, and three at scale 4 are 11 * 4 = 44 wide.
TEST(TrayIcon, DigitsArePlacedAndScaledByCount)
{
    struct Case {
        std::uint8_t layer;
        Box want; // where the digits' pixels lie
    };
    // One digit: scale 7 from (21, 14); two: scale 5 from (14, 19); three: scale 4 from (10, 22).
    Case cases[] {
        { 0, { 21, 14, 21 + 21, 14 + 35 } },
        { 8, { 21, 14, 21 + 21, 14 + 35 } },
        { 88, { 14, 19, 14 + 35, 19 + 25 } },
        { 255, { 10, 22, 10 + 44, 22 + 20 } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.layer));
        auto picture = tray_icon_image(true, c.layer);
        auto box = black_box(picture);
        EXPECT_EQ(box.left, c.want.left);
        EXPECT_EQ(box.top, c.want.top);
        EXPECT_EQ(box.right, c.want.right);
        EXPECT_EQ(box.bottom, c.want.bottom);
        // Everything else turned white with its alpha kept.
        auto const* corner = &picture.pixels[0];
        EXPECT_EQ(corner[0], 255);
        EXPECT_EQ(corner[3], tray_mark().pixels[3]);
    }
}

TEST(TrayIcon, TransparentPictureUsesTheWholeBox)
{
    // Every alpha byte is 0, so the picture has no opaque box and the digit is placed in the whole
    // 16 by 16 area.
    RgbaImage empty { std::vector<std::uint8_t>(16 * 16 * 4, 0), 16, 16 };
    auto box = black_box(draw_layer(empty, 1));
    // Scale max(1, min(16/7, 16/5)) = 2: a 6 by 10 digit centred in 16 by 16.
    EXPECT_EQ(box.left, 5u);
    EXPECT_EQ(box.top, 3u);
    EXPECT_EQ(box.bottom, 13u);
}

// When no layer is shown either way, the layer number is ignored. Otherwise any change in whether
// a layer is shown, or in its number, asks for a redraw, and so does having nothing recorded yet.
TEST(TrayIcon, RedrawRules)
{
    struct Case {
        char const* name;
        std::optional<IconState> recorded;
        IconState wanted;
        bool redraw;
    };
    Case cases[] {
        { "nothing recorded", std::nullopt, { false, 0 }, true },
        { "no layer either way", IconState { false, 3 }, { false, 7 }, false },
        { "layer appears", IconState { false, 0 }, { true, 0 }, true },
        { "layer goes", IconState { true, 2 }, { false, 2 }, true },
        { "layer changes", IconState { true, 3 }, { true, 4 }, true },
        { "same layer", IconState { true, 3 }, { true, 3 }, false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(icon_needs_redraw(c.recorded, c.wanted), c.redraw);
    }
}

TEST(TrayMenu, ModelForKeyboardsAndForNone)
{
    // An empty list gives the same four items the tray shows at start.
    auto none = build_tray_menu({});
    ASSERT_EQ(none.size(), 4u);
    EXPECT_EQ(none[0], (MenuItem { MenuItem::Kind::Plain, "tray:none", "No keyboards", false, false }));
    EXPECT_EQ(none[1].kind, MenuItem::Kind::Separator);
    EXPECT_EQ(none[2].text, "Open Tarnell");
    EXPECT_EQ(none[3].id, "tray:quit");

    std::vector<TrayKeyboard> keyboards {
        { { "usb:2", "ble:1" }, menu_text("Wireless Corvane"), battery_text(80, 75), true },
        { { "usb:3" }, menu_text("R&D board"), std::nullopt, false },
    };
    // Each keyboard gives a check item with id tray:board: plus its first id. A keyboard with
    // battery text also gets a disabled battery line, so 3 + separator + Open + Quit = 6.
    auto items = build_tray_menu(keyboards);
    ASSERT_EQ(items.size(), 6u);
    EXPECT_EQ(items[0], (MenuItem { MenuItem::Kind::Check, "tray:board:usb:2", "Wireless Corvane", true, true }));
    EXPECT_EQ(items[1], (MenuItem { MenuItem::Kind::Plain, "tray:battery:usb:2", "   L 80% \u00B7 R 75%", false, false }));
    EXPECT_EQ(items[2], (MenuItem { MenuItem::Kind::Check, "tray:board:usb:3", "R&&D board", true, false }));
}

TEST(TrayMenu, BatteryText)
{
    // Without either percentage there is no line at all. With one side, only that side is shown.
    EXPECT_EQ(battery_text(std::nullopt, std::nullopt), std::nullopt);
    EXPECT_EQ(battery_text(5, std::nullopt), "L 5%");
    EXPECT_EQ(battery_text(std::nullopt, 100), "R 100%");
}
