/*
 * Checks the update-session messages against CBOR bodies built in the test: decoding the board's
 * reply to a declaration, with its defaults, type checks and range checks; the errors the board
 * reports in that reply and their text; and encoding a declaration. Each decoding case passes its
 * body through cbor::encode first, so the decoder sees the bytes a board would send.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <vorn_smp/cbor.hpp>
#include <vorn_smp/session.hpp>

namespace vorn_smp {
namespace {

using cbor::Integer;
using cbor::Map;
using cbor::Value;

Value text(char const* value) { return Value(std::string(value)); }
Value integer(std::int64_t value) { return Value(Integer::of(value)); }
Value map(std::initializer_list<std::pair<char const*, Value>> entries)
{
    Map out;
    for (auto const& [key, value] : entries)
        out.emplace_back(text(key), value);
    return Value(std::move(out));
}

// Starts from a default reply and applies the change, so a case names only the fields it expects
// to differ.
DeclareReply with(auto change)
{
    DeclareReply reply;
    change(reply);
    return reply;
}

TEST(DecodeDeclareReply, FieldsAndTheirDefaults)
{
    struct Case {
        char const* name;
        Value body;
        DeclareReply want;
    };
    // A field of the wrong type or out of range keeps its default, a body that is no map decodes
    // to all defaults, and a repeated key keeps its first value.
    Case const cases[] = {
        { "an empty map", Value(Map {}), DeclareReply {} },
        { "not a map", Value(cbor::Array { integer(1) }), DeclareReply {} },
        { "next 7", map({ { "next", integer(7) } }), with([](auto& r) { r.next = { NextStep::Kind::Unlisted, 7 }; }) },
        { "next 2^32", map({ { "next", Value(Integer { false, 1ULL << 32 }) } }), DeclareReply {} },
        { "next -1", map({ { "next", integer(-1) } }), DeclareReply {} },
        { "next 3", map({ { "next", integer(3) } }), with([](auto& r) { r.next = { NextStep::Kind::Nothing, 3 }; }) },
        { "next 2", map({ { "next", integer(2) } }), with([](auto& r) { r.next = { NextStep::Kind::Left, 2 }; }) },
        { "guard false", map({ { "guard", false } }), with([](auto& r) { r.guard = false; }) },
        { "guard 1", map({ { "guard", integer(1) } }), DeclareReply {} },
        { "rtag as text", map({ { "rtag", text("abcd") } }), DeclareReply {} },
        { "an empty rtag", map({ { "rtag", Bytes {} } }), with([](auto& r) { r.rtag = Bytes {}; }) },
        { "id and ttl out of range", map({ { "id", integer(-1) }, { "ttl", Value(Integer { false, 1ULL << 32 }) } }),
            DeclareReply {} },
        { "the first key counts", map({ { "open", true }, { "open", false }, { "id", integer(9) } }),
            with([](auto& r) {
                r.open = true;
                r.id = 9;
            }) },
        { "flags of another type", map({ { "ldone", integer(1) }, { "rseen", text("yes") }, { "open", Value(cbor::Null {}) } }),
            DeclareReply {} },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decode_declare_reply(cbor::encode(c.body)), c.want);
    }
    // These defaults are what every DeclareReply {} case above relies on.
    DeclareReply const defaults;
    EXPECT_FALSE(defaults.open);
    EXPECT_EQ(defaults.next.kind, NextStep::Kind::NoneDeclared);
    EXPECT_FALSE(defaults.rtag.has_value());
    EXPECT_TRUE(defaults.guard);
}

TEST(DecodeDeclareReply, ErrorsTheBoardReports)
{
    struct Case {
        Value body;
        SmpError want;
        char const* text;
    };
    // Without a group inside err, the group is 66. Codes of group 66 get their own texts, and
    // other codes in it read as unrecognised. Any other group gives a group-specific error, and an
    // rc at the top of the body is reported under group 66 too.
    Case const cases[] = {
        { map({ { "err", map({ { "rc", integer(11) } }) } }), SmpError::remote(66, 11, "no update session is open"),
            "the board refused: no update session is open (group 66, rc 11)" },
        { map({ { "err", map({ { "group", integer(67) }, { "rc", integer(11) } }) } }),
            SmpError::remote(67, 11, "group-specific error"), "the board refused: group-specific error (group 67, rc 11)" },
        { map({ { "err", map({ { "group", integer(66) }, { "rc", integer(40) } }) } }),
            SmpError::remote(66, 40, "an unrecognised reason"), "the board refused: an unrecognised reason (group 66, rc 40)" },
        { map({ { "err", map({ { "group", integer(66) }, { "rc", integer(1) } }) } }),
            SmpError::remote(66, 1, "the left half's battery is too low to update"),
            "the board refused: the left half's battery is too low to update (group 66, rc 1)" },
        { map({ { "rc", integer(10) } }), SmpError::remote(66, 10, "busy"), "the board refused: busy (group 66, rc 10)" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        auto const decoded = decode_declare_reply(cbor::encode(c.body));
        ASSERT_FALSE(decoded.has_value());
        EXPECT_EQ(decoded.error(), c.want);
        EXPECT_EQ(fmt::format("{}", decoded.error()), c.text);
    }
    // A map head for one pair with nothing after it fails as CBOR, not as a refusal.
    EXPECT_EQ(decode_declare_reply(Bytes { 0xA1 }).error().kind(), SmpErrorKind::Cbor);
}

TEST(EncodeDeclaration, RedoOnlyWhenSet)
{
    UpdateDeclaration declaration { Bytes(2, 1), Bytes(2, 2), Bytes(2, 3), Bytes(2, 4), "v" };
    auto count_keys = [](Bytes const& body) { return cbor::decode_cbor(body)->get<Map>()->size(); };
    // The five fields always go in.
    EXPECT_EQ(count_keys(encode_declaration(declaration)), 5U);
    // redo goes in only when true, as the sixth and last key.
    declaration.redo = true;
    auto const decoded = cbor::decode_cbor(encode_declaration(declaration));
    auto const& entries = *decoded->get<Map>();
    ASSERT_EQ(entries.size(), 6U);
    EXPECT_EQ(entries.back(), (std::pair { text("redo"), Value(true) }));
}

} // namespace
} // namespace vorn_smp
