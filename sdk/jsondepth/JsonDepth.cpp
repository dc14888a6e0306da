/*
 * Keeps deeply nested text away from a recursive parser: one linear scan counts open brackets, and
 * both parse overloads run it before the library sees anything. The stream overload reads to the
 * end first, because scan and parse each need the whole text.
 */
#include "sdk/jsondepth/JsonDepth.h"

#include <iterator>

namespace vorn {

bool jsonNestedDeeperThan(std::string_view text, std::size_t limit) {
    std::size_t depth = 0;
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\') {
                ++i;  // the escaped character, a quote among them
            } else if (c == '"') {
                inString = false;
            }
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit) return true;
        } else if ((c == ']' || c == '}') && depth > 0) {
            // A stray closer at depth 0 is skipped, as the unsigned count would otherwise wrap to
            // a huge value.
            --depth;
        }
    }
    return false;
}

std::string jsonTooDeepReason() {
    return "arrays and objects nest deeper than " + std::to_string(kMaxJsonDepth) + " levels";
}

JsonTooDeep::JsonTooDeep() : std::invalid_argument(jsonTooDeepReason()) {}

nlohmann::json parseJsonWithinDepth(std::string_view text) {
    if (jsonNestedDeeperThan(text)) throw JsonTooDeep();
    return nlohmann::json::parse(text);
}

nlohmann::json parseJsonWithinDepth(std::istream& in) {
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    return parseJsonWithinDepth(std::string_view(text));
}

}  // namespace vorn
