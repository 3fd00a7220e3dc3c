/*
 * Reads and writes the Pellum on-disk cache and loads layouts cache-first. File names come from
 * sanitized ids, so any id maps to a single name inside the cache folder. Text reads reject bytes
 * that are not UTF-8, and writes go through an atomic JSON write whose failure is only logged.
 * load_layout tries the cached file first, then the network with fallback addresses, and caches
 * the raw reply before parsing it. get_layout adds tracking of which layouts are private and fires
 * the smart-layer callback when that set changes.
 */
#include <tarnell_lib/pellum.hpp>

#include <fmt/format.h>

#include <tlx_core/json_file.hpp>
#include <tlx_core/log.hpp>
#include <tlx_pellum/client.hpp>
#include <tlx_pellum/http.hpp>

namespace tarnell_lib::pellum {

namespace {

constexpr tlx_core::log::Target kLog { "tarnell_lib::pellum" };

bool is_ascii_alphanumeric(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

} // namespace

// Any read failure, a missing file included, becomes nullopt, and the error detail is dropped.
std::optional<std::string> read_cache_bytes(std::filesystem::path const& path)
{
    auto bytes = tlx_core::read_file_bytes(path);
    if (!bytes)
        return std::nullopt;
    return std::move(*bytes);
}

// Text that is not valid UTF-8 is treated like a missing file, so callers fall back to the
// network.
std::optional<std::string> read_cache_text(std::filesystem::path const& path)
{
    auto text = read_cache_bytes(path);
    if (!text || !tlx_pellum::http::valid_utf8(*text))
        return std::nullopt;
    return text;
}

// Keeps ASCII letters and digits and replaces everything else with '_', one '_' per UTF-8
// character rather than per byte. Example: "a/é" is 'a', '/', 0xC3, 0xA9. The slash becomes '_'
// and the two-byte é becomes one '_', giving "a__". Separators and dots never survive, so the
// result stays one file name.
std::string sanitize_file_stem(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        auto byte = static_cast<unsigned char>(text[i]);
        if (is_ascii_alphanumeric(byte)) {
            out += static_cast<char>(byte);
            ++i;
            continue;
        }
        out += '_';
        // A character of several bytes stands for one "_".
        std::size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
        ++i;
        // Only continuation bytes (10xxxxxx) are skipped, and never past the end, so a truncated
        // sequence consumes just the bytes it has.
        for (std::size_t k = 1; k < length && i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80; ++k)
            ++i;
    }
    return out;
}

std::filesystem::path layout_cache_path(std::filesystem::path const& dir, std::string_view layout_id,
                                        std::string_view revision_id)
{
    // Example: layout "ab" with revision "r/1" gives dir/layouts/ab-r_1.json. The sanitizer turns
    // any '-' into '_', so the dash between the two ids is unambiguous.
    return dir / "layouts" / fmt::format("{}-{}.json", sanitize_file_stem(layout_id), sanitize_file_stem(revision_id));
}

// Caching is best effort: a failed write only warns and never fails the caller.
void write_cache_file(std::filesystem::path const& path, std::string_view bytes)
{
    if (auto written = tlx_core::write_json_atomic(path, bytes); !written)
        kLog.warn("failed to cache {}: {}", path.string(), written.error().message());
}

std::expected<tlx_pellum::layout::Layout, std::string> load_layout(Cache const& cache, tlx_pellum::client::Addresses const& addresses,
                                                                   std::optional<std::string> const& token,
                                                                   std::string const& layout_id,
                                                                   std::string const& revision_id,
                                                                   std::string const& geometry)
{
    // A cached copy that parses is used without contacting the server. One that fails to parse
    // falls through to a download that overwrites it.
    auto path = layout_cache_path(cache.dir, layout_id, revision_id);
    if (auto text = read_cache_text(path)) {
        if (auto cached = tlx_pellum::layout::parse_layout(*text)) {
            // A cached private layout is served only when signed in. Otherwise this returns the
            // same private-layout error text as the server path, which get_layout compares
            // against.
            if (token || !cached->privacy)
                return std::move(*cached);
            return std::unexpected(tlx_pellum::client_error_text(tlx_pellum::ClientError::private_layout()));
        }
    }

    auto description = fmt::format("layout {}, revision {}", layout_id, revision_id);
    std::expected<tlx_pellum::layout::Layout, std::string> result;
    auto fetched = tlx_pellum::client::fetch_layout_with_fallback(addresses, token, layout_id, revision_id, geometry);
    if (fetched) {
        // The raw reply is written before parsing, so even a reply that fails to parse is on disk;
        // the next load finds it unparsable and fetches again.
        write_cache_file(path, *fetched);
        auto parsed = tlx_pellum::layout::parse_layout(*fetched);
        if (parsed)
            result = std::move(*parsed);
        else
            result = std::unexpected(tlx_pellum::client_error_text(parsed.error()));
    } else {
        result = std::unexpected(tlx_pellum::client_error_text(fetched.error()));
    }

    // Only network loads are logged; cache hits have already returned without an entry.
    if (result)
        pellum_account::push_pellum_entry(logs::LogLevel::Info, "Layout loaded from Pellum", description);
    else
        pellum_account::push_pellum_entry(logs::LogLevel::Error, "Couldn't load the layout from Pellum",
            fmt::format("{}: {}", description, result.error()));
    return result;
}

std::expected<tlx_core::Json, std::string> get_layout(Cache const& cache, tlx_pellum::client::Addresses const& addresses,
                                                      pellum_account::AccountStore const& account,
                                                      pellum_account::PrivateLayouts& private_layouts,
                                                      std::string const& layout_id, std::string const& revision_id,
                                                      std::string const& geometry,
                                                      ApplySmartLayer const& apply_smart_layer)
{
    auto token = account.token();
    auto layout = load_layout(cache, addresses, token, layout_id, revision_id, geometry);

    // Built once and compared as text, because load_layout reports errors as strings. This
    // comparison is how a private-layout refusal is told apart from other failures.
    static auto const private_text = tlx_pellum::client_error_text(tlx_pellum::ClientError::private_layout());
    // mark returns true only when the set really changes, so the callback fires on a transition
    // such as private to public, not on every load.
    bool changed = false;
    if (layout)
        changed = private_layouts.mark(layout_id, false);
    else if (layout.error() == private_text)
        changed = private_layouts.mark(layout_id, true);
    // The smart-layer switch takes the private set's lock itself; mark() has released it.
    if (changed && apply_smart_layer)
        apply_smart_layer();

    // Failures other than the private refusal leave the private set as it was.
    if (!layout)
        return std::unexpected(std::move(layout).error());
    return tlx_pellum::layout::to_json(*layout);
}

std::vector<std::string> pellum_servers(tlx_pellum::client::Addresses const& addresses, settings::SettingsStore const* store)
{
    // A null settings store means the production servers.
    bool staging = store != nullptr && store->get().pellum_staging;
    return tlx_pellum::client::pellum_servers(addresses, staging);
}

} // namespace tarnell_lib::pellum
