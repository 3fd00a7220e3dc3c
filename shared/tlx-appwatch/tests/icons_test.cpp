// The icon cache's file names and folder, the pixel conversions and the PNG files it writes.
#include <tlx_appwatch/icons.hpp>

#include <array>
#include <algorithm>
#include <barrier>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include <tlx_core/testing/temp_dir.hpp>

namespace tlx_appwatch::icons {
namespace {

namespace fs = std::filesystem;

// The file name is the id's tail, a dash, the id's FNV-1a 64 hash as 16 lower-case hex digits,
// then ".png": "a" gives "a" + "-" + "af63dc4c8601ec8c" + ".png".
TEST(IconFiles, NamesKeepTheTailAndTheHash)
{
    EXPECT_EQ(fnv1a64(""), 0xcbf29ce484222325ULL);
    EXPECT_EQ(fnv1a64("a"), 0xaf63dc4c8601ec8cULL);
    EXPECT_EQ(icon_file_name("a"), "a-af63dc4c8601ec8c.png");
    EXPECT_TRUE(icon_file_name("steam://rungameid/570").starts_with("steam___rungameid_570-"));

    std::string const sixty = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWX";
    ASSERT_EQ(sixty.size(), 60u);
    auto const long_name = icon_file_name(sixty);
    // Only the last 48 characters of a longer id are kept: substr(12) of the 60-character id is 48
    // characters, and with the dash that is 49.
    EXPECT_EQ(long_name.substr(0, 49), sixty.substr(12) + "-");
    // 48 tail characters, 1 dash, 16 hex digits and 4 for ".png" give 69.
    EXPECT_EQ(long_name.size(), 48u + 1 + 16 + 4);
    EXPECT_NE(icon_file_name("x" + sixty), long_name); // same 48-character tail, other hash
    // An id of exactly 48 characters is kept whole, with nothing cut from its front.
    EXPECT_TRUE(icon_file_name(std::string(48, 'k')).starts_with(std::string(48, 'k') + "-"));

    // "!" and "?" both become "_", so the two tails are equal and only the hash keeps the names
    // apart.
    EXPECT_NE(icon_file_name("a!b"), icon_file_name("a?b"));
    EXPECT_TRUE(icon_file_name("a!b").starts_with("a_b-"));
    EXPECT_TRUE(icon_file_name("caf\u00E9").starts_with("caf_-")); // one "_" for a two-byte character
    // Backslashes are replaced like other separators, while "-" and "." pass through unchanged.
    EXPECT_TRUE(icon_file_name("\\usr\\bin\\x-1.2").starts_with("_usr_bin_x-1.2-"));
}

// A non-blank override is used exactly as given, with no trimming. A blank override falls back to
// the local data folder plus "tarnell/app-icons". With neither available there is no folder.
TEST(IconFiles, FolderFromTheOverrideOrTheLocalData)
{
    struct Case {
        char const* name;
        std::optional<std::string> override_dir;
        std::optional<std::string> local;
        std::optional<fs::path> want;
    };
    for (auto const& c : std::vector<Case> {
             { "override", "/tmp/icons", "/home/u/.cache", fs::path("/tmp/icons") },
             { "override of spaces", "   ", "/home/u/.cache", fs::path("/home/u/.cache/tarnell/app-icons") },
             { "override with spaces around", " /tmp/icons ", std::nullopt, fs::path(" /tmp/icons ") },
             { "neither", "\t", "", std::nullopt },
             { "none at all", std::nullopt, std::nullopt, std::nullopt },
         }) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(default_icon_dir(c.override_dir, c.local), c.want);
    }
    tlx_core::testing::TempDir dir;
    // icon_cache_dir also creates the folder, which the next check confirms.
    EXPECT_EQ(icon_cache_dir(std::nullopt, dir.path().string()), dir / "tarnell/app-icons");
    EXPECT_TRUE(fs::is_directory(dir / "tarnell/app-icons"));
    // A regular file used as a parent folder makes creating the folder fail, so the answer is
    // nullopt rather than a path.
    std::ofstream(dir / "file") << "x";
    EXPECT_EQ(icon_cache_dir((dir / "file/below").string(), std::nullopt), std::nullopt);
}

// The input is premultiplied BGRA and the output is straight RGBA. Each colour is divided by
// alpha, scaled to 255, rounded and capped at 255. A bitmap with no alpha anywhere is taken as
// opaque. Otherwise alpha 0 stays 0, as in the second pixel of the "opaque" case.
TEST(Pixels, PremultipliedBgraBecomesRgba)
{
    struct Case {
        char const* name;
        std::vector<std::uint8_t> bgra;
        std::vector<std::uint8_t> rgba;
    };
    for (auto const& c : std::vector<Case> {
             { "no alpha anywhere: opaque", { 1, 2, 3, 0, 4, 5, 6, 0 }, { 3, 2, 1, 255, 6, 5, 4, 255 } },
             { "opaque", { 10, 20, 30, 255, 0, 0, 0, 0 }, { 30, 20, 10, 255, 0, 0, 0, 0 } },
             { "half: red 64 at alpha 128 is 128", { 0, 32, 64, 128, 0, 0, 0, 0 }, { 128, 64, 0, 128, 0, 0, 0, 0 } },
             { "rounding and the cap", { 1, 200, 3, 3, 0, 0, 0, 0 }, { 255, 255, 85, 3, 0, 0, 0, 0 } },
         }) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(bitmap_to_rgba(c.bgra, 2, 1), c.rgba);
    }
    // A 2×1 bitmap needs 8 bytes, so 7 is refused.
    EXPECT_EQ(bitmap_to_rgba(std::vector<std::uint8_t>(7, 0), 2, 1), std::nullopt);
    // A zero-pixel bitmap gives an empty result, not nullopt.
    EXPECT_EQ(bitmap_to_rgba({}, 0, 5), std::vector<std::uint8_t> {});
}

