// The embedded interface's files: one brotli stream per path, looked up the way the webview asks.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarnell_config {

/// One file of the table: its path ("/index.html") and its bytes as one brotli stream.
struct EmbeddedFile {
    std::string_view path;
    std::span<std::uint8_t const> compressed;
};

enum class CspHashKind : std::uint8_t {
    Script,
    Style,
};

/// A content-security source expression, quotes included ("'sha256-…'").
struct CspHash {
    CspHashKind kind;
    std::string_view source;
};

/// A page's hashes on top of the page-independent ones.
struct PageHashes {
    std::string_view page;
    std::span<CspHash const> hashes;
};

/// The read-only table of the interface's files. Copies share the same static data.
class EmbeddedAssets {
public:
    /// `files` must be sorted by path (byte order) with no duplicates.
    EmbeddedAssets(std::span<EmbeddedFile const> files, std::span<CspHash const> global_hashes,
                   std::span<PageHashes const> page_hashes);

    /// The table generated from the interface's build.
    static EmbeddedAssets const& embedded();

    /// The file's decompressed bytes; nothing when the path is not in the table (exact, case-sensitive
    /// match) or its stream does not decode completely.
    std::optional<std::vector<std::uint8_t>> get(std::string_view path) const;

    /// Every file with its compressed bytes, in path order.
    std::span<EmbeddedFile const> files() const { return m_files; }

    /// The page-independent hashes followed by the page's own, for a content-security policy.
    std::vector<CspHash> csp_hashes(std::string_view page) const;

private:
    std::span<EmbeddedFile const> m_files;
    std::span<CspHash const> m_global_hashes;
    std::span<PageHashes const> m_page_hashes;
};

/// A file answered to the webview.
struct AssetResponse {
    /// The path that answered ("/index.html" for a route of the interface).
    std::string path;
    std::vector<std::uint8_t> bytes;
    std::string_view content_type;
};

/**
 * Answers a request for the custom scheme: `path` is the path part of the request's address.
 * Tries the path, then path + ".html", path + "/index.html", then "/index.html", so every route of
 * the interface opens the start page. Nothing only when the start page itself is missing or damaged.
 *   if (auto answer = serve_asset(assets, "/battery/sessions/3")) respond(answer->bytes, answer->content_type);
 */
std::optional<AssetResponse> serve_asset(EmbeddedAssets const& assets, std::string_view path);

/// The content type of a file by its name: "text/html", "text/javascript", "application/wasm", …
std::string_view content_type_for(std::string_view path);

/// Decodes one complete brotli stream; nothing on a decoding error or a truncated stream.
std::optional<std::vector<std::uint8_t>> brotli_decompress(std::span<std::uint8_t const> stream);

/**
 * The content-security policy the shell sends with every page: scripts only from the program's own
 * origin and the hashed start script, WebAssembly compilation allowed, no plug-ins or frames, and
 * connections only to the program's own origin (the page fetches nothing else on the desktop).
 */
std::string content_security_policy(EmbeddedAssets const& assets, std::string_view page = "/index.html");

} // namespace tarnell_config
