#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vorn {

// The one settings record of the application: the user-adjustable part comes from
// "app_settings.json", the runtime part (user folders, SKU, platform identity) is filled in later.
struct AppSettings {
    std::int32_t displayRefreshTime = 0;
    std::int32_t pollingTime = 0;
    std::int32_t graphUpdatePeriod = 0;
    bool displayGraphPoints = false;
    bool loadLogData = false;
    bool loadMonitorData = false;
    bool loadLogSettings = false;
    bool resetControlsOnClose = false;
    bool MonHelpStatus = false;
    std::string logType;
    std::int32_t logFlag = 0;
    std::vector<std::string> logFormats;
    std::string logFormatUserSelection;
    std::int32_t logSyncPeriod = 0;
    std::string logFileName;
    std::string currentLogFilePath;
    bool appendTimeStamp = true;
    std::string appLogFilePath;
    std::string appLogFileType;
    std::vector<std::string> logOption;
    std::string logOptionSelection;
    std::int32_t logStaticData = 0;
    std::string documentsPath;
    std::string scriptPath;
    std::string alertPath;
    std::string logPath;
    std::string workspacePath;
    // Command-line run: the workspace file loaded, the alert report's file name and the time limit
    // in seconds (0: none).
    std::string workspaceFilePath;
    std::string alertReportFileName;
    std::uint32_t timeToExecute = 0;
    std::int32_t isClientSku = 0;
    std::int32_t platformFamily = 0;
    std::int32_t platformVariant = 1;
    std::string platformDisplayName;
    std::string platformFamilyName;
    std::int32_t processorId = 0;
    std::int32_t steppingId = 0;
    std::int32_t processorSignature = 0;
    std::int32_t hostDeviceId = 0;
    std::int32_t graphicsDeviceId = 0;

    bool operator==(const AppSettings&) const = default;
};

}  // namespace vorn