/// _NET_WM_ICON as Xlib hands it over: a picture of each size, one long per 32-bit value, the
/// pixel value holding its index and an alpha of 0x80 so the picture can be told apart.
std::vector<unsigned long> icon_property(std::vector<std::uint32_t> const& sides)
{
    std::vector<unsigned long> values;
    for (auto side : sides) {
        // Each picture begins with its width and then its height, followed by side·side pixel
        // values.
        values.push_back(side);
        values.push_back(side);
        // Alpha 0x80 sits in the top byte and the side in bits 16–23, so red reads as side & 0xFF.
        // The index fills the low 16 bits.
        for (std::uint32_t i = 0; i < side * side; ++i)
            values.push_back(0x80000000UL | (side << 16) | (i & 0xFFFF));
    }
    return values;
}

// The chosen picture does not depend on its position in the property: in {128, 16, 96} the last
// picture wins.
TEST(Pixels, WindowIconsTakeTheSizeNearestTheAskedOne)
{
    struct Case {
        std::vector<std::uint32_t> sides;
        std::uint32_t want;
    };
    for (auto const& c : std::vector<Case> { { { 16, 64, 128 }, 64 }, { { 128, 16, 96 }, 96 }, { { 16, 32 }, 32 }, { { 48 }, 48 } }) {
        auto image = net_wm_icon_to_rgba(icon_property(c.sides));
        ASSERT_TRUE(image.has_value());
        EXPECT_EQ(image->width, c.want);
        // Pixel 0 has index 0, so its red byte is the side of the chosen picture.
        EXPECT_EQ(image->pixels[0], c.want & 0xFF); // red holds the side
        EXPECT_EQ(image->pixels[3], 0x80);          // alpha as given: the values are not premultiplied
    }
    // ARGB in the low 32 bits of each long, whatever sits above them.
    std::vector<unsigned long> one { 1, 1, 0x80FF4020UL };
    // On 64-bit longs, junk is put above the low 32 bits, and it must not change the result.
    // 0x80FF4020 reads as A 0x80, R 0xFF, G 0x40, B 0x20.
    if constexpr (sizeof(unsigned long) == 8)
        one[2] |= 0xDEAD'0000'0000'0000UL;
    EXPECT_EQ(net_wm_icon_to_rgba(one)->pixels, (std::vector<std::uint8_t> { 0xFF, 0x40, 0x20, 0x80 }));
    auto truncated = icon_property({ 32 });
    // One value short of 32·32 makes the only picture incomplete, so there is no result.
    truncated.pop_back();
    EXPECT_EQ(net_wm_icon_to_rgba(truncated), std::nullopt);
    // A 0×0 picture does not count as a picture.
    EXPECT_EQ(net_wm_icon_to_rgba(std::vector<unsigned long> { 0, 0 }), std::nullopt);
    // A whole picture before a broken one still counts.
    auto mixed = icon_property({ 16 });
    // 100000×100000 claims far more values than the single one that follows, yet the complete
    // 16×16 picture before it is still returned.
    mixed.insert(mixed.end(), { 100000, 100000, 1 });
    EXPECT_EQ(net_wm_icon_to_rgba(mixed)->width, 16u);
}

