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

} // namespace
