/*
 * Translates Windows-style paths to places on the host, by text and environment alone, without
 * checking that the target exists. mapWindowsPath recognises a few well-known leading folders,
 * picks the matching host folder and lets joinUnder append the remaining components;
 * executablePath adds suffix removal on top. Who started the program, and so where documents go,
 * is worked out from SUDO_USER, HOME and the user database on each call. Mapping a temporary path
 * has a side effect, as tempFolder creates its directory.
 */
#include "platform/win/Paths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <optional>
#include <vector>

#include "platform/machine/PlatformState.h"

namespace vorn::win {

namespace {

namespace fs = std::filesystem;

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) ==
                      std::tolower(static_cast<unsigned char>(b));
           });
}

// Splits "a\b/c" into its non-empty components.
std::vector<std::string> components(std::string_view path) {
    std::vector<std::string> out;
    std::string part;
    for (char c : path) {
        if (c == '\\' || c == '/') {
            if (!part.empty()) {
                out.push_back(part);
            }
            part.clear();
        } else {
            part += c;
        }
    }
    if (!part.empty()) {
        out.push_back(part);
    }
    return out;
}

// Parts before `from` are those the base already stands for. With parts Temp, a, .., .., b and
// from 1, the walk enters a, returns to base, ignores the second ".." and ends at base/b.
std::string joinUnder(const fs::path& base, const std::vector<std::string>& parts, std::size_t from) {
    fs::path p = base;
    for (std::size_t i = from; i < parts.size(); ++i) {
        // ".." cannot climb out of the folder a Windows root stands for.
        if (parts[i] == "..") {
            if (p != base) {
                p = p.parent_path();
            }
            continue;
        }
        if (parts[i] != ".") {
            p /= parts[i];
        }
    }
    return p.string();
}

// The copy is shallow: its strings still live in storage owned by the C library, which a later
// user lookup may overwrite, so callers copy what they need at once.
std::optional<struct passwd> startingUser() {
    struct passwd* pw = nullptr;
    const char* sudoUser = std::getenv("SUDO_USER");
    if (::getuid() == 0 && sudoUser != nullptr && *sudoUser != '\0') {
        pw = ::getpwnam(sudoUser);
    }
    // Also reached when SUDO_USER names no known account.
    if (pw == nullptr) {
        pw = ::getpwuid(::getuid());
    }
    if (pw == nullptr) {
        return std::nullopt;
    }
    return *pw;
}

}  // namespace

fs::path installationFolder() {
    return vorn::platform::executableDirectory();
}

fs::path documentsFolder() {
    const char* sudoUser = std::getenv("SUDO_USER");
    bool invokedBySudo = ::getuid() == 0 && sudoUser != nullptr && *sudoUser != '\0';
    // Under sudo, HOME may be root's, so the user database decides instead.
    if (!invokedBySudo) {
        if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
            return fs::path(home) / "Documents";
        }
    }
    if (auto pw = startingUser(); pw && pw->pw_dir != nullptr) {
        return fs::path(pw->pw_dir) / "Documents";
    }
    return fs::path("/tmp") / "Documents";
}

fs::path tempFolder() {
    fs::path dir = vorn::platform::stateDirectory() / "Temp";
    std::error_code ec;
    // mkdir makes one level only, so the state folder itself must exist by now. The umask may
    // narrow the mode.
    if (!fs::is_directory(dir, ec)) {
        ::mkdir(dir.c_str(), 0755);
    }
    return dir;
}

std::string startingUserName() {
    if (auto pw = startingUser(); pw && pw->pw_name != nullptr) {
        return pw->pw_name;
    }
    return std::to_string(::getuid());
}

std::string mapWindowsPath(std::string_view path) {
    if (path.starts_with("\\\\.\\") || path.starts_with("\\\\?\\")) {
        return std::string(path);
    }
    const bool drive =
        path.size() >= 2 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':';
    // Without a drive letter nothing is relocated and ".." parts stay; only the separators change.
    if (!drive) {
        std::string out(path);
        std::replace(out.begin(), out.end(), '\\', '/');
        return out;
    }
    // Skipping the two drive characters makes "C:a" and "C:\a" equal. The letter is not looked at
    // until the last case, so "D:\Temp\x" goes to the temporary folder too.
    auto parts = components(path.substr(2));
    auto is = [&](std::size_t i, std::string_view name) {
        // Equal lengths turn the prefix test into a whole-name comparison, so "Temp2" does not
        // pass for "Temp".
        return i < parts.size() && parts[i].size() == name.size() && startsWithNoCase(parts[i], name);
    };
    // The product component is dropped as well: what follows it lands directly in the installation
    // folder, and a path ending at the product maps to that folder itself.
    if ((is(0, "Program Files") || is(0, "Program Files (x86)")) && is(1, "Quorl Corporation")) {
        return joinUnder(installationFolder(), parts, parts.size() > 2 ? 3 : 2);
    }
    // The user component is skipped whatever it says; the starting user's folder is used.
    if (is(0, "Users") && is(2, "Documents")) {
        return joinUnder(documentsFolder(), parts, 3);
    }
    if (is(0, "Temp")) {
        return joinUnder(tempFolder(), parts, 1);
    }
    // Lower case gives "C:" and "c:" one folder. Component names keep their case.
    std::string letter(1, static_cast<char>(std::tolower(static_cast<unsigned char>(path[0]))));
    return joinUnder(vorn::platform::stateDirectory() / "drives" / letter, parts, 0);
}

std::string executablePath(std::string_view windowsPath) {
    std::string mapped = mapWindowsPath(windowsPath);
    for (std::string_view suffix : {".exe", ".sys", ".dll"}) {
        if (mapped.size() > suffix.size() &&
            startsWithNoCase(std::string_view(mapped).substr(mapped.size() - suffix.size()), suffix)) {
            mapped.resize(mapped.size() - suffix.size());
            // Only one suffix goes: "a.sys.exe" becomes "a.sys", which a further round would
            // shorten again.
            break;
        }
    }
    return mapped;
}

}  // namespace vorn::win
