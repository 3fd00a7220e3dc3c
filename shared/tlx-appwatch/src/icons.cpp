/*
 * Turns application pictures into PNG files in a cache folder. find_icon_file looks an icon name
 * up through icon themes, where each theme's index.theme decides which size folder fits kIconSize
 * best, and then through pixmap folders. read_icon reads the PNG or renders the SVG it found.
 * net_wm_icon_to_rgba and bitmap_to_rgba turn window-manager ARGB values and premultiplied BGRA
 * into RGBA bytes. cache_app_icon names the file from the id, reuses a file already there, and
 * otherwise writes the source's picture to a temporary file and renames it into place.
 */
#include <tlx_appwatch/icons.hpp>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <fstream>
#include <ranges>
#include <sstream>
#include <system_error>

#include <fmt/format.h>
#include <cairo.h>
#include <librsvg/rsvg.h>
#include <png.h>
#include <unistd.h>

#include <tlx_appwatch/key_file.hpp>
#include <tlx_appwatch/text.hpp>

namespace tlx_appwatch::icons {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kWriteBuffer = 8192;
constexpr int kDeflateLevel = 6;
// Larger pictures than this are no icon; it also keeps width × height × 4 far from overflowing.
constexpr std::uint64_t kLargestSide = 4096;

bool is_name_character(char32_t c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

// A value of only white space also gives none, so a blank override falls through to
// local_app_data.
std::optional<fs::path> non_blank(std::optional<std::string> const& value)
{
    if (!value || text::trim_white(*value).empty())
        return std::nullopt;
    return fs::path(*value);
}

/// libpng reports errors by longjmp; nothing with a destructor may live in this frame.
bool encode_png(std::FILE* file, RgbaImage const& image)
{
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (!png)
        return false;
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        return false;
    }
    // libpng longjmps back here on any error during writing; both structs are freed and false is
    // returned.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_init_io(png, file);
    png_set_compression_level(png, kDeflateLevel);
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_ALL_FILTERS);
    png_set_IHDR(png, info, image.width, image.height, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
        PNG_COMPRESSION_TYPE_BASE, PNG_FILTER_TYPE_BASE);
    png_write_info(png, info);
    for (std::uint32_t row = 0; row < image.height; ++row)
        png_write_row(png, image.pixels.data() + std::size_t { row } * image.width * 4);
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

// The process id plus a process-wide atomic counter, e.g. 4211-0 then 4211-1, so no two writers in
// or across running processes share a name.
std::string unique_suffix()
{
    static std::atomic<std::uint64_t> counter { 0 };
    return fmt::format("{}-{}", ::getpid(), counter.fetch_add(1));
}

// Each side must be 1 to kLargestSide, and the buffer exactly width × height × 4 bytes: a 48 × 48
// picture needs 9216.
bool valid(RgbaImage const& image)
{
    return image.width > 0 && image.height > 0 && image.width <= kLargestSide && image.height <= kLargestSide
        && image.pixels.size() == std::size_t { image.width } * image.height * 4;
}

} // namespace

// 64-bit FNV-1a over the bytes; the value depends only on the input, so a cache file name stays
// the same from run to run.
std::uint64_t fnv1a64(std::string_view bytes)
{
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    for (unsigned char byte : bytes) {
        hash ^= byte;
        hash *= 0x100000001b3ULL;
    }
    return hash;
}

// Sanitises per Unicode character, not per byte, mapping each one outside ASCII letters, digits,
// "-" and "." to "_". Only the last kNameTail characters are kept, followed by the hash of the
// full unsanitised id. Ids that sanitise alike (a/b and a:b both give a_b) therefore still get
// different names.
std::string icon_file_name(std::string_view id)
{
    std::string sanitised;
    for (auto c : text::characters(id))
        sanitised += is_name_character(c) ? static_cast<char>(c) : '_';
    auto tail = sanitised.size() > kNameTail ? sanitised.substr(sanitised.size() - kNameTail) : sanitised;
    return fmt::format("{}-{:016x}.png", tail, fnv1a64(id));
}

