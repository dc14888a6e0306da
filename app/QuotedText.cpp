#include "app/QuotedText.h"

#include <cstdio>
#include <nlohmann/json.hpp>

namespace vorn {
namespace {

void appendCode(std::string& out, unsigned code) {
    char text[8];
    std::snprintf(text, sizeof text, "\\u%04x", code);
    out += text;
}

// The text as a refusal shows it, between `quote`s (none when empty).
std::string shownBetween(std::string_view quote, std::string_view text, std::size_t shown) {
    std::string_view kept = text;
    if (text.size() > shown) {
        std::size_t end = shown;
        // Back to the start of a UTF-8 character: a cut one would make the reply no text at all.
        while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
        kept = text.substr(0, end);
    }
    std::string out(quote);
    for (std::size_t i = 0; i < kept.size(); ++i) {
        const auto byte = static_cast<unsigned char>(kept[i]);
        if (byte < 0x20 || byte == 0x7F) {
            appendCode(out, byte);
            continue;
        }
        // A C1 control (U+0080 to U+009F, C2 80 to C2 9F): U+009B is a terminal's CSI as ESC [ is.
        if (byte == 0xC2 && i + 1 < kept.size()) {
            const auto next = static_cast<unsigned char>(kept[i + 1]);
            if (next >= 0x80 && next <= 0x9F) {
                appendCode(out, next);
                ++i;
                continue;
            }
        }
        out += kept[i];
    }
    if (kept.size() == text.size()) return out.append(quote);
    return out.append("…").append(quote) + " (a text of " + std::to_string(text.size()) + " bytes)";
}

}  // namespace

std::string quotedText(std::string_view text, std::size_t shown) {
    return shownBetween("\"", text, shown);
}

std::string unquotedText(std::string_view text, std::size_t shown) {
    return shownBetween("", text, shown);
}

std::string shownValue(const nlohmann::json& value) {
    if (value.is_object()) return "an object";
    if (value.is_array()) return "an array";
    if (value.is_string()) return quotedText(value.get_ref<const std::string&>(), kShownTextBytes);
    return value.dump();
}

}  // namespace vorn
