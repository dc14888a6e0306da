#include <gtest/gtest.h>

#include <vector>

#include "engine/ValueTable.h"

namespace vorn {
namespace {

using Values = std::map<std::int32_t, std::string>;

std::vector<std::pair<std::int32_t, std::string>> entriesOf(const ValueTable& table) {
    std::vector<std::pair<std::int32_t, std::string>> entries;
    for (const auto& entry : table) entries.emplace_back(entry.uid, entry.text);
    return entries;
}

// Polls of several readers, whose uids interleave, land in one ascending table; a later poll
// replaces its own texts and leaves the others as they were.
TEST(ValueTable, PollsOfSeveralReadersMergeInUidOrder) {
    struct Case {
        const char* what;
        std::vector<Values> polls;
        std::vector<std::pair<std::int32_t, std::string>> expected;
    };
    const std::vector<Case> cases = {
        {"one poll into an empty table", {{{12, "45 C"}, {3, "1200 MHz"}}}, {{3, "1200 MHz"}, {12, "45 C"}}},
        {"a second reader's uids between the first's",
         {{{10, "a"}, {30, "b"}}, {{5, "x"}, {20, "y"}, {40, "z"}}},
         {{5, "x"}, {10, "a"}, {20, "y"}, {30, "b"}, {40, "z"}}},
        {"a later poll replaces its texts in place",
         {{{10, "a"}, {30, "b"}}, {{20, "y"}}, {{10, "a2"}, {30, "b2"}}},
         {{10, "a2"}, {20, "y"}, {30, "b2"}}},
        {"a poll with a new uid beside known ones",
         {{{10, "a"}, {30, "b"}}, {{10, "a2"}, {20, "new"}, {30, "b2"}}},
         {{10, "a2"}, {20, "new"}, {30, "b2"}}},
        {"a longer text replaces a short one and back",
         {{{7, "1"}}, {{7, "a text longer than the inline buffer"}}, {{7, "2"}}},
         {{7, "2"}}},
        {"an empty poll changes nothing", {{{1, "one"}}, {}}, {{1, "one"}}},
    };
    for (const auto& c : cases) {
        ValueTable table;
        for (const auto& poll : c.polls) table.update(poll);
        EXPECT_EQ(entriesOf(table), c.expected) << c.what;
        EXPECT_EQ(table.toMap(), Values(c.expected.begin(), c.expected.end())) << c.what;
    }
}

TEST(ValueTable, FindsATextByUidAndNothingForOneNotWritten) {
    ValueTable table;
    table.update({{4, "four"}, {8, "eight"}, {15, "fifteen"}});
    ASSERT_NE(table.find(8), nullptr);
    EXPECT_EQ(*table.find(8), "eight");
    EXPECT_EQ(*table.find(4), "four");
    EXPECT_EQ(*table.find(15), "fifteen");
    for (const std::int32_t absent : {-1, 0, 5, 16}) EXPECT_EQ(table.find(absent), nullptr) << absent;
    table.clear();
    EXPECT_TRUE(table.empty());
    EXPECT_EQ(table.find(8), nullptr);
}

}  // namespace
}  // namespace vorn
