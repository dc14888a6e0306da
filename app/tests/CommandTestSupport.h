#pragma once

#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/CommMsg.h"
#include "app/VornObserver.h"

namespace vorn::test {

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

}  // namespace vorn::test
