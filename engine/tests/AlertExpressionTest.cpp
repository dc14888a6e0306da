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
        {"($1$<5)|($2$<5)&($3$<5)", {{1, "3"}, {2, "7"}, {3, "6"}}, "holds"},
        {"(($1$<5)|($2$<5))&($3$<5)", {{1, "3"}, {2, "7"}, {3, "6"}}, "not"},
        {"($1$<5)||($2$<5)&&($3$<5)", {{1, "3"}, {2, "7"}, {3, "6"}}, "holds"},
        {"($1$>5&$2$<5)", {{1, "7"}, {2, "3"}}, "holds"},  // each condition between separators
        {"($1$=5.0)", {{1, "5"}}, "holds"},
        {"($1$==5)", {{1, "5"}}, "holds"},
        {"($1$>-1.5e0)", {{1, "0"}}, "holds"},
        {"($1$=1)", {{1, "abc"}}, "not"},  // a value that is no number: the condition does not hold
        {"($1$>40)", {{1, "47.5 W"}}, "holds"},
        {"($1$=1)", {{1, "nan"}}, "not"},
        {"($1$>1)", {{1, "1e999"}}, "not"},
        {"($1$@Enabled)", {{1, "Supported and Enabled"}}, "holds"},
        {"($1$#Enabled)", {{1, "Supported and Enabled"}}, "not"},
        {"($1$@core)", {{1, "Core"}}, "not"},
        {"($1$@)", {{1, "Core"}}, "holds"},
        // Blanks inside a condition belong to its value or constant.
        {"( $1$ > 5 )", {{1, "7"}}, "holds"},
        {"($1$>5)&&($2$ >5)", {{1, "7"}, {2, "7"}}, "holds"},
        {"($1$@ Core)", {{1, "P Core"}}, "holds"},
        {"($1$@ Core)", {{1, "Core"}}, "not"},
        // "-": no reading yet, which satisfies no condition.
        {"($1$>-1)", {{1, "-"}}, "not"},
        {"($1$<1)", {{1, "-"}}, "not"},
        {"($1$@-)", {{1, "-"}}, "not"},
        {"($1$#Turbo)", {{1, "-"}}, "not"},
        {"($1$#-)", {{1, "-"}}, "not"},
        {"($1$#Turbo)||($2$>5)", {{1, "-"}, {2, "7"}}, "holds"},
        {"($1$#Turbo)&&($2$>5)", {{1, "-"}, {2, "7"}}, "not"},
        // A reading that merely holds a dash is a reading.
        {"($1$#Turbo)", {{1, "-5"}}, "holds"},
        {"($1$<0)", {{1, "-5"}}, "holds"},
        {"($1$@-)", {{1, "a-b"}}, "holds"},
        // A condition that cannot be evaluated is false for itself only; the rest decides.
        {"($1$>5)|($2$>5)", {{1, "7"}, {2, "x"}}, "holds"},
        {"($2$>5)|($1$>5)", {{1, "7"}, {2, "x"}}, "holds"},
        {"($1$>5)&($2$>5)", {{1, "7"}, {2, "x"}}, "not"},
        // Values are opaque operands: structure characters inside them stay text.
        {"($1$@x)", {{1, "a(x)|&@=$"}}, "holds"},
        {"($1$#|)", {{1, "a|b"}}, "invalid"},  // "|" in a constant is a separator
        {"($1$=7)&&($2$@Core)", {{1, "7"}, {2, "(P) Core&&=1"}}, "holds"},
        {"($1$>5)", {{1, "7)|(1"}}, "holds"},
        {"($1$<5)", {{1, "7)|(1"}}, "not"},
        // A condition whose uid has no value does not hold; the rest is still evaluated.
        {"($104$>100)||($3$<5)", {{3, "4"}}, "holds"},
        {"($104$>100)&&($3$<5)", {{3, "4"}}, "not"},
        {"($104$<100)", {{104104, "1"}}, "not"},
        // One spelling per uid, as every request reads it: "05" is no uid 5.
        {"($05$>1)", {{5, "7"}}, "invalid"},
        {"($+5$>1)", {{5, "7"}}, "invalid"},
    };
    for (const Case& c : cases) {
        const std::string got = outcome(c.expression, c.values);
        EXPECT_EQ(got.starts_with("Invalid expression") ? "invalid" : got, c.expected) << c.expression;
    }
}

