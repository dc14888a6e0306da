/*
 * Passes settings in and out as whole copies under one lock, so a caller never sees a
 * half-replaced set.
 */
#include "app/GlobalSettings.h"

namespace vorn {

GlobalSettings& GlobalSettings::instance() {
    static GlobalSettings settings;
    return settings;
}

AppSettings GlobalSettings::get() const {
    std::lock_guard lock(mutex_);
    return settings_;
}

void GlobalSettings::set(const AppSettings& settings) {
    std::lock_guard lock(mutex_);
    settings_ = settings;
}

}  // namespace vorn
