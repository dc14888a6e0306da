#pragma once
// Temporary folders for tests: each test works in a folder of its own, and each test that starts
// processes or uses named objects keeps its platform state in a folder of its own, so tests run
// in parallel.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

namespace vorn::test {

// A fresh temporary folder, removed with everything in it at the end.
class TempFolder {
  public:
    explicit TempFolder(const std::string& prefix = "vorn-test");
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // Writes a file (creating its folders) and returns its path.
    std::filesystem::path write(const std::filesystem::path& relative, const std::string& content) const;
    std::filesystem::path makeFolder(const std::filesystem::path& relative) const;

  private:
    std::filesystem::path path_;
};

// A temporary folder that is the platform state folder (QUORL_STATE_DIR) while it lives.
class StateFolder {
  public:
    StateFolder();
    ~StateFolder();
    StateFolder(const StateFolder&) = delete;
    StateFolder& operator=(const StateFolder&) = delete;

    const std::filesystem::path& path() const { return folder_.path(); }

  private:
    TempFolder folder_;
};

// Makes a temporary folder the working folder for one test and goes back afterwards.
class ScopedWorkingFolder {
  public:
    ScopedWorkingFolder();
    ~ScopedWorkingFolder();
    ScopedWorkingFolder(const ScopedWorkingFolder&) = delete;
    ScopedWorkingFolder& operator=(const ScopedWorkingFolder&) = delete;

    const std::filesystem::path& path() const { return folder_.path(); }

  private:
    TempFolder folder_;
    std::filesystem::path previous_;
};

// Registered once per test program whose tests share named objects: one state folder for the
// whole program.
class StateFolderEnvironment : public ::testing::Environment {
  public:
    void SetUp() override { folder_ = std::make_unique<StateFolder>(); }
    void TearDown() override { folder_.reset(); }

  private:
    std::unique_ptr<StateFolder> folder_;
};

// A test fixture with a state folder of its own (`state_`) for each test.
class StateFolderTest : public ::testing::Test {
  protected:
    void SetUp() override {
        folder_ = std::make_unique<StateFolder>();
        state_ = folder_->path();
    }
    void TearDown() override { folder_.reset(); }

    std::filesystem::path state_;

  private:
    std::unique_ptr<StateFolder> folder_;
};

}  // namespace vorn::test
