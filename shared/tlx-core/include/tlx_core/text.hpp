// Bounds on text that comes from outside and ends up quoted in messages or kept in memory, and its quoted form.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tlx_core {

/// How many bytes of an outside value an error text quotes.
inline constexpr std::size_t kQuoteLimit = 200;

/// The whole text when it has at most `limit` bytes; otherwise its first bytes up to `limit`
/// (never splitting a UTF-8 sequence) followed by "…".
std::string shorten(std::string_view text, std::size_t limit);

/// The text between double quotes, as a debug form shows it: a backslash before `"` and `\`, tab,
/// carriage return and line feed as \t, \r and \n, any other control character as \u{hex},
/// and a byte that starts no valid UTF-8 sequence as U+FFFD: `"Corvane"`.
std::string quoted(std::string_view text);

} // namespace tlx_core
