#pragma once

#include <cstddef>
#include <istream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vorn {

// The deepest nesting of arrays and objects that a request or a file from outside may hold: far
// beyond what any of them needs, and shallow enough for the JSON library, which copies, compares
// and writes a value by recursion, to stay well within a thread's stack, a sanitizer build's too.
inline constexpr std::size_t kMaxJsonDepth = 1000;

// True when the text nests arrays and objects deeper than limit (brackets inside strings do not
// count); checked before a parse, so that no value too deep is ever built. For a text that is not
// JSON the answer means nothing.
bool jsonNestedDeeperThan(std::string_view text, std::size_t limit = kMaxJsonDepth);

// The reason a text nested deeper than kMaxJsonDepth is refused, naming the limit.
std::string jsonTooDeepReason();

// A text refused for its depth; what() is jsonTooDeepReason().
class JsonTooDeep : public std::invalid_argument {
  public:
    JsonTooDeep();
};

// The whole text parsed as nlohmann::json::parse parses it (its parse_error for a text that is not
// JSON), after a text nested deeper than kMaxJsonDepth is refused with JsonTooDeep.
nlohmann::json parseJsonWithinDepth(std::string_view text);
// The same for the rest of a stream, read whole first.
nlohmann::json parseJsonWithinDepth(std::istream& in);

}  // namespace vorn
