/*
 * Checks the vorn::numbers readers against tables of input and expected answer, and against single
 * cases for ranges, steps and display. A refusal is std::nullopt, so it can't be confused with a
 * number that was read, 0 included. The tests go from plain text (whole, wholeForm, real) to
 * parsed JSON values (wholeJson, wholeJsonOrText, realJson), then to onStep and typed. They share
 * no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "sdk/numbers/Numbers.h"

namespace {

using vorn::numbers::kWholeMax;
using vorn::numbers::kWholeMin;

// A row with std::nullopt expects the text to be refused; any other row expects exactly that
// number.
struct WholeCase {
    const char* text;
    std::optional<std::int64_t> expected;
};

TEST(Numbers, WholeReadsTheWholeTextOrNothing) {
    const WholeCase cases[] = {
        {"0", 0},
        {"7", 7},
        {"-1", -1},
        {"10", 10},
        {"-10", -10},
        // One spelling per number: no "+", no leading zero, no minus before zero.
        {"+12", std::nullopt},
        {"+0", std::nullopt},
        {"007", std::nullopt},
        {"00", std::nullopt},
        {"-05", std::nullopt},
        {"-0", std::nullopt},
        {"+-1", std::nullopt},
        {"9223372036854775807", kWholeMax},
        {"-9223372036854775808", kWholeMin},
        {"9223372036854775808", std::nullopt},
        {"-9223372036854775809", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"", std::nullopt},
        {"-", std::nullopt},
        {"+", std::nullopt},
        {"7abc", std::nullopt},
        {"7.9", std::nullopt},
        {"5e0", std::nullopt},
        {"1.0", std::nullopt},
        {"0x10", std::nullopt},
        {" 2", std::nullopt},
        {"2 ", std::nullopt},
        {"--1", std::nullopt},
        {"abc", std::nullopt},
    };
    for (const auto& c : cases) {
        // The quotes around the text make an empty or blank-padded case visible in a failure
        // message.
        EXPECT_EQ(vorn::numbers::whole(c.text), c.expected) << '"' << c.text << '"';
    }
}

// wholeForm judges the spelling alone and whole also needs the value to fit. The 20-digit
// 99999999999999999999 passes here and is refused by whole, so using both tells "too large" from
// "not a number".
TEST(Numbers, WholeFormTellsANumberTooLargeFromNoNumber) {
    const struct {
        const char* text;
        bool form;
    } cases[] = {
        {"0", true},
        {"-7", true},
        {"99999999999999999999", true},
        {"-99999999999999999999", true},
        {"", false},
        {"-", false},
        {"+5", false},
        {"05", false},
        {"-0", false},
        {"5x", false},
        {"1.0", false},
        {" 5", false},
    };
    for (const auto& c : cases) EXPECT_EQ(vorn::numbers::wholeForm(c.text), c.form) << '"' << c.text << '"';
}

TEST(Numbers, WholeHoldsItsRange) {
    // Both ends of the range belong to it: 50 and 100 are accepted, 49 and 101 refused.
    EXPECT_EQ(vorn::numbers::whole("50", 50, 100), 50);
    EXPECT_EQ(vorn::numbers::whole("100", 50, 100), 100);
    EXPECT_EQ(vorn::numbers::whole("49", 50, 100), std::nullopt);
    EXPECT_EQ(vorn::numbers::whole("101", 50, 100), std::nullopt);
    EXPECT_EQ(vorn::numbers::whole("-1", 0, 10), std::nullopt);
}

// The comparison is exact, so a text such as "1e-3" has to give the same double as the literal.
// Either side of the point may be empty (".5", "5.") but not both, and a plus sign is accepted
// only in the exponent. "1e400" is refused because it exceeds the largest double, about 1.8e308.
TEST(Numbers, RealReadsTheWholeTextOrNothing) {
    const struct {
        const char* text;
        std::optional<double> expected;
    } cases[] = {
        {"1.5", 1.5},          {"-2", -2.0},           {"5e0", 5.0},           {".5", 0.5},
        {"5.", 5.0},           {"1e-3", 1e-3},         {"1e300", 1e300},       {"1e400", std::nullopt},
        {"inf", std::nullopt}, {"nan", std::nullopt},  {"0x10", std::nullopt}, {"1.5x", std::nullopt},
        {"", std::nullopt},    {".", std::nullopt},    {"1e", std::nullopt},   {" 1", std::nullopt},
        {"1 ", std::nullopt},  {"0.5", 0.5},           {"-0.5", -0.5},         {"0", 0.0},
        {"10.25", 10.25},      {"1e+3", 1000.0},       {"1E-2", 0.01},         {"+1.5", std::nullopt},
        {"+0", std::nullopt},  {"01.5", std::nullopt}, {"00.5", std::nullopt}, {"05", std::nullopt},
        {"-0", std::nullopt},  {"-0.0", std::nullopt}, {"-.0", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(vorn::numbers::real(c.text), c.expected) << '"' << c.text << '"';
    }
    // 10.5 is well formed, so this refusal comes from the upper end of 10.
    EXPECT_EQ(vorn::numbers::real("10.5", 0, 10), std::nullopt);
}

// The JSON library stores "100.0" and "1e2" as floating point, yet both count as whole.
// 9223372036854775808 is 2^63: it is stored as unsigned and must be refused, not wrapped to a
// negative number. 18446744073709551616 is 2^64 and no longer fits an unsigned integer either.
TEST(Numbers, JsonWholeNumbersAreIntegersOrRealsWithoutFraction) {
    const struct {
        const char* json;
        std::optional<std::int64_t> expected;
    } cases[] = {
        {"5", 5},
        {"-1", -1},
        {"100.0", 100},
        {"1e2", 100},
        {"1.5", std::nullopt},
        {"1e300", std::nullopt},
        {"9223372036854775807", kWholeMax},
        {"9223372036854775808", std::nullopt},
        {"18446744073709551616", std::nullopt},
        {"-9223372036854775808", kWholeMin},
        {"\"5\"", std::nullopt},
        {"true", std::nullopt},
        {"null", std::nullopt},
        {"[]", std::nullopt},
        {"{}", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(vorn::numbers::wholeJson(nlohmann::json::parse(c.json)), c.expected) << c.json;
    }
    EXPECT_EQ(vorn::numbers::wholeJson(nlohmann::json(7), 0, 5), std::nullopt);
    // Building the value from "7" gives a JSON string, which wholeJson refuses and wholeJsonOrText
    // reads as text.
    EXPECT_EQ(vorn::numbers::wholeJsonOrText(nlohmann::json("7"), 0, 10), 7);
    EXPECT_EQ(vorn::numbers::wholeJsonOrText(nlohmann::json("7abc"), 0, 10), std::nullopt);
    EXPECT_EQ(vorn::numbers::wholeJsonOrText(nlohmann::json(7), 0, 10), 7);
}

TEST(Numbers, JsonRealsAreFiniteNumbersInRange) {
    EXPECT_EQ(vorn::numbers::realJson(nlohmann::json::parse("2.5")), 2.5);
    // This is 2^64 - 1, which has no exact double; the reader and the literal both round it to
    // 2^64.
    EXPECT_EQ(vorn::numbers::realJson(nlohmann::json::parse("18446744073709551615")), 18446744073709551615.0);
    EXPECT_EQ(vorn::numbers::realJson(nlohmann::json::parse("1e300"), -10000, 10000), std::nullopt);
    EXPECT_EQ(vorn::numbers::realJson(nlohmann::json("2.5")), std::nullopt);
    EXPECT_EQ(vorn::numbers::realJson(nlohmann::json()), std::nullopt);
}

TEST(Numbers, OnStepTakesTheGridFromTheLowEnd) {
    // The arguments are value, low end and step: 60 is 50 plus one step of 10, while 55 lies
    // halfway between two steps.
    EXPECT_TRUE(vorn::numbers::onStep(60, 50, 10));
    EXPECT_FALSE(vorn::numbers::onStep(55, 50, 10));
    EXPECT_TRUE(vorn::numbers::onStep(4.125, 0, 0.125));
    EXPECT_FALSE(vorn::numbers::onStep(2.5, 1, 1));
    EXPECT_TRUE(vorn::numbers::onStep(-10000, -10000, 1));
    // A step of 0 sets no grid, so 3.3 passes.
    EXPECT_TRUE(vorn::numbers::onStep(3.3, 0, 0));
}

TEST(Numbers, ARefusalShowsWhatWasTyped) {
    // Text comes back without JSON quotes, a number beyond the signed range keeps its digits, and
    // an object is shown as compact JSON.
    EXPECT_EQ(vorn::numbers::typed(nlohmann::json::parse("9223372036854775808")), "9223372036854775808");
    EXPECT_EQ(vorn::numbers::typed(nlohmann::json("7abc")), "7abc");
    EXPECT_EQ(vorn::numbers::typed(nlohmann::json::parse("{\"a\":1}")), "{\"a\":1}");
}

}  // namespace
