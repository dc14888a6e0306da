// The process's dispatcher, as the program builds it, over the files shipped beside the executables.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "app/AppHelpers.h"
#include "app/CommandTable.h"
#include "app/GenericCmdContext.h"
#include "app/GenericCmdHandler.h"
#include "app/ServiceManager.h"
#include "app/tests/CommandTestSupport.h"
#include "testing/TempFolder.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

json success(const std::string& command, const json* data = nullptr) {
    json out = {{"Command", command},
                {"CommandStatus", {{"Message", command + " Success"}, {"Status", "Success"}}}};
    if (data != nullptr) out["Data"] = *data;
    return out;
}

// The process's dispatcher with the files shipped beside the executables.
TEST(ShippedCommandsTest, ProcessDispatcherServesGenericAndSolverCommands) {
    test::TempFolder home;
    test::ScopedHome scopedHome(home.path().string());
    test::TempFolder install("vorn-install");
    test::copyShippedFiles(install.path());
    const auto previous = fs::current_path();
    fs::current_path(install.path());
    auto& manager = ServiceManager::getInstance();
    json shipped;
    readJsonFile(GenericCmdContext::kCannedFileName, shipped, ".");
    json components;
    readJsonFile(GenericCmdHandler::kComponentsFileName, components, ".");
    test::RecordingObserver observer;
    manager.setMode(ServiceManager::kObserverMode);
    manager.registerObserver(&observer);
    auto run = [&](const std::string& command) {
        observer.clear();
        manager.processCommand(CommMsg(json{{"Command", command}, {"params", json::object()}}.dump()));
        return observer.texts();
    };

    // Every canned key is shipped; each reply answers its own command.
    for (const auto key : GenericCmdHandler::cannedReplyKeys())
        EXPECT_TRUE(shipped.contains(std::string(key))) << key;
    for (const auto& entry : CommandTable) {
        if (entry.handler != CommandHandlerKind::Generic) continue;
        const auto& own = GenericCmdHandler::ownReplyCommands();
        if (std::find(own.begin(), own.end(), entry.name) != own.end() || entry.name == "TelemetrySettings")
            continue;
        const std::string key(cannedKeyOf(entry.name));
        ASSERT_TRUE(shipped.contains(key)) << key;
        EXPECT_EQ(shipped[key]["Command"], std::string(entry.name)) << key;
        EXPECT_EQ(shipped[key]["CommandStatus"]["Status"], "Success") << key;
        EXPECT_EQ(run(std::string(entry.name)), std::vector<std::string>{shipped[key].dump()}) << entry.name;
    }
    EXPECT_EQ(run("IsKeshHostService"), std::vector<std::string>{shipped["IsVornService"].dump()});
    EXPECT_EQ(run("GetComponentList"),
              std::vector<std::string>{success("GetComponentList", &components).dump()});
    for (const char* solver : {"GetSolverData", "StartSolver", "StopSolver"})
        EXPECT_TRUE(run(solver).empty());
    manager.unregisterObserver(&observer);
    fs::current_path(previous);
}

TEST(ServiceManagerSingletonTest, NoProtocolCommandIsUnknown) {
    // The commands store into the process's global settings.
    test::ScopedProcessSettings processSettings;
    // The table's handlers read their files from the working folder, a copy of the shipped ones.
    test::TempFolder install("vorn-install");
    test::copyShippedFiles(install.path());
    const auto previous = std::filesystem::current_path();
    std::filesystem::current_path(install.path());
    auto& manager = ServiceManager::getInstance();
    std::filesystem::current_path(previous);
    EXPECT_EQ(&manager, &ServiceManager::getInstance());
    test::RecordingObserver observer;
    manager.setMode(ServiceManager::kObserverMode);
    manager.registerObserver(&observer);
    // Names that start work (monitoring, logging, workloads, scripts, controls, graphs) are left
    // out; the rest answer, and none with the unknown-command reply.
    for (const std::string name : {"GetSettings", "GetToolInfo", "GetScriptData", "GetControlData",
                                   "GetWorkLoadData", "RemoveParamFromGraph1"}) {
        observer.clear();
        manager.processCommand(CommMsg(json{{"Command", name}, {"params", json::object()}}.dump()));
        for (const auto& text : observer.texts())
            EXPECT_EQ(text.find("unknwon command"), std::string::npos) << name << ": " << text;
    }
    manager.unregisterObserver(&observer);
}

}  // namespace
}  // namespace vorn
