/*
 * Produces the tray picture and the tray menu's items from plain values, with no application
 * state. The built-in mark is decoded once to RGBA and then copied for each icon. draw_layer turns
 * the copy white and stamps the layer number in black inside the mark's opaque area.
 * icon_needs_redraw decides whether a new picture is worth sending. menu_text, battery_text and
 * build_tray_menu turn keyboard rows into menu items with fixed ids for the open and quit actions.
 */
#include <tarnell_lib/tray.hpp>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <png.h>

// The PNG bytes of the tray mark and their length, read only by decode_mark.
extern unsigned char const tarnell_tray_mark_png[];
extern std::size_t const tarnell_tray_mark_png_size;

namespace tarnell_lib::tray {

namespace {

// Three columns by five rows per digit; 4 is the left column, 2 the middle, 1 the right.
constexpr std::array<std::array<std::uint8_t, 5>, 10> kDigitFont { {
    { 7, 5, 5, 5, 7 },
    { 2, 6, 2, 2, 7 },
    { 7, 1, 7, 4, 7 },
    { 7, 1, 7, 1, 7 },
    { 5, 5, 7, 1, 1 },
    { 7, 4, 7, 1, 7 },
    { 7, 4, 7, 5, 7 },
    { 7, 1, 1, 1, 1 },
    { 7, 5, 7, 5, 7 },
    { 7, 5, 7, 1, 7 },
} };

// Decodes the built-in mark with libpng's simplified API. Since the bytes ship inside the program,
// a failed decode prints libpng's message and aborts rather than returning an empty picture.
RgbaImage decode_mark()
{
    png_image image {};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, tarnell_tray_mark_png, tarnell_tray_mark_png_size)) {
        std::fprintf(stderr, "the built-in tray picture does not decode: %s\n", image.message);
        std::abort();
    }
    // The RGBA format has to be set before PNG_IMAGE_SIZE, so the buffer is sized at four bytes
    // per pixel, width times height times 4.
    image.format = PNG_FORMAT_RGBA;
    RgbaImage picture;
    picture.width = image.width;
    picture.height = image.height;
    picture.pixels.resize(PNG_IMAGE_SIZE(image));
    // A row stride of 0 asks libpng for tightly packed rows, which matches the (y * width + x) * 4
    // indexing in draw_layer.
    if (!png_image_finish_read(&image, nullptr, picture.pixels.data(), 0, nullptr)) {
        std::fprintf(stderr, "the built-in tray picture does not decode: %s\n", image.message);
        std::abort();
    }
    return picture;
}

} // namespace

RgbaImage const& tray_mark()
{
    // A function-local static, so the decode runs on the first call only and C++ guarantees that
    // concurrent first calls initialise it once.
    static RgbaImage const mark = decode_mark();
    return mark;
}

// Returns a copy of the mark, so drawing on it never touches the cached picture. With the layer
// hidden the picture comes back unchanged and the layer value is ignored.
RgbaImage tray_icon_image(bool layer_shown, std::uint8_t layer)
{
    RgbaImage picture = tray_mark();
    if (!layer_shown)
        return picture;
    return draw_layer(std::move(picture), layer);
}

