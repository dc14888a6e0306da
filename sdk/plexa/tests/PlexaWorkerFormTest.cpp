// The form of Plexa the power-level worker carries: its own version record, a start that never
// looks for an SDEV table (so enhanced accesses are sent on a machine that has one), and "FACS"
// asked of the firmware table provider like any other name.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/machine/MachineProfile.h"
#include "sdk/plexa/Plexa.h"
#include "sdk/plexa/PlexaOs.h"
#include "sdk/plexa/tests/Buffer.h"
#include "sdk/plexa/tests/RecordingDevice.h"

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

TEST(PlexaWorkerForm, EveryStartFillsTheWorkersVersionRecord) {
    // A state folder of its own and no driver to start: the start fails, and fills the record
    // all the same.
    char folder[] = "/tmp/plexa-form-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    ::setenv("QUORL_STATE_DIR", folder, 1);
    LibVersion version{};
    ASSERT_EQ(GetPlexaLibVersion(&version), 1u);
    EXPECT_EQ(fields(version), fields(LibVersion{}));
    EXPECT_NE(PlexaInitialize(), 1u);
    ASSERT_EQ(GetPlexaLibVersion(&version), 1u);
    EXPECT_EQ(fields(version),
              (std::vector<std::string>{std::string("04\0", 3), std::string("02\0", 3),
                                        std::string("0\0\0\0\0", 5), std::string("1013\0", 5)}));
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
}

}  // namespace
