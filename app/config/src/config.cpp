/*
 * Exposes the application, package and program settings produced at build time and assembles the
 * Context that the rest of the program starts from. Each accessor builds its object from the
 * generated functions once, on first call, and hands out a reference to that single copy.
 * build_context gathers those settings together with the access tables, the asset table and its
 * security policy, then loads the application icon from the assets. update_urls fills updater
 * endpoint templates with the target, architecture, installer kind and current version.
 */
#include <tarnell_config/config.hpp>

#include <algorithm>
#include <charconv>
#include <string>

#include <fmt/format.h>
#include <png.h>
#include <tlx_core/log.hpp>

#include "generated.hpp"

namespace tarnell_config {
namespace {

constexpr tlx_core::log::Target kLog { "tarnell_config" };

void replace_all(std::string& text, std::string_view from, std::string_view to)
{
    // The search resumes after the inserted text, so a replacement that contains the placeholder
    // is not expanded again and the loop ends. For example, replacing "x" with "xx" in "ax" gives
    // "axx".
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

} // namespace

WindowConfig const* AppConfig::window(std::string_view label) const
{
    // The first window with this label wins. The pointer refers into windows and stays valid as
    // long as this AppConfig does.
    auto found = std::find_if(windows.begin(), windows.end(), [&](WindowConfig const& w) { return w.label == label; });
    return found == windows.end() ? nullptr : &*found;
}

// Chosen at compile time from the compiler's target macros; a build for an unlisted processor
// reports "unknown".
std::string_view update_arch()
{
#if defined(__x86_64__)
    return "x86_64";
#elif defined(__aarch64__)
    return "aarch64";
#elif defined(__i386__)
    return "i686";
#elif defined(__arm__)
    return "armv7";
#else
    return "unknown";
#endif
}

std::vector<std::string> update_urls(AppConfig const& config, ProgramInfo const& program,
                                     std::string_view current_version)
{
    std::vector<std::string> urls;
    // Each endpoint is copied, so the configured templates stay unchanged. Every placeholder is
    // replaced wherever it occurs, and endpoint order is kept.
    for (auto url : config.plugins.updater.endpoints) {
        replace_all(url, "{{target}}", kUpdateTarget);
        replace_all(url, "{{arch}}", update_arch());
        replace_all(url, "{{bundle_type}}", program.installer_kind);
        replace_all(url, "{{current_version}}", current_version);
        urls.push_back(std::move(url));
    }
    return urls;
}

AppConfig const& app_config()
{
    // A function-local static, built once on first call with initialisation that is safe across
    // threads.
    static AppConfig const config = generated::make_app_config();
    return config;
}

PackageInfo const& package_info()
{
    static PackageInfo const info = generated::make_package_info();
    return info;
}

ProgramInfo const& program_info()
{
    static ProgramInfo const info = generated::make_program_info();
    return info;
}

std::string_view config_file_text() { return generated::config_file_text(); }

std::optional<Icon> decode_png(std::span<std::uint8_t const> png, std::string* error)
{
    // The simplified libpng API needs version set and every other field zeroed before reading
    // begins.
    png_image image {};
    image.version = PNG_IMAGE_VERSION;
    // Every failure path goes through here. It passes libpng's message on if the caller asked for
    // one, then releases the image and returns nullopt.
    auto failed = [&](std::string_view what) -> std::optional<Icon> {
        if (error)
            *error = fmt::format("{}: {}", what, image.message);
        png_image_free(&image);
        return std::nullopt;
    };
    if (!png_image_begin_read_from_memory(&image, png.data(), png.size()))
        return failed("unreadable PNG");
    // The format must be set before PNG_IMAGE_SIZE is used, which then gives width times height
    // times 4 bytes; libpng converts the stored colour type into this RGBA layout.
    image.format = PNG_FORMAT_RGBA;
    Icon icon;
    icon.width = image.width;
    icon.height = image.height;
    icon.rgba.resize(PNG_IMAGE_SIZE(image));
    // A zero row stride means tightly packed rows; RGBA output needs no colour map.
    if (!png_image_finish_read(&image, nullptr, icon.rgba.data(), 0, nullptr))
        return failed("undecodable PNG");
    return icon;
}

Context build_context(EmbeddedAssets const& assets)
{
    // Aggregate initialisation, so the values must stay in the order of Context's fields.
    Context context {
        app_config(),
        assets,
        {},
        std::nullopt,
        package_info(),
        program_info(),
        build_access_tables(),
        content_security_policy(assets),
    };
    // A missing or undecodable icon is only logged; the context is still returned, without a
    // default window icon.
    if (auto png = assets.get("/icon.png")) {
        std::string error;
        context.default_window_icon = decode_png(*png, &error);
        if (!context.default_window_icon)
            kLog.warn("failed to load the default window icon from the application icon resource: {}", error);
        // The PNG bytes are kept even when decoding them failed.
        context.icon_png = std::move(*png);
    } else {
        kLog.warn("failed to load the default window icon from the application icon resource: {}",
                  "the asset table has no /icon.png");
    }
    return context;
}

} // namespace tarnell_config
