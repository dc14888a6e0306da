#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "sdk/jsondepth/JsonDepth.h"

namespace vorn {
namespace {

using nlohmann::json;

std::string nested(std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

TEST(JsonDepthTest, NestingDepthOfAJsonText) {
    struct Case {
        std::string text;
        std::size_t limit;
        bool deeper;
    };
    const Case cases[] = {
        {"", 0, false},
        {"5", 0, false},
        {"[]", 0, true},
        {"[]", 1, false},
        {R"({"a":[1,{"b":[]}]})", 4, false},
        {R"({"a":[1,{"b":[]}]})", 3, true},
        {"[[],[],[]]", 2, false},
        // Brackets inside strings, escaped quotes and backslashes among them, do not count.
        {R"(["[[[{{{"])", 1, false},
        {R"([""[[[", "\", [])", 1, true},
        {R"(["\"])", 1, false},
        {R"(["\"[[["])", 1, false},
        {std::string(5000, '[') + std::string(5000, ']'), 4999, true},
        {std::string(5000, '{'), 5000, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(jsonNestedDeeperThan(c.text, c.limit), c.deeper) << c.text.substr(0, 40);
    EXPECT_FALSE(jsonNestedDeeperThan(nested(kMaxJsonDepth)));
    EXPECT_TRUE(jsonNestedDeeperThan(std::string(kMaxJsonDepth + 1, '[')));
}

// A text deeper than the bound is refused with the bound named, before anything is built; a text
// at the bound is parsed, and what the parse built can be written, compared and copied.
TEST(JsonDepthTest, AParseRefusesWhatIsNestedDeeperThanTheBound) {
    EXPECT_EQ(jsonTooDeepReason(), "arrays and objects nest deeper than 1000 levels");
    const std::string deep[] = {
        nested(1000000),
        R"({"Command":"GetSettings","params":)" + nested(kMaxJsonDepth) + "}",
        std::string(1000000, '{'),
        R"({"a":[)" + std::string(1000000, '{') + R"("x"]})",
    };
    for (const std::string& text : deep) {
        try {
            parseJsonWithinDepth(text);
            ADD_FAILURE() << "taken: " << text.substr(0, 60);
        } catch (const JsonTooDeep& e) {
            EXPECT_STREQ(e.what(), "arrays and objects nest deeper than 1000 levels");
        }
        std::istringstream in(text);
        EXPECT_THROW(parseJsonWithinDepth(in), JsonTooDeep) << text.substr(0, 60);
    }

    const std::string bound = nested(kMaxJsonDepth);
    const json value = parseJsonWithinDepth(bound);
    EXPECT_EQ(value.dump(), bound);
    const json copy = value;
    EXPECT_EQ(copy, value);
    std::istringstream in(R"({"a":[1,"[[["]})");
    EXPECT_EQ(parseJsonWithinDepth(in), json::parse(R"({"a":[1,"[[["]})"));

    // A text that is not JSON fails as the library's parse fails.
    EXPECT_THROW(parseJsonWithinDepth("[1,"), json::parse_error);
    EXPECT_THROW(parseJsonWithinDepth(""), json::parse_error);
}

}  // namespace
}  // namespace vorn
