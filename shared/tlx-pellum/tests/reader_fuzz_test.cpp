// Seeded mutation runs over the record readers: whatever the service or a cache file holds,
// reading ends in a record or a fault, never a crash or a runaway recursion.
#include <tlx_pellum/client.hpp>
#include <tlx_pellum/layout.hpp>
#include <tlx_pellum/metadata.hpp>

#include <random>

#include <gtest/gtest.h>

using namespace tlx_pellum;

namespace {

std::string const kSeeds[] = {
    R"({"hashId":"h","title":"T","geometry":"g","privacy":false,"tags":[{"id":"1","hashId":"t","name":"n"}],
        "lastRevisionCompiled":true,"isLatestRevision":true,"revision":{"hashId":"r","title":null,"createdAt":"c",
        "model":"m","qmkVersion":"21","qmkUptodate":true,"hasDeletedLayers":false,"md5":"x","hexUrl":null,"zipUrl":null,
        "layers":[{"hashId":"l","builtIn":null,"position":3,"title":"L","color":"red",
        "keys":"[{\"tap\":{\"code\":\"KC_A\",\"layer\":2,\"macro\":{\"keys\":[{\"code\":\"B\",\"delay\":5}]}}}]"},
        {"position":1,"keys":[{"hold":{"code":"C","modifiers":{"leftCtrl":true}},"tappingTerm":200},[null,{"code":"D"}]]}]}})",
    R"({"data":{"layout":{"a":[1,2.5,-3,"x",null,true]}},"errors":[{"message":"PrivateLayout"}]})",
    R"({"token":"t","user":{"name":"n"}})",
    R"({"keys":[{"code":"KC_A","label":"A","glyph":null,"key_category_id":3,"os":{"linux":{"label":"l"},"win":null},
        "params":{"layer":"1","max_layers":8},"tap":true},["KC_B","B"]],"categories":[{"id":3,"code":"c","name":"n"}]})",
};

// The characters case 1 inserts: JSON punctuation, digits, the letters of numbers and literals,
// and white space, so inserted characters often form near-valid tokens.
char const kAlphabet[] = "{}[]\",:\\0123456789-.eEtrufalsn \n\"u";

std::string mutate(std::string text, std::mt19937& random)
{
    // uniform_int_distribution is inclusive at both ends, so pick(n) returns 0 through n.
    auto pick = [&](std::size_t bound) { return std::uniform_int_distribution<std::size_t>(0, bound)(random); };
    // One to five edits per mutation.
    auto rounds = 1 + pick(4);
    for (std::size_t i = 0; i < rounds; ++i) {
        // An empty text is edited at position 0, and erase and overwrite are skipped for it.
        auto at = text.empty() ? 0 : pick(text.size() - 1);
        // pick(4) has five outcomes, so the default branch is the fifth edit and is reached as
        // often as the others.
        switch (pick(4)) {
        case 0:
            if (!text.empty())
                text.erase(at, 1 + pick(3));
            break;
        case 1:
            // sizeof counts the terminating null, so the bound sizeof - 2 keeps the pick within
            // the real characters.
            text.insert(at, 1, kAlphabet[pick(sizeof(kAlphabet) - 2)]);
            break;
        case 2:
            if (!text.empty())
                text[at] = static_cast<char>(pick(0x7F)); // the reader only ever sees UTF-8 text
            break;
        case 3: {
            auto from = text.empty() ? 0 : pick(text.size() - 1);
            // substr clips a length that runs past the end, so the slice is 0 to 40 characters
            // copied from elsewhere in the same text.
            auto slice = text.substr(from, pick(40));
            text.insert(at, slice);
            break;
        }
        default: {
            // Up to 300 copies of one opener, '[' or '{', build deep nesting aimed at the
            // recursion limit.
            auto depth = pick(300);
            text.insert(at, std::string(depth, "[{"[pick(1)]));
            break;
        }
        }
    }
    return text;
}

} // namespace

TEST(ReaderFuzz, MutatedRecordsReadOrFailCleanly)
{
    std::mt19937 random(20261213);
    std::size_t layouts_read = 0;
    for (int round = 0; round < 10000; ++round) {
        // Seeds are used in turn, round modulo their count.
        auto const& seed = kSeeds[static_cast<std::size_t>(round) % std::size(kSeeds)];
        auto text = mutate(seed, random);
        auto layout = layout::parse_layout(text);
        if (layout) {
            ++layouts_read;
            // Whatever was read writes out and reads back unchanged.
            auto again = layout::parse_layout(layout->serialize());
            ASSERT_TRUE(again) << text;
            ASSERT_EQ(*again, *layout) << text;
        } else {
            ASSERT_EQ(layout.error().kind, ClientError::Kind::Unexpected);
            ASSERT_FALSE(layout.error().detail.empty());
        }
        // The response and account readers run on the same text only to show they return; their
        // results are discarded.
        if (auto response = reader::read_text(text, client::read_gql_response))
            (void)client::decide_layout(*response);
        (void)reader::read_text(text, client::read_account);
    }
    // Shows that the round-trip branch ran at least once over all the rounds.
    EXPECT_GT(layouts_read, 0u);
}

TEST(ReaderFuzz, MutatedKeycodeDocumentsReadOrFailCleanly)
{
    std::mt19937 random(20261214);
    std::size_t documents_read = 0;
    for (int round = 0; round < 5000; ++round) {
        // Only the last seed, the keycode document, is mutated here.
        auto text = mutate(kSeeds[std::size(kSeeds) - 1], random);
        (void)client::is_svg_document(text);
        auto document = metadata::parse_document(text);
        if (!document) {
            ASSERT_EQ(document.error().kind, ClientError::Kind::Unexpected);
            continue;
        }
        ++documents_read;
        // The reply the interface gets reads back as the same keys and categories.
        auto again = metadata::parse_document(tlx_core::compact(metadata::to_json(*document)));
        ASSERT_TRUE(again) << text;
        ASSERT_EQ(again->keys, document->keys) << text;
        ASSERT_EQ(again->categories, document->categories) << text;
    }
    EXPECT_GT(documents_read, 0u);
}

TEST(ReaderFuzz, DeepNestingIsRefusedNotRecursed)
{
    std::string objects;
    for (int i = 0; i < 100000; ++i)
        objects += R"({"a":)";
    // Three shapes: bare arrays, nested objects, and arrays inside the layer keys string, which is
    // itself read as JSON, so the limit holds there too.
    for (auto const& text : { std::string(200000, '['), objects,
             R"({"revision":{"layers":[{"keys":")" + std::string(100000, '[') + R"("}]}})" }) {
        auto read = layout::parse_layout(text);
        ASSERT_FALSE(read);
        EXPECT_NE(read.error().detail.find("recursion limit exceeded"), std::string::npos) << read.error().detail;
    }
}
