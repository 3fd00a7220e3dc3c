/*
 * Checks the text of each SmpError and BundleError kind as formatted through fmt, how
 * duration_text writes durations, and how rc_meaning turns a reply map and a default group into a
 * remote error or none. Case tables feed each function and compare with expected values, with
 * SCOPED_TRACE naming the failing case. A final sweep asks the generic, image and session rc
 * tables for every code in a wide range.
 */
#include <gtest/gtest.h>

#include <chrono>

#include <fmt/format.h>

#include <vorn_smp/cbor.hpp>
#include <vorn_smp/error.hpp>

namespace vorn_smp {
namespace {

using namespace std::chrono_literals;
using cbor::Integer;
using cbor::Map;
using cbor::Value;

// Each error kind is formatted with fmt and compared against its full text.
TEST(SmpError, Texts)
{
    struct Case {
        SmpError error;
        char const* text;
    };
    Case const cases[] = {
        { SmpError::transport(LinkError::closed()), "the link is closed" },
        { SmpError::transport(LinkError::timeout()), "the link timed out" },
        { SmpError::transport(LinkError::io("org.bluez.Error.Failed: Not connected")), "org.bluez.Error.Failed: Not connected" },
        { SmpError::no_board(std::nullopt), "no bonded Brivane board to talk to" },
        { SmpError::no_board("Corvane"), "no bonded Brivane board to talk to matching \"Corvane\"" },
        { SmpError::no_board("a\"b\\c\td\re\nf\x01g\x7fh é"),
            "no bonded Brivane board to talk to matching \"a\\\"b\\\\c\\td\\re\\nf\\u{1}g\\u{7f}h é\"" },
        { SmpError::ambiguous({ "A", "B" }), "more than one board matches: A, B" },
        { SmpError::short_header(5), "a header needs 8 bytes, got 5" },
        { SmpError::bad_op(7), "7 is not an SMP op" },
        { SmpError::payload_too_long(70000), "a payload of 70000 bytes will not fit the 16-bit length field" },
        { SmpError::mtu_too_small(8), "an MTU of 8 cannot carry anything" },
        { SmpError::chunk_too_small(40), "40 bytes per request leaves no room for image data" },
        { SmpError::mismatch({ 1, 1 }, { 0, 5 }), "the reply is for group 0, command 5, expected group 1, command 1" },
        { SmpError::timeout(15s), "no reply within 15s" },
        { SmpError::cbor("a map key is missing its value"), "bad CBOR from the board: a map key is missing its value" },
        { SmpError::malformed("the reply has no \"off\""), "the reply has no \"off\"" },
        { SmpError::remote(1, 8, "command not supported"), "the board refused: command not supported (group 1, rc 8)" },
        { SmpError::bad_offset(4096, 2048), "the board asked for offset 4096 of a 2048-byte image" },
        { SmpError::stalled(512), "the board stopped taking the image at offset 512" },
        { SmpError::image_too_large(5000000000), "an image of 5000000000 bytes is too large to announce" },
        { SmpError::empty_image(), "the image is empty" },
    };
    for (auto const& c : cases) {
        // Traces each case by the name of its kind.
        SCOPED_TRACE(name(c.error.kind()));
        EXPECT_EQ(fmt::format("{}", c.error), c.text);
    }
}

TEST(BundleError, Texts)
{
    struct Case {
        BundleError error;
        char const* text;
    };
    // overrun's offsets and sizes stay out of its text and key_mismatch shows no key values; both
    // report only which half is affected.
    Case const cases[] = {
        { BundleError::too_short(10), "the file is too short to be a bundle (10 bytes)" },
        { BundleError::bad_magic("PK.. (504b0304)"), "not a .brvb bundle: it starts PK.. (504b0304), not \"BRVB\"" },
        { BundleError::bad_format(2), "unsupported bundle format version 2" },
        { BundleError::overrun(Half::Left, 0xFFFFFFF0, 32, 100), "the bundle's left image is truncated" },
        { BundleError::empty_image(Half::Right), "the bundle's right image is empty" },
        { BundleError::key_mismatch(Half::Left, 0x11223344, 0x55667788), "the bundle's left image is signed with a different key" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(name(c.error.kind()));
        EXPECT_EQ(fmt::format("{}", c.error), c.text);
    }
}

TEST(DurationText, UnitsAndFractions)
{
    struct Case {
        tlx_core::Duration duration;
        char const* text;
    };
    // duration_text uses the largest unit the value reaches, writes a fraction only when needed,
    // at full nanosecond precision and without trailing zeros, keeps 120s in seconds, and shows
    // zero or any negative duration as 0ns.
    Case const cases[] = {
        { 15s, "15s" },
        { 2500ms, "2.5s" },
        { 1s + 1ns, "1.000000001s" },
        { 120s, "120s" },
        { 999ms, "999ms" },
        { 250ms + 500us, "250.5ms" },
        { 1ms, "1ms" },
        { 1500ns, "1.5µs" },
        { 999ns, "999ns" },
        { 0ns, "0ns" },
        { -5ms, "0ns" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(duration_text(c.duration), c.text) << c.duration.count();
}

// The same helper as in the CBOR tests: entries stay in the given order and a repeated key is
// kept, which the first-err and first-rc cases rely on.
Value map(std::initializer_list<std::pair<char const*, Value>> entries)
{
    Map out;
    for (auto const& [key, value] : entries)
        out.emplace_back(Value(std::string(key)), value);
    return Value(std::move(out));
}

Value integer(std::int64_t value) { return Value(Integer::of(value)); }

TEST(RcMeaning, RepliesFromTheBoards)
{
    struct Case {
        char const* name;
        Value reply;
        std::uint16_t default_group;
        std::optional<SmpError> want;
    };
    // 2^63 is one past the largest int64, so this rc cannot be read as a signed number.
    auto const two_to_63 = Value(Integer { false, std::uint64_t { 1 } << 63 });
    // Traced rules: a top-level rc uses the default group and the generic table; an err map
    // supplies group and rc, read with that group's table, group 0 included; a missing, negative
    // or over-16-bit group falls back to the default; an err rc of 0 or beyond int64 gives way to
    // the top-level rc while any err group is kept; an err that is not a map is ignored; only the
    // first of a repeated key counts; a text rc, a non-map reply or no rc at all gives no error.
    Case const cases[] = {
        { "rc 0", map({ { "rc", integer(0) } }), kImageGroup, std::nullopt },
        { "generic rc in an upload", map({ { "rc", integer(8) } }), kImageGroup, SmpError::remote(1, 8, "command not supported") },
        { "negative rc", map({ { "rc", integer(-1) } }), kOsGroup, SmpError::remote(0, -1, "unrecognised error") },
        { "rc past the generic table", map({ { "rc", integer(14) } }), kOsGroup, SmpError::remote(0, 14, "unrecognised error") },
        { "image table", map({ { "err", map({ { "group", integer(1) }, { "rc", integer(9) } }) } }), kOsGroup,
            SmpError::remote(1, 9, "image too large for the slot") },
        { "image table gap", map({ { "err", map({ { "group", integer(1) }, { "rc", integer(4) } }) } }), kOsGroup,
            SmpError::remote(1, 4, "group-specific error") },
        { "past the image table", map({ { "err", map({ { "group", integer(1) }, { "rc", integer(30) } }) } }), kOsGroup,
            SmpError::remote(1, 30, "group-specific error") },
        { "last of the image table", map({ { "err", map({ { "group", integer(1) }, { "rc", integer(24) } }) } }), kOsGroup,
            SmpError::remote(1, 24, "image is not confirmable") },
        { "past the session table", map({ { "err", map({ { "group", integer(66) }, { "rc", integer(18) } }) } }), kOsGroup,
            SmpError::remote(66, 18, "an unrecognised reason") },
        { "negative in the session table", map({ { "err", map({ { "group", integer(66) }, { "rc", integer(-3) } }) } }),
            kOsGroup, SmpError::remote(66, -3, "an unrecognised reason") },
        { "other group", map({ { "err", map({ { "group", integer(67) }, { "rc", integer(11) } }) } }), kOsGroup,
            SmpError::remote(67, 11, "group-specific error") },
        { "group 0 err is not generic", map({ { "err", map({ { "group", integer(0) }, { "rc", integer(8) } }) } }), kImageGroup,
            SmpError::remote(0, 8, "group-specific error") },
        { "no group in a declare reply", map({ { "err", map({ { "rc", integer(11) } }) } }), kSessionStatusGroup,
            SmpError::remote(66, 11, "no update session is open") },
        { "no group in an upload reply", map({ { "err", map({ { "rc", integer(11) } }) } }), kImageGroup,
            SmpError::remote(1, 11, "group-specific error") },
        { "err rc 0 beside rc", map({ { "err", map({ { "group", integer(1) }, { "rc", integer(0) } }) }, { "rc", integer(3) } }),
            kImageGroup, SmpError::remote(1, 3, "invalid argument") },
        { "err that is a number", map({ { "err", integer(5) }, { "rc", integer(2) } }), kOsGroup,
            SmpError::remote(0, 2, "out of memory") },
        { "group out of range", map({ { "err", map({ { "group", integer(70000) }, { "rc", integer(9) } }) } }), kImageGroup,
            SmpError::remote(1, 9, "image too large for the slot") },
        { "negative group", map({ { "err", map({ { "group", integer(-1) }, { "rc", integer(2) } }) } }), kImageGroup,
            SmpError::remote(1, 2, "no free slot") },
        { "err rc of 2^63", map({ { "err", map({ { "rc", two_to_63 } }) }, { "rc", integer(10) } }), kOsGroup,
            SmpError::remote(0, 10, "busy") },
        { "text rc", map({ { "rc", Value(std::string("8")) } }), kOsGroup, std::nullopt },
        { "first err counts", map({ { "err", integer(1) }, { "err", map({ { "rc", integer(3) } }) } }), kOsGroup, std::nullopt },
        { "first rc counts", map({ { "rc", integer(0) }, { "rc", integer(3) } }), kOsGroup, std::nullopt },
        { "array", Value(cbor::Array { integer(1) }), kOsGroup, std::nullopt },
        { "empty map", Value(Map {}), kOsGroup, std::nullopt },
        { "protocol too new", map({ { "rc", integer(13) } }), kOsGroup, SmpError::remote(0, 13, "protocol version too new") },
        { "last of the session table", map({ { "err", map({ { "group", integer(66) }, { "rc", integer(17) } }) } }), kOsGroup,
            SmpError::remote(66, 17, "the update this host declared was unusable") },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(rc_meaning(c.reply, c.default_group), c.want);
    }
    // The formatted refusal appends group and rc after the text, a negative rc included.
    EXPECT_EQ(fmt::format("{}", *rc_meaning(map({ { "rc", integer(8) } }), kImageGroup)),
        "the board refused: command not supported (group 1, rc 8)");
    EXPECT_EQ(fmt::format("{}", *rc_meaning(map({ { "rc", integer(-1) } }), kOsGroup)),
        "the board refused: unrecognised error (group 0, rc -1)");
}

TEST(RcMeaning, TablesHaveATextForEveryCode)
{
    // Every code from -2 to 70000, negatives and values past each table included, must map to some
    // text in all three tables, so an unknown code falls back to a catch-all.
    for (std::int64_t rc = -2; rc <= 70000; ++rc) {
        EXPECT_FALSE(generic_rc_meaning(rc).empty());
        EXPECT_FALSE(image_rc_meaning(rc).empty());
        EXPECT_FALSE(session_rc_meaning(rc).empty());
    }
}

} // namespace
} // namespace vorn_smp
