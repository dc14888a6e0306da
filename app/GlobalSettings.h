#pragma once

#include <mutex>

#include "app/AppSettings.h"

namespace vorn {

// The current settings of the process. Command handlers replace them while other threads take
// copies, so every read and write goes through mutex_, which guards settings_. Starts with the
// defaults of a new AppSettings; the platform context stores the loaded settings into it.
class GlobalSettings {
  public:
    static GlobalSettings& instance();

    AppSettings get() const;
    void set(const AppSettings& settings);

  private:
    mutable std::mutex mutex_;
    AppSettings settings_;
};

}  // namespace vorn
