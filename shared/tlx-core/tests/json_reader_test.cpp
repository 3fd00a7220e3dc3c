/*
 * Tests the json_read module's two ways of reading. parse builds a Value tree, while a Cursor
 * reads in place through the scan functions, skip, finish, read_record and scan_list. Error texts,
 * line and column included, are compared word for word, and several tests run one input through
 * both ways to check they fail alike. Record presents an object or an array as a struct with named
 * fields in order. The duplicate-key policy and the depth limit are set per cursor.
 */
#include <tlx_core/json_reader.hpp>
#include <tlx_core/expected.hpp>

#include <array>

#include <gtest/gtest.h>

using namespace tlx_core::json_read;

TEST(JsonReader, AcceptsStrictJson)
{
    // Whitespace around the value is accepted, and a surrogate-pair escape decodes to a single
    // four-byte UTF-8 sequence.
    auto value = parse(" {\"a\": [1, -2, 3.5, \"x\\u00e9\\ud83d\\ude00\", true, null], \"b\": {}} \n");
    ASSERT_TRUE(value) << value.error().text();
    ASSERT_EQ(value->kind(), Value::Kind::Object);
    // members keeps the order of the text, so index 0 is the "a" member.
    auto const& items = value->members()[0].second.items();
    EXPECT_EQ(items[0].as_unsigned(), 1u);
    EXPECT_EQ(items[1].as_integer(), -2);
    EXPECT_DOUBLE_EQ(items[2].as_float(), 3.5);
    EXPECT_EQ(items[3].as_string(), "x\xc3\xa9\xf0\x9f\x98\x80");
    EXPECT_TRUE(items[4].as_bool());
    EXPECT_TRUE(items[5].is_null());

    // UTF-8 as it stands, at the edges of each sequence length and around the surrogates.
    std::string const edges = "\xC2\x80\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF\xF0\x90\x80\x80\xF4\x8F\xBF\xBF";
    // Valid multi-byte UTF-8 in keys and strings must come back byte for byte.
    auto raw = parse("{\"" + edges + "\": \"" + edges + "\"}");
    ASSERT_TRUE(raw) << raw.error().text();
    EXPECT_EQ(raw->members()[0].first, edges);
    EXPECT_EQ(raw->members()[0].second.as_string(), edges);
}

