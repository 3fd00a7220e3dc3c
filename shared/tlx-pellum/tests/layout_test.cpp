/*
 * Tests parse_layout and serialize: reading a layout in object or positional form, filling
 * defaults, dropping members the type does not hold, and writing members back in a fixed order.
 * Reading reports errors with the rule and the line and column. layer_with and key_with wrap one
 * member inside a single layer or key of a minimal layout, so each rule can be probed where it
 * applies. Round trips check that serialize's output parses back to an equal layout.
 */
#include <tlx_pellum/layout.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

using namespace tlx_pellum;
using layout::parse_layout;

namespace {

// Returns "read" on success, otherwise the error detail. Every parse error must be of kind
// Unexpected, or a test failure is recorded.
std::string fault(std::string_view text)
{
    auto read = parse_layout(text);
    if (read)
        return "read";
    EXPECT_EQ(read.error().kind, ClientError::Kind::Unexpected);
    return read.error().detail;
}

std::string layer_with(std::string_view member)
{
    // The doubled braces are fmt escapes: layer_with("\"position\":1") gives
    // {"revision":{"layers":[{"position":1}]}}.
    return fmt::format(R"({{"revision":{{"layers":[{{{}}}]}}}})", member);
}

std::string key_with(std::string_view member)
{
    // key_with(X) gives {"revision":{"layers":[{"keys":[{X}]}]}}.
    return layer_with(fmt::format(R"("keys":[{{{}}}])", member));
}

} // namespace

TEST(Layout, EmptyObjectIsAWholeDefaultLayout)
{
    // Surrounding whitespace is allowed. Absent members get defaults: nullable ones null, strings
    // empty, flags false and lists empty. The revision is written as a whole default object, never
    // null.
    auto read = parse_layout(" \n{}\n ");
    ASSERT_TRUE(read);
    EXPECT_EQ(read->serialize(),
        R"({"hashId":null,"title":"","geometry":null,"privacy":false,"tags":[],"lastRevisionCompiled":false,)"
        R"("isLatestRevision":false,"revision":{"hashId":null,"title":null,"createdAt":null,"model":"","qmkVersion":null,)"
        R"("qmkUptodate":null,"hasDeletedLayers":false,"md5":null,"hexUrl":null,"zipUrl":null,"layers":[]}})");
}

TEST(Layout, ServiceLayoutIsNormalisedForTheInterface)
{
    // The input mixes object and positional tags, a layer whose keys arrive as a JSON string,
    // members the layout does not hold, and u32 maximum values.
    auto const text = R"({"privacy":true,"geometry":"corvane","hashId":"yrbLx","parent":{"hashId":"p"},
        "tags":[{"id":"1","hashId":"t","name":"gaming"},["2",null,"work"]],"title":"Mine","user":{"name":"x"},
        "revision":{"createdAt":"2026-01-02T03:04:05Z","hashId":"r1","model":"corvane","config":{"a":[1,2]},"swatch":null,
            "combos":[],"tour":null,"qmkUptodate":true,"layers":[
            {"builtIn":null,"hashId":"L0","position":0,"title":"Base","color":"#fff","prevHashId":"x",
             "keys":"[{\"tap\":{\"code\":\"KC_A\",\"modifiers\":{\"leftShift\":true}},\"glowColor\":\"#f00\"}, {}]"},
            {"position":255,"title":"Top","keys":[{"hold":{"code":"MO","layer":1,"macro":{"name":"m","keys":[
                {"code":"KC_B","delay":4294967295,"modifiers":[true]}],"endEnter":true}},"tappingTerm":4294967295,
                "customLabel":"a\"\\\u0001\n\u00e9"}]}]},
        "lastRevisionCompiled":true,"isLatestRevision":false})";
    auto read = parse_layout(text);
    ASSERT_TRUE(read) << read.error().detail;
    EXPECT_TRUE(read->privacy);
    EXPECT_EQ(read->revision.createdAt, "2026-01-02T03:04:05Z");
    ASSERT_EQ(read->tags.size(), 2u);
    // A positional tag maps its slots in order to id, hashId and name, and its null second slot
    // becomes nullopt.
    EXPECT_EQ(read->tags[1], (layout::Tag { "2", std::nullopt, "work" }));
    ASSERT_EQ(read->revision.layers.size(), 2u);
    // Layer 0's string-held keys are parsed into two keys; the empty {} key still counts.
    ASSERT_EQ(read->revision.layers[0].keys.size(), 2u);
    EXPECT_TRUE(read->revision.layers[0].keys[0].tap->modifiers->leftShift);
    EXPECT_EQ(read->revision.layers[1].position, 255);

    auto written = read->serialize();
    // Members the layout type does not hold are dropped on reading, so they never appear in the
    // output.
    for (auto dropped : { "parent", "user", "config", "swatch", "combos", "tour", "prevHashId" })
        EXPECT_EQ(written.find(dropped), std::string::npos) << dropped;
    // Tap members are written in sorted order (code, color, layer, macro, modifiers) with nulls
    // for absent ones, and modifiers as a full record with false flags.
    EXPECT_NE(written.find(R"("keys":[{"tap":{"code":"KC_A","color":null,"layer":null,"macro":null,)"
                               R"("modifiers":{"leftCtrl":false,"leftShift":true,)"),
        std::string::npos);
    // 4294967295 is the u32 maximum and must survive unchanged in both tappingTerm and delay.
    EXPECT_NE(written.find(R"("tappingTerm":4294967295)"), std::string::npos);
    EXPECT_NE(written.find(R"("delay":4294967295)"), std::string::npos);
    EXPECT_NE(written.find(R"("customLabel":"a\"\\\u0001\né")"), std::string::npos);
    // Top-level members are written in a fixed order, starting with hashId, title, geometry,
    // privacy and tags.
    EXPECT_TRUE(written.starts_with(R"({"hashId":"yrbLx","title":"Mine","geometry":"corvane","privacy":true,"tags":[{"id":"1",)"));

    // What is written reads back as the same layout.
    auto again = parse_layout(written);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *read);
}

