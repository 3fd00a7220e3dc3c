// The application icon cache: one PNG per application id in a flat folder, written once, and the
// pixel conversions that feed it.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tlx_appwatch/records.hpp>

namespace tlx_appwatch::icons {

/// The size the pictures are asked for.
inline constexpr std::uint32_t kIconSize = 64;
/// How many characters of the sanitised id a file name keeps.
inline constexpr std::size_t kNameTail = 48;

/// Pixels as red, green, blue, alpha bytes, rows top to bottom.
struct RgbaImage {
    std::uint32_t width { 0 };
    std::uint32_t height { 0 };
    std::vector<std::uint8_t> pixels;
    bool operator==(RgbaImage const&) const = default;
};

/// 64-bit FNV-1a of the bytes.
std::uint64_t fnv1a64(std::string_view bytes);
/// "<last 48 sanitised characters>-<16 hex digits of the id's hash>.png"; each character that is
/// not an ASCII letter or digit, "-" or "." becomes one "_".
std::string icon_file_name(std::string_view id);

/// The override when it is not blank (used as set), else `tarnell/app-icons` in the local
/// application-data folder when that is not blank, else none. Creates nothing.
std::optional<std::filesystem::path> default_icon_dir(std::optional<std::string> const& override_dir,
    std::optional<std::string> const& local_app_data);
/// default_icon_dir, created with its parents; none when it cannot be.
std::optional<std::filesystem::path> icon_cache_dir(std::optional<std::string> const& override_dir,
    std::optional<std::string> const& local_app_data);

/// Premultiplied blue, green, red, alpha pixels to RGBA; a bitmap whose alpha is 0 everywhere
/// carries no alpha and comes out opaque. None when the buffer is short.
std::optional<std::vector<std::uint8_t>> bitmap_to_rgba(std::span<std::uint8_t const> pixels, std::uint32_t width,
    std::uint32_t height);

/**
 * The picture nearest 64 × 64 in a window's _NET_WM_ICON: sizes and pixels as Xlib hands the
 * 32-bit values over, one per `unsigned long`; each pixel is non-premultiplied ARGB in the low 32
 * bits. The smallest picture at least 64 wide wins, else the largest. None when no whole picture
 * is there.
 *
 *   auto image = net_wm_icon_to_rgba({ data, count }); // data from XGetWindowProperty
 */
std::optional<RgbaImage> net_wm_icon_to_rgba(std::span<unsigned long const> values);

/// Writes an RGBA PNG (colour type 6, depth 8, deflate level 6, adaptive filters, no other chunk).
bool write_png(std::filesystem::path const& path, RgbaImage const& image);
/// Reads any PNG as RGBA; none when it does not decode.
std::optional<RgbaImage> read_png(std::filesystem::path const& path);

/// Where a picture comes from when the cache has none yet; asked at most once per call.
using ImageSource = std::function<std::optional<RgbaImage>()>;

/**
 * The application's picture in the cache folder: the existing file when there is one, else the
 * source's image written under a temporary name of this writer's own and renamed into place once
 * written whole. None when there is no picture.
 */
std::optional<AppIcon> cache_app_icon(std::filesystem::path const& dir, std::string const& id, ImageSource const& source);

/// The folders icon themes and loose pictures are looked up in, in order.
struct IconFolders {
    /// Theme bases ($HOME/.icons, $XDG_DATA_HOME/icons, each $XDG_DATA_DIRS/icons).
    std::vector<std::filesystem::path> theme_bases;
    /// Loose pictures (each $XDG_DATA_DIRS/pixmaps).
    std::vector<std::filesystem::path> pixmaps;
    /// Themes to look in, before "hicolor".
    std::vector<std::string> themes;
};

/// The picture formats an icon is read from, in the order a folder is searched.
inline constexpr std::array<std::string_view, 2> kPictureExtensions { ".png", ".svg" };

/// The picture file a desktop entry's Icon value names: a path as it is, or a name looked up in
/// the themes (the size nearest 64 wins), then among the loose pictures. Formats other than PNG
/// and SVG are passed over.
std::optional<std::filesystem::path> find_icon_file(IconFolders const& folders, std::string_view icon);

/// An SVG document drawn into a `side` × `side` square (its aspect ratio kept); none when it does
/// not load or draws nothing.
std::optional<RgbaImage> render_svg(std::filesystem::path const& path, std::uint32_t side);
/// A picture file found by find_icon_file: a PNG as it is, an SVG drawn at 64 × 64.
std::optional<RgbaImage> read_icon(std::filesystem::path const& path);

} // namespace tlx_appwatch::icons
