/*
 * Checks minisign-format signatures with libsodium's Ed25519. PublicKey::from_text takes the last
 * non-comment line of a key file, base64-decodes it and splits it into an 8-byte key id and a
 * 32-byte key; from_base64_text first removes one more base64 layer around the whole key text.
 * verify reads the four signature lines and checks the algorithm tag and key id. It then verifies
 * the signature over the data, or over a BLAKE2b hash of it for the "ED" form. Last, it verifies
 * the global signature over the signature plus the trusted comment, and returns that comment.
 */
#include <tlx_core/minisign.hpp>

#include <algorithm>
#include <vector>

#include <sodium.h>

#include <tlx_core/base64.hpp>

namespace tlx_core::minisign {

namespace {

// A 2-byte algorithm tag, an 8-byte key id, then the 32-byte Ed25519 public key.
constexpr std::size_t kKeyBytes = 2 + 8 + 32;
// The same tag and key id, followed by a 64-byte Ed25519 signature.
constexpr std::size_t kSignatureBytes = 2 + 8 + 64;
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

// Splits on '\n' and drops a trailing '\r' from each line; blank lines in the middle are kept, but
// a final newline adds no empty line, e.g. "a\r\nb\n" gives {"a", "b"}.
std::vector<std::string_view> lines_of(std::string_view text)
{
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto end = text.find('\n');
        auto line = text.substr(0, end);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos)
            break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

bool sodium_ready()
{
    // The static initializer runs sodium_init once, on first use, and caches whether it succeeded.
    static bool const ready = sodium_init() >= 0;
    return ready;
}

} // namespace

std::expected<PublicKey, std::string> PublicKey::from_text(std::string_view text)
{
    auto lines = lines_of(text);
    std::string_view key_line;
    // Later lines overwrite earlier ones, so the key is the last non-empty line not starting with
    // the untrusted comment label; with no such line, key_line stays empty.
    for (auto line : lines) {
        if (!line.empty() && !line.starts_with("untrusted comment:"))
            key_line = line;
    }
    auto bytes = base64_decode(key_line);
    // Requires exactly 42 decoded bytes, beginning with the "Ed" tag.
    if (!bytes || bytes->size() != kKeyBytes || (*bytes)[0] != 'E' || (*bytes)[1] != 'd')
        return std::unexpected("The update signing key is not a valid minisign public key.");
    PublicKey key;
    std::copy_n(bytes->begin() + 2, 8, key.key_id.begin());
    std::copy_n(bytes->begin() + 10, 32, key.key.begin());
    return key;
}

std::expected<PublicKey, std::string> PublicKey::from_base64_text(std::string_view encoded)
{
    auto text = base64_decode(encoded);
    if (!text)
        return std::unexpected("The update signing key is not a valid minisign public key.");
    return from_text(std::string_view(reinterpret_cast<char const*>(text->data()), text->size()));
}

std::expected<std::string, std::string> verify(PublicKey const& key, std::span<std::uint8_t const> data,
                                               std::string_view signature_text, Legacy legacy)
{
    if (!sodium_ready())
        return std::unexpected("The signature could not be checked.");
    auto lines = lines_of(signature_text);
    if (lines.size() < 4 || !lines[2].starts_with(kTrustedPrefix))
        return std::unexpected("The signature is not a valid minisign signature.");
    auto signature = base64_decode(lines[1]);
    auto global = base64_decode(lines[3]);
    if (!signature || signature->size() != kSignatureBytes || !global || global->size() != crypto_sign_BYTES)
        return std::unexpected("The signature is not a valid minisign signature.");
    // "ED" means the signature covers a hash of the data and "Ed" means it covers the raw data;
    // any other tag is rejected below.
    bool prehashed = (*signature)[0] == 'E' && (*signature)[1] == 'D';
    bool plain = (*signature)[0] == 'E' && (*signature)[1] == 'd';
    if (!prehashed && !plain)
        return std::unexpected("The signature uses an unknown minisign algorithm.");
    if (plain && legacy == Legacy::Refuse)
        return std::unexpected("The signature uses the legacy minisign algorithm.");
    // Bytes 2 to 9 of the signature are the signer's key id, and they must match this key's id.
    if (!std::equal(key.key_id.begin(), key.key_id.end(), signature->begin() + 2))
        return std::unexpected("The signature was made with a different key.");

    // Skips the tag and key id to reach the 64-byte Ed25519 signature.
    auto const* signature_bytes = signature->data() + 10;
    int checked = -1;
    if (prehashed) {
        std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest {};
        // Unkeyed hash with the maximum 64-byte output.
        crypto_generichash(digest.data(), digest.size(), data.data(), data.size(), nullptr, 0);
        checked = crypto_sign_verify_detached(signature_bytes, digest.data(), digest.size(), key.key.data());
    } else {
        checked = crypto_sign_verify_detached(signature_bytes, data.data(), data.size(), key.key.data());
    }
    if (checked != 0)
        return std::unexpected("The signature does not match the downloaded file.");

    auto trusted = lines[2].substr(kTrustedPrefix.size());
    // The global signature covers the 64 signature bytes followed by the trusted comment with its
    // prefix removed, which binds the comment to this exact signature.
    std::vector<std::uint8_t> global_message(signature_bytes, signature_bytes + 64);
    global_message.insert(global_message.end(), trusted.begin(), trusted.end());
    if (crypto_sign_verify_detached(global->data(), global_message.data(), global_message.size(), key.key.data()) != 0)
        return std::unexpected("The signature's trusted comment has been altered.");
    // Reached only after both the data signature and the global signature have verified.
    return std::string(trusted);
}

} // namespace tlx_core::minisign
