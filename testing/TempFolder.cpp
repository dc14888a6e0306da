/*
 * Creates uniquely named folders under the system's temporary directory and ties an environment
 * variable or the working folder to the life of one. The destructors ignore file system errors,
 * since they must not throw.
 */
#include "testing/TempFolder.h"

#include <stdlib.h>

#include <cerrno>
#include <fstream>
#include <stdexcept>
#include <system_error>

namespace vorn::test {

TempFolder::TempFolder(const std::string& prefix) {
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    // Replaces the X characters inside `pattern` itself, which is why the string is not const and
    // becomes the path afterwards.
    if (::mkdtemp(pattern.data()) == nullptr)
        throw std::system_error(errno, std::generic_category(), "mkdtemp");
    path_ = pattern;
}

TempFolder::~TempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::filesystem::path TempFolder::write(const std::filesystem::path& relative,
                                        const std::string& content) const {
    const auto file = path_ / relative;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out) throw std::runtime_error("cannot write " + file.string());
    return file;
}

std::filesystem::path TempFolder::makeFolder(const std::filesystem::path& relative) const {
    const auto folder = path_ / relative;
    std::filesystem::create_directories(folder);
    return folder;
}

StateFolder::StateFolder() : folder_("vorn-state") {
    ::setenv("QUORL_STATE_DIR", folder_.path().c_str(), 1);
}

StateFolder::~StateFolder() {
    ::unsetenv("QUORL_STATE_DIR");
}

ScopedWorkingFolder::ScopedWorkingFolder() : previous_(std::filesystem::current_path()) {
    // Reached after `previous_` has been recorded, so the way back is known.
    std::filesystem::current_path(folder_.path());
}

// This body runs before the member `folder_` is destroyed, so the process has left the folder when
// it is removed.
ScopedWorkingFolder::~ScopedWorkingFolder() {
    std::error_code ignored;
    std::filesystem::current_path(previous_, ignored);
}

}  // namespace vorn::test
