/*
 * Loads the keycode metadata document network-first, keyed by the app's release tag. The last good
 * reply is kept on disk as metadata.json for when the fetch fails. get_metadata turns the document
 * into JSON, or the error into text.
 */
#include <tarnell_lib/pellum_metadata.hpp>

#include <tarnell_lib/pellum_account.hpp>

namespace tarnell_lib::pellum {

namespace metadata = tlx_pellum::metadata;

std::filesystem::path metadata_cache_path(std::filesystem::path const& dir)
{
    return dir / "metadata.json";
}

std::expected<metadata::Document, tlx_pellum::ClientError> load_metadata(std::filesystem::path const& dir,
                                                                         tlx_pellum::client::Addresses const& addresses,
                                                                         std::string_view version)
{
    // The version is mapped to a release tag before the request, so the metadata matches this
    // build.
    auto fetched = metadata::fetch_metadata(addresses, metadata::release_tag(version));
    if (fetched) {
        // A bad answer must not replace the last good document: it is the offline fall-back.
        auto document = metadata::parse_document(*fetched);
        if (document)
            write_cache_file(metadata_cache_path(dir), *fetched);
        // A parse error on a fresh reply is returned directly; the cache is not consulted in that
        // case.
        return document;
    }

    pellum_account::push_pellum_entry(logs::LogLevel::Warn, "Couldn't load the keycode list from Pellum",
        tlx_pellum::client_error_text(fetched.error()));
    // If the cached copy is missing or does not parse, the caller sees the original network error,
    // not the cache's.
    auto cached = read_cache_bytes(metadata_cache_path(dir));
    if (!cached)
        return std::unexpected(std::move(fetched).error());
    auto document = metadata::parse_document(*cached);
    if (!document)
        return std::unexpected(std::move(fetched).error());
    return document;
}

std::expected<tlx_core::Json, std::string> get_metadata(Cache const& cache, tlx_pellum::client::Addresses const& addresses,
                                                        std::string_view version)
{
    auto document = load_metadata(cache.dir, addresses, version);
    if (!document)
        return std::unexpected(tlx_pellum::client_error_text(document.error()));
    return metadata::to_json(*document);
}

} // namespace tarnell_lib::pellum
