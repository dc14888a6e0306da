/*
 * Makes a uniquely named folder below the system's temporary directory, fills it on request, and
 * deletes the whole tree on destruction.
 */
#include "app/tests/TestFolder.h"

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <system_error>

namespace vorn::test {

TestFolder::TestFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vorn_app_test_XXXXXX").string();
    // mkdtemp replaces the X's inside the buffer itself, so path_ can be taken from pattern only
    // afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TestFolder::~TestFolder() {
    // With an error_code, a failed removal is not thrown; an exception leaving a destructor would
    // end the test program.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::filesystem::path TestFolder::write(const std::filesystem::path& relative,
                                        const std::string& content) const {
    const auto file = path_ / relative;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out) throw std::runtime_error("cannot write " + file.string());
    return file;
}

std::filesystem::path TestFolder::makeFolder(const std::filesystem::path& relative) const {
    const auto folder = path_ / relative;
    std::filesystem::create_directories(folder);
    return folder;
}

}  // namespace vorn::test