// A non-blank override wins; otherwise a fixed subfolder of local_app_data is used; none when both
// are blank or absent.
std::optional<fs::path> default_icon_dir(std::optional<std::string> const& override_dir, std::optional<std::string> const& local_app_data)
{
    if (auto dir = non_blank(override_dir))
        return dir;
    if (auto local = non_blank(local_app_data))
        return *local / "tarnell" / "app-icons";
    return std::nullopt;
}

std::optional<fs::path> icon_cache_dir(std::optional<std::string> const& override_dir, std::optional<std::string> const& local_app_data)
{
    auto dir = default_icon_dir(override_dir, local_app_data);
    if (!dir)
        return std::nullopt;
    std::error_code error;
    // None when the folders cannot be made or the path turns out not to be a folder.
    fs::create_directories(*dir, error);
    if (error || !fs::is_directory(*dir, error))
        return std::nullopt;
    return dir;
}

// Reads premultiplied blue, green, red, alpha bytes. When every alpha byte is 0 the alpha channel
// is taken as unused and every pixel becomes opaque. Otherwise colours are divided by alpha with
// rounding: blue 64 at alpha 128 gives (64 × 255 + 64) / 128 = 128, and a colour above its alpha
// clamps to 255.
std::optional<std::vector<std::uint8_t>> bitmap_to_rgba(std::span<std::uint8_t const> pixels, std::uint32_t width, std::uint32_t height)
{
    auto const count = std::size_t { width } * height;
    if (pixels.size() < count * 4)
        return std::nullopt;
    bool const has_alpha = std::ranges::any_of(std::views::iota(std::size_t { 0 }, count), [&](std::size_t i) { return pixels[i * 4 + 3] != 0; });
    std::vector<std::uint8_t> out(count * 4);
    for (std::size_t i = 0; i < count; ++i) {
        auto const blue = pixels[i * 4];
        auto const green = pixels[i * 4 + 1];
        auto const red = pixels[i * 4 + 2];
        auto const alpha = pixels[i * 4 + 3];
        auto* target = &out[i * 4];
        if (!has_alpha || alpha == 255) {
            target[0] = red;
            target[1] = green;
            target[2] = blue;
            target[3] = 255;
        } else if (alpha == 0) {
            std::fill_n(target, 4, 0);
        } else {
            auto unpremultiply = [alpha](std::uint8_t c) {
                return static_cast<std::uint8_t>(std::min(255u, (c * 255u + alpha / 2u) / alpha));
            };
            target[0] = unpremultiply(red);
            target[1] = unpremultiply(green);
            target[2] = unpremultiply(blue);
            target[3] = alpha;
        }
    }
    return out;
}

// _NET_WM_ICON holds blocks of width, height and width × height ARGB values. The chosen block is
// the smallest whose width reaches kIconSize, else the largest. Of 16×16, 64×64 and 128×128, with
// kIconSize from 17 to 64, the 64×64 wins.
std::optional<RgbaImage> net_wm_icon_to_rgba(std::span<unsigned long const> values)
{
    struct Candidate {
        std::size_t offset;
        std::uint32_t width;
        std::uint32_t height;
    };
    std::optional<Candidate> best;
    auto better = [](Candidate const& candidate, Candidate const& held) {
        bool const big_enough = candidate.width >= kIconSize;
        bool const held_big_enough = held.width >= kIconSize;
        if (big_enough != held_big_enough)
            return big_enough;
        auto const area = std::uint64_t { candidate.width } * candidate.height;
        auto const held_area = std::uint64_t { held.width } * held.height;
        return big_enough ? area < held_area : area > held_area;
    };
    for (std::size_t at = 0; at + 2 <= values.size();) {
        // Each value carries 32 bits however wide a long is.
        std::uint64_t const width = values[at] & 0xFFFF'FFFFUL;
        std::uint64_t const height = values[at + 1] & 0xFFFF'FFFFUL;
        // The first malformed block ends the scan and keeps earlier candidates; sides of at most
        // kLargestSide keep width × height within 2^24, so the count check cannot overflow.
        if (width == 0 || height == 0 || width > kLargestSide || height > kLargestSide || width * height > values.size() - at - 2)
            break;
        Candidate candidate { at + 2, static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height) };
        if (!best || better(candidate, *best))
            best = candidate;
        at += 2 + width * height;
    }
    if (!best)
        return std::nullopt;
    RgbaImage image { best->width, best->height, {} };
    image.pixels.resize(std::size_t { best->width } * best->height * 4);
    for (std::size_t i = 0; i < std::size_t { best->width } * best->height; ++i) {
        // Reorders each ARGB value into R, G, B, A bytes and uses the values as they are, without
        // unpremultiplying.
        auto const argb = static_cast<std::uint32_t>(values[best->offset + i] & 0xFFFF'FFFFUL);
        image.pixels[i * 4] = static_cast<std::uint8_t>(argb >> 16);
        image.pixels[i * 4 + 1] = static_cast<std::uint8_t>(argb >> 8);
        image.pixels[i * 4 + 2] = static_cast<std::uint8_t>(argb);
        image.pixels[i * 4 + 3] = static_cast<std::uint8_t>(argb >> 24);
    }
    return image;
}

