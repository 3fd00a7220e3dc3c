// Text that comes from outside: its UTF-8 read strictly, bounds on what is quoted in messages or
// kept in memory, and its quoted form.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tlx_core {

/// One character read from the front of bytes that should be UTF-8.
struct Utf8Char {
    char32_t point { 0 };   // U+FFFD when the bytes make no valid sequence
    std::size_t length { 0 };
    bool valid { false };
};

/**
 * Reads the character at the front of `bytes` (not empty). A valid one takes `length` bytes. A
 * stray continuation byte, a sequence cut short, an overlong form, an encoded surrogate and a code
 * point above U+10FFFF are not valid: `length` then counts the bytes that began a sequence before
 * the byte that cannot belong to it (0 when the first byte begins none), so that byte is at
 * `length`, or `length` is the size of `bytes` when they end too soon.
 *   auto c = next_utf8(text.substr(at)); at += c.valid ? c.length : std::max<std::size_t>(c.length, 1);
 */
Utf8Char next_utf8(std::string_view bytes);

/// The bytes as UTF-8 text, every stretch that makes no valid sequence (a maximal subpart, as
/// Unicode recommends) replaced by one U+FFFD: "a\xC3\xA9\xFF" gives "aé\uFFFD".
std::string utf8_lossy(std::string_view bytes);

/// Appends the code point's UTF-8 bytes; the caller gives a scalar value.
void append_utf8(std::string& out, char32_t point);

/// How many bytes of an outside value an error text quotes.
inline constexpr std::size_t kQuoteLimit = 200;

/// The whole text when it has at most `limit` bytes; otherwise its first bytes up to `limit`
/// (never splitting a UTF-8 sequence) followed by "…".
std::string shorten(std::string_view text, std::size_t limit);

/// The text between double quotes, as a debug form shows it: a backslash before `"` and `\`, tab,
/// carriage return and line feed as \t, \r and \n, any other control character as \u{hex},
/// and each stretch that makes no valid UTF-8 sequence as U+FFFD: `"Corvane"`.
std::string quoted(std::string_view text);

} // namespace tlx_core
