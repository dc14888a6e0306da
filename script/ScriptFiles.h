#pragma once
// Script files live in the user's script folder: a client's path is taken only when, with ".."
// and links resolved, it names a file there (a bare name names one there); the file itself must
// be a regular file and is never reached through a link. A save replaces the file whole.

#include <filesystem>
#include <string>

namespace vorn {

// The file the client's path names inside the folder. Throws std::runtime_error with the reason
// when the path leaves the folder, names no file, or names a link or anything but a regular file;
// with mustExist also when nothing is there.
std::filesystem::path scriptFilePath(const std::string& requested, const std::string& folder, bool mustExist);

// The whole file; throws std::runtime_error with the reason.
std::string readScriptFile(const std::filesystem::path& file);

// Writes the text to a new file beside the target and renames it over the target, so a failure
// leaves the old file as it was; throws std::runtime_error with the reason.
void writeScriptFile(const std::filesystem::path& file, const std::string& text);

}  // namespace vorn
