// Helpers shared by the configuration tests.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/evp.h>

namespace tarnell_config::testing {

// Returns the base64 text of the digest of bytes under md.
inline std::string base64_digest(EVP_MD const* md, std::span<std::uint8_t const> bytes)
{
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest {};
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, md, nullptr);
    // Four characters per started group of three bytes; a 32-byte digest gives 44.
    std::string out(4 * ((length + 2) / 3), '\0');
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), digest.data(), static_cast<int>(length));
    return out;
}

// Views the string's bytes without copying, so the span is valid only while text is.
inline std::span<std::uint8_t const> bytes_of(std::string_view text)
{
    return { reinterpret_cast<std::uint8_t const*>(text.data()), text.size() };
}

inline std::string text_of(std::vector<std::uint8_t> const& bytes)
{
    // Copies the bytes into a string, one char each.
    return { bytes.begin(), bytes.end() };
}

} // namespace tarnell_config::testing
