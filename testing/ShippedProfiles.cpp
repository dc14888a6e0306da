#include "testing/ShippedProfiles.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>

#include "platform/machine/MachineProfile.h"

namespace vorn::test {
namespace {

// The text of a JSON string starting at `at` (its opening quote), escapes kept as written; `at`
// ends past the closing quote.
std::string stringAt(const std::string& text, std::size_t& at) {
    std::string value;
    for (++at; at < text.size() && text[at] != '"'; ++at) {
        if (text[at] == '\\' && at + 1 < text.size()) value += text[at++];
        value += text[at];
    }
    ++at;
    return value;
}

// The string value of a member of the top-level object, read without building the document: the
// test programs list their cases at each start, and a sanitized program takes most of a second to
// parse every profile whole.
std::optional<std::string> topLevelText(const std::string& text, const std::string& key) {
    int depth = 0;
    for (std::size_t at = 0; at < text.size();) {
        const char c = text[at];
        if (c == '"') {
            const std::string word = stringAt(text, at);
            if (depth != 1) continue;
            std::size_t next = at;
            while (next < text.size() && std::isspace(static_cast<unsigned char>(text[next]))) ++next;
            if (next >= text.size() || text[next] != ':' || word != key) continue;
            ++next;
            while (next < text.size() && std::isspace(static_cast<unsigned char>(text[next]))) ++next;
            if (next >= text.size() || text[next] != '"') return std::nullopt;
            return stringAt(text, next);
        }
        if (c == '{' || c == '[') ++depth;
        if (c == '}' || c == ']') --depth;
        ++at;
    }
    return std::nullopt;
}

}  // namespace

std::vector<std::string> quorlProfileNames() {
    namespace fs = std::filesystem;
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(platform::MachineProfile::profilesDirectory())) {
        if (entry.path().extension() != ".json") continue;
        std::ifstream in(entry.path());
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (topLevelText(text, "vendor") == "GenuineQuorl") names.push_back(entry.path().stem().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace vorn::test