// What the evaluator cannot read whole is refused, with the reason, by the same reading that
// evaluates: nothing is stored that could never hold.
TEST(AlertExpressionTest, RefusesWhatItCannotReadWhole) {
    const std::string noOperator = " has no operator after its uid: the operators are <, >, =, @ and #";
    const std::string noCondition = " is no condition: a condition is $<uid>$, an operator and a constant";
    const std::string noUid = " names no uid: a uid is a whole number from 0 to 2147483647";
    const std::string notAnOperator = " is no operator: the operators are <, >, =, @ and #";
    const std::string noConnective = "two conditions stand without \"&&\" or \"||\" between them";
    const struct {
        const char* expression;
        std::string why;
    } cases[] = {
        {"", "it is empty"},
        {"(($5$>0)", "a \"(\" is not closed"},
        {"(", "a \"(\" is not closed"},
        {"($5$>0))", "a \")\" closes no \"(\""},
        {")", "a \")\" closes no \"(\""},
        {"($5$>0)||", "\"&&\" or \"||\" has no condition after it"},
        {"($5$>0)&", "\"&&\" or \"||\" has no condition after it"},
        {"(($5$>0)&&)", "\"&&\" or \"||\" has no condition after it"},
        {"($5$>0)&&&($7$>0)", "\"&&\" or \"||\" has no condition before it"},
        {"($5$>0)||||($7$>0)", "\"&&\" or \"||\" has no condition before it"},
        {"||($5$>0)", "\"&&\" or \"||\" has no condition before it"},
        {"()", "\"()\" holds no condition"},
        {"($5$>0)()", noConnective},
        {"($5$>0)($7$>0)", noConnective},
        {"(($5$>0)($7$>0))", noConnective},
        {"($5$!0)", "\"$5$!0\"" + noOperator},
        {"($5$!=0)", "\"$5$!=0\"" + noOperator},
        {"($5$)", "\"$5$\"" + noOperator},
        {"($5$x>0)", "\"$5$x>0\"" + noOperator},
        {"(5$>0)", "\"5$>0\"" + noCondition},
        {"(x$5$>0)", "\"x$5$>0\"" + noCondition},
        {"(CPU Temperature>0)", "\"CPU Temperature>0\"" + noCondition},
        {"($5>0)", "\"$5>0\"" + noCondition},
        {"($$>0)", "\"$$\"" + noUid},
        {"($-1$>0)", "\"$-1$\"" + noUid},
        {"($5.5$>0)", "\"$5.5$\"" + noUid},
        {"($5 $>0)", "\"$5 $\"" + noUid},
        {"($2147483648$>0)", "\"$2147483648$\"" + noUid},
        {"$5$>0", "\"$5$>0\" stands without a separator on each side: write it in parentheses"},
        {"($5$>0)&$7$>0", "\"$7$>0\" stands without a separator on each side: write it in parentheses"},
        {"($5$>0) && ($7$>0)",
         "a blank stands outside a condition (before or after \"(\", \")\", \"&&\" or \"||\")"},
        {" ($5$>0)", "a blank stands outside a condition (before or after \"(\", \")\", \"&&\" or \"||\")"},
        {"($5$>=90)", "\"$5$>=90\": \">=\"" + notAnOperator},
        {"($5$<=90)", "\"$5$<=90\": \"<=\"" + notAnOperator},
        {"($5$===90)", "\"$5$==90\": \"==\"" + notAnOperator},
        {"($5$@#x)", "\"$5$@#x\": \"@#\"" + notAnOperator},
        {"($5$>abc)", "\"$5$>abc\": the constant \"abc\" is no number"},
        {"($5$>90abc)", "\"$5$>90abc\": the constant \"90abc\" is no number"},
        {"($5$>)", "\"$5$>\": the constant \"\" is no number"},
        {"($5$<0x10)", "\"$5$<0x10\": the constant \"0x10\" is no number"},
        {"($5$=1e999)", "\"$5$=1e999\": the constant \"1e999\" is no number"},
        {"($5$>$7$)", "\"$5$>$7$\": a constant holds no \"$\" (a condition names one value)"},
        {"($5$@a=b)", "\"$5$@a=b\": a constant holds none of the operator characters <, >, =, @ and #"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(outcome(c.expression, {{5, "1"}, {7, "1"}}),
                  "Invalid expression \"" + std::string(c.expression) + "\": " + c.why)
            << c.expression;
    }
}

// The condition ($5$>0) in `depth` pairs of parentheses.
std::string grouped(std::size_t depth) {
    return std::string(depth - 1, '(') + "($5$>0)" + std::string(depth - 1, ')');
}

// Parentheses nest to the bound and no deeper: a deeper expression is refused with the bound, in
// time and without running out of stack, a million deep and a million unclosed too. The bound
// counts the groups open at once, not the groups of the expression.
TEST(AlertExpressionTest, BoundsTheNestingOfParentheses) {
    const std::string tooDeep = "its parentheses nest deeper than 1000 levels";
    const Values values{{5, "1"}};
    EXPECT_EQ(outcome(grouped(kMaxAlertGroupDepth), values), "holds");
    const std::string twice = grouped(kMaxAlertGroupDepth) + "&&" + grouped(kMaxAlertGroupDepth);
    EXPECT_EQ(outcome(twice, values), "holds");
    std::string wide = "($5$>0)";
    for (int i = 0; i < 10000; ++i) wide += "||($5$>0)";
    EXPECT_EQ(outcome(wide, values), "holds");

    const std::string deep[] = {
        grouped(kMaxAlertGroupDepth + 1),
        grouped(80000),
        grouped(1000000),
        std::string(1000000, '('),
        "(" + grouped(kMaxAlertGroupDepth) + "&&" + grouped(kMaxAlertGroupDepth) + ")||(" +
            grouped(kMaxAlertGroupDepth) + ")",
    };
    for (const std::string& expression : deep) {
        // Shown once, by its first 64 bytes and its length.
        EXPECT_EQ(outcome(expression, values), "Invalid expression \"" + std::string(64, '(') +
                                                   "…\" (a text of " + std::to_string(expression.size()) +
                                                   " bytes): " + tooDeep)
            << expression.size();
        std::set<std::int32_t> uids;
        EXPECT_THROW(extractAlertUids(expression, uids), std::invalid_argument);
        EXPECT_TRUE(uids.empty());
    }
    // A pair around an expression one level within the bound reaches it.
    EXPECT_EQ(outcome("(" + grouped(kMaxAlertGroupDepth - 1) + ")", values), "holds");
}

TEST(AlertExpressionTest, SubstitutesValuesForStorage) {
    const Values values{{12, "47.5"}, {13, "P Core"}};
    EXPECT_EQ(AlertExpression("($12$>50)&&($13$@Core)").substituted(lookupIn(values)),
              "(47.5>50)&(P Core@Core)");
    EXPECT_EQ(AlertExpression("($12$>50)||($99$<1)").substituted(lookupIn(values)), "(47.5>50)|(99<1)");
    EXPECT_EQ(AlertExpression("( $12$ >50)").substituted(lookupIn(values)), "( 47.5 >50)");
    EXPECT_THROW(AlertExpression("($012$>50)"), std::invalid_argument);
}

TEST(AlertExpressionTest, CollectsUids) {
    std::set<std::int32_t> uids{7};
    extractAlertUids("($3$>1)&&($12$<2)||($3$=0)", uids);
    EXPECT_EQ(uids, (std::set<std::int32_t>{3, 7, 12}));
    // A row left out of alerts names none.
    extractAlertUids("", uids);
    EXPECT_EQ(uids, (std::set<std::int32_t>{3, 7, 12}));
    std::set<std::int32_t> bad;
    EXPECT_THROW(extractAlertUids("($3$>1) && ($4$<2)", bad), std::invalid_argument);
    EXPECT_THROW(extractAlertUids("($3$>1)&&($99999999999$>1)", bad), std::invalid_argument);
    EXPECT_TRUE(bad.empty());
    // Each once, in first-seen order.
    EXPECT_EQ(AlertExpression("($12$>1)&&($3$<5)||($12$=2)").uids(), (std::vector<std::int32_t>{12, 3}));
}

// Two spellings read alike when the alerts would evaluate them alike, blanks aside; another
// value, operator, constant, connective, order or grouping reads otherwise, both ways round.
TEST(AlertExpressionTest, ComparesTwoExpressionsAsTheyAreRead) {
    const struct {
        const char* one;
        const char* other;
        bool alike;
    } cases[] = {
        {"($5$==5)", "($5$=5)", true},
        {"($5$>90.0)", "($5$>90)", true},
        {"($5$>9e1)", "($5$>90)", true},
        {"($5$<-0.50)", "($5$<-5e-1)", true},
        {"( $5$ > 90 )", "($5$>90)", true},
        {"(($5$>1))", "($5$>1)", true},
        {"($5$>1)&&($6$<2)||($7$@x)", "($5$>1)&($6$<2)|($7$@x)", true},
        // A text constant is looked for as it stands, blanks and all, in the value with the blanks
        // around "$5$" that reach it.
        {"($5$@Intel Core)", "($5$@Intel Core)", true},
        {"($5$@Intel Core)", "($5$@IntelCore)", false},
        {"($5$#0x 0)", "($5$#0x0)", false},
        {"($5$@Core )", "($5$@Core)", false},
        {"($5$@ Core)", "($5$@Core)", false},
        {"($5$@Core\t)", "($5$@Core )", false},
        {"( $5$ @Core)", "($5$@Core)", true},
        {"( $5$@ Core)", "($5$@ Core)", false},
        {"( $5$@ Core)", "( $5$ @ Core)", true},
        {"($5$ @Core )", "($5$@Core )", false},
        {"( $5$ @Core )", "(  $5$ @Core )", true},
        {"($5$ @ )", "($5$ @ )", true},
        {"($5$ @ )", "( $5$ @ )", false},
        {"( $5$ @)", "($5$@)", true},
        {"($5$>90)", "($6$>90)", false},
        {"($5$>90)", "($5$>91)", false},
        {"($5$>90)", "($5$>90.5)", false},
        {"($5$>90)", "($5$<90)", false},
        {"($5$=90)", "($5$@90)", false},
        {"($5$@Intel)", "($5$@intel)", false},
        {"($5$@90)", "($5$#90)", false},
        {"($5$>1)&($6$<2)", "($5$>1)|($6$<2)", false},
        {"($5$>1)&($6$<2)", "($6$<2)&($5$>1)", false},
        {"($5$>1)|($6$<2)&($7$=3)", "(($5$>1)|($6$<2))&($7$=3)", false},
        {"($5$>1)", "($5$>1)&($5$>1)", false},
    };
    for (const auto& c : cases) {
        const AlertExpression one(c.one);
        const AlertExpression other(c.other);
        EXPECT_EQ(one.readsAs(other), c.alike) << c.one << " " << c.other;
        EXPECT_EQ(other.readsAs(one), c.alike) << c.other << " " << c.one;
        if (!c.alike) continue;
        // Two that read alike hold on the same values.
        for (const char* value : {"Intel Core", "IntelCore", "Core", " Core ", "Core\t", "0x0", "0x 0", "90",
                                  "95", "0.5", "-", "a b"}) {
            const Values values{{5, value}, {6, value}, {7, value}};
            EXPECT_EQ(one.holds(lookupIn(values)), other.holds(lookupIn(values)))
                << c.one << " " << c.other << " on \"" << value << "\"";
        }
    }
    // The rows of the fault: each pair holds on different values, and is told apart.
    const Values clipped{{5, "Not Clipped"}};
    EXPECT_TRUE(AlertExpression("($5$@Not Clipped)").holds(lookupIn(clipped)));
    EXPECT_FALSE(AlertExpression("($5$@NotClipped)").holds(lookupIn(clipped)));
    const Values status{{5, "0x0"}};
    EXPECT_FALSE(AlertExpression("($5$@0x 0)").holds(lookupIn(status)));
    EXPECT_TRUE(AlertExpression("($5$@0x0)").holds(lookupIn(status)));
}

TEST(AlertExpressionTest, DisplayForm) {
    EXPECT_EQ(AlertStore::ReplaceOperator("CPU Name@Core&&Mode#Turbo"),
              "CPU Name Containing Core&&Mode Notcontaining Turbo");
    EXPECT_EQ(AlertStore::ReplaceOperator("a@@b"), "a Containing  Containing b");
}

// The numbers of the alert requests are read whole, within what each takes, or refused with what
// was typed.
TEST(AlertExpressionTest, ReadsTheRequestNumbersWhole) {
    const auto read = [](std::int32_t (*reader)(std::string_view), const char* text) -> std::string {
        try {
            return std::to_string(reader(text));
        } catch (const std::invalid_argument& e) {
            return e.what();
        }
    };
    const std::string level = ": a level is 1 (information), 2 (warning) or 3 (error)";
    const std::string rowIndex = ": a row index is a whole number from 1 to 2147483647";
    const std::string uid = ": a uid is a whole number from 0 to 2147483647";
    const struct {
        std::int32_t (*reader)(std::string_view);
        const char* text;
        std::string expected;
    } cases[] = {
        {alertLevel, "1", "1"},
        {alertLevel, "3", "3"},
        {alertLevel, "0", "Invalid level \"0\"" + level},
        {alertLevel, "4", "Invalid level \"4\"" + level},
        {alertLevel, "-1", "Invalid level \"-1\"" + level},
        {alertLevel, "7", "Invalid level \"7\"" + level},
        {alertLevel, "1.5", "Invalid level \"1.5\"" + level},
        {alertLevel, "2abc", "Invalid level \"2abc\"" + level},
        {alertLevel, "1e300", "Invalid level \"1e300\"" + level},
        {alertLevel, " 1", "Invalid level \" 1\"" + level},
        {alertLevel, "", "Invalid level \"\"" + level},
        {alertLevel, "99999999999999999999", "Invalid level \"99999999999999999999\"" + level},
        {alertRowIndex, "1", "1"},
        {alertRowIndex, "2147483647", "2147483647"},
        {alertRowIndex, "0", "Invalid row index \"0\"" + rowIndex},
        {alertRowIndex, "-1", "Invalid row index \"-1\"" + rowIndex},
        {alertRowIndex, "1.5", "Invalid row index \"1.5\"" + rowIndex},
        {alertRowIndex, "2abc", "Invalid row index \"2abc\"" + rowIndex},
        {alertRowIndex, "2147483648", "Invalid row index \"2147483648\"" + rowIndex},
        {alertUid, "0", "0"},
        {alertUid, "7", "7"},
        {alertUid, "7abc", "Invalid uid \"7abc\"" + uid},
        {alertUid, "7.9", "Invalid uid \"7.9\"" + uid},
        {alertUid, "5e0", "Invalid uid \"5e0\"" + uid},
        {alertUid, "-1", "Invalid uid \"-1\"" + uid},
        {alertUid, "2147483648", "Invalid uid \"2147483648\"" + uid},
        {alertUid, "", "Invalid uid \"\"" + uid},
        {alertUid, "+7", "Invalid uid \"+7\"" + uid},
        {alertUid, "07", "Invalid uid \"07\"" + uid},
        {alertUid, "-0", "Invalid uid \"-0\"" + uid},
        {alertLevel, "+2", "Invalid level \"+2\"" + level},
        {alertLevel, "02", "Invalid level \"02\"" + level},
        {alertRowIndex, "+1", "Invalid row index \"+1\"" + rowIndex},
        {alertRowIndex, "01", "Invalid row index \"01\"" + rowIndex},
    };
    for (const auto& c : cases) EXPECT_EQ(read(c.reader, c.text), c.expected) << c.text;
}

}  // namespace
}  // namespace vorn
