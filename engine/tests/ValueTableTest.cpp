#include <gtest/gtest.h>

#include <tuple>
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

// A package record (the CPU snapshot, the memory record) arrives as one text under the uid that
// carried it; each of its rows lands under its own uid with its colour, once, and the text is
// gone. Any other text is a value of its own.
TEST(ValueTable, RecordsBecomeOneValuePerRow) {
    struct Case {
        const char* what;
        Values poll;
        Values values;   // after the spread
        Values colours;  // after the spread
        std::size_t records;
    };
    const std::vector<Case> cases = {
        {"a snapshot under one of its own rows' uids",
         {{38,
           R"([{"Key":38,"Value":"3795 MHz"},{"Key":39,"Value":"0x1","Color":"red"},{"Key":40,"Value":""}])"}},
         {{38, "3795 MHz"}, {39, "0x1"}, {40, ""}},
         {{39, "red"}},
         1},
        {"under a uid that is none of its rows, beside a plain value",
         {{5, "12 W"}, {7, R"([{"Key":8,"Value":"45 C"}])"}},
         {{5, "12 W"}, {7, "-"}, {8, "45 C"}},
         {},
         1},
        {"a record and a memory record of two uids",
         {{1, R"([{"Key":2,"Value":"a"}])"}, {3, R"([{"Color":"black","Key":4,"Value":"b"}])"}},
         {{1, "-"}, {2, "a"}, {3, "-"}, {4, "b"}},
         {{4, "black"}},
         2},
        {"texts that are no record stay",
         {{1, "[1,2]"}, {2, R"([{"Key":"9","Value":"x"}])"}, {3, "[]"}, {4, R"([{"Key":5}])"}, {6, "[{bad"}},
         {{1, "[1,2]"}, {2, R"([{"Key":"9","Value":"x"}])"}, {3, "[]"}, {4, R"([{"Key":5}])"}, {6, "[{bad"}},
         {},
         0},
    };
    for (const auto& c : cases) {
        Values values = c.poll;
        Values colours;
        EXPECT_EQ(spreadRowTables(values, colours), c.records) << c.what;
        EXPECT_EQ(values, c.values) << c.what;
        EXPECT_EQ(colours, c.colours) << c.what;
    }

    // A row that lost its colour in a later poll shows none; the table keeps each row's colour.
    ValueTable table;
    Values values = {
        {2, R"([{"Key":2,"Value":"0x1","Color":"red"},{"Key":3,"Value":"0x0","Color":"black"}])"}};
    Values colours;
    spreadRowTables(values, colours);
    table.update(values, colours);
    values[2] = R"([{"Key":2,"Value":"0x0"},{"Key":3,"Value":"0x0","Color":"red"}])";
    spreadRowTables(values, colours);
    table.update(values, colours);
    std::vector<std::tuple<std::int32_t, std::string, std::string>> rows;
    for (const auto& entry : table) rows.emplace_back(entry.uid, entry.text, entry.colour);
    EXPECT_EQ(rows, (std::vector<std::tuple<std::int32_t, std::string, std::string>>{{2, "0x0", ""},
                                                                                     {3, "0x0", "red"}}));
}

}  // namespace
}  // namespace vorn
