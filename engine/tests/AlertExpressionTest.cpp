#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "engine/AlertExpression.h"
#include "engine/AlertStore.h"

namespace vorn {
namespace {

using Values = std::map<std::int32_t, std::string>;

AlertExpression::ValueLookup lookupIn(const Values& values) {
    return [&values](std::int32_t uid) -> std::optional<std::string> {
        const auto it = values.find(uid);
        if (it == values.end()) return std::nullopt;
        return it->second;
    };
}

// What an expression gives on a sampling: "holds", "not" or the failure's text.
std::string outcome(const std::string& expression, const Values& values) {
    try {
        return AlertExpression(expression).holds(lookupIn(values)) ? "holds" : "not";
    } catch (const std::exception& e) {
        return e.what();
    }
}

struct Case {
    const char* expression;
    Values values;
    const char* expected;
};

// The value of uid 1 is the left text of each condition.
TEST(AlertExpressionTest, EvaluatesConditionsAndConnectives) {
    const Case cases[] = {
        {"($1$>5)", {{1, "7"}}, "holds"},
        {"$1$>5", {{1, "7"}}, "not"},  // no separator before the condition
        {"($1$<5)|($2$<5)&($3$<5)", {{1, "3"}, {2, "7"}, {3, "6"}}, "holds"},
        {"(($1$<5)|($2$<5))&($3$<5)", {{1, "3"}, {2, "7"}, {3, "6"}}, "not"},
        {"($1$<5)||($2$<5)&&($3$<5)", {{1, "3"}, {2, "7"}, {3, "6"}}, "holds"},
        {"($1$=5.0)", {{1, "5"}}, "holds"},
        {"($1$==5)", {{1, "5"}}, "holds"},
        {"($1$=abc)", {{1, "abc"}}, "not"},  // no number: the condition does not hold
        {"($1$>40)", {{1, "47.5 W"}}, "holds"},
        {"($1$=1)", {{1, "nan"}}, "not"},
        {"($1$>1)", {{1, "1e999"}}, "not"},
        {"($1$@Enabled)", {{1, "Supported and Enabled"}}, "holds"},
        {"($1$#Enabled)", {{1, "Supported and Enabled"}}, "not"},
        {"($1$@core)", {{1, "Core"}}, "not"},
        {"($1$@)", {{1, "Core"}}, "holds"},
        {"($1$<=6)", {{1, "5"}}, "not"},  // its constant begins with "="
        {"($1$>=4)", {{1, "5"}}, "not"},
        // "-": no reading yet, which satisfies no condition.
        {"($1$>-1)", {{1, "-"}}, "not"},
        {"($1$<1)", {{1, "-"}}, "not"},
        {"($1$=-)", {{1, "-"}}, "not"},
        {"($1$@-)", {{1, "-"}}, "not"},
        {"($1$#Turbo)", {{1, "-"}}, "not"},
        {"($1$#-)", {{1, "-"}}, "not"},
        {"($1$#Turbo)||($2$>5)", {{1, "-"}, {2, "7"}}, "holds"},
        {"($1$#Turbo)&&($2$>5)", {{1, "-"}, {2, "7"}}, "not"},
        // A reading that merely holds a dash is a reading.
        {"($1$#Turbo)", {{1, "-5"}}, "holds"},
        {"($1$<0)", {{1, "-5"}}, "holds"},
        {"($1$@-)", {{1, "a-b"}}, "holds"},
        {"(($1$>5)", {{1, "7"}}, "not"},
        {"($1$>5))", {{1, "7"}}, "not"},
        {"", {}, "not"},
        // A condition that cannot be evaluated is false for itself only; the rest decides.
        {"($1$>5)|($2$>5)", {{1, "7"}, {2, "x"}}, "holds"},
        {"($2$>5)|($1$>5)", {{1, "7"}, {2, "x"}}, "holds"},
        {"($1$>5)&($2$>5)", {{1, "7"}, {2, "x"}}, "not"},
        {"($1$>=5)||($1$>5)", {{1, "7"}}, "holds"},
        {"($1$>5) && ($2$>5)", {{1, "7"}, {2, "7"}}, "invalid stoi argument"},
        {"($1$>5)&&($2$ >5)", {{1, "7"}, {2, "7"}}, "holds"},
        // Values are opaque operands: structure characters inside them stay text.
        {"($1$@x)", {{1, "a(x)|&@=$"}}, "holds"},
        {"($1$#|)", {{1, "a|b"}}, "not"},
        {"($1$=7)&&($2$@Core)", {{1, "7"}, {2, "(P) Core&&=1"}}, "holds"},
        {"($1$>5)", {{1, "7)|(1"}}, "holds"},
        {"($1$<5)", {{1, "7)|(1"}}, "not"},
        // A condition whose uid has no value does not hold; the rest is still evaluated.
        {"($104$>100)||($3$<5)", {{3, "4"}}, "holds"},
        {"($104$>100)&&($3$<5)", {{3, "4"}}, "not"},
        {"($104$<100)", {{104104, "1"}}, "not"},
    };
    for (const Case& c : cases) EXPECT_EQ(outcome(c.expression, c.values), c.expected) << c.expression;
}

TEST(AlertExpressionTest, SubstitutesValuesForStorage) {
    const Values values{{12, "47.5"}, {13, "P Core"}};
    EXPECT_EQ(AlertExpression("($12$>50)&&($13$@Core)").substituted(lookupIn(values)),
              "(47.5>50)&(P Core@Core)");
    EXPECT_EQ(AlertExpression("($12$>50)||($99$<1)").substituted(lookupIn(values)), "(47.5>50)|(99<1)");
}

TEST(AlertExpressionTest, CollectsUids) {
    std::set<std::int32_t> uids{7};
    extractAlertUids("($3$>1)&&($12$<2)||($3$=0)", uids);
    EXPECT_EQ(uids, (std::set<std::int32_t>{3, 7, 12}));
    std::set<std::int32_t> bad;
    EXPECT_THROW(extractAlertUids("($3$>1) && ($4$<2)", bad), std::invalid_argument);
    EXPECT_TRUE(bad.empty());
    EXPECT_THROW(extractAlertUids("($99999999999$>1)", bad), std::out_of_range);
    // Each once, in first-seen order.
    EXPECT_EQ(alertParameterUids("($12$>1)&&($3$<5)||($12$=2)"), (std::vector<std::int32_t>{12, 3}));
}

TEST(AlertExpressionTest, DisplayForm) {
    EXPECT_EQ(AlertStore::ReplaceOperator("CPU Name@Core&&Mode#Turbo"),
              "CPU Name Containing Core&&Mode Notcontaining Turbo");
    EXPECT_EQ(AlertStore::ReplaceOperator("a@@b"), "a Containing  Containing b");
}

TEST(AlertExpressionTest, ReadsNumbersAsTheStandardConversions) {
    EXPECT_EQ(readStoi(" -12abc"), -12);
    EXPECT_THROW(readStoi("x1"), std::invalid_argument);
    EXPECT_THROW(readStoi("2147483648"), std::out_of_range);
    EXPECT_DOUBLE_EQ(readStod("  0x10"), 16.0);
    EXPECT_THROW(readStod(""), std::invalid_argument);
}

}  // namespace
}  // namespace vorn