// Walks a PNG file's chunks after the 8-byte signature. Each chunk is a 4-byte big-endian length,
// a 4-byte type, the data and a 4-byte CRC, so the next chunk starts at at + 12 + length.
std::vector<std::string> chunk_types(fs::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
    std::vector<std::string> types;
    // The loop stops once fewer than 8 bytes remain to hold a length and a type.
    for (std::size_t at = 8; at + 8 <= bytes.size();) {
        auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])); };
        auto length = (byte(at) << 24) | (byte(at + 1) << 16) | (byte(at + 2) << 8) | byte(at + 3);
        types.emplace_back(bytes.begin() + static_cast<std::ptrdiff_t>(at + 4), bytes.begin() + static_cast<std::ptrdiff_t>(at + 8));
        at += 12 + length;
    }
    return types;
}

// Alpha is x ^ y, so every pixel on the diagonal has alpha 0 but keeps a colour. A round trip
// therefore only matches if the colours of transparent pixels are stored untouched.
RgbaImage gradient(std::uint32_t width, std::uint32_t height)
{
    RgbaImage image { width, height, {} };
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x)
            image.pixels.insert(image.pixels.end(), { static_cast<std::uint8_t>(x * 4), static_cast<std::uint8_t>(y * 4), 77, static_cast<std::uint8_t>(x ^ y) });
    }
    return image;
}

TEST(PngFiles, AWrittenPictureChecksAndDecodesToTheSamePixels)
{
    tlx_core::testing::TempDir dir;
    auto const image = gradient(48, 30);
    ASSERT_TRUE(write_png(dir / "p.png", image));
    EXPECT_EQ(read_png(dir / "p.png"), image);
    auto types = chunk_types(dir / "p.png");
    ASSERT_GE(types.size(), 3u);
    EXPECT_EQ(types.front(), "IHDR");
    EXPECT_EQ(types.back(), "IEND");
    for (std::size_t i = 1; i + 1 < types.size(); ++i)
        EXPECT_EQ(types[i], "IDAT");
    std::ifstream in(dir / "p.png", std::ios::binary);
    // The first 29 bytes are the 8-byte signature, then IHDR's length and type (8 bytes) and width
    // and height (8 bytes). That puts bit depth at byte 24, colour type at 25 and interlace at 28.
    std::array<char, 29> header {};
    in.read(header.data(), header.size());
    EXPECT_EQ(header[24], 8); // bit depth
    EXPECT_EQ(header[25], 6); // RGBA
    EXPECT_EQ(header[28], 0); // not interlaced

    // TLX_PNGCHECK is an empty string when the tool was not found.
    if (std::string(TLX_PNGCHECK).empty())
        GTEST_SKIP() << "pngcheck is not installed";
    // The path is quoted for the shell, and std::system returns 0 only when pngcheck exits
    // successfully.
    auto command = std::string(TLX_PNGCHECK) + " -q '" + (dir / "p.png").string() + "' >/dev/null";
    EXPECT_EQ(std::system(command.c_str()), 0);
}

TEST(SvgIcons, AnIconThatIsOnlySvgIsDrawnAtTheAskedSize)
{
    tlx_core::testing::TempDir dir;
    auto const fixture = fs::path(TLX_APPWATCH_FIXTURES) / "half-and-half.svg";
    auto const theme = dir / "icons/hicolor";
    fs::create_directories(theme / "48x48/apps");
    fs::create_directories(theme / "scalable/apps");
    // The theme declares a fixed 48 folder and a scalable folder covering 8–512. The SVG is placed
    // only in the scalable folder.
    std::ofstream(theme / "index.theme") << "[Icon Theme]\nDirectories=48x48/apps,scalable/apps\n[48x48/apps]\nSize=48\n"
                                            "[scalable/apps]\nSize=128\nMinSize=8\nMaxSize=512\nType=Scalable\n";
    fs::copy_file(fixture, theme / "scalable/apps/drawing.svg");
    fs::create_directories(dir / "pixmaps");
    fs::copy_file(fixture, dir / "pixmaps/loose.svg");
    IconFolders const folders { { dir / "icons" }, { dir / "pixmaps" }, {} };

    // The name is found through the theme's scalable folder.
    EXPECT_EQ(find_icon_file(folders, "drawing"), theme / "scalable/apps/drawing.svg");
    // The pixmaps folder is also searched for a bare name.
    EXPECT_EQ(find_icon_file(folders, "loose"), dir / "pixmaps/loose.svg");
    // A path to an existing file is returned as it is.
    EXPECT_EQ(find_icon_file(folders, fixture.string()), fixture);

    auto image = read_icon(theme / "scalable/apps/drawing.svg");
    ASSERT_TRUE(image.has_value());
    EXPECT_EQ(image->width, kIconSize);
    EXPECT_EQ(image->height, kIconSize);
    auto pixel = [&](std::uint32_t x, std::uint32_t y) {
        // The offset is row-major with 4 bytes per pixel, computed in size_t.
        auto const at = (std::size_t { y } * image->width + x) * 4;
        return std::vector<int>(image->pixels.begin() + static_cast<std::ptrdiff_t>(at), image->pixels.begin() + static_cast<std::ptrdiff_t>(at + 4));
    };
    // Fitted into the square: 64 × 32 in the middle, transparent above and below.
    EXPECT_EQ(pixel(10, 32), (std::vector<int> { 255, 0, 0, 255 }));
    auto blue = pixel(54, 32);
    EXPECT_EQ(blue[0], 0);
    EXPECT_EQ(blue[1], 0);
    // A premultiplied half-transparent blue would read about 128 here instead of 255.
    EXPECT_EQ(blue[2], 255) << "the colour is no longer premultiplied";
    EXPECT_NEAR(blue[3], 128, 1);
    // (32, 5) lies above the drawn band, so it is fully transparent.
    EXPECT_EQ(pixel(32, 5), (std::vector<int> { 0, 0, 0, 0 }));

    // A document that does not parse or draws nothing is no picture.
    std::ofstream(dir / "broken.svg") << "<svg xmlns=\"http://www.w3.org/2000/svg\"><rect";
    std::ofstream(dir / "empty.svg") << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"16\" height=\"16\"/>";
    EXPECT_EQ(read_icon(dir / "broken.svg"), std::nullopt);
    EXPECT_EQ(read_icon(dir / "empty.svg"), std::nullopt);
}

