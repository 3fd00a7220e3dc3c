/*
 * Checks two UTF-8 text helpers. `shorten` cuts text to a byte limit without splitting a character
 * and adds "…" only when it cuts. `utf8_lossy` turns invalid bytes into U+FFFD.
 */
#include "tlx_core/text.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Shorten, KeepsShortTextAndCutsLongTextOnWholeCharacters)
{
    struct Case {
        char const* name;
        std::string text;
        std::size_t limit;
        std::string want;
    };
    // The limit counts bytes. "abcéd" is 6 bytes, so a limit of 5 keeps "abcé", and "é" ends
    // exactly at byte 5. In "ab😀cd" the emoji takes bytes 3 to 6, so a limit of 4 falls inside it
    // and leaves "ab".
    Case const cases[] = {
        { "shorter", "abc", 5, "abc" },
        { "exactly the limit", "abcde", 5, "abcde" },
        { "one over", "abcdef", 5, "abcde…" },
        { "empty", "", 0, "" },
        // "é" is two bytes: a cut inside it keeps neither byte.
        { "inside a two-byte character", "abcdé", 5, "abcd…" },
        { "after a two-byte character", "abcéd", 5, "abcé…" },
        { "inside a four-byte character", "ab😀cd", 4, "ab…" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(tlx_core::shorten(c.text, c.limit), c.want);
    }
}

TEST(Utf8Lossy, ReplacesEachBrokenStretchOnce)
{
    struct Case {
        char const* name;
        std::string bytes;
        std::string want;
    };
    // A valid beginning that is cut off, such as E2 82, becomes a single U+FFFD. Bytes that can
    // begin no valid sequence (overlong, surrogate, above U+10FFFF) each get their own U+FFFD. The
    // last case holds the highest code points just below the refused ranges, which must pass
    // unchanged.
    Case const cases[] = {
        { "valid at every length", "a\u00e9\u20ac\U0001F600", "a\u00e9\u20ac\U0001F600" },
        { "stray continuation byte", "a\x80" "b", "a\uFFFD" "b" },
        { "byte that starts nothing", "\xC0\xF5\xFF", "\uFFFD\uFFFD\uFFFD" },
        { "sequence cut off", "\xE2\x82" "b", "\uFFFD" "b" },
        { "sequence cut off by the end", "a\xF0\x9F\x98", "a\uFFFD" },
        { "overlong", "\xE0\x80\xAF", "\uFFFD\uFFFD\uFFFD" },
        { "encoded surrogate", "\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD" },
        { "above U+10FFFF", "\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD" },
        { "the last of each", "\xF4\x8F\xBF\xBF\xED\x9F\xBF", "\U0010FFFF\uD7FF" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(tlx_core::utf8_lossy(c.bytes), c.want);
    }
}

} // namespace
