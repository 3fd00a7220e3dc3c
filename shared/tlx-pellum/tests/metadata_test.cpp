/*
 * Checks the keycode metadata reader and its download. A document that reads is compared as the
 * whole compact reply from to_json, and one that fails is compared by a substring of its error
 * detail, whose kind is Unexpected in every failing case here. Other checks cover the key and
 * category indexes built while reading, the alias table read from embedded text, and
 * fetch_metadata against a loopback server that records each request it gets.
 */
#include <tlx_pellum/metadata.hpp>
#include <tlx_pellum_testing/loopback_server.hpp>

#include <gtest/gtest.h>

using namespace tlx_pellum;
using tlx_pellum_testing::LoopbackServer;
using tlx_pellum_testing::Reply;

namespace {

// The reply's compact text, or the error's sentence.
std::string reply_text(std::string_view document)
{
    // Folds success and failure into one string, so each case compares a single expected text
    // whether the document reads or not.
    auto read = metadata::parse_document(document);
    return read ? tlx_core::compact(metadata::to_json(*read)) : client_error_text(read.error());
}

// The written tail of a key whose optional fields are all absent: nulls, category 0 and every flag
// false. It has no braces, so cases splice it in after code and label and close the object
// themselves.
constexpr char const* kDefaults = R"("glyph":null,"tag":null,"description":null,"key_category_id":0,"os":null,"params":null,)"
                                  R"("deleted":false,"modifiable":false,"tap":false,"hold":false,"doubleTap":false,"tapHold":false)";

} // namespace

TEST(KeycodeDocument, ReadsAndWritesEveryField)
{
    struct Case {
        char const* name;
        std::string document;
        std::string reply;
    };
    auto const defaults = std::string(kDefaults);
    // The order of members in the input does not matter, but the output order is fixed. Arrays are
    // read by position: a key as [code,label] and a category as [id,code,name]. An os object
    // always writes linux, osx, win and others, with each missing one as null. 4294967295 is the
    // largest u32 category id.
    Case const cases[] = {
        { "empty object", "{}", R"({"keys":[],"categories":[]})" },
        { "white space around", " \t\r\n{}\n ", R"({"keys":[],"categories":[]})" },
        { "key without code", R"({"keys":[{}]})", R"({"keys":[{"code":"","label":"",)" + defaults + R"(}],"categories":[]})" },
        { "key as an array of two strings", R"({"keys":[["KC_A","A"]]})",
            R"({"keys":[{"code":"KC_A","label":"A",)" + defaults + R"(}],"categories":[]})" },
        { "null optionals are absent; unknown members skipped at every level",
            R"({"x":{"y":[1,{"z":null}]},"keys":[{"code":"KC_B","glyph":null,"os":null,"params":null,"extra":[[]]}],)"
            R"("categories":[{"id":4,"code":"basic","name":"Basic","more":{}}]})",
            R"({"keys":[{"code":"KC_B","label":"",)" + defaults + R"(}],"categories":[{"id":4,"code":"basic","name":"Basic"}]})" },
        { "every field present",
            R"({"categories":[[7,"c","Cat"]],"keys":[{"tapHold":true,"doubleTap":true,"hold":true,"tap":true,"modifiable":true,)"
            R"("deleted":true,"params":{"layer":"2","max_layers":8},"os":{"win":{"label":"W"},"linux":{"glyph":"g"},"others":null},)"
            R"("key_category_id":4294967295,"description":"d","tag":"t","glyph":"G","label":"L","code":"QK_BOOT"}]})",
            R"({"keys":[{"code":"QK_BOOT","label":"L","glyph":"G","tag":"t","description":"d","key_category_id":4294967295,)"
            R"("os":{"linux":{"label":null,"glyph":"g"},"osx":null,"win":{"label":"W","glyph":null},"others":null},)"
            R"("params":{"layer":"2","max_layers":8},"deleted":true,"modifiable":true,"tap":true,"hold":true,"doubleTap":true,"tapHold":true}],)"
            R"("categories":[{"id":7,"code":"c","name":"Cat"}]})" },
        { "empty os object", R"({"keys":[{"code":"K","os":{}}]})",
            R"({"keys":[{"code":"K","label":"","glyph":null,"tag":null,"description":null,"key_category_id":0,)"
            R"("os":{"linux":null,"osx":null,"win":null,"others":null},"params":null,"deleted":false,"modifiable":false,)"
            R"("tap":false,"hold":false,"doubleTap":false,"tapHold":false}],"categories":[]})" },
        { "text escapes", "{\"keys\":[{\"code\":\"q\\\"\\\\/\\u0001\\t\\u001f\\u00e9\"}]}",
            "{\"keys\":[{\"code\":\"q\\\"\\\\/\\u0001\\t\\u001f\xC3\xA9\",\"label\":\"\"," + defaults + "}],\"categories\":[]}" },
    };
    for (auto const& c : cases) {
        // Names the failing case in gtest output, since several cases share a shape.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(reply_text(c.document), c.reply);
    }
}

