#include "app/QuotedText.h"

#include <cstdio>

namespace vorn {

std::string quotedText(std::string_view text, std::size_t shown) {
    std::string_view kept = text;
    if (text.size() > shown) {
        std::size_t end = shown;
        // Back to the start of a UTF-8 character: a cut one would make the reply no text at all.
        while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
        kept = text.substr(0, end);
    }
    std::string out = "\"";
    for (const char c : kept) {
        if (static_cast<unsigned char>(c) >= 0x20) {
            out += c;
            continue;
        }
        char code[8];
        std::snprintf(code, sizeof code, "\\u%04x", static_cast<unsigned>(static_cast<unsigned char>(c)));
        out += code;
    }
    if (kept.size() == text.size()) return out + "\"";
    return out + "…\" (a text of " + std::to_string(text.size()) + " bytes)";
}

}  // namespace vorn