TEST(Layout, LayerKeysComeAsArraysStringsOrNull)
{
    struct Case {
        char const* name;
        std::string keys;
        std::size_t count;
    };
    // keys may be null, an array, or a string holding an array; whitespace inside the string is
    // allowed.
    Case const cases[] = {
        { "null", "null", 0 },
        { "missing", "[]", 0 },
        { "string of an empty array", R"(" [ ] ")", 0 },
        { "string of one key", R"("[{\"tap\":{\"code\":\"KC_A\"}}]")", 1 },
        { "string of a positional key", R"("[[{\"code\":\"KC_A\"},null]]")", 1 },
        { "array", R"([{}, []])", 2 },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto read = parse_layout(layer_with("\"keys\":" + c.keys));
        ASSERT_TRUE(read) << read.error().detail;
        EXPECT_EQ(read->revision.layers.at(0).keys.size(), c.count);
        // Whatever form arrived, keys are written as a real array, so an empty list is always
        // "keys":[].
        EXPECT_NE(read->serialize().find(c.count == 0 ? R"("keys":[])" : R"("keys":[{)"), std::string::npos);
    }
}

TEST(Layout, FaultsNameTheRuleAndThePlace)
{
    struct Case {
        char const* name;
        std::string text;
        std::string want; // the whole text, or its start before " at line"
    };
    Case const cases[] = {
        // Wrong kinds where nothing is optional.
        { "title null", R"({"title":null})", "invalid type: null, expected a string" },
        { "tags null", R"({"tags":null})", "invalid type: null, expected a sequence" },
        { "layers null", R"({"revision":{"layers":null}})", "invalid type: null, expected a sequence" },
        { "revision null", R"({"revision":null})", "invalid type: null, expected struct Revision" },
        { "privacy null", R"({"privacy":null})", "invalid type: null, expected a boolean" },
        { "position null", layer_with(R"("position":null)"), "invalid type: null, expected u8" },
        { "code null", key_with(R"("tap":{"code":null})"), "invalid type: null, expected a string" },
        { "privacy as text", R"({"privacy":"yes"})", R"(invalid type: string "yes", expected a boolean)" },
        { "layout as array of too many", R"([null,"",null,false,[],false,false,{},1])", "trailing characters" },
        { "layout as number", "7", "invalid type: integer `7`, expected struct Layout at line 1 column 1" },
        { "tag of four fields", R"({"tags":[["1","h","n","x"]]})", "trailing characters" },
        { "macro steps null", key_with(R"("tap":{"macro":{"keys":null}})"), "invalid type: null, expected a sequence" },
        { "modifiers as text", key_with(R"("tap":{"modifiers":"x"})"), R"(invalid type: string "x", expected struct Modifiers)" },
        // Integer kinds and ranges.
        { "position 256", layer_with(R"("position":256)"), "invalid value: integer `256`, expected u8" },
        { "position -1", layer_with(R"("position":-1)"), "invalid value: integer `-1`, expected u8" },
        { "position 1.0", layer_with(R"("position":1.0)"), "invalid type: floating point" },
        { "position 1e2", layer_with(R"("position":1e2)"), "invalid type: floating point" },
        { "layer 300", key_with(R"("hold":{"layer":300})"), "invalid value: integer `300`, expected u8" },
        { "tapping term 2^32", key_with(R"("tappingTerm":4294967296)"), "invalid value: integer `4294967296`, expected u32" },
        { "delay negative", key_with(R"("tap":{"macro":{"keys":[{"delay":-5}]}})"), "invalid value: integer `-5`, expected u32" },
        // Keys given twice.
        { "two titles", "{\"title\":\"a\",\n\"title\":\"b\"}", "duplicate field `title` at line 2 column 11" },
        { "two codes in a string-held key", layer_with(R"("keys":"[{\"tap\":{\"code\":\"a\",\"code\":\"b\"}}]")"),
            "duplicate field `code` at line 1 column 30" },
        // A layer's keys.
        { "keys empty string", layer_with(R"("keys":"")"), "EOF while parsing a value at line 1 column 0" },
        { "keys blank string", layer_with(R"("keys":"  ")"), "EOF while parsing a value at line 1 column 2" },
        { "keys number", layer_with(R"("keys":5)"), "invalid type: integer `5`, expected a sequence" },
        { "keys object", layer_with(R"("keys":{})"), "invalid type: map, expected a sequence" },
        { "keys flag", layer_with(R"("keys":true)"), "invalid type: boolean `true`, expected a sequence" },
        { "keys string of null", layer_with(R"("keys":"null")"), "invalid type: null, expected a sequence at line 1 column 4" },
        { "keys string with trailing text", layer_with(R"("keys":"[] x")"), "trailing characters at line 1 column 4" },
        { "keys string fault placed in its text", layer_with(R"("keys":"[\n{\"tap\":5}]")"),
            "invalid type: integer `5`, expected struct KeyStep at line 2 column 8" },
        { "keys array fault placed after the list", "{\"revision\":{\"layers\":[{\"keys\":[\n{\"tap\":5}\n]}]}}",
            "invalid type: integer `5`, expected struct KeyStep at line 3 column 1" },
        // The text around the layout.
        { "trailing characters", "{} x", "trailing characters at line 1 column 4" },
        { "two layouts", "{}{}", "trailing characters at line 1 column 3" },
        { "empty", "", "EOF while parsing a value at line 1 column 0" },
        { "cut short", R"({"title":"a)", "EOF while parsing a string at line 1 column 11" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = fault(c.text);
        // A want holding " at line " is the whole detail. Any other want is a prefix, which must
        // be followed by the position or by a back-quoted value.
        if (c.want.find(" at line ") != std::string::npos)
            EXPECT_EQ(got, c.want);
        else
            EXPECT_TRUE(got.starts_with(c.want + " at line ") || got.starts_with(c.want + " `")) << got;
    }
}

TEST(Layout, OptionalFieldsTakeNullAsAbsentAndBoundsAreKept)
{
    // Null for an optional member is read as absent. The bounds 255, 4294967295 and layer 0 are
    // accepted, and each layout must round-trip to an equal value.
    for (auto const& text : { std::string(R"({"hashId":null,"geometry":null,"revision":{"qmkUptodate":null}})"),
             key_with(R"("tap":{"macro":null,"modifiers":null},"hold":null,"tappingTerm":null)"),
             key_with(R"("tap":{"macro":{"keys":[{"delay":null,"modifiers":null}]}})"),
             layer_with(R"("position":255)"), key_with(R"("tappingTerm":4294967295,"hold":{"layer":0})") }) {
        SCOPED_TRACE(text);
        auto read = parse_layout(text);
        ASSERT_TRUE(read) << read.error().detail;
        auto again = parse_layout(read->serialize());
        ASSERT_TRUE(again);
        EXPECT_EQ(*again, *read);
    }
}
