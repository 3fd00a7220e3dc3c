// What the halves' outcomes say, and the failure of a reverted run.
#include <vorn_update/problems.hpp>

#include <gtest/gtest.h>

using namespace vorn_update;
using tlx_core::Half;
using text::EngineErrorKind;
using text::EngineErrorVariant;
namespace half_return = vorn_smp::half_return;

// collect_problems returns nothing when there is nothing to say. Written halves add no sentence.
// Every other outcome adds one sentence, in input order, and the extra text always comes last,
// even when every half was written.
TEST(CollectProblems, OneSentencePerHalfNotOnItsImageThenTheExtra)
{
    // A 32-byte hash, which the messages shorten around an ellipsis.
    std::vector<std::uint8_t> const hash(32, 0xAB);
    struct Case {
        char const* name;
        HalfOutcomes outcomes;
        std::optional<std::string> extra;
        std::optional<std::vector<std::string>> want;
    };
    // Other with no hash says nothing is running. Other with a hash but an empty version shows the
    // shortened hash and "(no version)". A Text outcome is passed on word for word.
    Case const cases[] = {
        { "all written", { { Half::Left, half_return::Written { hash, false } }, { Half::Right, half_return::Written { hash, true } } },
            std::nullopt, std::nullopt },
        { "nothing at all", {}, std::nullopt, std::nullopt },
        { "written and the extra", { { Half::Left, half_return::Written { hash, false } } }, "Builds differ.",
            std::vector<std::string> { "Builds differ." } },
        { "each kind, in order",
            { { Half::Left, half_return::Other {} }, { Half::Right, half_return::Other { hash, "" } },
                { Half::Left, half_return::Text { "The left half did not come back within 180 s of its restart." } } },
            "Builds differ.",
            std::vector<std::string> { "The left half came back but reports nothing running.",
                "The right half came back running abababab…abababab ((no version)), not the image that was written.",
                "The left half did not come back within 180 s of its restart.", "Builds differ." } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(collect_problems(c.outcomes, c.extra), c.want);
    }
}

// Every half reverted, or no pairs at all, gives the plain Reverted error. Halves that stayed on
// the new firmware are named in the error's kind. The error carries a half only when exactly one
// stayed, and the passed text "P." always ends the message.
TEST(RevertMessage, KindAndHalfFollowTheHalvesThatStayed)
{
    struct Case {
        RevertPairs pairs;
        text::UpdateError want;
    };
    Case const cases[] = {
        { { { Half::Left, true }, { Half::Right, true } },
            { EngineErrorVariant::Reverted, std::nullopt, "Flashing failed and reverted to the previous firmware; P." } },
        { {}, { EngineErrorVariant::Reverted, std::nullopt, "Flashing failed and reverted to the previous firmware; P." } },
        { { { Half::Left, false }, { Half::Right, true } },
            { EngineErrorKind::not_reverted({ Half::Left }), Half::Left, "Flashing failed, the left side did not revert; P." } },
        { { { Half::Left, false }, { Half::Right, false } },
            { EngineErrorKind::not_reverted({ Half::Left, Half::Right }), std::nullopt,
                "Flashing failed, the left and right side did not revert; P." } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.want.message);
        EXPECT_EQ(text::to_update_error(revert_message(c.pairs, "P.")), c.want);
    }
}
