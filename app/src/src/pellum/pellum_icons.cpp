/*
 * Serves key pictures from a disk cache and refreshes them from Pellum. get_key_icon maps the
 * theme to a list of variants and returns the first cached file that is an SVG document. It then
 * spawns a background refresh, which re-downloads and emits KEY_ICON_UPDATED only when the picture
 * changed. With nothing cached, it downloads synchronously, trying each variant in order, caching
 * the first success and logging a failure.
 */
#include <tarnell_lib/pellum_icons.hpp>

#include <fmt/format.h>

#include <tlx_core/log.hpp>
#include <tlx_pellum/client.hpp>

#include <tarnell_lib/pellum_account.hpp>

namespace tarnell_lib::pellum {

namespace {

constexpr tlx_core::log::Target kLog { "tarnell_lib::pellum" };

// Unlike the layout-id sanitizer, this set also keeps '_' and '-', because the escape below keeps
// names distinct anyway.
bool kept_in_file_name(unsigned char byte)
{
    return (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') || byte == '_'
        || byte == '-';
}

} // namespace

// Dark falls back to the light picture; light has no fallback. Any other theme is an error before
// any file or network access.
std::expected<std::vector<std::string_view>, std::string> key_icon_variants(std::string_view theme)
{
    if (theme == "dark")
        return std::vector<std::string_view> { "dark", "light" };
    if (theme == "light")
        return std::vector<std::string_view> { "light" };
    return std::unexpected(fmt::format("no such theme: {}", theme));
}

// Every other byte becomes '~' plus two lowercase hex digits. Example: "a b" becomes "a~20b". '~'
// itself is escaped as "~7e", so two different names never share a file.
std::string escape_icon_name(std::string_view name)
{
    std::string out;
    out.reserve(name.size());
    for (char c : name) {
        auto byte = static_cast<unsigned char>(c);
        if (kept_in_file_name(byte))
            out += c;
        else
            out += fmt::format("~{:02x}", byte);
    }
    return out;
}

std::filesystem::path icon_cache_path(std::filesystem::path const& dir, std::string_view name, std::string_view variant)
{
    // The variant is appended unescaped; here it only ever comes from key_icon_variants.
    return dir / "icons" / fmt::format("{}-{}.svg", escape_icon_name(name), variant);
}

std::expected<std::string, std::string> download_key_icon(std::filesystem::path const& dir,
                                                          tlx_pellum::client::Addresses const& addresses,
                                                          std::string const& name, std::string const& theme)
{
    auto variants = key_icon_variants(theme);
    if (!variants)
        return std::unexpected(std::move(variants).error());
    // Only the last variant's error is reported; earlier failures are overwritten.
    std::string last_failure;
    for (auto variant : *variants) {
        auto text = tlx_pellum::client::fetch_key_icon(addresses, name, variant);
        if (text) {
            // Cached under the variant that succeeded, so a dark request answered by the light
            // picture is stored as the light file.
            write_cache_file(icon_cache_path(dir, name, variant), *text);
            return std::move(*text);
        }
        last_failure = tlx_pellum::client_error_text(text.error());
    }
    return std::unexpected(std::move(last_failure));
}

void refresh_key_icon(KeyIconRefresh const& job, EmitEvent const& emit)
{
    auto fresh = download_key_icon(job.dir, job.addresses, job.icon, job.theme);
    // No event is sent when the download fails, when the picture matches what was served byte for
    // byte, or when there is no emitter.
    if (!fresh || *fresh == job.served || !emit)
        return;
    tlx_core::Json payload = tlx_core::Json::object();
    payload["icon"] = job.icon;
    payload["theme"] = job.theme;
    payload["svg"] = std::move(*fresh);
    // A failed emit is only logged; the refreshed file is already on disk.
    if (auto sent = emit(KEY_ICON_UPDATED, std::move(payload)); !sent)
        kLog.warn("failed to announce a refreshed key picture: {}", sent.error());
}

void spawn_key_icon_refresh(KeyIconRefresh job, EmitEvent emit, SpawnBackground const& spawn)
{
    // Without a spawner no refresh happens, and the cached copy stays as is.
    if (!spawn)
        return;
    // The job and emitter are moved into the task, so the task holds its own copies after the
    // request returns.
    spawn([job = std::move(job), emit = std::move(emit)] { refresh_key_icon(job, emit); });
}

std::expected<tlx_core::Json, std::string> get_key_icon(Cache const& cache, tlx_pellum::client::Addresses const& addresses,
                                                        std::string const& icon,
                                                        std::string const& theme, EmitEvent const& emit,
                                                        SpawnBackground const& spawn)
{
    auto variants = key_icon_variants(theme);
    if (!variants)
        return std::unexpected(std::move(variants).error());

    // Cached variants are tried in theme order, so for dark a cached dark picture wins over a
    // cached light one.
    for (auto variant : *variants) {
        auto text = read_cache_text(icon_cache_path(cache.dir, icon, variant));
        // Only an SVG document is ever handed to the page, whatever the file now holds.
        if (!text || !tlx_pellum::client::is_svg_document(*text))
            continue;
        // The refresh downloads for the full theme. A request answered from the light cache
        // therefore still gets a dark picture announced if one appears.
        spawn_key_icon_refresh({ cache.dir, addresses, icon, theme, *text }, emit, spawn);
        return tlx_core::Json(std::move(*text));
    }

    auto downloaded = download_key_icon(cache.dir, addresses, icon, theme);
    if (!downloaded) {
        pellum_account::push_pellum_entry(logs::LogLevel::Warn, "Couldn't load a key picture from Pellum",
            fmt::format("{}: {}", icon, downloaded.error()));
        return std::unexpected(std::move(downloaded).error());
    }
    return tlx_core::Json(std::move(*downloaded));
}

} // namespace tarnell_lib::pellum
