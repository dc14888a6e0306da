// The program's owner without the hardware, as a tool or test of the command table has it: the
// process-wide accessors answer its objects.
#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "app/ServiceManager.h"
#include "app/tests/CommandTestSupport.h"
#include "controls/CpuControlsAgent.h"
#include "program/Program.h"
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

}  // namespace
}  // namespace vorn
