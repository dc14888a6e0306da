// The form of Plexa the power-level worker carries: its own version record, which its trace and
// container libraries carry too, a start that never looks for an SDEV table (so enhanced accesses
// are sent on a machine that has one), "FACS" asked of the firmware table provider like any other
// name, and no physical allocations.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/machine/MachineProfile.h"
#include "sdk/containers/Containers.h"
#include "sdk/plexa/Plexa.h"
#include "sdk/plexa/PlexaOs.h"
#include "sdk/plexa/tests/Buffer.h"
#include "sdk/plexa/tests/RecordingDevice.h"
#include "sdk/trace/Trace.h"

namespace {

using plexa::test::DeviceScope;
using plexa::test::RecordingDevice;
using plexa::test::Request;

bool answerEverything(const Request&, std::vector<uint8_t>&) {
    return true;
}

std::vector<std::string> fields(const LibVersion& v) {
    return {std::string(v.major, 3), std::string(v.minor, 3), std::string(v.build, 5),
            std::string(v.revision, 5)};
}

TEST(PlexaWorkerForm, AMachineWithAnSdevTableStillGetsEnhancedAccesses) {
    vorn::platform::MachineProfile::useForThisProcess(vorn::platform::MachineProfile::load("pellor-s-sdev"));
    RecordingDevice device(answerEverything);
    DeviceScope scope(device);
    ASSERT_EQ(plexa::probePlatform(), 1u);
    EXPECT_FALSE(plexa::sdevTablePresent());
    device.clear();
    plexa::test::Buffer buffer(4);
    EXPECT_EQ(PCIExRead(0, 0x100, buffer.get()), 1u);
    EXPECT_EQ(DGPCIDeviceRead(0x0200, 0x100, buffer.get()), 1u);
    EXPECT_EQ(device.codes(),
              (std::vector<uint32_t>{plexa::kPlexaPCIExAccess, plexa::kPlexaDGPCIDeviceAccess}));
}

TEST(PlexaWorkerForm, FacsIsAskedOfTheTableProvider) {
    vorn::platform::MachineProfile::useForThisProcess(vorn::platform::MachineProfile::load("pellor-s"));
    RecordingDevice device(answerEverything);
    DeviceScope scope(device);
    // The provider serves no FACS (it lies in physical memory), so the table is missing.
    uint32_t size = 99;
    EXPECT_EQ(GetACPITableEx("FACS", nullptr, &size), 5u);
    EXPECT_EQ(size, 0u);
    EXPECT_TRUE(device.requests().empty());
    uint32_t facpSize = 0;
    EXPECT_EQ(GetACPITableEx("FACP", nullptr, &facpSize), 1u);
    EXPECT_GT(facpSize, 64u);
}

// A state folder of its own for the test's named objects; removed at the end.
class StateFolder {
  public:
    StateFolder() {
        ::mkdtemp(folder_);
        ::setenv("QUORL_STATE_DIR", folder_, 1);
    }
    ~StateFolder() {
        std::error_code ec;
        std::filesystem::remove_all(folder_, ec);
    }
    StateFolder(const StateFolder&) = delete;
    StateFolder& operator=(const StateFolder&) = delete;

  private:
    char folder_[32] = "/tmp/plexa-form-XXXXXX";
};

TEST(PlexaWorkerForm, TheTraceAndContainerLibrariesCarryTheWorkersRevision) {
    StateFolder state;
    // Registering a trace package makes the trace library's handle list, a container.
    DebugHandle* handle = nullptr;
    ASSERT_EQ(DebugRegisterPackage("WorkerForm", &handle), 1u);
    const std::vector<std::string> expected = {std::string("04\0", 3), std::string("02\0", 3),
                                               std::string("00\0\0\0", 5), std::string("1013\0", 5)};
    LibVersion version{};
    ASSERT_EQ(GetDebugLibVersion(&version), 1u);
    EXPECT_EQ(fields(version), expected);
    version = LibVersion{};
    ASSERT_EQ(GetContainerLibVersion(&version), 1u);
    EXPECT_EQ(fields(version), expected);
    EXPECT_EQ(DebugReleasePackage(handle), 1u);
}

// Whether the archive defines the function (nm lists it, by its mangled name, as text "T").
bool defines(const char* archive, const char* function) {
    const std::string command = std::string("nm --defined-only '") + archive +
                                "' 2>/dev/null | grep -q ' T _Z[0-9]*" + function + "[A-Z]'";
    return std::system(command.c_str()) == 0;
}

TEST(PlexaWorkerForm, OnlyTheMainProgramsFormCarriesThePhysicalAllocations) {
    EXPECT_TRUE(defines(PLEXA_MAIN_FORM_ARCHIVE, "ReadMSR")) << "nm lists the functions of an archive";
    EXPECT_TRUE(defines(PLEXA_WORKER_FORM_ARCHIVE, "ReadMSR"));
    for (const char* function : {"AllocatePhysicalMemory", "FreePhysicalMemory"}) {
        EXPECT_TRUE(defines(PLEXA_MAIN_FORM_ARCHIVE, function)) << function;
        EXPECT_FALSE(defines(PLEXA_WORKER_FORM_ARCHIVE, function)) << function;
    }
}

TEST(PlexaWorkerForm, EveryStartFillsTheWorkersVersionRecord) {
    // A state folder of its own and no driver to start: the start fails, and fills the record
    // all the same.
    StateFolder state;
    LibVersion version{};
    ASSERT_EQ(GetPlexaLibVersion(&version), 1u);
    EXPECT_EQ(fields(version), fields(LibVersion{}));
    EXPECT_NE(PlexaInitialize(), 1u);
    ASSERT_EQ(GetPlexaLibVersion(&version), 1u);
    EXPECT_EQ(fields(version),
              (std::vector<std::string>{std::string("04\0", 3), std::string("02\0", 3),
                                        std::string("0\0\0\0\0", 5), std::string("1013\0", 5)}));
}

}  // namespace
