#pragma once

#include <cstdint>

#include "app/AppSettings.h"

namespace vorn {

// What the command handlers ask of the platform context: the current settings and the platform
// identity that it stores in them at start-up (SKU flag, family number, display name). The
// platform context fills the global settings before any command runs; these read and write them
// there, so they answer what the context detected and never a value of their own.
struct PlatformSettings {
    // A copy of the global settings.
    static AppSettings getSettings();
    // Replaces the settings manager's copy and the global settings (in memory only; the settings
    // file is never written).
    static void setSettings(const AppSettings& settings);
    // 1 on a client SKU, 0 on a server SKU.
    static std::int32_t isClientSku();
    // The platform family number.
    static std::int32_t getPlatformFamily();
};

}  // namespace vorn