// True only when encoding, flush, fsync and close all succeed; each step runs even after an
// earlier one failed, so the file is always closed.
bool write_png(fs::path const& path, RgbaImage const& image)
{
    if (!valid(image))
        return false;
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (!file)
        return false;
    std::vector<char> buffer(kWriteBuffer);
    std::setvbuf(file, buffer.data(), _IOFBF, buffer.size());
    bool written = encode_png(file, image);
    written = std::fflush(file) == 0 && written && !std::ferror(file);
    written = ::fsync(::fileno(file)) == 0 && written;
    // fclose before the buffer goes, and its result counts: a failed close may lose the tail.
    written = std::fclose(file) == 0 && written;
    return written;
}

std::optional<RgbaImage> read_png(fs::path const& path)
{
    png_image png {};
    png.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&png, path.c_str()))
        return std::nullopt;
    // The sides come from the header, so an oversized picture is refused before any pixel memory
    // is allocated.
    if (png.width == 0 || png.height == 0 || png.width > kLargestSide || png.height > kLargestSide) {
        png_image_free(&png);
        return std::nullopt;
    }
    // format must be set before PNG_IMAGE_SIZE, which sizes the buffer for it: 4 bytes a pixel for
    // RGBA.
    png.format = PNG_FORMAT_RGBA;
    RgbaImage image { png.width, png.height, std::vector<std::uint8_t>(PNG_IMAGE_SIZE(png)) };
    if (!png_image_finish_read(&png, nullptr, image.pixels.data(), 0, nullptr)) {
        png_image_free(&png);
        return std::nullopt;
    }
    return image;
}

std::optional<AppIcon> cache_app_icon(fs::path const& dir, std::string const& id, ImageSource const& source)
{
    auto const name = icon_file_name(id);
    auto const path = dir / name;
    std::error_code error;
    // An existing file is returned without calling source, so a cached picture is reused and never
    // redrawn here; an empty or failing source gives none and writes nothing.
    if (fs::is_regular_file(path, error))
        return AppIcon { id, path.string() };
    auto image = source ? source() : std::nullopt;
    if (!image || !valid(*image))
        return std::nullopt;
    // Each writer has a temporary name of its own: two listings making the same picture at once
    // each write their own file, and the last whole one to be renamed stays.
    auto const stem = name.substr(0, name.size() - std::string_view(".png").size());
    // For the stem S of the file name, the temporary is S.<pid>-<n>.png.part in the same folder,
    // so the rename stays on one file system.
    auto const temporary = dir / fmt::format("{}.{}.png.part", stem, unique_suffix());
    if (!write_png(temporary, *image)) {
        fs::remove(temporary, error);
        return std::nullopt;
    }
    // The rename replaces any file another writer put there meanwhile; when it fails, the
    // temporary is removed.
    fs::rename(temporary, path, error);
    if (error) {
        fs::remove(temporary, error);
        return std::nullopt;
    }
    return AppIcon { id, path.string() };
}

// ---- icon themes

