#include "app/PlatformSettings.h"

#include "app/AppSettingsManager.h"
#include "app/GlobalSettings.h"

namespace vorn {

AppSettings PlatformSettings::getSettings() {
    return GlobalSettings::instance().get();
}

void PlatformSettings::setSettings(const AppSettings& settings) {
    // The manager first: when it cannot be had, the global settings stay as they were.
    AppSettingsManager::getInstance().setSettings(settings);
    GlobalSettings::instance().set(settings);
}

std::int32_t PlatformSettings::isClientSku() {
    return GlobalSettings::instance().get().isClientSku;
}

std::int32_t PlatformSettings::getPlatformFamily() {
    return GlobalSettings::instance().get().platformFamily;
}

}  // namespace vorn
