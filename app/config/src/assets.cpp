/*
 * Serves the interface's files from a built-in table of Brotli-compressed entries and builds the
 * Content-Security-Policy header for them. EmbeddedAssets holds spans over a path-sorted file
 * table and over script and style hashes. get finds an entry by binary search and inflates it with
 * brotli_decompress. serve_asset tries a fixed list of fallback paths through get and labels the
 * hit with content_type_for, while content_security_policy folds the hashes from csp_hashes into
 * the script and style sources. The tables are only viewed, so their storage must outlive every
 * EmbeddedAssets.
 */
#include <tarnell_config/assets.hpp>

#include <algorithm>
#include <array>
#include <memory>

#include <brotli/decode.h>
#include <fmt/format.h>

#include "generated.hpp"

namespace tarnell_config {

// Keeps the three spans without copying what they view; files must be sorted by path for get's
// binary search.
EmbeddedAssets::EmbeddedAssets(std::span<EmbeddedFile const> files, std::span<CspHash const> global_hashes,
                               std::span<PageHashes const> page_hashes)
    : m_files(files)
    , m_global_hashes(global_hashes)
    , m_page_hashes(page_hashes)
{
}

EmbeddedAssets const& EmbeddedAssets::embedded()
{
    // Built once, on first call, from the generated tables and with no per-page hashes, so
    // csp_hashes returns only the global hashes for any page.
    static EmbeddedAssets const table(generated::embedded_files(), generated::embedded_global_hashes(), {});
    return table;
}

std::optional<std::vector<std::uint8_t>> EmbeddedAssets::get(std::string_view path) const
{
    // Binary search by path, so m_files must be sorted in std::string_view byte order.
    auto found = std::lower_bound(m_files.begin(), m_files.end(), path,
                                  [](EmbeddedFile const& file, std::string_view key) { return file.path < key; });
    // lower_bound lands on the first path not less than the key, so an exact-match check is still
    // needed. A missing path and a stream that fails to decode both give nullopt, and serve_asset
    // treats them the same way.
    if (found == m_files.end() || found->path != path)
        return std::nullopt;
    return brotli_decompress(found->compressed);
}

std::vector<CspHash> EmbeddedAssets::csp_hashes(std::string_view page) const
{
    // Global hashes come first, then the hashes of every entry naming exactly this page, in table
    // order; duplicates are kept.
    std::vector<CspHash> hashes(m_global_hashes.begin(), m_global_hashes.end());
    for (auto const& entry : m_page_hashes) {
        if (entry.page == page)
            hashes.insert(hashes.end(), entry.hashes.begin(), entry.hashes.end());
    }
    return hashes;
}

std::optional<std::vector<std::uint8_t>> brotli_decompress(std::span<std::uint8_t const> stream)
{
    // The unique_ptr holds the library's destroy function, so the decoder is freed on every return
    // path.
    std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> decoder(
        BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
    if (!decoder)
        return std::nullopt;

    std::vector<std::uint8_t> out;
    // The input size is only a first guess at the output size; the vector grows as windows are
    // appended.
    out.reserve(stream.size());
    // Output is taken in 4096-byte windows, and each decoder call fills at most one window.
    std::array<std::uint8_t, 4096> window {};
    std::uint8_t const* next_in = stream.data();
    std::size_t available_in = stream.size();
    while (true) {
        std::uint8_t* next_out = window.data();
        std::size_t available_out = window.size();
        // The decoder advances next_in and available_in itself, so each pass resumes where the
        // last one stopped.
        auto const result = BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in, &available_out,
                                                          &next_out, nullptr);
        // Whatever this call wrote, from the window start up to next_out, is copied before the
        // result is examined, because a successful call can also have produced output.
        out.insert(out.end(), window.data(), next_out);
        switch (result) {
        case BROTLI_DECODER_RESULT_SUCCESS:
            // Bytes after the end of the stream mean it is not the one stream we stored.
            if (available_in != 0)
                return std::nullopt;
            return out;
        // The window filled up; the loop hands the decoder a fresh one.
        case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
            continue;
        // The input ended before the stream did, as with a truncated entry, or the data is
        // corrupt; in both cases no partial output is returned.
        case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
        case BROTLI_DECODER_RESULT_ERROR:
            return std::nullopt;
        }
        // Reached only for a result value outside the four handled above.
        return std::nullopt;
    }
}

std::string_view content_type_for(std::string_view path)
{
    struct Kind {
        std::string_view extension;
        std::string_view type;
    };
    static constexpr std::array<Kind, 11> kinds { {
        { ".html", "text/html" },
        { ".js", "text/javascript" },
        { ".css", "text/css" },
        { ".wasm", "application/wasm" },
        { ".png", "image/png" },
        { ".svg", "image/svg+xml" },
        { ".ico", "image/vnd.microsoft.icon" },
        { ".woff2", "application/font-woff" },
        { ".woff", "application/font-woff" },
        { ".txt", "text/plain" },
        { ".json", "application/json" },
    } };
    // Only the final path component is examined, so a dot in a folder name does not count.
    auto const slash = path.rfind('/');
    std::string_view const name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    for (auto const& kind : kinds) {
        // The name must be longer than the extension. "/fonts/OFL.txt" gives text/plain, but a
        // bare "/.txt", or a name with no listed extension such as "/_redirects", falls through to
        // application/octet-stream. Matching is case-sensitive.
        if (name.size() > kind.extension.size() && name.ends_with(kind.extension))
            return kind.type;
    }
    return "application/octet-stream";
}

std::optional<AssetResponse> serve_asset(EmbeddedAssets const& assets, std::string_view path)
{
    // Candidates are tried in order: the exact path, the path plus ".html", the folder's index
    // page, then the start page. For "/b" with only "/b/index.html" stored, the first two miss and
    // the third answers. nullopt comes back only when "/index.html" is also missing or fails to
    // decode.
    std::array<std::string, 4> const candidates {
        std::string(path),
        fmt::format("{}.html", path),
        fmt::format("{}/index.html", path),
        "/index.html",
    };
    for (auto const& candidate : candidates) {
        if (auto bytes = assets.get(candidate))
            return AssetResponse { candidate, std::move(*bytes), content_type_for(candidate) };
    }
    return std::nullopt;
}

std::string content_security_policy(EmbeddedAssets const& assets, std::string_view page)
{
    // Both lists start with 'self', and each hash source is appended after one space. One script
    // hash therefore gives script-src 'self', then that hash, then 'wasm-unsafe-eval'.
    std::string scripts = "'self'";
    std::string styles = "'self' 'unsafe-inline'";
    for (auto const& hash : assets.csp_hashes(page)) {
        switch (hash.kind) {
        case CspHashKind::Script:
            scripts += fmt::format(" {}", hash.source);
            break;
        case CspHashKind::Style:
            styles += fmt::format(" {}", hash.source);
            break;
        }
    }
    // Styles may be inline (the interface sets element styles); scripts may not. Pictures also come
    // from the asset protocol (application icons) and as data: URLs (key pictures).
    return fmt::format("default-src 'self'; script-src {} 'wasm-unsafe-eval'; style-src {}; "
                       "img-src 'self' asset: data: blob:; font-src 'self'; "
                       "connect-src 'self'; object-src 'none'; base-uri 'self'; form-action 'none'; "
                       "frame-src 'none'; frame-ancestors 'none'",
                       scripts, styles);
}

} // namespace tarnell_config