namespace {

// One size folder of a theme's index.theme; threshold 2 and type Threshold apply when the keys are
// missing.
struct ThemeDirectory {
    std::string name;
    int size { 0 };
    int min_size { 0 };
    int max_size { 0 };
    int threshold { 2 };
    enum class Type { Fixed, Scalable, Threshold } type { Type::Threshold };
};

// std::stoi reads a leading number ("48px" gives 48) and throws for no digits or out of range,
// which gives the fallback.
int number_or(std::optional<std::string> const& value, int fallback)
{
    if (!value)
        return fallback;
    try {
        return std::stoi(*value);
    } catch (...) {
        return fallback;
    }
}

std::optional<std::string> read_text(fs::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    if (!in && !in.eof())
        return std::nullopt;
    return text.str();
}

// Directories is split at commas; folders whose Scale is not 1 or whose Size is not positive are
// left out, and MinSize and MaxSize default to Size.
std::vector<ThemeDirectory> theme_directories(KeyFile const& index)
{
    std::vector<ThemeDirectory> directories;
    for (auto const& name : index.list("Icon Theme", "Directories", ',')) {
        // Directory names are joined to a path: one with a ".." component would leave the theme.
        if (name.empty() || name.front() == '/' || name.find("..") != std::string::npos)
            continue;
        ThemeDirectory directory;
        directory.name = name;
        directory.size = number_or(index.raw(name, "Size"), 0);
        if (number_or(index.raw(name, "Scale"), 1) != 1 || directory.size <= 0)
            continue;
        directory.min_size = number_or(index.raw(name, "MinSize"), directory.size);
        directory.max_size = number_or(index.raw(name, "MaxSize"), directory.size);
        directory.threshold = number_or(index.raw(name, "Threshold"), 2);
        auto type = index.raw(name, "Type");
        directory.type = type == "Fixed" ? ThemeDirectory::Type::Fixed
            : type == "Scalable"         ? ThemeDirectory::Type::Scalable
                                         : ThemeDirectory::Type::Threshold;
        directories.push_back(directory);
    }
    return directories;
}

// How far a folder is from the wanted size, 0 when it fits. For a Threshold folder of Size 48,
// threshold 2 and no MinSize or MaxSize, 46 to 50 give 0, 32 gives 48 − 32 = 16, and 64 gives 64 −
// 48 = 16.
int size_distance(ThemeDirectory const& directory, int size)
{
    switch (directory.type) {
    case ThemeDirectory::Type::Fixed:
        return std::abs(directory.size - size);
    case ThemeDirectory::Type::Scalable:
        if (size < directory.min_size)
            return directory.min_size - size;
        return size > directory.max_size ? size - directory.max_size : 0;
    case ThemeDirectory::Type::Threshold:
        if (size < directory.size - directory.threshold)
            return directory.min_size - size;
        return size > directory.size + directory.threshold ? size - directory.max_size : 0;
    }
    return std::abs(directory.size - size);
}

/// An icon name from outside: letters, digits and a few marks, never a path.
bool safe_icon_name(std::string_view name)
{
    // A leading "." rules out "." and ".."; with no "/" allowed, the name cannot leave its folder.
    if (name.empty() || name.front() == '.')
        return false;
    return std::ranges::all_of(name, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' || c == '+' || c == '@';
    });
}

} // namespace

