// The levels the launch table holds for the core workers (coreWorkerLevels) agree with the workers
// themselves: a big-core build's with its calibration (the levels it parses that its level table
// has a unit for with SMT, its level-100 unit alone without) and with the levels the build parses
// when run; a small-core program's with the levels it takes when run.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "testing/WorkerMachine.h"
#include "workloads/CpuLaunchTable.h"

namespace {

using nlohmann::json;
using Levels = std::vector<std::int32_t>;

// Every level the workers take, and levels either side of them.
constexpr std::int32_t kCandidates[] = {-1, 0,  1,  40, 45, 50, 55,  60,  65,        70,
                                        75, 80, 85, 90, 95, 99, 100, 101, 2147483647};

// What the program writes when run with `args` (it ends at once on a refused argument).
std::string outputOf(const std::string& program, const std::string& args) {
    const std::string command = std::string(VORN_BIN_DIR) + "/" + program + " " + args + " 2>&1";
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[256];
        while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
        ::pclose(pipe);
    }
    return out;
}

// The candidates the program parses: run with each, and a last argument it refuses after the level,
// it names the level when it refuses it and the last argument otherwise.
Levels parsedLevels(const std::string& program, const std::string& before, const std::string& after) {
    Levels taken;
    for (const std::int32_t level : kCandidates) {
        const std::string out = outputOf(program, before + std::to_string(level) + after);
        const bool refused = out.find("Invalid level") != std::string::npos;
        EXPECT_TRUE(refused || out.find("ERROR: Invalid ") != std::string::npos) << program << ": " << out;
        if (!refused) taken.push_back(level);
    }
    return taken;
}

TEST(CoreWorkerLevelsTest, TheBigCoreBuildsTakeTheLevelsOfTheirCalibration) {
    vorn::test::WorkerMachine machine("orvane-s");
    const json calibrations = json::parse(std::ifstream(VORN_BIGCORE_CALIBRATIONS));
    const json& builds = calibrations.at("builds");
    ASSERT_EQ(builds.size(), 4u);
    for (const auto& [build, calibration] : builds.items()) {
        SCOPED_TRACE(build);
        const Levels parsed = calibration.at("levels").get<Levels>();
        const json& table = calibration.at("table");
        Levels withSmt;
        Levels withoutSmt;
        for (const std::int32_t level : parsed) {
            if (table.contains(std::to_string(level))) withSmt.push_back(level);
            if (level == 100 && table.contains("100")) withoutSmt.push_back(level);
        }
        std::ranges::sort(withSmt);
        const std::string program = build + ".exe";
        EXPECT_EQ(vorn::coreWorkerLevels(program, true), withSmt);
        EXPECT_EQ(vorn::coreWorkerLevels(program, false), withoutSmt);
        EXPECT_TRUE(vorn::isBigCoreWorker(program));
        // The build parses the levels of its calibration: an SMT flag it refuses follows the level.
        Levels candidates;
        for (const std::int32_t level : kCandidates) {
            if (std::ranges::find(parsed, level) != parsed.end()) candidates.push_back(level);
        }
        EXPECT_EQ(parsedLevels(build, "0 0 0 ", " 1 1 x"), candidates);
    }
}

TEST(CoreWorkerLevelsTest, TheSmallCoreProgramsTakeTheirOwnLevels) {
    vorn::test::WorkerMachine machine("orvane-s");
    for (const char* program : {"ovn_smallcore_stress", "ovnN_smallcore_stress", "ovnPS_smallcore_stress"}) {
        SCOPED_TRACE(program);
        // An SMT word it refuses follows the level.
        const Levels taken = parsedLevels(program, "", " x LP0");
        EXPECT_FALSE(taken.empty());
        for (const bool smt : {true, false}) {
            EXPECT_EQ(vorn::coreWorkerLevels(std::string(program) + ".exe", smt), taken);
        }
        EXPECT_FALSE(vorn::isBigCoreWorker(std::string(program) + ".exe"));
    }
}

}  // namespace
