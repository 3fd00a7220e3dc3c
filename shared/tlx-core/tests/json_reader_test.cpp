#include <tlx_core/json_reader.hpp>

#include <gtest/gtest.h>

using namespace tlx_core::json_read;

TEST(JsonReader, AcceptsStrictJson)
{
    auto value = parse(" {\"a\": [1, -2, 3.5, \"x\\u00e9\\ud83d\\ude00\", true, null], \"b\": {}} \n");
    ASSERT_TRUE(value) << value.error().text();
    ASSERT_EQ(value->kind(), Value::Kind::Object);
    auto const& items = value->members()[0].second.items();
    EXPECT_EQ(items[0].as_unsigned(), 1u);
    EXPECT_EQ(items[1].as_integer(), -2);
    EXPECT_DOUBLE_EQ(items[2].as_float(), 3.5);
    EXPECT_EQ(items[3].as_string(), "x\xc3\xa9\xf0\x9f\x98\x80");
    EXPECT_TRUE(items[4].as_bool());
    EXPECT_TRUE(items[5].is_null());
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
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto value = parse(c.text);
        ASSERT_FALSE(value);
        EXPECT_EQ(value.error().text(), c.want);
    }
}

TEST(JsonReader, RecordsFromObjectsOrArrays)
{
    auto object = parse("{\"layer\": 3, \"extra\": 1, \"extra\": 2, \"app\": \"x\"}").value();
    auto record = Record::open(object, "Link", { "layer", "app", "name" });
    ASSERT_TRUE(record);
    EXPECT_EQ(record->required("layer", [](Value const& v) { return read_unsigned(v, 255, "u8"); }), 3u);
    EXPECT_EQ(record->optional("name", read_string).value(), std::nullopt);

    auto array = parse("[4, \"y\"]").value();
    auto from_array = Record::open(array, "Link", { "layer", "app", "name" });
    ASSERT_TRUE(from_array);
    EXPECT_EQ(from_array->required("app", read_string), "y");

    auto short_array = parse("[4]").value();
    auto missing = Record::open(short_array, "Link", { "layer", "app", "name" })->required("app", read_string);
    EXPECT_EQ(missing.error().text(), "invalid length 1, expected struct Link with 3 elements at line 1 column 3");

    auto empty = parse("[]").value();
    auto single = Record::open(empty, "Data", { "layout" });
    ASSERT_TRUE(single && single->from_array());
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
    EXPECT_EQ(record.missing("name").text(), "missing field `name` at line 1 column 27");

    auto not_record = parse("5").value();
    EXPECT_EQ(Record::open(not_record, "Link", { "app" }).error().message, "invalid type: integer `5`, expected struct Link");
}