TEST(IconCache, PicturesAreWrittenOnceWholeAndNeverHalf)
{
    tlx_core::testing::TempDir dir;
    // Counts the calls to the source, to show when the cache file answered instead.
    int asked = 0;
    auto source = [&]() -> std::optional<RgbaImage> {
        ++asked;
        return gradient(20, 20);
    };
    auto icon = cache_app_icon(dir.path(), "org.example.App", source);
    ASSERT_TRUE(icon.has_value());
    EXPECT_EQ(icon->name, "org.example.App");
    EXPECT_EQ(fs::path(*icon->path), dir / icon_file_name("org.example.App"));
    // The second call returns the same icon without calling the source.
    EXPECT_EQ(cache_app_icon(dir.path(), "org.example.App", source), icon);
    EXPECT_EQ(asked, 1); // answered from the file the second time

    EXPECT_EQ(cache_app_icon(dir.path(), "no.picture", [] { return std::optional<RgbaImage> {}; }), std::nullopt);
    // 2×2 needs 16 bytes, and 3 is refused.
    EXPECT_EQ(cache_app_icon(dir.path(), "bad.picture", [] { return std::optional<RgbaImage>(RgbaImage { 2, 2, { 1, 2, 3 } }); }), std::nullopt);
    fs::create_directories(dir / icon_file_name("a.folder"));
    EXPECT_TRUE(cache_app_icon(dir.path(), "a.folder", source) == std::nullopt); // the rename cannot replace a folder

    // Listings making one picture at the same moment, all writing at once, each its own pixels:
    // the file is one of them whole, and no temporary is left.
    std::vector<RgbaImage> pictures;
    for (std::uint32_t i = 0; i < 8; ++i) {
        // Noise, so each file takes many writes of the 8 KiB buffer.
        pictures.push_back(gradient(300, 300));
        // The seed differs for each i, so the eight pictures differ.
        std::uint32_t state = 0x9E3779B9u * (i + 1);
        for (auto& byte : pictures.back().pixels) {
            state = state * 1664525u + 1013904223u;
            byte = static_cast<std::uint8_t>(state >> 24);
        }
    }
    // Each source blocks until all eight threads are inside cache_app_icon, so the eight writes
    // overlap.
    std::barrier together(8);
    std::vector<std::jthread> writers;
    for (std::size_t i = 0; i < pictures.size(); ++i)
        writers.emplace_back([&, i] {
            cache_app_icon(dir.path(), "raced", [&] {
                together.arrive_and_wait();
                return std::optional(pictures[i]);
            });
        });
    // Destroying the jthreads joins them, so every write has finished before the file is read.
    writers.clear();
    auto const raced = read_png(dir / icon_file_name("raced"));
    ASSERT_TRUE(raced.has_value());
    // The file must equal one of the eight pictures byte for byte, not a mix of several.
    EXPECT_NE(std::ranges::find(pictures, *raced), pictures.end());
    // No ".part" file may be left in the folder after the writes.
    for (auto const& file : fs::directory_iterator(dir.path()))
        EXPECT_FALSE(file.path().string().ends_with(".part")) << file.path();
}

} // namespace
} // namespace tlx_appwatch::icons