RgbaImage draw_layer(RgbaImage picture, std::uint8_t layer)
{
    auto const width = static_cast<std::int64_t>(picture.width);
    auto const height = static_cast<std::int64_t>(picture.height);
    auto at = [&](std::int64_t x, std::int64_t y) { return static_cast<std::size_t>((y * width + x) * 4); };

    // The box starts inverted, with left and top past the far edge and right and bottom at -1, so
    // the first opaque pixel sets all four sides.
    std::int64_t left = width, top = height, right = -1, bottom = -1;
    for (std::int64_t y = 0; y < height; ++y) {
        for (std::int64_t x = 0; x < width; ++x) {
            auto* pixel = &picture.pixels[at(x, y)];
            // Every pixel becomes white and keeps its alpha, so the mark's shape stays as it was
            // and only its colour changes. Alpha of 128 or more counts as part of the mark.
            pixel[0] = pixel[1] = pixel[2] = 255;
            if (pixel[3] >= 128) {
                left = std::min(left, x);
                top = std::min(top, y);
                right = std::max(right, x);
                bottom = std::max(bottom, y);
            }
        }
    }
    // With no opaque pixel at all, the digits are centred on the whole picture.
    if (right < 0) {
        left = top = 0;
        right = width - 1;
        bottom = height - 1;
    }
    auto const box_width = right + 1 - left;
    auto const box_height = bottom + 1 - top;

    auto const text = std::to_string(layer);
    auto const digits = static_cast<std::int64_t>(text.size());
    // Each digit takes four cells (three glyph columns and one gap), and the glyph is five rows
    // tall. Dividing by 4*digits+1 and by 7 leaves about one cell of margin. Example: a 16x16 box
    // and layer 3 give one digit and scale min(16/7=2, 16/5=3)=2. The text is then 6x10 pixels,
    // placed 5 pixels in from left and 3 down from top.
    auto const scale = std::max<std::int64_t>(1, std::min(box_height / 7, box_width / (4 * digits + 1)));
    auto const text_width = (4 * digits - 1) * scale;
    auto const text_height = 5 * scale;
    // When the text is wider or taller than the box (possible once scale is clamped to 1), it
    // starts at the box edge instead of being centred. Pixels outside the picture are dropped
    // below.
    auto const origin_x = left + (text_width > box_width ? 0 : (box_width - text_width) / 2);
    auto const origin_y = top + (text_height > box_height ? 0 : (box_height - text_height) / 2);

    for (std::int64_t k = 0; k < digits; ++k) {
        // to_string of an unsigned byte yields only '0' to '9', at most three of them, so
        // subtracting '0' always indexes the ten-glyph font.
        auto const& glyph = kDigitFont[static_cast<std::size_t>(text[static_cast<std::size_t>(k)] - '0')];
        for (std::int64_t row = 0; row < 5; ++row) {
            for (std::int64_t column = 0; column < 3; ++column) {
                // 4 >> column maps columns 0, 1 and 2 to the bits 4, 2 and 1, matching the font's
                // left-to-right layout.
                if (!(glyph[static_cast<std::size_t>(row)] & (4 >> column)))
                    continue;
                for (std::int64_t dy = 0; dy < scale; ++dy) {
                    for (std::int64_t dx = 0; dx < scale; ++dx) {
                        // Digit k starts 4*scale pixels after digit k-1, which leaves one blank
                        // cell between glyphs.
                        auto x = origin_x + 4 * scale * k + column * scale + dx;
                        auto y = origin_y + row * scale + dy;
                        if (x < 0 || y < 0 || x >= width || y >= height)
                            continue;
                        auto* pixel = &picture.pixels[at(x, y)];
                        pixel[0] = pixel[1] = pixel[2] = 0;
                        pixel[3] = 255;
                    }
                }
            }
        }
    }
    return picture;
}

// Redraws when nothing has been drawn yet. From a hidden layer, it redraws only when the layer
// becomes shown. From a shown layer, it redraws when the layer is hidden or its number changes.
// Two hidden states never count as different, whatever layer value they carry.
bool icon_needs_redraw(std::optional<IconState> recorded, IconState wanted)
{
    if (!recorded)
        return true;
    if (!recorded->layer_shown)
        return wanted.layer_shown;
    return !wanted.layer_shown || wanted.layer != recorded->layer;
}

// Doubles every ampersand, so "A&B" becomes "A&&B"; other characters pass through unchanged.
std::string menu_text(std::string_view display_name)
{
    std::string text;
    for (char c : display_name) {
        text += c;
        if (c == '&')
            text += '&';
    }
    return text;
}

// Joins whichever sides are known with a middle dot, e.g. left 80 and right 75 give "L 80% · R
// 75%", and left alone gives "L 80%". Returns nullopt when neither side is known, so no battery
// line is shown.
std::optional<std::string> battery_text(std::optional<std::uint8_t> left, std::optional<std::uint8_t> right)
{
    std::vector<std::string> parts;
    if (left)
        parts.push_back(fmt::format("L {}%", *left));
    if (right)
        parts.push_back(fmt::format("R {}%", *right));
    if (parts.empty())
        return std::nullopt;
    return fmt::format("{}", fmt::join(parts, " \u00B7 "));
}

// Builds, for each keyboard, a check item whose id is kBoardItemPrefix plus its first id, checked
// when the keyboard is live. A disabled, indented battery line follows when there is battery text.
// A disabled "No keyboards" line appears when the list is empty. A separator and the open and quit
// items always come last.
std::vector<MenuItem> build_tray_menu(std::vector<TrayKeyboard> const& keyboards)
{
    std::vector<MenuItem> items;
    for (auto const& keyboard : keyboards) {
        // Requires a non-empty ids list; tray_keyboards puts at least one id in every row.
        auto const& first = keyboard.ids.front();
        items.push_back({ MenuItem::Kind::Check, fmt::format("{}{}", kBoardItemPrefix, first), keyboard.name, true, keyboard.live });
        if (keyboard.battery)
            items.push_back({ MenuItem::Kind::Plain, fmt::format("{}{}", kBatteryItemPrefix, first), "   " + *keyboard.battery, false, false });
    }
    if (keyboards.empty())
        items.push_back({ MenuItem::Kind::Plain, "tray:none", "No keyboards", false, false });
    items.push_back({ MenuItem::Kind::Separator, "", "", true, false });
    items.push_back({ MenuItem::Kind::Plain, "tray:open", "Open Tarnell", true, false });
    items.push_back({ MenuItem::Kind::Plain, "tray:quit", "Quit", true, false });
    return items;
}

} // namespace tarnell_lib::tray
