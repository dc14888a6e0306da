#pragma once
// Temporary folders for the SDK's tests: each test works in a folder of its own, and each test
// process keeps its platform state (named objects) in a folder of its own, so tests run in
// parallel.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace sdktest {

class TempFolder {
  public:
    TempFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "vorn-sdk-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            throw std::system_error(errno, std::generic_category(), "mkdtemp");
        }
        path_ = pattern;
    }
    ~TempFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

// Makes a temporary folder the working folder for one test and goes back afterwards.
class ScopedWorkingFolder {
  public:
    ScopedWorkingFolder() : previous_(std::filesystem::current_path()) {
        std::filesystem::current_path(folder_.path());
    }
    ~ScopedWorkingFolder() {
        std::error_code ignored;
        std::filesystem::current_path(previous_, ignored);
    }
    const std::filesystem::path& path() const { return folder_.path(); }

  private:
    TempFolder folder_;
    std::filesystem::path previous_;
};

// Registered once per test program that uses named objects: a state folder of its own.
class StateFolderEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        folder_ = std::make_unique<TempFolder>();
        ::setenv("QUORL_STATE_DIR", folder_->path().c_str(), 1);
    }
    void TearDown() override { folder_.reset(); }

  private:
    std::unique_ptr<TempFolder> folder_;
};

}  // namespace sdktest
