// The text rules every part of the watch shares: Unicode white space, full lower-casing and the
// characters of a UTF-8 text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tlx_appwatch::text {

/// A character with the Unicode White_Space property.
bool is_white_space(char32_t c);

/// The text without Unicode white space at either end.
std::string_view trim_white(std::string_view text);

/// Full Unicode lower-casing, the same in every locale (a character may become several).
std::string lower(std::string_view text);

/// Lower-cases the ASCII letters A to Z only.
std::string ascii_lower(std::string_view text);
bool ascii_equal_ignoring_case(std::string_view a, std::string_view b);

/// One character of a UTF-8 text and the bytes it takes; an invalid byte stands alone as U+FFFD.
struct Character {
    char32_t value { 0 };
    std::size_t length { 1 };
};
Character next_character(std::string_view text, std::size_t at);
/// The text with every byte that is not part of valid UTF-8 replaced by U+FFFD.
std::string lossy_utf8(std::string_view text);
/// ISO 8859-1 text (the STRING type of X properties) as UTF-8.
std::string latin1_to_utf8(std::string_view text);
std::vector<char32_t> characters(std::string_view text);

} // namespace tlx_appwatch::text
