#pragma once

#include <filesystem>
#include <string>

namespace vorn::test {

// A fresh temporary folder for one test, removed with everything in it at the end.
class TestFolder {
  public:
    TestFolder();
    ~TestFolder();
    TestFolder(const TestFolder&) = delete;
    TestFolder& operator=(const TestFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // Writes a file (creating its folders) and returns its path.
    std::filesystem::path write(const std::filesystem::path& relative, const std::string& content) const;
    std::filesystem::path makeFolder(const std::filesystem::path& relative) const;

  private:
    std::filesystem::path path_;
};

}  // namespace vorn::test
