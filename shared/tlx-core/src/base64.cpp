/*
 * Turns bytes into base64 text and back through OpenSSL's block encoder and decoder, with a strict
 * check of the text's length and alphabet before decoding, since the decoder alone would accept
 * looser input.
 */
#include <tlx_core/base64.hpp>

#include <openssl/evp.h>

namespace tlx_core {

std::string base64_encode(std::span<std::uint8_t const> bytes)
{
    // Four characters for each started group of three bytes, plus one for the NUL that
    // EVP_EncodeBlock writes: 5 bytes give 8 characters and a 9-byte buffer.
    std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    auto length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytes.data(), static_cast<int>(bytes.size()));
    text.resize(static_cast<std::size_t>(length));
    return text;
}

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text)
{
    // Empty text passes every check and decodes to no bytes.
    if (text.size() % 4 != 0)
        return std::nullopt;
    std::size_t padding = 0;
    if (!text.empty() && text.back() == '=')
        ++padding;
    if (text.size() > 1 && text[text.size() - 2] == '=')
        ++padding;
    // Padding is left out of the alphabet check, so '=' is allowed only in the last two places.
    for (std::size_t i = 0; i < text.size() - padding; ++i) {
        char c = text[i];
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
        if (!ok)
            return std::nullopt;
    }
    std::vector<std::uint8_t> bytes(text.size() / 4 * 3 + 1);
    auto length = EVP_DecodeBlock(bytes.data(), reinterpret_cast<unsigned char const*>(text.data()), static_cast<int>(text.size()));
    if (length < 0)
        return std::nullopt;
    // EVP_DecodeBlock counts the padding as decoded zero bytes.
    bytes.resize(static_cast<std::size_t>(length) - padding);
    return bytes;
}

} // namespace tlx_core