TEST(JsonReader, RefusesWhatStrictJsonRefusesWithPosition)
{
    struct Case {
        char const* name;
        std::string text;
        std::string want;
    };
    std::vector<Case> cases {
        { "empty", "", "EOF while parsing a value at line 1 column 0" },
        { "bom", "\xEF\xBB\xBF{}", "expected value at line 1 column 1" },
        { "trailing text", "{}\n x", "trailing characters at line 2 column 2" },
        { "trailing comma", "[1,]", "trailing comma at line 1 column 4" },
        { "comment", "{} // c", "trailing characters at line 1 column 4" },
        { "leading zero", "01", "invalid number at line 1 column 2" },
        { "control in string", "\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3" },
        { "unterminated", "{\"a\": 1", "EOF while parsing an object at line 1 column 7" },
        { "bare word", "nul", "EOF while parsing a value at line 1 column 3" },
        { "deep", std::string(200, '['), "recursion limit exceeded at line 1 column 129" },
        { "lone surrogate escape", "\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7" },
        { "surrogate escape without its pair", "\"\\ud800x\"", "unexpected end of hex escape at line 1 column 7" },
        // Text that is not UTF-8: the position is that of the first byte that cannot be there.
        { "stray continuation byte", "\"1.2\x80\"", "invalid unicode code point at line 1 column 5" },
        { "byte that starts nothing", "{\"a\": \"1.2\xFF\"}", "invalid unicode code point at line 1 column 11" },
        { "sequence cut off", "\"\xC3" "b\"", "invalid unicode code point at line 1 column 3" },
        { "sequence cut off by the quote", "\"\xE2\x82\"", "invalid unicode code point at line 1 column 4" },
        { "sequence cut off by the end", "\"\xE2\x82", "EOF while parsing a string at line 1 column 3" },
        { "overlong two bytes", "\"\xC0\xAF\"", "invalid unicode code point at line 1 column 2" },
        { "overlong three bytes", "\"\xE0\x9F\xBF\"", "invalid unicode code point at line 1 column 3" },
        { "encoded surrogate", "\"\xED\xA0\x80\"", "invalid unicode code point at line 1 column 3" },
        { "above U+10FFFF", "\"\xF4\x90\x80\x80\"", "invalid unicode code point at line 1 column 3" },
        { "lead byte above U+10FFFF", "\"\xF5\x80\x80\x80\"", "invalid unicode code point at line 1 column 2" },
        { "in a key", "{\n\"k\xFF\": 1}", "invalid unicode code point at line 2 column 3" },
        { "outside a string", "[1, \xC3\xA9]", "expected value at line 1 column 5" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto value = parse(c.text);
        ASSERT_FALSE(value);
        EXPECT_EQ(value.error().text(), c.want);
        // Passed over in place, as a record does with a key it does not know, it fails alike.
        Cursor cursor(c.text);
        auto skipped = cursor.skip();
        if (skipped)
            skipped = cursor.finish();
        ASSERT_FALSE(skipped);
        EXPECT_EQ(skipped.error().text(), c.want);
    }
}

TEST(JsonReader, RecordsFromObjectsOrArrays)
{
    // The repeated "extra" key is outside the field list, so opening the record still succeeds.
    auto object = parse("{\"layer\": 3, \"extra\": 1, \"extra\": 2, \"app\": \"x\"}").value();
    auto record = Record::open(object, "Link", { "layer", "app", "name" });
    ASSERT_TRUE(record);
    // The bound 255 and the name "u8" feed both the range check and the wording of any fault.
    EXPECT_EQ(record->required("layer", [](Value const& v) { return read_unsigned(v, 255, "u8"); }), 3u);
    // optional yields a nullopt value for an absent field, not an error.
    EXPECT_EQ(record->optional("name", read_string).value(), std::nullopt);

    auto array = parse("[4, \"y\"]").value();
    // From an array, fields are taken by position in the list, so "app" is the second element.
    auto from_array = Record::open(array, "Link", { "layer", "app", "name" });
    ASSERT_TRUE(from_array);
    EXPECT_EQ(from_array->required("app", read_string), "y");

    auto short_array = parse("[4]").value();
    auto missing = Record::open(short_array, "Link", { "layer", "app", "name" })->required("app", read_string);
    // A short array fails only when a field past its end is required. The fault gives the array's
    // length and the expected field count, at the array's end.
    EXPECT_EQ(missing.error().text(), "invalid length 1, expected struct Link with 3 elements at line 1 column 3");

    auto empty = parse("[]").value();
    auto single = Record::open(empty, "Data", { "layout" });
    ASSERT_TRUE(single && single->from_array());
    // message holds the text without a position, and the count agrees in number, so one field
    // reads "1 element".
    EXPECT_EQ(single->missing("layout").message, "invalid length 0, expected struct Data with 1 element");
}

TEST(JsonReader, RecordFaultsNameTheFieldAndPlace)
{
    auto duplicate = parse("{\"app\": \"a\",\n \"app\": \"b\"}").value();
    EXPECT_EQ(Record::open(duplicate, "Link", { "app" }).error().text(), "duplicate field `app` at line 2 column 11");

    auto wrong = parse("{\"layer\": 256, \"app\": null}").value();
    auto record = Record::open(wrong, "Link", { "layer", "app" }).value();
    EXPECT_EQ(record.required("layer", [](Value const& v) { return read_unsigned(v, 255, "u8"); }).error().text(),
              "invalid value: integer `256`, expected u8 at line 1 column 13");
    EXPECT_EQ(record.required("app", read_string).error().text(),
              "invalid type: null, expected a string at line 1 column 26");
    // A missing field is reported at the end of the whole object.
    EXPECT_EQ(record.missing("name").text(), "missing field `name` at line 1 column 27");

    auto not_record = parse("5").value();
    // A scalar cannot open a record, and the fault names the struct it expected.
    EXPECT_EQ(Record::open(not_record, "Link", { "app" }).error().message, "invalid type: integer `5`, expected struct Link");
}

// ---- reading in place

TEST(JsonCursor, NegativeZeroIsNoInteger)
{
    // -0 parses as a Float, so the integer readers refuse it as a type fault and print it as -0.
    auto tree = parse("-0").value();
    EXPECT_EQ(tree.kind(), Value::Kind::Float);
    EXPECT_EQ(read_signed(tree, -5, 5, "i16").error().message, "invalid type: floating point `-0`, expected i16");
    Cursor cursor("-0");
    EXPECT_EQ(scan_signed(cursor, -5, 5, "i16").error().message, "invalid type: floating point `-0`, expected i16");
}

TEST(JsonCursor, ScalarsFailAsTheTreeReadersDo)
{
    struct Case {
        char const* text;
        std::string want; // value read, or the fault's text
    };
    // scan_unsigned and read_unsigned must agree on each case. A float is refused even when its
    // value is whole, and an integer too large for 64 bits is read as a float and refused the same
    // way.
    std::vector<Case> cases {
        { "255", "255" },
        { " 256", "invalid value: integer `256`, expected u8 at line 1 column 4" },
        { "-1", "invalid value: integer `-1`, expected u8 at line 1 column 2" },
        { "1.0", "invalid type: floating point `1`, expected u8 at line 1 column 3" },
        { "1e2", "invalid type: floating point `100`, expected u8 at line 1 column 3" },
        { "\"5\"", "invalid type: string \"5\", expected u8 at line 1 column 3" },
        { "true", "invalid type: boolean `true`, expected u8 at line 1 column 4" },
        { "[\n5]", "invalid type: sequence, expected u8 at line 2 column 2" },
        { "18446744073709551616", "invalid type: floating point `1.8446744073709552e+19`, expected u8 at line 1 column 20" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        Cursor cursor(c.text);
        auto read = scan_unsigned(cursor, 255, "u8");
        // Folds either outcome into one string so a single expected text covers both values and
        // faults.
        EXPECT_EQ(read ? std::to_string(*read) : read.error().text(), c.want);
        auto tree = parse(c.text).value();
        auto from_tree = read_unsigned(tree, 255, "u8");
        EXPECT_EQ(from_tree ? std::to_string(*from_tree) : from_tree.error().text(), c.want);
    }
}

TEST(JsonCursor, EnumerationsByNameOrAsAUnitObject)
{
    constexpr std::array<std::string_view, 2> kNames { "usb", "ble" };
    struct Case {
        char const* text;
        Duplicates duplicates;
        std::optional<std::size_t> want;
    };
    // A name must match exactly, or be the only key of an object whose value is null. The result
    // is its index in kNames. Under KeepLast the last occurrence of a repeated key decides, so the
    // two KeepLast cases differ only in order.
    std::vector<Case> cases {
        { "\"ble\"", Duplicates::Refuse, 1 },
        { "{\"usb\": null}", Duplicates::Refuse, 0 },
        { "\"BLE\"", Duplicates::Refuse, std::nullopt },
        { "{\"usb\": 1}", Duplicates::Refuse, std::nullopt },
        { "{\"usb\": null, \"ble\": null}", Duplicates::Refuse, std::nullopt },
        { "{}", Duplicates::Refuse, std::nullopt },
        { "null", Duplicates::Refuse, std::nullopt },
        { "{\"usb\": null, \"usb\": null}", Duplicates::Refuse, std::nullopt },
        { "{\"usb\": 1, \"usb\": null}", Duplicates::KeepLast, 0 },
        { "{\"usb\": null, \"usb\": 1}", Duplicates::KeepLast, std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        Cursor cursor(c.text, kDefaultMaxDepth, c.duplicates);
        auto read = scan_enum(cursor, kNames, "enum SessionTransport");
        EXPECT_EQ(read ? std::optional(*read) : std::nullopt, c.want);
    }
}

TEST(JsonCursor, RecordsInPlaceRefuseOrReplaceARepeatedKey)
{
    constexpr std::array<std::string_view, 2> kFields { "layer", "app" };
    // read_record calls on_field with the index of each known key, or of each array position.
    // Unknown keys are passed over, nested values included. fields.has tells whether a field was
    // seen, and finish rejects anything left after the record.
    auto read = [&](std::string_view text, Duplicates duplicates) -> std::expected<std::pair<std::uint64_t, std::string>, ReadError> {
        Cursor cursor(text, kDefaultMaxDepth, duplicates);
        std::pair<std::uint64_t, std::string> out;
        auto on_field = [&](std::size_t field, Cursor& at) -> std::expected<void, ReadError> {
            if (field == 0)
                out.first = TLX_TRY(scan_unsigned(at, 255, "u8"));
            else
                out.second = TLX_TRY(scan_string(at));
            return {};
        };
        auto fields = TLX_TRY(read_record(cursor, "Link", kFields, on_field));
        if (!fields.has(1))
            return std::unexpected(fields.missing(cursor, "app"));
        TLX_TRY_VOID(cursor.finish());
        return out;
    };
    EXPECT_EQ(read("{\"app\": \"a\", \"x\": [{\"y\": null}], \"layer\": 3}", Duplicates::Refuse).value(), std::pair(std::uint64_t { 3 }, std::string("a")));
    EXPECT_EQ(read("[4, \"b\"]", Duplicates::Refuse).value(), std::pair(std::uint64_t { 4 }, std::string("b")));
    EXPECT_EQ(read("{\"app\": \"a\",\n \"app\": \"b\"}", Duplicates::Refuse).error().text(), "duplicate field `app` at line 2 column 11");
    // Under KeepLast the earlier value 5, which is not a string, does not fail the read, and out
    // ends with the last value.
    EXPECT_EQ(read("{\"app\": 5, \"app\": \"b\"}", Duplicates::KeepLast).value().second, "b");
    EXPECT_EQ(read("{\"layer\": 1}", Duplicates::Refuse).error().text(), "missing field `app` at line 1 column 12");
    EXPECT_EQ(read("[1]", Duplicates::Refuse).error().text(), "invalid length 1, expected struct Link with 2 elements at line 1 column 3");
    // An array with more elements than fields fails as trailing characters, reported at the extra
    // element.
    EXPECT_EQ(read("[1, \"a\", 2]", Duplicates::Refuse).error().text(), "trailing characters at line 1 column 10");
    EXPECT_EQ(read("{\"app\": \"a\"} x", Duplicates::Refuse).error().text(), "trailing characters at line 1 column 14");
    EXPECT_EQ(read("5", Duplicates::Refuse).error().message, "invalid type: integer `5`, expected struct Link");
}

TEST(JsonCursor, ListsGiveEachItemWithItsPlace)
{
    struct Case {
        char const* text;
        std::string want; // the items read as place=value, or the fault's text
    };
    // scan_list hands each item's index and a cursor to on_item, and a fault from on_item ends the
    // list with that fault.
    std::vector<Case> cases {
        { " [ ]", "" },
        { "[\"a\",\n \"b\"]", "0=a 1=b " },
        { "[\"a\", ]", "trailing comma at line 1 column 7" },
        { "[\"a\" \"b\"]", "expected `,` or `]` at line 1 column 6" },
        { "[\"a\"", "EOF while parsing a list at line 1 column 4" },
        { "[\"a\", 1]", "invalid type: integer `1`, expected a string at line 1 column 7" },
        { "null", "invalid type: null, expected a sequence at line 1 column 4" },
        { "{\"a\": [}", "expected value at line 1 column 8" }, // a value that is no list fails as it reads
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        Cursor cursor(c.text);
        std::string items;
        auto on_item = [&](std::size_t index, Cursor& at) -> std::expected<void, ReadError> {
            items += fmt::format("{}={} ", index, TLX_TRY(scan_string(at)));
            return {};
        };
        auto read = scan_list(cursor, on_item);
        EXPECT_EQ(read ? items : read.error().text(), c.want);
    }
}

TEST(JsonCursor, TheNestingLimitCountsOpenContainers)
{
    // Builds depth opening brackets followed by as many closing ones.
    auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    // The limit counts open containers: 127 levels pass with a limit of 127, and 128 fail at the
    // 128th bracket. parse with its default limit accepts 128 levels.
    EXPECT_TRUE(Cursor(nested(127), 127).skip());
    auto const too_deep = nested(128);
    Cursor deeper(too_deep, 127);
    EXPECT_EQ(deeper.skip().error().text(), "recursion limit exceeded at line 1 column 128");
    EXPECT_TRUE(parse(nested(128)));
    EXPECT_FALSE(parse(nested(128), 127));
}

TEST(JsonCursor, PositionsAskedInAnyOrderCountLinesAsFromTheTop)
{
    // Mixes a blank line and a \r\n ending. Only \n starts a new line, so \r counts as a column.
    std::string_view const text = "{\n  \"a\": 1,\n\n  \"b\": [\r\n2]\n}";
    // The reference position, recounted from the start of the text for each offset.
    auto counted = [&](std::size_t offset) {
        Position position;
        for (std::size_t i = 0; i < offset; ++i) {
            if (text[i] == '\n') {
                ++position.line;
                position.column = 0;
            } else {
                ++position.column;
            }
        }
        return position;
    };
    std::vector<std::size_t> offsets;
    for (std::size_t offset = 0; offset <= text.size(); ++offset)
        offsets.push_back(offset);
    // Forwards, backwards and leaping about, each on a cursor of its own.
    std::vector<std::size_t> leaps { 20, 3, 27, 0, 12, 11, 13, 1 };
    // Each order runs on a fresh cursor, so the answer for an offset must not depend on which
    // offsets were asked before.
    for (auto const& order : { offsets, std::vector<std::size_t>(offsets.rbegin(), offsets.rend()), leaps }) {
        Cursor cursor(text);
        for (auto offset : order) {
            SCOPED_TRACE(offset);
            auto const position = cursor.position_at(offset);
            EXPECT_EQ(position.line, counted(offset).line);
            EXPECT_EQ(position.column, counted(offset).column);
        }
    }
}
