#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "app/AppSettings.h"

namespace vorn {

// The operating system's product name and the computer name, as the OS layer reports them.
struct OsNames {
    std::optional<std::string> productName;
    std::optional<std::string> computerName;
};

// Asks the OS layer of the hardware access SDK (osGetProductName, osGetComputerName) for the
// product and computer names; a name whose query fails is not reported and stays "Not Available".
OsNames queryOsNames();

// The state that the generic commands share; the process has one, created on first use and
// never destroyed. Commands run one at a time (the dispatcher serialises them), so it takes no
// lock.
struct GenericCmdContext {
    static constexpr const char* kNotAvailable = "Not Available";
    static constexpr const char* kCannedFileName = "ResponseInpFile.json";

    // Loads the canned replies from "ResponseInpFile.json" found below folder and takes each OS
    // name that is reported. Throws std::runtime_error with the loader's message.
    GenericCmdContext(std::filesystem::path folder, const OsNames& names);

    // The process's context over the working folder. A creation that fails keeps nothing, so the
    // next call tries again.
    static std::shared_ptr<GenericCmdContext> getInstance();

    nlohmann::json cannedResponses;  // the whole content of "ResponseInpFile.json"
    std::int32_t telemetrySetting = 0;
    AppSettings settings;  // working copy, refreshed by each settings command
    std::string osName = kNotAvailable;
    std::string computerName = kNotAvailable;
    std::string platformName = kNotAvailable;  // set by every "GetToolInfo" and "GetTargetInfo"
    // The folder whose files the commands read ("VornComponents.json", "vorn_version.txt"): the
    // working folder, which is the executable's folder.
    std::filesystem::path folder;
};

}  // namespace vorn