TEST(KeycodeDocument, AnyFaultFailsTheWholeDocumentWithItsPlace)
{
    struct Case {
        char const* document;
        char const* text;
    };
    // One bad member anywhere fails the whole document. 300 is outside the u8 range of max_layers.
    // A positional key takes fourteen elements, so a fifteenth is refused as trailing characters.
    // An empty input fails before any value is read.
    Case const cases[] = {
        { R"({"keys":[{"params":{"max_layers":300}}]})", "invalid value: integer `300`, expected u8 at line 1 column 36" },
        { R"({"keys":[{"key_category_id":-1}]})", "invalid value: integer `-1`, expected u32" },
        { R"({"keys":[{"key_category_id":1.5}]})", "expected u32" },
        { R"({"keys":[{"params":{"layer":2}}]})", "expected a string" },
        { R"({"keys":[{"label":null}]})", "invalid type: null, expected a string" },
        { R"({"categories":null})", "invalid type: null, expected a sequence" },
        { R"({"keys":[null]})", "invalid type: null, expected struct KeyData" },
        { R"({"keys":[{"os":{"win":5}}]})", "expected struct Labels" },
        { R"({"keys":[{"code":"A","code":"B"}]})", "duplicate field `code` at line 1 column " },
        { R"({"keys":[{"deleted":"yes"}]})", "expected a boolean" },
        { R"({"keys":[["a","b","c","d","e",0,null,null,false,false,false,false,false,false,1]]})", "trailing characters" },
        { R"({} x)", "trailing characters" },
        { R"([5])", "invalid type: integer `5`, expected a sequence" },
        { "", "EOF while parsing a value" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.document);
        auto read = metadata::parse_document(c.document);
        // Asserted first so that error() is only read from a failed result.
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().kind, ClientError::Kind::Unexpected);
        // Only a substring is checked, so a message with a varying column still matches; the full
        // detail is printed on a mismatch.
        EXPECT_NE(read.error().detail.find(c.text), std::string::npos) << read.error().detail;
    }
}

TEST(KeycodeDocument, IndexesKeepTheLastPositionAndAliasesComeFromTheTable)
{
    // Two keys share KC_A and the category id 3 appears twice, so the test shows duplicates kept
    // in the vectors while each index maps to the later position.
    auto read = metadata::parse_document(
        R"({"keys":[{"code":"KC_A","label":"1"},{"code":""},{"code":"KC_A","label":"2"}],"categories":[{"id":3},{"id":1},{"id":3}]})");
    ASSERT_TRUE(read);
    ASSERT_EQ(read->keys.size(), 3u); // both KC_A keys are kept and sent
    // KC_A sits at positions 0 and 2 and indexes to 2; the empty code is indexed like any other
    // code.
    EXPECT_EQ(read->key_index.at("KC_A"), 2u);
    EXPECT_EQ(read->key_index.at(""), 1u);
    EXPECT_EQ(read->category_index.at(3), 2u);
    EXPECT_EQ(read->category_index.at(1), 1u);

    // The count agrees with the line count below: 274 pair lines plus the opening and closing
    // brace lines make 276.
    EXPECT_EQ(read->aliases.size(), 274u);
    std::pair<char const*, char const*> const telling[] = { { "QK_BOOT", "RESET" }, { "KC_LEFT_GUI", "KC_LGUI" },
        { "KC_SCLN", "KC_SCOLON" }, { "KC_INTERNATIONAL_1", "KC_INT1" }, { "CW_TOGG", "CAPS_WORD" },
        { "EE_CLR", "EEP_RST" }, { "SC_LSPO", "KC_LSPO" }, { "DM_PLY1", "DYN_MACRO_PLAY1" },
        { "RGB_MODE_FORWARD", "RGB_MOD" }, { "QK_DYNAMIC_TAPPING_TERM_UP", "DT_UP" }, { "CA_LBRC", "CSA_LBRC" },
        { "CA_UARR", "CSA_UP_ARROW" }, { "SE_CURR", "SE_DLR_MAC" }, { "S(SE_LCBR)", "SE_BSLS_MAC" },
        { "ALGR(KC_SPC)", "CSA_NBSP" } };
    for (auto const& [key, value] : telling)
        EXPECT_EQ(read->aliases.at(key), value) << key;

    // Stored as the text it is read from: one pair per line, Windows line ends, no key twice.
    auto text = metadata::KEYCODE_ALIASES;
    EXPECT_TRUE(text.starts_with("{\r\n  \"NRW_BSLS\": "));
    EXPECT_TRUE(text.ends_with("\"KC_RALT\"\r\n}\r\n"));
    std::size_t lines = 0;
    // text[at - 1] stays in range because the text starts with "{\r\n", so the first newline is at
    // position 2.
    for (auto at = text.find('\n'); at != std::string_view::npos; at = text.find('\n', at + 1)) {
        EXPECT_EQ(text[at - 1], '\r');
        ++lines;
    }
    EXPECT_EQ(lines, 276u);
}

TEST(KeycodeDocument, DownloadAsksTheWebSiteForThisReleaseWithoutAuthorization)
{
    LoopbackServer site;
    // Both addresses point at the same loopback site, so every request lands in its received list.
    client::Addresses const addresses { .web = site.url(), .assets = site.url() };
    EXPECT_EQ(metadata::release_tag("2.1.1"), "2.1.1-linux");
    // release_tag appends "-linux"; the route matches path and query exactly, so no other release
    // has a route.
    site.on("/tarnell-startup-data.json?release=2.1.1-linux", Reply::json(R"({"keys":[]})"));

    // The body comes back as raw text, unparsed.
    auto text = metadata::fetch_metadata(addresses, "2.1.1-linux");
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, R"({"keys":[]})");
    auto received = site.received();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].method, "GET");
    EXPECT_FALSE(received[0].has_header("authorization"));

    // An unregistered release gets a 404 from the site, which becomes the reach-failure sentence
    // with its status.
    auto missing = metadata::fetch_metadata(addresses, "9.9.9-linux");
    ASSERT_FALSE(missing);
    EXPECT_EQ(client_error_text(missing.error()), "Could not reach Pellum: 404 Not Found");
}