// An absolute path is taken when it is a file with one of kPictureExtensions. Otherwise one .png,
// .svg or .xpm suffix is dropped, and the bare name is searched in each theme with hicolor last,
// then in the pixmap folders. The first theme holding the name at any size wins, even over a
// better-sized one later.
std::optional<fs::path> find_icon_file(IconFolders const& folders, std::string_view icon)
{
    std::string value(text::trim_white(icon));
    if (value.empty())
        return std::nullopt;
    std::error_code error;
    if (value.front() == '/') {
        fs::path path(value);
        if (std::ranges::find(kPictureExtensions, path.extension().string()) != kPictureExtensions.end() && fs::is_regular_file(path, error))
            return path;
        return std::nullopt;
    }
    for (auto const* extension : { ".png", ".svg", ".xpm" }) {
        if (value.ends_with(extension)) {
            value.resize(value.size() - std::string_view(extension).size());
            break;
        }
    }
    if (!safe_icon_name(value))
        return std::nullopt;
    // The first picture format a folder holds the name in, in the order of kPictureExtensions.
    auto picture_in = [&](fs::path const& folder) -> std::optional<fs::path> {
        for (auto extension : kPictureExtensions) {
            auto candidate = folder / (value + std::string(extension));
            if (fs::is_regular_file(candidate, error))
                return candidate;
        }
        return std::nullopt;
    };

    // A copy, so hicolor can be added without changing folders; a listed hicolor keeps its
    // position.
    auto themes = folders.themes;
    if (std::ranges::find(themes, "hicolor") == themes.end())
        themes.push_back("hicolor");
    for (auto const& theme : themes) {
        if (!safe_icon_name(theme))
            continue;
        std::optional<std::pair<int, fs::path>> best;
        for (auto const& base : folders.theme_bases) {
            auto index_text = read_text(base / theme / "index.theme");
            if (!index_text)
                continue;
            for (auto const& directory : theme_directories(KeyFile::parse(*index_text))) {
                auto candidate = picture_in(base / theme / directory.name);
                if (!candidate)
                    continue;
                auto distance = size_distance(directory, static_cast<int>(kIconSize));
                // A strict less: of equal distances, the first found, by base order and then index
                // order, stays.
                if (!best || distance < best->first)
                    best = { distance, *candidate };
            }
        }
        if (best)
            return best->second;
    }
    for (auto const& dir : folders.pixmaps) {
        if (auto candidate = picture_in(dir))
            return candidate;
    }
    return std::nullopt;
}

std::optional<RgbaImage> render_svg(fs::path const& path, std::uint32_t side)
{
    GError* error = nullptr;
    RsvgHandle* handle = rsvg_handle_new_from_file(path.c_str(), &error);
    if (!handle) {
        g_clear_error(&error);
        return std::nullopt;
    }
    auto const size = static_cast<int>(side);
    // Cairo gives a surface in an error state rather than null when creation fails; the status
    // check below catches that.
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
    cairo_t* cairo = cairo_create(surface);
    // The document is fitted into the square as its own aspect ratio allows.
    RsvgRectangle const viewport { 0, 0, static_cast<double>(side), static_cast<double>(side) };
    bool const drawn = rsvg_handle_render_document(handle, cairo, &viewport, &error);
    g_clear_error(&error);
    cairo_destroy(cairo);
    g_object_unref(handle);

    std::optional<RgbaImage> image;
    if (drawn && cairo_surface_status(surface) == CAIRO_STATUS_SUCCESS) {
        cairo_surface_flush(surface);
        // Cairo's ARGB32 is premultiplied and native-endian: blue, green, red, alpha bytes here.
        static_assert(std::endian::native == std::endian::little);
        auto const* data = cairo_image_surface_get_data(surface);
        auto const stride = static_cast<std::size_t>(cairo_image_surface_get_stride(surface));
        std::vector<std::uint8_t> bgra;
        bgra.reserve(std::size_t { side } * side * 4);
        // Rows are copied without the stride's padding, side × 4 bytes each.
        for (std::size_t row = 0; row < side; ++row)
            bgra.insert(bgra.end(), data + row * stride, data + row * stride + std::size_t { side } * 4);
        bool const visible = std::ranges::any_of(std::views::iota(std::size_t { 0 }, bgra.size() / 4),
            [&](std::size_t pixel) { return bgra[pixel * 4 + 3] != 0; });
        // A document that draws nothing is no picture (and not an opaque black square).
        if (visible) {
            if (auto pixels = bitmap_to_rgba(bgra, side, side))
                image = RgbaImage { side, side, std::move(*pixels) };
        }
    }
    cairo_surface_destroy(surface);
    return image;
}

// An .svg file is rendered as a kIconSize square; every other extension goes to read_png, so a
// file that is not a PNG yields none.
std::optional<RgbaImage> read_icon(fs::path const& path)
{
    if (path.extension() == ".svg")
        return render_svg(path, kIconSize);
    return read_png(path);
}

} // namespace tlx_appwatch::icons
