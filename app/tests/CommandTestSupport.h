#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/AppSettingsManager.h"
#include "app/CommMsg.h"
#include "app/GlobalSettings.h"
#include "app/VornObserver.h"

namespace vorn::test {

// Copies the configuration files shipped beside the executables into a folder of the caller's
// own, where the process's dispatcher is then built: the monitoring engine keeps its run database
// in the working folder, so tests never share one. The feature description, shipped with the
// feature trees, is a bare one where the build has none.
inline void copyShippedFiles(const std::filesystem::path& to) {
    for (const auto& entry : std::filesystem::directory_iterator(VORN_BIN_DIR)) {
        const auto extension = entry.path().extension();
        if (entry.is_regular_file() && (extension == ".json" || extension == ".txt"))
            std::filesystem::copy_file(entry.path(), to / entry.path().filename());
    }
    if (!std::filesystem::exists(to / "monitor_features.json"))
        std::ofstream(to / "monitor_features.json") << R"({"Client":{},"Server":{}})";
}

// Collects what the dispatcher delivers in observer mode.
class RecordingObserver : public VornObserver {
  public:
    void sendResultMsg(CommMsg message) override {
        std::lock_guard lock(mutex_);
        texts_.push_back(message.getData());
    }
    std::vector<std::string> texts() const {
        std::lock_guard lock(mutex_);
        return texts_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        texts_.clear();
    }

  private:
    mutable std::mutex mutex_;  // guards texts_
    std::vector<std::string> texts_;
};

// Points HOME at a folder for the life of the object, then puts the previous value back.
class ScopedHome {
  public:
    explicit ScopedHome(const std::optional<std::string>& home) {
        if (const char* old = std::getenv("HOME")) previous_ = old;
        if (home) {
            ::setenv("HOME", home->c_str(), 1);
        } else {
            ::unsetenv("HOME");
        }
    }
    ~ScopedHome() {
        if (previous_) {
            ::setenv("HOME", previous_->c_str(), 1);
        } else {
            ::unsetenv("HOME");
        }
    }
    ScopedHome(const ScopedHome&) = delete;
    ScopedHome& operator=(const ScopedHome&) = delete;

  private:
    std::optional<std::string> previous_;
};

// Puts the process's settings, the global ones and the settings manager's copy, back as they were
// when the object was made: platform detection and the commands store into them, and later tests
// of the same process expect to find them as they were. The manager, when this is its first use,
// comes from the shipped settings file.
class ScopedProcessSettings {
  public:
    ScopedProcessSettings() : global_(GlobalSettings::instance().get()) {
        const auto previous = std::filesystem::current_path();
        std::filesystem::current_path(VORN_BIN_DIR);
        manager_ = AppSettingsManager::getInstance().getSettings();
        std::filesystem::current_path(previous);
    }
    ~ScopedProcessSettings() {
        AppSettingsManager::getInstance().setSettings(manager_);
        GlobalSettings::instance().set(global_);
    }
    ScopedProcessSettings(const ScopedProcessSettings&) = delete;
    ScopedProcessSettings& operator=(const ScopedProcessSettings&) = delete;

    const AppSettings& manager() const { return manager_; }

  private:
    AppSettings global_;
    AppSettings manager_;
};

}  // namespace vorn::test
