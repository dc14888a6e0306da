#pragma once
// Script files live in the user's script folder: a client's path is taken only when, with ".."
// and links resolved, it names a file there (a bare name names one there); the file itself must
// be a regular file and is never reached through a link. A save replaces the file whole.

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace vorn {

// The file the client's path names inside the folder. Throws std::runtime_error with the reason
// when the path leaves the folder, names no file, or names a link or anything but a regular file;
// with mustExist also when nothing is there.
std::filesystem::path scriptFilePath(const std::string& requested, const std::string& folder, bool mustExist);

// The largest script file read: far above what a save of a long script writes (a 200,000-row script
// is about 20 MB), and far below what would take the host's memory to read and hold.
inline constexpr std::uintmax_t kMaxScriptFileBytes = std::uintmax_t{256} << 20;

// A script file larger than kMaxScriptFileBytes; what() names its size and the bound.
struct ScriptFileTooLarge : std::runtime_error {
    explicit ScriptFileTooLarge(std::uintmax_t bytes);
};

// The whole file; throws ScriptFileTooLarge for a file past the bound (before reading it),
// std::bad_alloc when its text cannot be held, std::runtime_error with the reason otherwise.
std::string readScriptFile(const std::filesystem::path& file);

// Writes the text to a new file beside the target and renames it over the target, so a failure
// leaves the old file as it was; throws std::runtime_error with the reason.
void writeScriptFile(const std::filesystem::path& file, const std::string& text);

}  // namespace vorn
