// The program's owner without the hardware, as a tool or test of the command table has it: the
// process-wide accessors answer its objects.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/ServiceManager.h"
#include "app/tests/CommandTestSupport.h"
#include "controls/CpuControlsAgent.h"
#include "program/Program.h"
#include "program/Subsystems.h"
#include "testing/TempFolder.h"

namespace vorn {
namespace {

TEST(ProgramTest, TheAccessorsAnswerTheObjectsOfTheProgramWithoutTheHardware) {
    test::ScopedProcessSettings processSettings;
    test::TempFolder install("vorn-install");
    test::copyShippedFiles(install.path());
    const auto previous = std::filesystem::current_path();
    std::filesystem::current_path(install.path());
    Program& program = Program::current();
    ServiceManager& dispatcher = program.dispatcher();
    std::filesystem::current_path(previous);

    EXPECT_EQ(&Program::current(), &program);
    EXPECT_EQ(&ServiceManager::getInstance(), &dispatcher);
    EXPECT_EQ(ServiceManager::processInstance(), &dispatcher);
    // One engine behind the engine's handlers and the script runner, made once.
    EXPECT_NE(program.engine(), nullptr);
    EXPECT_EQ(program.engine(), program.engine());
    EXPECT_EQ(program.scriptRunner(), program.scriptRunner());
    // Without the hardware there are no CPU controls, and asking for them says why.
    EXPECT_EQ(CpuControlsAgent::existingInstance(), nullptr);
    try {
        CpuControlsAgent::getInstance();
        ADD_FAILURE() << "a program without the hardware has no CPU controls";
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()),
                  "CpuControlsAgent needs a hardware access facade and a configuration");
    }
}

// One row per reader and per workload: the name each is asked for once, the name a reader is given,
// the one reader that waits for the Level Zero loader, and a maker in every row.
TEST(ProgramTest, EveryReaderAndWorkloadHasOneRow) {
    std::map<std::string, std::string> readerNames;
    std::set<std::string> needLoader;
    for (const auto& row : readers()) {
        EXPECT_TRUE(readerNames.emplace(row.requestName, row.readerName).second) << row.requestName;
        if (row.needsLevelZeroLoader) needLoader.emplace(row.requestName);
        EXPECT_TRUE(row.make) << row.requestName;
    }
    const std::map<std::string, std::string> expected = {
        {"Battery", "Battery"}, {"CPU", "CPU"},   {"CState", "CState"},   {"DG", "DG"},
        {"iVPU", "IVPU"},       {"dVPU", "dVPU"}, {"KORU", "KORU"},       {"Memory", "MEM"},
        {"NVMe", "NVMe"},       {"PCH", "PCH"},   {"PHIDGET", "PHIDGET"}, {"Topology", "Topology"},
        {"VNT", "VNT"},
    };
    EXPECT_EQ(readerNames, expected);
    EXPECT_EQ(needLoader, std::set<std::string>{"DG"});
    std::vector<std::string> workloadNames;
    for (const auto& row : workloads()) {
        workloadNames.emplace_back(row.name);
        EXPECT_TRUE(row.instance) << row.name;
    }
    EXPECT_EQ(workloadNames, (std::vector<std::string>{"CPU", "MEM", "GFX", "DG"}));
}

}  // namespace
}  // namespace vorn
