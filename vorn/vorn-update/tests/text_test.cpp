/*
 * Checks the text side of update errors: how a chain of contexts and tags renders as one message,
 * and how it reduces to a single record of kind, half and message. It also checks that typed
 * lookups stop at a tag, the debug texts of kinds and records, and the small helpers for half
 * names, joins and byte display. The last tests check how reported image hashes are compared
 * against a bundle's. Most tests walk a table of named cases under SCOPED_TRACE, so a failure
 * names the case that broke.
 */
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include <vorn_update/text.hpp>

namespace vorn_update::text {
namespace {

using namespace std::chrono_literals;
using vorn_smp::BundleError;
using vorn_smp::LinkError;
using vorn_smp::SmpError;
using Bytes = std::vector<std::uint8_t>;

// Wraps `inner` in a tag. A nullopt kind or half leaves that field to be found in a tag further
// in, as the case at the end of the table below relies on.
ErrorChain tagged(std::optional<EngineErrorKind> kind, std::optional<Half> half, ErrorChain inner)
{
    return error_from_tagged({ std::move(kind), half, std::move(inner) });
}

TEST(ErrorChain, JoinedTextAndTags)
{
    struct Case {
        char const* name;
        ErrorChain chain;
        UpdateError want;
    };
    // Shared by two cases. Its own half is Right, which the "a kind around a half" case picks up
    // because the outer tag there names no half.
    auto const rejected = right_rejected_image();
    // The cases show how the search works: an outer tag's kind and half win over inner ones, and
    // only fields the outer tag leaves empty come from tags further in. Contexts read outermost
    // first, joined by ": ", so context("B") then context("A") on "C" gives "A: B: C". A record
    // made by error_from_update_error and then given a context is not treated as a tag, so it
    // reduces to Other with no half.
    Case const cases[] = {
        { "no tag", error_from_message("C").context("B").context("A"), { EngineErrorVariant::Other, std::nullopt, "A: B: C" } },
        { "a half around a kind", tagged(std::nullopt, Half::Left, rejected),
            { EngineErrorVariant::Rejected, Half::Left, "the right half rejected the image: bad signature or corrupt file" } },
        { "a kind around a half", tagged(EngineErrorVariant::Reverted, std::nullopt, rejected.context("Flashing failed")),
            { EngineErrorVariant::Reverted, Half::Right,
                "Flashing failed: the right half rejected the image: bad signature or corrupt file" } },
        { "a context around a tag", tagged(EngineErrorVariant::HalfGone, Half::Left, error_from_smp(SmpError::transport(LinkError::closed())))
                                        .context("The update stopped"),
            { EngineErrorVariant::HalfGone, Half::Left, "The update stopped: the link is closed" } },
        { "a tag without kind or half leaves the search open",
            tagged(std::nullopt, std::nullopt, tagged(EngineErrorVariant::Cancelled, Half::Right, error_from_message("stop"))),
            { EngineErrorVariant::Cancelled, Half::Right, "stop" } },
        { "NotConfirmed keeps an empty list", tagged(EngineErrorKind::not_confirmed({}), std::nullopt, format_error("Flashing failed; {}", "late")),
            { EngineErrorKind::not_confirmed({}), std::nullopt, "Flashing failed; late" } },
        { "NotReverted keeps its halves",
            tagged(EngineErrorKind::not_reverted({ Half::Right, Half::Left }), std::nullopt, error_from_message("Flashing failed")),
            { EngineErrorKind::not_reverted({ Half::Right, Half::Left }), std::nullopt, "Flashing failed" } },
        { "a record inside a chain is no tag",
            error_from_update_error({ EngineErrorVariant::Rejected, Half::Right, "The right half said no." }).context("The radio update failed"),
            { EngineErrorVariant::Other, std::nullopt, "The radio update failed: The right half said no." } },
        { "a bundle the file preparation could not read",
            tagged(EngineErrorVariant::Bundle, std::nullopt,
                bundle_error_with_context("radio.brvb", BundleError::overrun(Half::Left, 60, 900, 100))),
            { EngineErrorVariant::Bundle, std::nullopt, "Cannot read the bundle radio.brvb: the bundle's left image is truncated" } },
        { "the radio link", radio_link_down(smp_error_with_context(SmpError::timeout(15s), "Could not reach the right half")),
            { EngineErrorVariant::RadioLinkDown, Half::Right,
                "The halves' radio link is down: Could not reach the right half: no reply within 15s" } },
        { "a confirmation the Bluetooth run tags with its half",
            tagged(std::nullopt, Half::Right,
                confirm_failed(error_from_smp(SmpError::remote(1, 24, "image is not confirmable")), Half::Right)),
            { EngineErrorVariant::Other, Half::Right,
                "Could not confirm the right half's image: the board refused: image is not confirmable (group 1, rc 24)" } },
        { "a link's text behind its SMP error", smp_error_with_context(SmpError::transport(LinkError::io("org.bluez.Error.Failed")), "Ctx"),
            { EngineErrorVariant::Other, std::nullopt, "Ctx: org.bluez.Error.Failed" } },
        { "a file that could not be read", io_error_with_context("radio.brvb", std::make_error_code(std::errc::no_such_file_or_directory)),
            { EngineErrorVariant::Other, std::nullopt, "Failed to read radio.brvb: No such file or directory" } },
        { "Bluetooth out of reach", ble_reach_error(vorn_core::ble::BleError::no_adapter()),
            { EngineErrorVariant::Other, std::nullopt, "Could not reach the keyboard over Bluetooth: no Bluetooth adapter" } },
        { "a fixed text without arguments", format_error("The update was cancelled."),
            { EngineErrorVariant::Other, std::nullopt, "The update was cancelled." } },
    };
    // Each case is checked twice: the formatted text alone, then the whole reduced record.
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(fmt::format("{}", c.chain), c.want.message);
        // debug_text prints the actual record on a mismatch, since the record itself has no stream
        // output here.
        EXPECT_EQ(to_update_error(c.chain), c.want) << debug_text(to_update_error(c.chain));
    }
}

// find<T> walks down the chain for a lower error of type T, but a tag ends the search. The same
// SmpError is found on the bare chain and is hidden once the chain is tagged and given a context.
TEST(ErrorChain, FindsLowerErrorsUpToATag)
{
    auto chain = smp_error_with_context(SmpError::transport(LinkError::closed()), "Could not upload the left image");
    ASSERT_NE(chain.find<SmpError>(), nullptr);
    EXPECT_EQ(*chain.find<SmpError>(), SmpError::transport(LinkError::closed()));
    EXPECT_EQ(chain.find<BundleError>(), nullptr);
    // The outer context sits above the tag, so the search meets the tag before it reaches the SMP
    // error.
    auto behind_tag = tagged(std::nullopt, Half::Left, chain).context("Outer");
    EXPECT_EQ(behind_tag.find<SmpError>(), nullptr);
    EXPECT_NE(behind_tag.find<Tagged>(), nullptr);
}

// The debug forms spell out variant names, list halves in their stored order, and print an absent
// half as None. The message is quoted, with inner quotes escaped by a backslash.
TEST(ErrorChain, DebugTexts)
{
    EXPECT_EQ(debug_text(EngineErrorKind(EngineErrorVariant::Cancelled)), "Cancelled");
    EXPECT_EQ(debug_text(EngineErrorKind::not_reverted({ Half::Left, Half::Right })), "NotReverted { halves: [Left, Right] }");
    EXPECT_EQ(debug_text(EngineErrorKind::not_confirmed({})), "NotConfirmed { halves: [] }");
    EXPECT_EQ(debug_text(UpdateError { EngineErrorVariant::Rejected, Half::Right, "the \"right\" half" }),
        "UpdateError { kind: Rejected, half: Some(Right), message: \"the \\\"right\\\" half\" }");
    EXPECT_EQ(debug_text(UpdateError { EngineErrorVariant::Other, std::nullopt, "x" }), "UpdateError { kind: Other, half: None, message: \"x\" }");
}

// half_name maps each half to its lower-case name in order. join_strings puts the separator only
// between items, so a single item comes back unchanged and an empty list gives an empty string.
TEST(TextOperations, HalvesAndJoins)
{
    std::vector<Half> const both { Half::Left, Half::Right };
    EXPECT_EQ(half_name(both), (std::vector<std::string> { "left", "right" }));
    EXPECT_EQ(join_strings(half_name(both), " and "), "left and right");
    EXPECT_EQ(join_strings(half_name(std::vector<Half> { Half::Right }), " and "), "right");
    EXPECT_EQ(join_strings({}, ", "), "");
    std::array<std::uint8_t, 4> const magic { 0x4D, 0x5A, 0x00, 0xFF };
    // Printable bytes are shown as characters and the others as dots, followed by the hex of every
    // byte.
    EXPECT_EQ(magic_display(magic), "MZ.. (4d5a00ff)");
}

// An MCUboot image whose SHA-256 TLV holds `hash`.
Bytes image_with_hash(Bytes const& hash)
{
    // Sixteen header bytes, zero-padded to 32 below. Then comes an eight-byte block whose third
    // byte is the block's length (8 plus the hash size) and whose seventh byte is the hash size,
    // then the hash itself. A 32-byte hash gives a 72-byte image.
    Bytes image { 0x3d, 0xb8, 0xf3, 0x96, 0, 0, 0, 0, 32, 0, 0, 0, 0, 0, 0, 0 };
    image.resize(32, 0);
    // Both sizes are cast to one byte, so a hash only fits this layout while 8 plus its size stays
    // at or below 255.
    image.insert(image.end(), { 0x07, 0x69, static_cast<std::uint8_t>(8 + hash.size()), 0, 0x10, 0, static_cast<std::uint8_t>(hash.size()), 0 });
    image.insert(image.end(), hash.begin(), hash.end());
    return image;
}

// Unlike the helper of the same name in the cable tests, the bytes count up from `first` and wrap
// modulo 256. filled(11, 0xA0) is a0 through aa.
Bytes filled(std::size_t count, std::uint8_t first)
{
    Bytes out(count);
    for (std::size_t i = 0; i < count; ++i)
        out[i] = static_cast<std::uint8_t>(first + i);
    return out;
}

// describe_active_image is called until it returns nothing. Each call moves the span past the
// entries it has looked at, and the final check insists that every entry was used up.
std::vector<std::string> every_note(std::vector<ReportedImage> const& reported, vorn_smp::Bundle const& bundle)
{
    std::span<ReportedImage const> entries(reported);
    std::vector<std::string> notes;
    while (auto note = describe_active_image(entries, bundle))
        notes.push_back(*note);
    EXPECT_TRUE(entries.empty());
    return notes;
}

// The bundle's hashes are 00..1f for the left image and 40..5f for the right one.
TEST(TextOperations, DescribeActiveImage)
{
    vorn_smp::Bundle bundle;
    bundle.left = image_with_hash(filled(32, 0x00));
    bundle.right = image_with_hash(filled(32, 0x40));
    struct Case {
        char const* name;
        std::vector<ReportedImage> reported;
        std::vector<std::string> notes;
    };
    // A half whose hash equals the bundle's gives no note. An empty hash gives the "nothing it
    // would name" note. Hashes of up to ten bytes are printed whole, longer ones as their first
    // and last four bytes around an ellipsis. A 31-byte prefix of the bundle's own hash still
    // counts as different. In the last case, the matching left entry between the two others is
    // skipped, so three entries give two notes.
    Case const cases[] = {
        { "every half carries the bundle's image", { { Half::Left, filled(32, 0x00) }, { Half::Right, filled(32, 0x40) } }, {} },
        { "an empty hash", { { Half::Right, {} } }, { "the right half is carrying nothing it would name" } },
        { "ten bytes are shown whole", { { Half::Left, filled(10, 0xA0) } }, { "the left half is carrying a0a1a2a3a4a5a6a7a8a9" } },
        { "eleven bytes are shortened", { { Half::Left, filled(11, 0xA0) } }, { "the left half is carrying a0a1a2a3…a7a8a9aa" } },
        { "a prefix of the bundle's hash differs", { { Half::Left, filled(31, 0x00) } }, { "the left half is carrying 00010203…1b1c1d1e" } },
        { "one note per call, in order",
            { { Half::Right, filled(32, 0x41) }, { Half::Left, filled(32, 0x00) }, { Half::Left, {} } },
            { "the right half is carrying 41424344…5d5e5f60", "the left half is carrying nothing it would name" } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(every_note(c.reported, bundle), c.notes);
    }
    // With no hash readable from either bundle image, no entry produces a note, whatever it
    // reports.
    vorn_smp::Bundle without_hashes;
    without_hashes.left = Bytes(64, 1);
    without_hashes.right = image_with_hash({});
    EXPECT_EQ(every_note({ { Half::Left, {} }, { Half::Right, filled(32, 0) } }, without_hashes), std::vector<std::string> {});
}

} // namespace
} // namespace vorn_update::text
