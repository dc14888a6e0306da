#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "app/QuotedText.h"

namespace vorn {
namespace {

using nlohmann::json;

// Every control character a terminal acts on is shown by its code: C0, DEL and the C1 controls
// as UTF-8 writes them (U+009B is a CSI); other characters, multi-byte ones too, stay as they are.
// A bounded text is cut before a whole character.
TEST(QuotedTextTest, ControlCharactersShowTheirCodesAndALongTextItsLength) {
    const struct {
        const char* title;
        std::string text;
        std::size_t shown;
        std::string expected;
    } cases[] = {
        {"plain", "abc", kShownTextBytes, "\"abc\""},
        {"NUL, ESC and a line break", std::string("a\0b\x1b[2J\n", 8), kShownTextBytes,
         "\"a\\u0000b\\u001b[2J\\u000a\""},
        {"DEL",
         "a\x7f"
         "b",
         kShownTextBytes, "\"a\\u007fb\""},
        {"the C1 controls, CSI among them",
         "\xc2\x80"
         "a\xc2\x9b"
         "2Jb\xc2\x9f",
         kShownTextBytes, "\"\\u0080a\\u009b2Jb\\u009f\""},
        {"other characters of two bytes", "\xc2\xa0\xc2\xa9\xc3\xa9", kShownTextBytes,
         "\"\xc2\xa0\xc2\xa9\xc3\xa9\""},
        {"a lone C2 at the end", "a\xc2", kShownTextBytes, "\"a\xc2\""},
        {"unbounded", std::string(100, 'x'), std::string::npos, "\"" + std::string(100, 'x') + "\""},
        {"cut", std::string(100, 'x'), kShownTextBytes,
         "\"" + std::string(64, 'x') + "…\" (a text of 100 bytes)"},
        {"cut before a CSI it would split", std::string(63, 'x') + "\xc2\x9b" + "y", kShownTextBytes,
         "\"" + std::string(63, 'x') + "…\" (a text of 66 bytes)"},
        {"cut after a CSI it keeps whole", std::string(62, 'x') + "\xc2\x9b" + "y", kShownTextBytes,
         "\"" + std::string(62, 'x') + "\\u009b…\" (a text of 65 bytes)"},
    };
    for (const auto& c : cases) EXPECT_EQ(quotedText(c.text, c.shown), c.expected) << c.title;
}

// Without the quotes, where the refusal's words say a text follows: the same codes and the same
// cut, the length after the cut text.
TEST(QuotedTextTest, UnquotedTextShowsTheSameCodesAndCut) {
    const struct {
        const char* title;
        std::string text;
        std::size_t shown;
        std::string expected;
    } cases[] = {
        {"plain", "80", kShownTextBytes, "80"},
        {"empty", "", kShownTextBytes, ""},
        {"ESC, DEL and a CSI",
         "8\x1b[2J\x7f\xc2\x9b"
         "0",
         kShownTextBytes, "8\\u001b[2J\\u007f\\u009b0"},
        {"unbounded", std::string(100, 'x'), std::string::npos, std::string(100, 'x')},
        {"cut", std::string(100'000, '7'), kShownTextBytes,
         std::string(64, '7') + "… (a text of 100000 bytes)"},
        {"cut before a CSI it would split", std::string(63, 'x') + "\xc2\x9b", kShownTextBytes,
         std::string(63, 'x') + "… (a text of 65 bytes)"},
    };
    for (const auto& c : cases) EXPECT_EQ(unquotedText(c.text, c.shown), c.expected) << c.title;
}

TEST(QuotedTextTest, AValueShowsATextQuotedAndBoundedAContainerByItsKind) {
    const struct {
        json value;
        std::string expected;
    } cases[] = {
        {"a\x1b"
         "b",
         "\"a\\u001bb\""},
        {std::string(1000, 'v'), "\"" + std::string(64, 'v') + "…\" (a text of 1000 bytes)"},
        {json::array({std::string(1000, 'v')}), "an array"},
        {json::object({{"k", 1}}), "an object"},
        {5, "5"},
        {1.5, "1.5"},
        {true, "true"},
        {nullptr, "null"},
    };
    for (const auto& c : cases) EXPECT_EQ(shownValue(c.value), c.expected) << c.value.dump();
}

}  // namespace
}  // namespace vorn
