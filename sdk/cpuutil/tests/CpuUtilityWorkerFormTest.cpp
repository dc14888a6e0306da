// The CPU utility library as the power-level worker carries it: the worker's version record.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "sdk/cpuutil/CpuUtility.h"

namespace {

std::vector<std::string> fields(const LibVersion& v) {
    return {std::string(v.major, 3), std::string(v.minor, 3), std::string(v.build, 5),
            std::string(v.revision, 5)};
}

TEST(CpuUtilityWorkerForm, EveryStartFillsTheWorkersVersionRecord) {
    // A state folder of its own and no driver to start: the start fails, and fills the record
    // all the same.
    char folder[] = "/tmp/cpuutil-form-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    ::setenv("QUORL_STATE_DIR", folder, 1);
    EXPECT_NE(InitCPUUtility(), 1u);
    LibVersion version{};
    ASSERT_EQ(GetUsrCPUUtilityLibVersion(&version), 1u);
    EXPECT_EQ(fields(version),
              (std::vector<std::string>{std::string("04\0", 3), std::string("02\0", 3),
                                        std::string("0\0\0\0\0", 5), std::string("1013\0", 5)}));
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
}

}  // namespace
