/*
 * Judges a name by its bytes alone, without touching the disk, and hands back the reason for a
 * refusal as text, so an empty result means the name passes. The saved-file check runs the general
 * one first and looks at the ending only when that finds nothing.
 */
#include "app/FileNames.h"

#include <algorithm>
#include <cctype>

namespace vorn {

namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    // std::tolower is undefined for negative values other than EOF, and a char above 0x7f can be
    // negative, hence the unsigned char parameter.
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

}  // namespace

std::string fileNameFault(std::string_view name, std::size_t added) {
    if (name.empty()) return "no file name";
    if (name == "." || name == "..") return "\"" + std::string(name) + "\" names a folder, not a file";
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) return "a file name holds no control character";
        if (c == '/') return "a file name holds no \"/\"";
    }
    if (isBlank(name.front()) || isBlank(name.back())) return "a file name has no blanks around it";
    if (name.size() + added > kLongestFileName) {
        // The subtraction is unsigned and would wrap if added passed the limit. With added 5, a
        // 251-byte name is refused and the room given is 250.
        const std::size_t room = added < kLongestFileName ? kLongestFileName - added : 0;
        return "a file name of at most " + std::to_string(room) + " bytes" +
               (added > 0
                    ? " (what is added to it takes the rest of " + std::to_string(kLongestFileName) + ")"
                    : std::string()) +
               ", not " + std::to_string(name.size());
    }
    return {};
}

std::string savedFileNameFault(std::string_view name, std::string_view extension) {
    std::string fault = fileNameFault(name);
    if (!fault.empty()) return fault;
    // The strict comparison refuses a bare ".json" and runs first, so the subtraction after it
    // cannot wrap.
    const bool ends = name.size() > extension.size() &&
                      lower(name.substr(name.size() - extension.size())) == lower(extension);
    if (!ends) return "the folder lists only names ending in \"" + std::string(extension) + "\"";
    return {};
}

}  // namespace vorn
