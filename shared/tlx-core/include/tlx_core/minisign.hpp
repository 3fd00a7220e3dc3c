// Minisign signature checks for downloaded programs and firmware.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace tlx_core::minisign {

struct PublicKey {
    std::array<std::uint8_t, 8> key_id {};
    std::array<std::uint8_t, 32> key {};

    /// The key file's text ("untrusted comment: …" then the key line), or the key line alone.
    static std::expected<PublicKey, std::string> from_text(std::string_view text);
    /// The key file's text as one line of base64, as the configuration keeps it.
    static std::expected<PublicKey, std::string> from_base64_text(std::string_view encoded);
};

/// Whether a signature over the data itself (the legacy "Ed" algorithm) counts, or only one over
/// the data's BLAKE2b hash ("ED").
enum class Legacy : bool { Accept, Refuse };

/// Checks the signature file's text against the data: the signature made with the key's id, and
/// the global signature over it and the trusted comment. Answers the trusted comment.
std::expected<std::string, std::string> verify(PublicKey const& key, std::span<std::uint8_t const> data,
                                               std::string_view signature_text, Legacy legacy = Legacy::Accept);

} // namespace tlx_core::minisign
