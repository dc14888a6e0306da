#pragma once

#include <array>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string_view>
#include <variant>

#include "app/AppSettings.h"

namespace vorn {

class AppSettingsManager;

// One key of "app_settings.json": its name, whether it sits in "Settings"."logSettings"."log"
// rather than directly in "Settings", and the field it fills (the field's type is the key's
// JSON type: number, boolean, text or array of texts). Every key is required.
struct AppSettingsKey {
    using Field = std::variant<std::int32_t AppSettings::*, bool AppSettings::*, std::string AppSettings::*,
                               std::vector<std::string> AppSettings::*>;
    std::string_view name;
    bool inLogBlock;
    Field field;
};

// The keys in the order in which they are read.
inline const std::array<AppSettingsKey, 21> AppSettingsKeys = {{
    {"displayRefreshTime", false, &AppSettings::displayRefreshTime},
    {"pollingTime", false, &AppSettings::pollingTime},
    {"graphUpdatePeriod", false, &AppSettings::graphUpdatePeriod},
    {"displayGraphPoints", false, &AppSettings::displayGraphPoints},
    {"loadLogData", false, &AppSettings::loadLogData},
    {"loadMonitorData", false, &AppSettings::loadMonitorData},
    {"loadLogSettings", false, &AppSettings::loadLogSettings},
    {"resetControlsOnClose", false, &AppSettings::resetControlsOnClose},
    {"logType", true, &AppSettings::logType},
    {"flag", true, &AppSettings::logFlag},
    {"format", true, &AppSettings::logFormats},
    {"formatUserSelection", true, &AppSettings::logFormatUserSelection},
    {"syncPeriod", true, &AppSettings::logSyncPeriod},
    {"fileName", true, &AppSettings::logFileName},
    {"appendTimeStamp", true, &AppSettings::appendTimeStamp},
    {"MonHelpStatus", false, &AppSettings::MonHelpStatus},
    {"appLogFilePath", true, &AppSettings::appLogFilePath},
    {"appLogFileType", true, &AppSettings::appLogFileType},
    {"logOption", true, &AppSettings::logOption},
    {"logOptionSelection", true, &AppSettings::logOptionSelection},
    {"logStaticData", true, &AppSettings::logStaticData},
}};

// Keys whose value is a period in milliseconds and must be greater than 0.
inline constexpr std::array<std::string_view, 2> AppSettingsPeriodKeys = {"displayRefreshTime",
                                                                          "pollingTime"};

// Maps the manager's settings JSON into its AppSettings; throws the JSON library's type error
// for a missing or mistyped key. Returns 0.
int InitAppSettings(AppSettingsManager& manager);

// Loads "app_settings.json" once and keeps the loaded JSON and its own copy of the settings.
// The settings are read and replaced from several threads: mutex_ guards settings_.
class AppSettingsManager {
  public:
    static constexpr const char* kFileName = "app_settings.json";

    // The process's manager, created on the first call. A failed creation keeps nothing, so a
    // later call tries again.
    static AppSettingsManager& getInstance();

    // Loads the settings file found by name below the given folder (the working folder for the
    // process's manager).
    explicit AppSettingsManager(const std::filesystem::path& searchRoot = ".");

    // Builds the manager from an already parsed settings document.
    explicit AppSettingsManager(nlohmann::json settingsJson);

    AppSettings getSettings() const;
    void setSettings(const AppSettings& settings);

    const nlohmann::json& settingsJson() const { return settingsJson_; }

  private:
    friend int InitAppSettings(AppSettingsManager& manager);

    const nlohmann::json settingsJson_;
    mutable std::mutex mutex_;  // guards settings_
    AppSettings settings_;
};

}  // namespace vorn
