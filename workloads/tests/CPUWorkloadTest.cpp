// The CPU workload on simulated machines: the argument vectors it starts (recorded, nothing runs),
// the turbo bit, and with the test worker installed under every worker name: the processes it
// starts and ends, the pmax cycle and the turbo check on a clock the test moves.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/PlatformVariants.h"
#include "hardware/tests/SimulatedPackage.h"
#include "testing/TempFolder.h"
#include "testing/TestSupport.h"
#include "workloads/CPUWorkload.h"
#include "workloads/CpuLaunchTable.h"
#include "workloads/TurboCheckCallbacks.h"
#include "workloads/WorkloadResults.h"
#include "workloads/WorkloadSelection.h"
#include "workloads/WorkloadsController.h"
#include "workloads/tests/HeldWorker.h"
#include "workloads/tests/IdleWorkload.h"
#include "workloads/tests/UntilClock.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::eventually;
using test::readLines;
using test::ScopedEnv;

constexpr const char* kWorkerNames[] = {
    "plr_stress",  "peak_stress",          "ovnM_stress",           "ovnP_stress",           "ovnPS_stress",
    "ovnS_stress", "ovn_smallcore_stress", "ovnN_smallcore_stress", "ovnPS_smallcore_stress"};

bool alive(int pid) {
    return test::childPresent(pid);
}

// Kills the workers started from `from` on: those before it were reaped, and their pids may name
// another process by now.
void killFrom(const std::vector<int>& pids, std::size_t from) {
    for (std::size_t i = from; i < pids.size(); ++i) ::kill(pids[i], SIGKILL);
}

AppSettings platform(std::int32_t family, std::int32_t variant) {
    AppSettings settings;
    settings.platformFamily = family;
    settings.platformVariant = variant;
    return settings;
}

json entry(const char* test, json packages, json cores, const char* str) {
    json e = {{"workload", "CPU"},
              {"core-test", test},
              {"pkg-range", std::move(packages)},
              {"core-range", std::move(cores)},
              {"workload-str", str}};
    return e;
}

// A worker folder; with `real`, the test worker under every worker name, else empty files that
// only the program check looks at (process creation is then recorded, nothing runs).
class WorkerFolder {
  public:
    explicit WorkerFolder(bool real, bool withPrograms = true) {
        if (!withPrograms) return;
        for (const char* name : kWorkerNames) {
            if (real) {
                fs::copy_file(VORN_TEST_WORKER, folder.path() / name);
            } else {
                folder.write(name, "");
            }
        }
    }
    fs::path path() const { return folder.path(); }
    fs::path log() const { return folder.path() / "workers.log"; }
    fs::path records() const { return folder.path() / "processes.jsonl"; }

    // The argument vectors recorded, in order.
    std::vector<std::vector<std::string>> recorded() const {
        std::vector<std::vector<std::string>> out;
        for (const auto& line : readLines(records()))
            out.push_back(line.at("argv").get<std::vector<std::string>>());
        return out;
    }
    std::vector<json> events(const char* event) const {
        std::vector<json> out;
        for (auto& line : readLines(log())) {
            if (line.at("event") == event) out.push_back(std::move(line));
        }
        return out;
    }
    std::vector<int> startedPids(const char* program = nullptr) const {
        std::vector<int> out;
        for (const auto& line : events("start")) {
            if (program == nullptr || line.at("program") == program) out.push_back(line.at("pid").get<int>());
        }
        return out;
    }

  private:
    test::TempFolder folder{"vorn-workers"};
};

struct Machine {
    explicit Machine(const char* profile) : package(profile) {}
    test::SimulatedPackage package;
};

std::unique_ptr<CPUWorkload> makeWorkload(Machine& m, const AppSettings& settings,
                                          const WorkerFolder& workers, std::shared_ptr<Clock> clock) {
    return std::make_unique<CPUWorkload>(settings, m.package.access, &m.package.topology,
                                         CPUWorkload::Options{workers.path(), std::move(clock)});
}

// A controller whose CPU kind is the given workload, on a platform variant; its replies are kept.
struct ControllerRig {
    ControllerRig(std::shared_ptr<CPUWorkload> workload, std::int32_t variant)
        : controller(platformOf(std::move(workload), variant), [this](CommMsg reply) {
              replies.push_back(reply.data());
              return true;
          }) {}
    static WorkloadsController::Platform platformOf(std::shared_ptr<CPUWorkload> workload,
                                                    std::int32_t variant) {
        WorkloadsController::Platform machine;
        machine.variant = variant;
        // A Thermal Workload's companion kinds start and stop without workers.
        std::shared_ptr<api::IWorkloadApi> idle = std::make_shared<test::IdleWorkload>();
        machine.getWorkload = [workload, idle](const std::string& kind,
                                               std::shared_ptr<api::IWorkloadApi>& out) {
            out = nullptr;
            if (kind == "CPU") out = workload;
            if (kind == "MEM" || kind == "GFX") out = idle;
            return out ? 0 : 1;
        };
        return machine;
    }
    std::vector<std::string> replies;
    WorkloadsController controller;
};

// A machine, a worker folder whose launches are recorded (nothing runs), and the CPU workload over
// them on a clock the test reads.
struct RecordingRig {
    RecordingRig(const char* profile, std::int32_t family, std::int32_t variant)
        : m(profile),
          record("QUORL_RECORD_PROCESSES", workers.records().string()),
          workload(makeWorkload(m, platform(family, variant), workers, clock)) {}
    Machine m;
    WorkerFolder workers{false};
    ScopedEnv record;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::unique_ptr<CPUWorkload> workload;
};

struct ArgvCase {
    const char* name;
    const char* profile;
    std::int32_t family;
    std::int32_t variant;
    json request;
    std::function<void(const std::vector<std::vector<std::string>>&, Machine&)> check;
};

// One machine per process (the platform keeps the affinity of the first machine it sees), so
// every case is a test of its own.
const std::vector<ArgvCase>& argvCases() {
    static const std::vector<ArgvCase> cases = {
        {"Pellor: AVX2 on processors 2 and 3 at 80", "pellor-s", 2, 7,
         [] {
             json e = entry("AVX2", {0}, {2, 3}, "0;AVX2");
             e["pwr-level"] = 80;
             return e;
         }(),
         [](const auto& argv, Machine&) {
             EXPECT_EQ(argv, (std::vector<std::vector<std::string>>{
                                 {"plr_stress.exe", "3", "80", "0", "2", "1", "0"},
                                 {"plr_stress.exe", "3", "80", "0", "3", "1", "1"}}));
         }},
        {"Pellor: a processor the machine lacks is left out", "pellor-s", 2, 7,
         [] {
             json e = entry("AVX1", {0}, {20, -1, 15}, "0;AVX1");
             e["pwr-level"] = 50;
             return e;
         }(),
         [](const auto& argv, Machine&) {
             EXPECT_EQ(
                 argv,
                 (std::vector<std::vector<std::string>>{{"plr_stress.exe", "3", "50", "0", "15", "1", "1"}}));
         }},
        {"Orvane P: Thermal Workload loads every processor at 90", "orvane-p", 0, 1,
         [] {
             json e = entry("Thermal Workload", {0}, {0}, "3;Thermal Workload");
             e["pwr-level"] = 50;
             return e;
         }(),
         [](const auto& argv, Machine& m) {
             ASSERT_EQ(argv.size(), 20u);
             std::set<std::string> processors;
             int big = 0;
             for (const auto& a : argv) {
                 if (a[0] == "ovnP_stress.exe") {
                     ++big;
                     EXPECT_EQ(a[3], "12");
                     EXPECT_EQ(a[4], "90");
                     processors.insert(a[2]);
                 } else {
                     EXPECT_EQ(a, (std::vector<std::string>{"ovn_smallcore_stress.exe", "100", "1", a[3]}));
                     processors.insert(a[3].substr(2));
                 }
             }
             EXPECT_EQ(big, 12);
             EXPECT_EQ(processors.size(), 20u);
             std::uint64_t misc = 0;
             ASSERT_TRUE(m.package.access->readMsr(0, 0x1A0, &misc));
             EXPECT_NE(misc & (1ull << 38), 0u) << "turbo off while the workload runs";
         }},
        {"Orvane P: TurboTest Big Core loads exactly the two-thread cores", "orvane-p", 0, 1,
         entry("TurboTest Big Core", {0}, json::array(), "11;TurboTest Big Core"),
         [](const auto& argv, Machine& m) {
             std::set<std::string> expected;
             for (std::int32_t core = 0; core < m.package.topology.getCoreCount(0); ++core) {
                 const auto threads = m.package.topology.getCoreThreads(core);
                 if (threads.size() == 2) {
                     for (auto t : threads) expected.insert(std::to_string(t));
                 }
             }
             std::set<std::string> got;
             for (const auto& a : argv) {
                 EXPECT_EQ(a[0], "ovnP_stress.exe");
                 EXPECT_EQ(a[4], "100");
                 got.insert(a[2]);
             }
             EXPECT_EQ(argv.size(), 12u);
             EXPECT_EQ(got, expected);
         }},
        {"Orvane N: a small core at 90 without SMT", "orvane-n", 0, 3,
         [] {
             json e = entry("AVX2", {0}, {2}, "0;AVX2");
             e["pwr-level"] = 90;
             return e;
         }(),
         [](const auto& argv, Machine&) {
             EXPECT_EQ(
                 argv,
                 (std::vector<std::vector<std::string>>{{"ovnN_smallcore_stress.exe", "90", "HT0", "LP2"}}));
         }},
        {"Wendro: two packages, each processor once", "wendro", 1, 6,
         [] {
             json cores = json::array();
             for (int k = 0; k < 64; ++k) cores.push_back(k);
             json e = entry("AVX2", {0, 1}, cores, "4;AVX2");
             e["pwr-level"] = 100;
             return e;
         }(),
         [](const auto& argv, Machine& m) {
             ASSERT_EQ(argv.size(), 64u);
             std::set<std::pair<std::string, std::string>> places;
             for (const auto& a : argv) {
                 ASSERT_EQ(a.size(), 8u);
                 EXPECT_EQ(a[0], "peak_stress.exe");
                 EXPECT_EQ(a[1], std::to_string(0x806F0)) << "signature in decimal, stepping cleared";
                 EXPECT_EQ(a[2], "4");
                 EXPECT_EQ(a[3], "100");
                 places.insert({a[4], a[5]});
             }
             EXPECT_EQ(places.size(), 64u);
             (void)m;
         }},
        {"Wendro-80: group and number of the second package's processors", "wendro-80", 1, 6,
         [] {
             json cores = json::array();
             for (int k = 0; k < 80; ++k) cores.push_back(k);
             json e = entry("avx512", {1}, cores, "5;avx512");
             e["pwr-level"] = 100;
             return e;
         }(),
         [](const auto& argv, Machine& m) {
             ASSERT_EQ(argv.size(), 40u);
             std::set<std::pair<std::string, std::string>> expected;
             for (std::int32_t i = 0; i < 40; ++i) {
                 const auto p = m.package.topology.getOsThreadForLogicalCore(1, i);
                 const auto place = getLogicalProcessorEntry(p);
                 expected.insert({std::to_string(place.group), std::to_string(place.number)});
             }
             std::set<std::pair<std::string, std::string>> got;
             for (const auto& a : argv) got.insert({a[4], a[5]});
             EXPECT_EQ(got, expected);
             EXPECT_NE(argv.front()[4], "0") << "the second package lies in the second group";
         }},
        // rennic-m's big cores run one thread each: they are big by their type, on a platform whose
        // workload fills the core sets (Orvane M's launch table).
        {"Hybrid without SMT: TurboTest Big Core loads the one thread of each big core", "rennic-m", 0, 2,
         entry("TurboTest Big Core", {0}, json::array(), "11;TurboTest Big Core"),
         [](const auto& argv, Machine&) {
             std::vector<std::vector<std::string>> expected;
             for (const char* k : {"0", "1", "2", "3"})
                 expected.push_back({"ovnM_stress.exe", "0", k, "4", "100", "1", "1", "0"});
             EXPECT_EQ(argv, expected);
         }},
    };
    return cases;
}

class CpuArgvTest : public ::testing::TestWithParam<int> {};

TEST_P(CpuArgvTest, ArgumentVectorsOnSimulatedMachines) {
    const ArgvCase& c = argvCases()[static_cast<std::size_t>(GetParam())];
    SCOPED_TRACE(c.name);
    RecordingRig rig(c.profile, c.family, c.variant);
    json request = c.request;
    EXPECT_EQ(rig.workload->Run(request), 0);
    c.check(rig.workers.recorded(), rig.m);
    EXPECT_EQ(rig.workload->GetStatus(), c.request);
    std::int64_t packages = 0;
    for (const auto& p : c.request.at("pkg-range"))
        packages += p.get<int>() < rig.m.package.topology.getPackageCount();
    EXPECT_EQ(rig.clock->nowMs(), 1000 * packages) << "one second after each package";
}

// A case's test name: its machine and its place in the table.
std::string caseName(const char* profile, int index) {
    std::string name = std::string(profile) + "_" + std::to_string(index);
    std::replace(name.begin(), name.end(), '-', '_');
    return name;
}

INSTANTIATE_TEST_SUITE_P(Machines, CpuArgvTest, ::testing::Range(0, static_cast<int>(argvCases().size())),
                         [](const auto& info) {
                             return caseName(argvCases()[static_cast<std::size_t>(info.param)].profile,
                                             info.param);
                         });

// Ranges that name a processor number of 256 or more, or no processor of the machine, are refused
// before anything starts: no worker, no restore run, turbo as it was, no status.
TEST(CPUWorkloadTest, CoreRangesItCannotLoadAreRefusedBeforeAnyStart) {
    struct Case {
        const char* name;
        const char* test;
        json cores;
        bool refused;
    };
    const std::vector<Case> cases = {
        {"300", "AVX2", {300}, true},
        {"256 beside processors of the machine", "AVX2", {0, 1, 256}, true},
        {"256 for a test that loads every processor", "Thermal Workload", {256}, true},
        {"256 for the pmax cycle", "pmax", {256}, true},
        {"only processors the machine lacks", "avx512", {16, 255}, true},
        {"only processors the machine lacks, for AVX1", "AVX1", {17}, true},
        {"a test that loads every processor ignores the range", "ntdp", {16}, false},
        {"the big cores are added to the range", "TurboTest Big Core", {16}, false},
        {"negative numbers only", "AVX2", {-1}, true},
        {"an empty range", "AVX2", json::array(), true},
        {"an empty range for avx512", "avx512", json::array(), true},
        {"negative numbers beside a processor of the machine", "AVX1", {-1, 3}, false},
        {"the big cores fill an empty range", "TurboTest Big Core", json::array(), false},
    };
    Machine m("pellor-s");
    ASSERT_EQ(m.package.topology.getLogicalProcessorCount(), 16);
    auto turboOff = [&] {
        std::uint64_t misc = 0;
        EXPECT_TRUE(m.package.access->readMsr(0, 0x1A0, &misc));
        return (misc & (1ull << 38)) != 0;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WorkerFolder workers(false);
        ScopedEnv record("QUORL_RECORD_PROCESSES", workers.records().string());
        auto clock = std::make_shared<ManualClock>(true);
        auto workload = makeWorkload(m, platform(0, 0), workers, clock);
        json request = entry(c.test, {0}, c.cores, "0;test");
        request["pwr-level"] = 90;
        if (c.refused) {
            EXPECT_THROW(workload->Run(request), std::out_of_range);
            EXPECT_TRUE(workers.recorded().empty());
            EXPECT_FALSE(turboOff());
            EXPECT_EQ(clock->nowMs(), 0);
            EXPECT_TRUE(workload->GetStatus().is_null());
            EXPECT_EQ(workload->listedWorkers(), 0u);
        } else {
            EXPECT_EQ(workload->Run(request), 0);
            EXPECT_FALSE(workers.recorded().empty());
        }
        workload->Stop(request);
    }
}

// Selections that would start no worker: no package of the machine, packages whose processors
// the range does not name, core sets that are empty on the family, or processors the launch table
// gives no program. Each is refused before anything starts (no worker, no restore run, turbo as it
// was, no status), beside a selection of the same machine that starts its workers.
struct SelectionCase {
    const char* name;
    const char* profile;
    std::int32_t family;
    std::int32_t variant;
    json request;
    std::size_t workers;  // 0: refused
};

json withLevel(json e, int level) {
    e["pwr-level"] = level;
    return e;
}

// Every number from `first` to `last`.
json numbers(int first, int last) {
    json out = json::array();
    for (int k = first; k <= last; ++k) out.push_back(k);
    return out;
}

const std::vector<SelectionCase>& selectionCases() {
    static const std::vector<SelectionCase> cases = {
        {"Wendro: the first package's processors on the second package", "wendro", 1, 6,
         withLevel(entry("AVX2", {1}, {0, 1}, "x1"), 80), 0},
        {"Wendro: the second package's own processors", "wendro", 1, 6,
         withLevel(entry("AVX2", {1}, {32, 33}, "x1"), 80), 2},
        {"Wendro: an empty range", "wendro", 1, 6, withLevel(entry("AVX1", {0}, json::array(), "x1"), 80), 0},
        {"Pellor: a package the machine does not have", "pellor-s", 2, 7,
         withLevel(entry("AVX2", {1}, {0, 1}, "x1"), 80), 0},
        {"Pellor: every processor of a package the machine does not have", "pellor-s", 2, 7,
         entry("ntdp", {1}, json::array(), "2;ntdp"), 0},
        {"Pellor: no package at all", "pellor-s", 2, 7,
         entry("Thermal Workload", json::array(), json::array(), "1;Thermal Workload"), 0},
        {"Pellor: the pmax cycle on a package the machine does not have", "pellor-s", 2, 7,
         entry("pmax", {1}, json::array(), "6;pmax"), 0},
        {"Pellor: the turbo check's 2 names the second package", "pellor-s", 2, 7,
         entry("turbo-bin", {2}, json::array(), "8;turbo-bin"), 0},
        // A package number past the 64 names no package: it does not wrap onto the first.
        {"Pellor: package 64 is not package 0", "pellor-s", 2, 7,
         withLevel(entry("AVX2", {64}, {0, 1}, "x1"), 80), 0},
        {"Pellor: the turbo check's 65 is not its 1", "pellor-s", 2, 7,
         entry("turbo-bin", {65}, json::array(), "8;turbo-bin"), 0},
        {"Orvane P: small cores at 60 get no program", "orvane-p", 0, 1,
         withLevel(entry("TurboTest Small Core", {0}, json::array(), "12;TurboTest Small Core"), 60), 0},
        {"Orvane P: small cores at 100", "orvane-p", 0, 1,
         withLevel(entry("TurboTest Small Core", {0}, json::array(), "12;TurboTest Small Core"), 100), 8},
        // Four packages of 96 processors: every package loads, up to the machine's last processor.
        {"Wendro-384: what the catalogue offers, every package and processor", "wendro-384", 1, 6,
         withLevel(entry("AVX2", {0, 1, 2, 3}, numbers(0, 383), "x1"), 100), 384},
        {"Wendro-384: the fourth package's own processors", "wendro-384", 1, 6,
         withLevel(entry("AVX1", {3}, numbers(288, 383), "x1"), 80), 96},
        {"Wendro-384: the third package's own processors", "wendro-384", 1, 6,
         withLevel(entry("avx512", {2}, numbers(192, 287), "x1"), 90), 96},
        {"Wendro-384: the whole range on the fourth package", "wendro-384", 1, 6,
         withLevel(entry("avx512", {3}, numbers(0, 383), "x1"), 100), 96},
        {"Wendro-384: a processor past the machine's last", "wendro-384", 1, 6,
         withLevel(entry("AVX2", {3}, {383, 384}, "x1"), 100), 0},
    };
    return cases;
}

class CpuSelectionTest : public ::testing::TestWithParam<int> {};

TEST_P(CpuSelectionTest, ASelectionThatLoadsNoProcessorIsRefusedBeforeAnyStart) {
    const SelectionCase& c = selectionCases()[static_cast<std::size_t>(GetParam())];
    SCOPED_TRACE(c.name);
    RecordingRig rig(c.profile, c.family, c.variant);
    std::uint64_t before = 0;
    ASSERT_TRUE(rig.m.package.access->readMsr(0, 0x1A0, &before));
    json request = c.request;
    if (c.workers == 0) {
        EXPECT_THROW(rig.workload->Run(request), std::out_of_range);
        EXPECT_TRUE(rig.workers.recorded().empty());
        EXPECT_EQ(rig.clock->nowMs(), 0);
        EXPECT_TRUE(rig.workload->GetStatus().is_null());
        EXPECT_EQ(rig.workload->listedWorkers(), 0u);
        std::uint64_t after = 0;
        ASSERT_TRUE(rig.m.package.access->readMsr(0, 0x1A0, &after));
        EXPECT_EQ(after, before);
    } else {
        EXPECT_EQ(rig.workload->Run(request), 0);
        EXPECT_EQ(rig.workers.recorded().size(), c.workers);
        EXPECT_EQ(rig.workload->GetStatus(), c.request);
        EXPECT_EQ(rig.workload->Stop(request), 0);
    }
}

// One machine per process, as for the argument vectors.
INSTANTIATE_TEST_SUITE_P(Machines, CpuSelectionTest,
                         ::testing::Range(0, static_cast<int>(selectionCases().size())),
                         [](const auto& info) {
                             return caseName(selectionCases()[static_cast<std::size_t>(info.param)].profile,
                                             info.param);
                         });

struct LevelCase {
    const char* name;
    const char* profile;
    std::int32_t variant;
    json request;
    std::string err;      // empty: it runs
    std::size_t workers;  // recorded when it runs
    std::int32_t refusedAs = kCpuTestNotRunnable;
};

// The reason of a level the worker program `program` of `variant` does not take.
std::string notTaken(const char* test, int level, std::int32_t variant, const char* core, const char* program,
                     const char* levels) {
    return std::string(": ") + test + " at level " + std::to_string(level) + " cannot run on " +
           std::string(platformVariantDisplayName(variant)) + ": its " + core + " worker program (" +
           program + ") takes " + levels;
}

const std::vector<LevelCase>& levelCases() {
    const char* bigLevels = "levels 50, 60, 70, 80, 90 or 100";
    const auto pmax = [](int level) { return withLevel(entry("pmax", {0}, json::array(), "6;pmax"), level); };
    static const std::vector<LevelCase> cases = {
        // Orvane S: processors 0 to 11 are big-core threads (ovnP_stress), 12 to 19 small cores
        // (ovn_smallcore_stress, at 100 whatever the level).
        {"Orvane S: pmax at 101 on big and small cores", "orvane-s", 0, pmax(101),
         notTaken("pmax", 101, 0, "big-core", "ovnP_stress", bigLevels), 0},
        {"Orvane S: pmax at 40, which the build parses but has no unit for", "orvane-s", 0, pmax(40),
         notTaken("pmax", 40, 0, "big-core", "ovnP_stress", bigLevels), 0},
        {"Orvane S: pmax-app at 95", "orvane-s", 0,
         withLevel(entry("pmax-app", {0}, json::array(), "7;pmax-app"), 95),
         notTaken("pmax-app", 95, 0, "big-core", "ovnP_stress", bigLevels), 0},
        {"Orvane S: ntdp at -1", "orvane-s", 0, withLevel(entry("ntdp", {0}, json::array(), "2;ntdp"), -1),
         notTaken("ntdp", -1, 0, "big-core", "ovnP_stress", bigLevels), 0},
        {"Orvane S: pmax at 2147483647", "orvane-s", 0, pmax(2147483647),
         notTaken("pmax", 2147483647, 0, "big-core", "ovnP_stress", bigLevels), 0},
        {"Orvane S: AVX2 at 101 on big cores only", "orvane-s", 0,
         withLevel(entry("AVX2", {0}, numbers(0, 11), "4;AVX2"), 101),
         notTaken("AVX2", 101, 0, "big-core", "ovnP_stress", bigLevels), 0},
        {"Orvane S: AVX2 at 101 on small cores only, whose workers run at 100", "orvane-s", 0,
         withLevel(entry("AVX2", {0}, numbers(12, 19), "4;AVX2"), 101), "", 8},
        {"Orvane S: Thermal Workload at 101", "orvane-s", 0,
         withLevel(entry("Thermal Workload", {0}, json::array(), "1;Thermal Workload"), 101),
         notTaken("Thermal Workload", 101, 0, "big-core", "ovnP_stress", bigLevels), 0},
        {"Orvane S: TurboTest Small Core at 101 loads the small cores alone", "orvane-s", 0,
         withLevel(entry("TurboTest Small Core", {0}, json::array(), "12;TurboTest Small Core"), 101), "", 8},
        {"Orvane S: TurboTest Big Core at 101", "orvane-s", 0,
         withLevel(entry("TurboTest Big Core", {0}, json::array(), "11;TurboTest Big Core"), 101),
         notTaken("TurboTest Big Core", 101, 0, "big-core", "ovnP_stress", bigLevels), 0},
        {"Orvane S: AVX2 at 60 on small cores only", "orvane-s", 0,
         withLevel(entry("AVX2", {0}, numbers(12, 19), "4;AVX2"), 60),
         ": the selection loads no processor of this machine: processors 12 to 19 of package 0 are small "
         "cores, and AVX2 at level 60 starts no program on small cores of this machine (its big cores are "
         "processors 0 to 11)",
         0, WorkloadsController::kFailed},
        {"Orvane S: TurboTest Small Core at 70", "orvane-s", 0,
         withLevel(entry("TurboTest Small Core", {0}, json::array(), "12;TurboTest Small Core"), 70),
         ": the selection loads no processor of this machine: processors 12 to 19 of package 0 are small "
         "cores, and TurboTest Small Core at level 70 starts no program on small cores of this machine (its "
         "big cores are processors 0 to 11)",
         0, WorkloadsController::kFailed},
        {"Orvane S: AVX2 at 60 on big and small cores loads the big ones", "orvane-s", 0,
         withLevel(entry("AVX2", {0}, numbers(10, 13), "4;AVX2"), 60), "", 2},
        // ntdp runs on every processor but where the level starts nothing on small cores.
        {"Orvane S: ntdp at 60 runs on the big cores' threads alone", "orvane-s", 0,
         withLevel(entry("ntdp", {0}, json::array(), "2;ntdp"), 60), "", 12},
        {"Orvane S: ntdp at 80 runs on every processor", "orvane-s", 0,
         withLevel(entry("ntdp", {0}, json::array(), "2;ntdp"), 80), "", 20},
        {"Orvane S: pmax at 100", "orvane-s", 0, pmax(100), "", 20},
        {"Orvane S: pmax at 50", "orvane-s", 0, pmax(50), "", 20},
        {"Orvane S: the turbo check runs its passes at 100 whatever it is asked", "orvane-s", 0,
         withLevel(entry("turbo-bin", {1}, json::array(), "8;turbo-bin"), 101), "", 2},
        // The Thermal Workload's row offers 100 alone: on Orvane S it runs there, on every processor.
        {"Orvane S: Thermal Workload at 100 loads every processor, small cores too", "orvane-s", 0,
         withLevel(entry("Thermal Workload", {0}, json::array(), "1;Thermal Workload"), 100), "", 20},
        {"Orvane S: Thermal Workload at 60 (no catalogue to refuse it) loads the big cores' threads alone",
         "orvane-s", 0, withLevel(entry("Thermal Workload", {0}, json::array(), "1;Thermal Workload"), 60),
         "", 12},
        // Orvane P: the Thermal Workload's workers run at 90, so at whatever level it is asked it
        // loads the small cores too.
        {"Orvane P: Thermal Workload asked at 101", "orvane-p", 1,
         withLevel(entry("Thermal Workload", {0}, json::array(), "1;Thermal Workload"), 101), "", 20},
        {"Orvane P: Thermal Workload asked at 60 runs at 90 on every processor", "orvane-p", 1,
         withLevel(entry("Thermal Workload", {0}, json::array(), "1;Thermal Workload"), 60), "", 20},
        {"Orvane P: Thermal Workload asked at 70 runs at 90 on every processor", "orvane-p", 1,
         withLevel(entry("Thermal Workload", {0}, json::array(), "1;Thermal Workload"), 70), "", 20},
        // Orvane M: 2 big cores (ovnM_stress), 8 small cores, one loaded at 70.
        {"Orvane M: pmax at 95", "orvane-m", 2, pmax(95),
         notTaken("pmax", 95, 2, "big-core", "ovnM_stress", bigLevels), 0},
        {"Orvane M: pmax at 70", "orvane-m", 2, pmax(70), "", 5},
        // Small cores alone at a level that starts nothing on them: said so, with the big cores.
        {"Orvane M: AVX2 at 60 on small cores only", "orvane-m", 2,
         withLevel(entry("AVX2", {0}, numbers(4, 11), "4;AVX2"), 60),
         ": the selection loads no processor of this machine: processors 4 to 11 of package 0 are small "
         "cores, and AVX2 at level 60 starts no program on small cores of this machine (its big cores are "
         "processors 0 to 3)",
         0, WorkloadsController::kFailed},
        {"Orvane M: AVX2 at 50 on two small cores", "orvane-m", 2,
         withLevel(entry("AVX2", {0}, json::array({5, 7}), "4;AVX2"), 50),
         ": the selection loads no processor of this machine: processors 5, 7 of package 0 are small cores, "
         "and AVX2 at level 50 starts no program on small cores of this machine (its big cores are "
         "processors 0 to 3)",
         0, WorkloadsController::kFailed},
        {"Orvane M: ntdp at 50 runs on the big cores' threads alone", "orvane-m", 2,
         withLevel(entry("ntdp", {0}, json::array(), "2;ntdp"), 50), "", 4},
        {"Orvane M: ntdp at 90 runs on the big cores' threads and three small cores", "orvane-m", 2,
         withLevel(entry("ntdp", {0}, json::array(), "2;ntdp"), 90), "", 7},
        {"Orvane M: ntdp at 100 runs on every processor", "orvane-m", 2,
         withLevel(entry("ntdp", {0}, json::array(), "2;ntdp"), 100), "", 12},
        {"Orvane M: Thermal Workload at 100 loads every processor, small cores too", "orvane-m", 2,
         withLevel(entry("Thermal Workload", {0}, json::array(), "1;Thermal Workload"), 100), "", 12},
        {"Orvane M: AVX2 at 70 on small cores only loads the first", "orvane-m", 2,
         withLevel(entry("AVX2", {0}, numbers(4, 11), "4;AVX2"), 70), "", 1},
        // Orvane N: small cores alone, whose program takes 80, 90 and 100.
        {"Orvane N: AVX2 at 70", "orvane-n", 3, withLevel(entry("AVX2", {0}, numbers(0, 7), "4;AVX2"), 70),
         notTaken("AVX2", 70, 3, "small-core", "ovnN_smallcore_stress", "levels 80, 90 or 100"), 0},
        {"Orvane N: AVX2 at 80", "orvane-n", 3, withLevel(entry("AVX2", {0}, numbers(0, 7), "4;AVX2"), 80),
         "", 8},
        {"Orvane N: Thermal Workload asked at 100 runs at 90 on every processor", "orvane-n", 3,
         withLevel(entry("Thermal Workload", {0}, json::array(), "1;Thermal Workload"), 100), "", 8},
        {"Orvane PS: Thermal Workload at 100 loads every processor, small cores too", "orvane-ps", 5,
         withLevel(entry("Thermal Workload", {0}, json::array(), "1;Thermal Workload"), 100), "", 20},
        // Orvane PS: the big-core build takes 100 alone; the small cores run at 100.
        {"Orvane PS: AVX2 at 90 on big and small cores", "orvane-ps", 5,
         withLevel(entry("AVX2", {0}, numbers(0, 19), "4;AVX2"), 90),
         notTaken("AVX2", 90, 5, "big-core", "ovnPS_stress", "level 100 only"), 0},
        {"Orvane PS: AVX2 at 90 on small cores only", "orvane-ps", 5,
         withLevel(entry("AVX2", {0}, numbers(12, 19), "4;AVX2"), 90), "", 8},
        // Orvane SBGA: the Thermal Workload's workers run at 80.
        {"Orvane SBGA: Thermal Workload asked at 40", "orvane-sbga", 4,
         withLevel(entry("Thermal Workload", {0}, json::array(), "1;Thermal Workload"), 40), "", 20},
        {"Orvane SBGA: pmax at 40", "orvane-sbga", 4, pmax(40),
         notTaken("pmax", 40, 4, "big-core", "ovnS_stress", bigLevels), 0},
    };
    return cases;
}

class CpuLevelTest : public ::testing::TestWithParam<int> {};

// A level some worker of the selection does not take (a big-core build's level table, a small-core
// program's own levels, as the launch gives each processor its program) would start workers that
// end at once beside others that run: it is refused before anything starts, with the program and
// the levels it takes, by the start and by the script rows' check alike. A level every worker of
// the selection takes starts. A selection of small cores alone, at a level that starts nothing on
// small cores, is refused as such, not as processors the machine lacks.
TEST_P(CpuLevelTest, ALevelSomeWorkerOfTheSelectionDoesNotTakeIsRefusedBeforeAnyStart) {
    const LevelCase& c = levelCases()[static_cast<std::size_t>(GetParam())];
    SCOPED_TRACE(c.name);
    Machine m(c.profile);
    WorkerFolder workers(false);
    ScopedEnv record("QUORL_RECORD_PROCESSES", workers.records().string());
    AppSettings settings = platform(0, c.variant);
    settings.platformDisplayName = std::string(platformVariantDisplayName(c.variant));
    auto clock = std::make_shared<ManualClock>();
    auto workload = std::make_shared<CPUWorkload>(settings, m.package.access, &m.package.topology,
                                                  CPUWorkload::Options{workers.path(), clock});
    ControllerRig rig(workload, c.variant);
    const json row = json::array({c.request});
    if (c.err.empty()) {
        EXPECT_EQ(rig.controller.startRefusal(row, json::object()), "");
        json request = c.request;
        EXPECT_EQ(workload->Run(request), 0);
        EXPECT_EQ(workers.recorded().size(), c.workers);
        EXPECT_EQ(workload->Stop(request), 0);
        return;
    }
    EXPECT_EQ(rig.controller.startRefusal(row, json::object()), c.err.substr(2));
    EXPECT_EQ(rig.controller.StartWorkloads(row, CommMsg(R"({"Command":"StartWorkload"})")), c.refusedAs);
    ASSERT_EQ(rig.replies.size(), 1u);
    EXPECT_EQ(json::parse(rig.replies[0]).at("CommandStatus"),
              json({{"Message", "StartWorkload " + c.err}, {"Status", "error"}}));
    EXPECT_TRUE(workers.recorded().empty());
    EXPECT_EQ(clock->nowMs(), 0);
    EXPECT_EQ(workload->listedWorkers(), 0u);
    EXPECT_EQ(rig.controller.checkAlreadyRunning({{"workload", "CPU"}}), 0);
}

INSTANTIATE_TEST_SUITE_P(Machines, CpuLevelTest, ::testing::Range(0, static_cast<int>(levelCases().size())),
                         [](const auto& info) {
                             return caseName(levelCases()[static_cast<std::size_t>(info.param)].profile,
                                             info.param);
                         });

// On Orvane M a level below 100 loads one, two or three small cores, counted from none at every
// launch: a row's check made while a run loads its small core finds what a start of its own would,
// and each pmax cycle loads as many small cores as the first.
TEST(CPUWorkloadTest, TheSmallCoresALevelLoadsAreCountedAnewAtEveryLaunch) {
    Machine m("orvane-m");
    WorkerFolder workers(false);
    ScopedEnv record("QUORL_RECORD_PROCESSES", workers.records().string());
    AppSettings settings = platform(0, 2);
    settings.platformDisplayName = std::string(platformVariantDisplayName(2));
    auto clock = std::make_shared<ManualClock>();
    auto workload = std::make_shared<CPUWorkload>(settings, m.package.access, &m.package.topology,
                                                  CPUWorkload::Options{workers.path(), clock});
    ControllerRig rig(workload, 2);
    const auto smallCoreWorkers = [&](std::size_t from) {
        const auto argv = workers.recorded();
        return std::count_if(argv.begin() + static_cast<std::ptrdiff_t>(from), argv.end(),
                             [](const auto& a) { return a.at(0) == "ovn_smallcore_stress.exe"; });
    };
    const json small = json::array({withLevel(entry("AVX2", {0}, numbers(4, 11), "4;AVX2"), 70)});
    ASSERT_EQ(rig.controller.StartWorkloads(small, CommMsg(R"({"Command":"StartWorkload"})")), 0);
    EXPECT_EQ(workers.recorded().size(), 1u);
    EXPECT_EQ(rig.controller.startRefusal(
                  json::array({withLevel(entry("AVX2", {0}, numbers(5, 11), "r"), 70)}), json::object()),
              "");
    ASSERT_EQ(rig.controller.StopWorkloads(small, CommMsg(R"({"Command":"StopWorkload"})")), 0);

    json pmax = withLevel(entry("pmax", {0}, json::array(), "6;pmax"), 70);
    pmax["s1"] = 500;
    pmax["s2"] = 700;
    pmax["s0"] = 300;
    const std::size_t before = workers.recorded().size();
    ASSERT_EQ(workload->Run(pmax), 0);
    EXPECT_EQ(workers.recorded().size() - before, 5u);
    EXPECT_EQ(smallCoreWorkers(before), 1);
    // The warm-up, the hold, the pause between cycles and the next cycle's package pause.
    const std::int64_t lengths[] = {500, 700, 300};
    for (int i = 1; i <= 3; ++i) {
        ASSERT_TRUE(clock->waitForBegun(i, 60000));
        ASSERT_TRUE(clock->waitForWaiting(1, 60000));
        clock->advance(lengths[i - 1]);
    }
    ASSERT_TRUE(clock->waitForBegun(4, 60000));
    EXPECT_EQ(workers.recorded().size() - before, 10u);
    EXPECT_EQ(smallCoreWorkers(before + 5), 1) << "the second cycle loads as the first did";
    json stop = {{"workload", "CPU"}, {"core-test", "pmax"}, {"workload-str", "6;pmax"}};
    EXPECT_EQ(workload->Stop(stop), 0);
}

// Where a CPU start looks for the package worker before it starts its own programs (Orvane), a
// start without it says which file is missing, not that the worker's own program is: nothing
// starts and the kind is free.
TEST(CPUWorkloadTest, AStartWithoutThePackageWorkerNamesTheFileItLookedFor) {
    Machine m("orvane-s");
    WorkerFolder workers(false);
    fs::remove(workers.path() / "peak_stress");
    ScopedEnv record("QUORL_RECORD_PROCESSES", workers.records().string());
    std::shared_ptr<CPUWorkload> workload =
        makeWorkload(m, platform(0, 0), workers, std::make_shared<ManualClock>(true));
    ControllerRig rig(workload, 0);
    json avx2 = entry("AVX2", {0}, {0, 1}, "4;AVX2");
    avx2["pwr-level"] = 100;
    EXPECT_NE(rig.controller.StartWorkloads(json::array({avx2}), CommMsg(R"({"Command":"StartWorkload"})")),
              0);
    EXPECT_EQ(
        rig.replies,
        std::vector<std::string>{
            R"({"Command":"StartWorkload","CommandStatus":{"Message":"StartWorkload : ovnP_stress on processor 0 was not started: )" +
            (workers.path() / "peak_stress").string() +
            R"(, which every CPU start on this platform looks for first, is not there; every worker it launched has ended","Status":"error"}})"});
    EXPECT_TRUE(workers.recorded().empty());
    EXPECT_EQ(rig.controller.checkAlreadyRunning({{"workload", "CPU"}}), 0);
}

// Through the controller a range that selects nothing is refused with what it named and what the
// machine has, and the kind stays free: a stop by name is not needed before the next start.
TEST(CPUWorkloadTest, AStartThatSelectsNoProcessorLeavesTheKindFree) {
    Machine m("pellor-s");
    WorkerFolder workers(false);
    ScopedEnv record("QUORL_RECORD_PROCESSES", workers.records().string());
    std::shared_ptr<CPUWorkload> workload =
        makeWorkload(m, platform(0, 0), workers, std::make_shared<ManualClock>(true));
    ControllerRig rig(workload, 0);
    auto& controller = rig.controller;
    auto& replies = rig.replies;
    auto avx2 = [](json packages, json cores) {
        json e = entry("AVX2", std::move(packages), std::move(cores), "x1");
        e["pwr-level"] = 90;
        return json::array({e});
    };
    const CommMsg start(R"({"Command":"StartWorkload"})");
    const CommMsg stop(R"({"Command":"StopWorkload"})");
    const std::string stopError =
        R"({"Command":"StopWorkload","CommandStatus":{"Message":"StopWorkload  : Workload stop error","Status":"error"}})";
    // An empty range, processors of a package the machine lacks, and a processor past the last the
    // machine names: refused with what was named and what it has (a negative one is no number a
    // range takes, refused before the selection is looked at).
    const std::string lacks = "StartWorkload : the selection loads no processor of this machine: packages ";
    const std::string has = "; AVX2 counts packages from 0, and this machine has package 0";
    const struct {
        json packages;
        json cores;
        std::string message;
    } cases[] = {
        {json::array({0}), json::array(),
         lacks + "0, processors none" + has + " (package 0 holds processors 0 to 15)"},
        {json::array({1}), json::array({0, 1}), lacks + "1, processors 0 to 1" + has},
        {json::array({0}), json::array({3, 256}),
         "StartWorkload : processor 256 is past the last a selection takes (255); this machine has "
         "processors 0 "
         "to 15"},
    };
    for (const auto& c : cases) {
        const json& packages = c.packages;
        const json& cores = c.cores;
        SCOPED_TRACE(packages.dump() + " " + cores.dump());
        replies.clear();
        EXPECT_EQ(controller.StartWorkloads(avx2(packages, cores), start), WorkloadsController::kFailed);
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(json::parse(replies[0]).at("CommandStatus"),
                  json({{"Message", c.message}, {"Status", "error"}}));
        EXPECT_EQ(controller.checkAlreadyRunning({{"workload", "CPU"}}), 0);
        // Nothing started under the name: its stop says so, and leaves the kind free.
        replies.clear();
        EXPECT_EQ(controller.StopWorkloads(avx2(packages, cores), stop), 1);
        EXPECT_EQ(replies, std::vector<std::string>{stopError});
        EXPECT_EQ(controller.checkAlreadyRunning({{"workload", "CPU"}}), 0);
    }
    EXPECT_TRUE(workers.recorded().empty());
    replies.clear();
    EXPECT_EQ(controller.StartWorkloads(avx2({0}, {2}), start), 0);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(json::parse(replies[0])["Data"]["params"]["status"], "Running") << replies[0];
    EXPECT_EQ(workers.recorded().size(), 1u);
    EXPECT_EQ(controller.StopWorkloads(avx2({0}, {2}), stop), 0);
}

// On a machine of two packages: a package past its last, and the turbo check's package 0 (it
// counts packages from 1), each refused with the count the test uses.
TEST(CPUWorkloadTest, ASelectionOfNoPackageNamesHowTheTestCountsThem) {
    Machine m("wendro");
    WorkerFolder workers(false);
    ScopedEnv record("QUORL_RECORD_PROCESSES", workers.records().string());
    std::shared_ptr<CPUWorkload> workload =
        makeWorkload(m, platform(1, 6), workers, std::make_shared<ManualClock>(true));
    ControllerRig rig(workload, 6);
    const std::string lacks = "StartWorkload : the selection loads no processor of this machine: packages ";
    const struct {
        const char* test;
        json packages;
        std::string message;
    } cases[] = {
        {"AVX2", json::array({5}),
         lacks + "5, processors 0 to 79; AVX2 counts packages from 0, and this machine has packages 0 to 1"},
        {"turbo-bin", json::array({0}),
         lacks + "0; turbo-bin counts packages from 1, and this machine has packages 1 to 2"},
        {"turbo-bin", json::array({3}),
         lacks + "3; turbo-bin counts packages from 1, and this machine has packages 1 to 2"},
        {"pmax", json::array({2}),
         lacks + "2; pmax counts packages from 0, and this machine has packages 0 to 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.test) + " " + c.packages.dump());
        rig.replies.clear();
        json e = entry(c.test, c.packages, numbers(0, 79), "x1");
        e["pwr-level"] = 100;
        EXPECT_EQ(rig.controller.StartWorkloads(json::array({e}), CommMsg(std::string("{}"))),
                  WorkloadsController::kFailed);
        ASSERT_EQ(rig.replies.size(), 1u);
        EXPECT_EQ(json::parse(rig.replies[0]).at("CommandStatus"),
                  json({{"Message", c.message}, {"Status", "error"}}));
        EXPECT_EQ(rig.controller.checkAlreadyRunning({{"workload", "CPU"}}), 0);
    }
    EXPECT_TRUE(workers.recorded().empty());
}

TEST(CPUWorkloadTest, MissingCheckedProgramFailsBeforeAnyStart) {
    for (const auto& [family, variant] : {std::pair{2, 7}, std::pair{0, 1}}) {
        Machine m("pellor-s");
        WorkerFolder workers(false, false);
        ScopedEnv record("QUORL_RECORD_PROCESSES", workers.records().string());
        auto workload = makeWorkload(m, platform(family, variant), workers, std::make_shared<ManualClock>());
        json request = entry("ntdp", {0}, json::array(), "2;ntdp");
        EXPECT_EQ(workload->Run(request), CPUWorkload::kMissingProgram);
        // Nothing starts; on Pellor the failed start still restores the power limits.
        const auto restore = std::vector<std::vector<std::string>>{{"plr_stress.exe", "r"}};
        EXPECT_EQ(workers.recorded(), family == 2 ? restore : std::vector<std::vector<std::string>>{});
        EXPECT_TRUE(workload->GetStatus().is_null());
    }
}

TEST(CPUWorkloadTest, ThermalWorkloadTurnsTurboOffUntilTheStop) {
    Machine m("orvane-s");
    WorkerFolder workers(false);
    ScopedEnv record("QUORL_RECORD_PROCESSES", workers.records().string());
    auto workload = makeWorkload(m, platform(0, 0), workers, std::make_shared<ManualClock>());
    auto turboOff = [&] {
        std::uint64_t misc = 0;
        EXPECT_TRUE(m.package.access->readMsr(0, 0x1A0, &misc));
        return (misc & (1ull << 38)) != 0;
    };
    ASSERT_FALSE(turboOff());
    json request = entry("Thermal Workload", {0}, json::array(), "3;Thermal Workload");
    ASSERT_EQ(workload->Run(request), 0);
    EXPECT_TRUE(turboOff());
    EXPECT_EQ(workload->Stop(request), 0);
    EXPECT_FALSE(turboOff());
    // Ended by the destructor instead of a stop.
    ASSERT_EQ(workload->Run(request), 0);
    EXPECT_TRUE(turboOff());
    workload.reset();
    EXPECT_FALSE(turboOff());
}

TEST(CPUWorkloadTest, WorkersRunUntilTheStopAndThePowerLimitsAreRestored) {
    Machine m("pellor-s");
    WorkerFolder workers(true);
    ScopedEnv log("VORN_TEST_WORKER_LOG", workers.log().string());
    auto workload = makeWorkload(m, platform(2, 7), workers, std::make_shared<ManualClock>());
    json request = entry("AVX2", {0}, {2, 3}, "0;AVX2");
    request["pwr-level"] = 80;
    ASSERT_EQ(workload->Run(request), 0);
    ASSERT_TRUE(eventually([&] { return workers.startedPids().size() == 2; }));
    std::vector<std::vector<std::string>> argv;
    for (const auto& line : workers.events("start")) {
        argv.push_back(line.at("argv").get<std::vector<std::string>>());
    }
    std::sort(argv.begin(), argv.end());  // logged in the order the workers came up
    EXPECT_EQ(argv,
              (std::vector<std::vector<std::string>>{{"plr_stress.exe", "3", "80", "0", "2", "1", "0"},
                                                     {"plr_stress.exe", "3", "80", "0", "3", "1", "1"}}));
    const auto pids = workers.startedPids();
    for (int pid : pids) EXPECT_TRUE(alive(pid));
    EXPECT_EQ(workload->listedWorkers(), 2u);

    json stop = {{"workload", "CPU"}, {"core-test", "AVX2"}, {"workload-str", "0;AVX2"}};
    EXPECT_EQ(workload->Stop(stop), 0);
    for (int pid : pids) EXPECT_FALSE(alive(pid));
    EXPECT_EQ(workload->listedWorkers(), 0u);
    EXPECT_TRUE(workload->GetStatus().is_null());
    // The restore run follows the stop.
    ASSERT_TRUE(eventually([&] { return workers.startedPids().size() == 3; }));
    EXPECT_EQ(workers.events("start").back().at("argv"), json({"plr_stress.exe", "r"}));
    // A name that started nothing.
    EXPECT_EQ(workload->Stop(stop), 1);
}

// The stop answers once the restore of the power limits has ended, and reaps it: a restore that
// landed later wrote the limit of before the run over the next one the user set. A restore that
// fails or does not end within its bound is said in the stop's reason, and is ended.
TEST(CPUWorkloadTest, TheStopAnswersOnceThePowerLimitsAreBackOrSaysWhyNot) {
    struct Case {
        const char* name;
        const char* env;  // set for the restore run
        std::int32_t result;
        std::string err;
    };
    const std::vector<Case> cases = {
        {"restored", "VORN_TEST_WORKER_NONE", 0, ""},
        {"the restore fails", "VORN_TEST_WORKER_EXIT", kCpuLimitsNotRestored,
         ": the workers have ended, but the power limits were not restored (plr_stress r ended with exit "
         "code 1)"},
        {"the restore never ends", "VORN_TEST_WORKER_HANG", kCpuLimitsNotRestored,
         ": the workers have ended, but the power limits were not restored (plr_stress r did not end within "
         "3000 ms and was ended)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Machine m("pellor-s");
        WorkerFolder workers(true);
        ScopedEnv log("VORN_TEST_WORKER_LOG", workers.log().string());
        CPUWorkload::Options options{workers.path(), std::make_shared<ManualClock>()};
        options.restoreBoundMs = 3000;
        CPUWorkload workload(platform(2, 7), m.package.access, &m.package.topology, options);
        json request = entry("AVX2", {0}, {2}, "0;AVX2");
        request["pwr-level"] = 80;
        ASSERT_EQ(workload.Run(request), 0);
        ASSERT_TRUE(eventually([&] { return workers.startedPids().size() == 1; }));
        ScopedEnv restore(c.env, "r");
        json stop = {{"workload", "CPU"}, {"core-test", "AVX2"}, {"workload-str", "0;AVX2"}};
        EXPECT_EQ(workload.Stop(stop), c.result);
        EXPECT_EQ(stop.value("err", std::string()), c.err);
        const auto restores = workers.startedPids("plr_stress");
        ASSERT_EQ(restores.size(), 2u);
        EXPECT_EQ(workers.events("start").back().at("argv"), json({"plr_stress.exe", "r"}));
        EXPECT_FALSE(alive(restores.back())) << "the restore has ended and is reaped when the stop answers";
        EXPECT_TRUE(workload.GetStatus().is_null());
    }
}

TEST(CPUWorkloadTest, NoWorkerOutlivesAStopWithoutNameOrTheWorkload) {
    Machine m("pellor-s");
    WorkerFolder workers(true);
    ScopedEnv log("VORN_TEST_WORKER_LOG", workers.log().string());
    auto workload = makeWorkload(m, platform(1, 6), workers, std::make_shared<ManualClock>());
    json request = entry("AVX1", {0}, {0, 1, 2}, "0;AVX1");
    request["pwr-level"] = 100;
    ASSERT_EQ(workload->Run(request), 0);
    ASSERT_TRUE(eventually([&] { return workers.startedPids().size() == 3; }));
    json unnamed = {{"workload", "CPU"}};
    EXPECT_EQ(workload->Stop(unnamed), 0);
    for (int pid : workers.startedPids()) EXPECT_FALSE(alive(pid));

    ASSERT_EQ(workload->Run(request), 0);
    ASSERT_TRUE(eventually([&] { return workers.startedPids().size() == 6; }));
    workload.reset();
    for (int pid : workers.startedPids()) EXPECT_FALSE(alive(pid));
}

// A test the platform's worker program has no load for (at its level) is refused before anything
// starts or changes, with the reason; through the controller the reason is the error reply's and
// the kind stays free.
TEST(CPUWorkloadTest, TestsThePlatformsWorkerCannotRunAreRefusedWithTheReason) {
    const std::string tail =
        " cannot run on Wendro Quorl Processor: its worker program (peak_stress) has no load for it";
    const struct {
        const char* test;
        int level;
        std::string err;  // empty: it runs
    } cases[] = {
        {"Thermal Workload", 100, ": Thermal Workload" + tail},
        {"ntdp", 100, ": ntdp" + tail},
        {"pmax-app", 100, ": pmax-app" + tail},
        {"TurboTest Big Core", 100, ": TurboTest Big Core" + tail},
        {"AVX1", 55, ": AVX1 at level 55" + tail},
        {"AVX1", 50, ""},
        {"AVX2", 55, ""},
    };
    Machine m("wendro");
    AppSettings settings = platform(1, 6);
    settings.platformDisplayName = "Wendro Quorl Processor";
    std::uint64_t turbo = 0;
    ASSERT_TRUE(m.package.access->readMsr(0, 0x1A0, &turbo));
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.test) + " at " + std::to_string(c.level));
        WorkerFolder workers(false);
        ScopedEnv record("QUORL_RECORD_PROCESSES", workers.records().string());
        auto clock = std::make_shared<ManualClock>();
        auto workload = std::make_unique<CPUWorkload>(settings, m.package.access, &m.package.topology,
                                                      CPUWorkload::Options{workers.path(), clock});
        json request = entry(c.test, {0}, {0, 1}, "x1");
        request["pwr-level"] = c.level;
        if (c.err.empty()) {
            EXPECT_EQ(workload->Run(request), 0);
            EXPECT_EQ(workers.recorded().size(), 2u);
            continue;
        }
        EXPECT_EQ(workload->Run(request), kCpuTestNotRunnable);
        EXPECT_EQ(request.value("err", ""), c.err);
        EXPECT_TRUE(workers.recorded().empty());
        EXPECT_EQ(clock->nowMs(), 0);
        EXPECT_TRUE(workload->GetStatus().is_null());
        std::uint64_t after = 0;
        ASSERT_TRUE(m.package.access->readMsr(0, 0x1A0, &after));
        EXPECT_EQ(after, turbo) << "turbo as it was";
    }

    WorkerFolder workers(false);
    ScopedEnv record("QUORL_RECORD_PROCESSES", workers.records().string());
    std::shared_ptr<CPUWorkload> workload =
        std::make_shared<CPUWorkload>(settings, m.package.access, &m.package.topology,
                                      CPUWorkload::Options{workers.path(), std::make_shared<ManualClock>()});
    ControllerRig rig(workload, 6);
    auto& controller = rig.controller;
    auto& replies = rig.replies;
    const json thermal = json::array({entry("Thermal Workload", {0}, json::array(), "3;Thermal Workload")});
    EXPECT_EQ(controller.StartWorkloads(thermal, CommMsg(std::string("{}"))), kCpuTestNotRunnable);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(json::parse(replies[0]).at("CommandStatus"),
              json({{"Message", "StartWorkload : Thermal Workload" + tail}, {"Status", "error"}}));
    EXPECT_EQ(controller.checkAlreadyRunning({{"workload", "CPU"}}), 0);
}

// Workers that have all ended by the end of the launch pause are no run: the start is refused
// with their exit code and nothing of it stays listed. Workers that end later are reaped as they
// end, and once every one has, the workload says so and its cores' workload values read 0.
TEST(CPUWorkloadTest, WorkersThatEndAreReapedAndARunWhoseWorkersAllEndedSaysSo) {
    Machine m("pellor-s");
    const auto reaped = [](int pid) { return !fs::exists("/proc/" + std::to_string(pid)); };
    {
        WorkerFolder workers(true);
        ScopedEnv log("VORN_TEST_WORKER_LOG", workers.log().string());
        ScopedEnv exitOn("VORN_TEST_WORKER_EXIT", "90");
        // The launch pause lasts until both workers have come up and ended.
        auto clock = std::make_shared<test::UntilClock>([&] {
            const auto pids = workers.startedPids();
            return pids.size() == 2 && std::ranges::all_of(pids, test::processEnded);
        });
        auto workload = makeWorkload(m, platform(1, 6), workers, clock);
        json request = entry("AVX2", {0}, {2, 3}, "4;AVX2");
        request["pwr-level"] = 90;
        EXPECT_EQ(workload->Run(request), kWorkersEnded);
        EXPECT_EQ(request.value("err", ""),
                  ": every worker of AVX2 ended at once (the last with exit code 1)");
        EXPECT_EQ(workload->listedWorkers(), 0u);
        EXPECT_TRUE(workload->GetStatus().is_null());
        for (int pid : workers.startedPids()) EXPECT_TRUE(reaped(pid)) << pid;
        // The refused start left no run under its name for a stop to end.
        json stop = {{"workload", "CPU"}, {"core-test", "AVX2"}, {"workload-str", "4;AVX2"}};
        EXPECT_EQ(workload->Stop(stop), 1);
    }
    WorkerFolder workers(true);
    ScopedEnv log("VORN_TEST_WORKER_LOG", workers.log().string());
    auto workload = makeWorkload(m, platform(1, 6), workers, std::make_shared<ManualClock>());
    json request = entry("AVX2", {0}, {2, 3}, "4;AVX2");
    request["pwr-level"] = 90;
    ASSERT_EQ(workload->Run(request), 0);
    ASSERT_TRUE(eventually([&] { return workers.startedPids().size() == 2; }));
    const auto pids = workers.startedPids();
    // One ends: it is reaped while the other still loads its processor.
    ::kill(pids[0], SIGKILL);
    EXPECT_TRUE(eventually([&] { return reaped(pids[0]); }));
    EXPECT_EQ(workload->endedWorkers(), "");
    EXPECT_EQ(workload->GetStatus(), request);
    ::kill(pids[1], SIGKILL);
    EXPECT_TRUE(eventually([&] { return !workload->endedWorkers().empty(); }));
    EXPECT_EQ(workload->endedWorkers(), "every worker of AVX2 has ended (the last with exit code 137)");
    EXPECT_TRUE(reaped(pids[1]));
    EXPECT_TRUE(workload->GetStatus().is_null());
    // The run is still the one a stop by its name ends; the next start begins afresh.
    json stop = {{"workload", "CPU"}, {"core-test", "AVX2"}, {"workload-str", "4;AVX2"}};
    EXPECT_EQ(workload->Stop(stop), 0);
    ASSERT_EQ(workload->Run(request), 0);
    EXPECT_EQ(workload->endedWorkers(), "");
    EXPECT_EQ(workload->Stop(stop), 0);
}

// Test workers that end at their start, saying why, while the mark file exists (as a package worker
// on a host without its instruction set does), run as package workers on the pellor-s topology. The
// start's launch pauses last until its workers have come up (and, while the mark exists, ended);
// the threads' pauses wait for the test. Starts go through a controller.
struct EndingRig {
    static constexpr const char* kReason = "ERROR: processor lacks AVX-512F/VL.";

    // Whether the next start's workers end at their start.
    void endAtOnce(bool on) {
        ending = on;
        if (on) {
            std::ofstream(mark) << "";
        } else {
            fs::remove(mark);
        }
    }
    // The start that follows starts `count` workers.
    void expectStart(std::size_t count) {
        from = workers.startedPids().size();
        expected = from + count;
    }
    std::int32_t start(const json& request) {
        replies().clear();
        return rig.controller.StartWorkloads(json::array({request}),
                                             CommMsg(R"({"Command":"StartWorkload"})"));
    }
    std::int32_t stop(const json& request) {
        return rig.controller.StopWorkloads(json::array({request}), CommMsg(R"({"Command":"StopWorkload"})"));
    }
    std::string lastMessage() {
        return json::parse(replies().back()).at("CommandStatus").at("Message").get<std::string>();
    }
    std::vector<std::string>& replies() { return rig.replies; }
    // Moves the clock through the thread's next `lengths.size()` pauses, one after another, each
    // once it has begun.
    void passPauses(const std::vector<std::int64_t>& lengths) {
        for (const std::int64_t length : lengths) {
            ASSERT_TRUE(clock->manual.waitForBegun(passed + 1, 60000));
            ASSERT_TRUE(clock->manual.waitForWaiting(1, 60000));
            clock->manual.advance(length);
            ++passed;
        }
    }

    Machine m{"pellor-s"};
    WorkerFolder workers{true};
    ScopedEnv log{"VORN_TEST_WORKER_LOG", workers.log().string()};
    fs::path mark = workers.path() / "end-at-once";
    ScopedEnv exitIf{"VORN_TEST_WORKER_EXIT_IF", mark.string()};
    ScopedEnv say{"VORN_TEST_WORKER_SAY", kReason};
    std::atomic<bool> ending{false};
    std::atomic<std::size_t> from{0};
    std::atomic<std::size_t> expected{0};
    int passed = 0;  // the thread's pauses passed so far
    std::shared_ptr<test::SettleClock> clock = std::make_shared<test::SettleClock>([this] {
        const auto pids = workers.startedPids();
        if (pids.size() < expected) return false;
        return !ending || std::all_of(pids.begin() + static_cast<std::ptrdiff_t>(from.load()), pids.end(),
                                      test::processEnded);
    });
    std::shared_ptr<CPUWorkload> workload = makeWorkload(m, platform(1, 6), workers, clock);
    ControllerRig rig{workload, 6};
};

json shortPmax() {
    json e = entry("pmax", {0}, json::array(), "6;pmax");
    e["s1"] = 500;
    e["s2"] = 700;
    e["s0"] = 300;
    return e;
}

// A start whose workers have all ended by the time it would answer is refused with their own reason
// (the last line the last of them wrote), for the per-processor tests, the pmax cycle and the turbo
// check alike: nothing of it stays listed or running, no thread runs, its name ends nothing, and the
// kind is free, so that the next start runs.
TEST(CPUWorkloadTest, AStartWhoseWorkersAllEndAtOnceIsRefusedWithTheirReasonAndTheNextRuns) {
    const struct {
        const char* test;
        json request;
        std::size_t workers;
    } cases[] = {
        {"AVX2", withLevel(entry("AVX2", {0}, {2, 3}, "4;AVX2"), 90), 2},
        {"turbo-bin", entry("turbo-bin", {1}, {0, 1}, "t"), 2},
        {"pmax", shortPmax(), 16},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.test);
        EndingRig rig;
        rig.endAtOnce(true);
        rig.expectStart(c.workers);
        EXPECT_EQ(rig.start(c.request), kWorkersEnded);
        ASSERT_EQ(rig.replies().size(), 1u);
        EXPECT_EQ(rig.lastMessage(), std::string("StartWorkload : every worker of ") + c.test +
                                         " ended at once (the last with exit code 1: " + EndingRig::kReason +
                                         ")");
        EXPECT_EQ(rig.workers.startedPids().size(), c.workers);
        for (int pid : rig.workers.startedPids()) EXPECT_FALSE(alive(pid)) << "reaped";
        EXPECT_EQ(rig.workload->listedWorkers(), 0u);
        EXPECT_EQ(rig.clock->manual.waiting(), 0) << "no thread";
        EXPECT_EQ(rig.rig.controller.checkAlreadyRunning({{"workload", "CPU"}}), 0);
        json byName = c.request;
        EXPECT_EQ(rig.workload->Stop(byName), 1) << "nothing runs under its name";

        rig.endAtOnce(false);
        rig.expectStart(c.workers);
        ASSERT_EQ(rig.start(c.request), 0);
        EXPECT_EQ(rig.lastMessage(), "StartWorkload Success");
        const auto running = rig.workers.startedPids();
        ASSERT_EQ(running.size(), 2 * c.workers);
        for (std::size_t i = c.workers; i < running.size(); ++i) EXPECT_TRUE(alive(running[i]));
        EXPECT_EQ(rig.workload->endedWorkers(), "");
        EXPECT_EQ(rig.stop(c.request), 0);
        for (int pid : rig.workers.startedPids()) EXPECT_FALSE(alive(pid));
    }
}

// A start some of whose workers end at their start while the others run (as the big-core workers of
// an Orvane S given a level they do not take, beside small-core workers at 100) is refused with the
// first ended one's reason, for the per-processor tests, the pmax cycle and the turbo check alike:
// every worker it launched has ended and is reaped, no thread runs, its name ends nothing, and the
// kind is free, so that the next start runs.
TEST(CPUWorkloadTest, AStartSomeOfWhoseWorkersEndAtOnceIsRefusedWithTheFirstOnesReason) {
    const std::string said = R"(ERROR: Invalid level "101". Expected 40, 50, 60, 70, 80, 90, 95 or 100.)";
    const std::string tail = ", with exit code 1: " + said + "); every worker it launched has ended";
    const struct {
        const char* test;
        json request;
        const char* exitOn;   // VORN_TEST_WORKER_EXIT: every big-core worker
        const char* exitArg;  // VORN_TEST_WORKER_EXIT_ARG: one worker
        std::size_t workers;
        std::size_t ending;
        std::string err;
    } cases[] = {
        {"pmax", shortPmax(), "ovnP_stress.exe", nullptr, 20, 12,
         ": 12 of 20 workers of pmax ended at once (the first, ovnP_stress on processor 0" + tail},
        {"AVX2", withLevel(entry("AVX2", {0}, numbers(0, 19), "4;AVX2"), 100), nullptr, "3=LP15", 20, 1,
         ": 1 of 20 workers of AVX2 ended at once (the first, ovn_smallcore_stress on processor 15" + tail},
        {"turbo-bin", entry("turbo-bin", {1}, json::array(), "t"), nullptr, "2=1", 2, 1,
         ": 1 of 2 workers of turbo-bin ended at once (the first, ovnP_stress on processor 1" + tail},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.test);
        Machine m("orvane-s");
        WorkerFolder workers(true);
        ScopedEnv log("VORN_TEST_WORKER_LOG", workers.log().string());
        ScopedEnv say("VORN_TEST_WORKER_SAY", said);
        std::optional<ScopedEnv> exitOn;
        std::optional<ScopedEnv> exitArg;
        if (c.exitOn != nullptr) exitOn.emplace("VORN_TEST_WORKER_EXIT", c.exitOn);
        if (c.exitArg != nullptr) exitArg.emplace("VORN_TEST_WORKER_EXIT_ARG", c.exitArg);
        // The start's launch pauses last until its workers have come up and the ending ones ended.
        std::atomic<std::size_t> from{0};
        std::atomic<std::size_t> ending{c.ending};
        auto clock = std::make_shared<test::SettleClock>([&] {
            const auto pids = workers.startedPids();
            if (pids.size() < from + c.workers) return false;
            const auto ended = std::count_if(pids.begin() + static_cast<std::ptrdiff_t>(from.load()),
                                             pids.end(), test::processEnded);
            return static_cast<std::size_t>(ended) >= ending;
        });
        AppSettings settings = platform(0, 0);
        settings.platformDisplayName = std::string(platformVariantDisplayName(0));
        std::shared_ptr<CPUWorkload> workload = makeWorkload(m, settings, workers, clock);
        ControllerRig rig(workload, 0);
        const json params = json::array({c.request});
        EXPECT_EQ(rig.controller.StartWorkloads(params, CommMsg(R"({"Command":"StartWorkload"})")),
                  kWorkersEnded);
        ASSERT_EQ(rig.replies.size(), 1u);
        EXPECT_EQ(json::parse(rig.replies[0]).at("CommandStatus"),
                  json({{"Message", "StartWorkload " + c.err}, {"Status", "error"}}));
        EXPECT_EQ(workers.startedPids().size(), c.workers);
        for (int pid : workers.startedPids()) EXPECT_FALSE(alive(pid)) << "ended and reaped";
        EXPECT_EQ(workload->listedWorkers(), 0u);
        EXPECT_EQ(clock->manual.waiting(), 0) << "no thread";
        EXPECT_EQ(rig.controller.checkAlreadyRunning({{"workload", "CPU"}}), 0);
        json byName = c.request;
        EXPECT_EQ(workload->Stop(byName), 1) << "nothing runs under its name";

        exitOn.reset();
        exitArg.reset();
        from = c.workers;
        ending = 0;
        rig.replies.clear();
        ASSERT_EQ(rig.controller.StartWorkloads(params, CommMsg(R"({"Command":"StartWorkload"})")), 0);
        ASSERT_EQ(rig.replies.size(), 1u);
        EXPECT_EQ(json::parse(rig.replies[0]).at("CommandStatus").at("Message"), "StartWorkload Success");
        const auto running = workers.startedPids();
        ASSERT_EQ(running.size(), 2 * c.workers);
        for (std::size_t i = c.workers; i < running.size(); ++i) EXPECT_TRUE(alive(running[i]));
        EXPECT_EQ(rig.controller.StopWorkloads(params, CommMsg(R"({"Command":"StopWorkload"})")), 0);
        for (int pid : workers.startedPids()) EXPECT_FALSE(alive(pid));
    }
}

// A later step of the turbo check, or a later cycle of pmax, whose workers all end at their start
// ends the run: the thread ends, the run says why (what the command line reports), and the kind is
// free again without a stop.
TEST(CPUWorkloadTest, ALaterStepOrCycleWhoseWorkersAllEndEndsTheRunAndFreesTheKind) {
    const struct {
        const char* test;
        json request;
        std::size_t workers;
        std::vector<std::int64_t> pauses;  // the thread's pauses up to the next launch
    } cases[] = {
        {"turbo-bin",
         entry("turbo-bin", {1}, {0, 1}, "t"),
         2,
         {CPUWorkload::kTurboStepMs - CPUWorkload::kTurboSettleMs}},
        // s1, s2, s0 and the next cycle's package pause.
        {"pmax", shortPmax(), 16, {500, 700, 300, 1000}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.test);
        EndingRig rig;
        rig.expectStart(c.workers);
        ASSERT_EQ(rig.start(c.request), 0);
        rig.endAtOnce(true);
        ASSERT_NO_FATAL_FAILURE(rig.passPauses(c.pauses));
        ASSERT_TRUE(eventually([&] { return !rig.workload->endedWorkers().empty(); }, 60000));
        EXPECT_EQ(rig.workload->endedWorkers(),
                  std::string("every worker of ") + c.test +
                      " has ended (the last with exit code 1: " + EndingRig::kReason + ")");
        EXPECT_TRUE(eventually([&] { return rig.clock->manual.waiting() == 0; })) << "the thread has ended";
        EXPECT_GT(rig.workers.startedPids().size(), c.workers) << "the next step or cycle was launched";
        EXPECT_EQ(rig.rig.controller.checkStartable({{"workload", "CPU"}}), 0);
        EXPECT_EQ(rig.workload->listedWorkers(), 0u);

        rig.endAtOnce(false);
        const json avx2 = withLevel(entry("AVX2", {0}, {2, 3}, "4;AVX2"), 90);
        rig.expectStart(2);
        ASSERT_EQ(rig.start(avx2), 0);
        EXPECT_EQ(rig.lastMessage(), "StartWorkload Success");
        EXPECT_EQ(rig.workload->endedWorkers(), "");
        EXPECT_EQ(rig.stop(avx2), 0);
        for (int pid : rig.workers.startedPids()) EXPECT_FALSE(alive(pid));
    }
}

// A pmax run is running while the workers of its cycle live, and between its cycles: a start is
// refused then. Once every worker of a cycle is killed, the cycle ends the run: a start sent at
// once after the kill is taken, and without a start the run says that its workers have ended.
TEST(CPUWorkloadTest, APmaxRunWhoseWorkersWereAllKilledFreesTheKind) {
    EndingRig rig;
    const json avx2 = withLevel(entry("AVX2", {0}, {2, 3}, "4;AVX2"), 90);
    const std::string alreadyRunning = "StartWorkload : Workload Already Running";
    rig.expectStart(16);
    ASSERT_EQ(rig.start(shortPmax()), 0);
    EXPECT_EQ(rig.start(avx2), WorkloadsController::kAlreadyRunning) << "its warm-up";
    EXPECT_EQ(rig.lastMessage(), alreadyRunning);
    ASSERT_NO_FATAL_FAILURE(rig.passPauses({500, 700}));
    ASSERT_TRUE(rig.clock->manual.waitForBegun(3));
    EXPECT_EQ(rig.start(avx2), WorkloadsController::kAlreadyRunning) << "between two cycles";
    EXPECT_EQ(rig.lastMessage(), alreadyRunning);
    ASSERT_NO_FATAL_FAILURE(rig.passPauses({300, 1000}));
    ASSERT_TRUE(rig.clock->manual.waitForBegun(5));
    ASSERT_TRUE(eventually([&] { return rig.workers.startedPids().size() == 32; }));
    killFrom(rig.workers.startedPids(), 16);
    // The pauses of the stop the start makes first wait for no new worker.
    rig.expectStart(0);
    ASSERT_EQ(rig.start(avx2), 0);
    EXPECT_EQ(rig.lastMessage(), "StartWorkload Success");
    EXPECT_EQ(rig.clock->manual.waiting(), 0) << "the cycle has ended";
    EXPECT_EQ(rig.workload->listedWorkers(), 2u);
    ASSERT_TRUE(eventually([&] { return rig.workers.startedPids().size() == 34; }));
    EXPECT_EQ(rig.stop(avx2), 0);

    // Killed in its first cycle, with no start after it.
    rig.expectStart(16);
    ASSERT_EQ(rig.start(shortPmax()), 0);
    ASSERT_TRUE(rig.clock->manual.waitForBegun(6));
    ASSERT_TRUE(eventually([&] { return rig.workers.startedPids().size() == 50; }));
    killFrom(rig.workers.startedPids(), 34);
    ASSERT_TRUE(eventually([&] { return !rig.workload->endedWorkers().empty(); }));
    EXPECT_EQ(rig.workload->endedWorkers(), "every worker of pmax has ended (the last with exit code 137)");
    EXPECT_TRUE(eventually([&] { return rig.clock->manual.waiting() == 0; }));
    EXPECT_EQ(rig.rig.controller.checkStartable({{"workload", "CPU"}}), 0);
    for (int pid : rig.workers.startedPids()) EXPECT_FALSE(alive(pid));
}

// Only one CPU run is ever listed: a second start under another name is refused while the first
// runs, so the watch of the run that is listed sees every worker, and each that ends is reaped.
TEST(CPUWorkloadTest, ASecondRunIsRefusedWhileOneIsListedAndItsWorkersAreReapedAsTheyEnd) {
    Machine m("pellor-s");
    WorkerFolder workers(true);
    ScopedEnv log("VORN_TEST_WORKER_LOG", workers.log().string());
    auto workload = std::shared_ptr<CPUWorkload>(
        makeWorkload(m, platform(1, 6), workers, std::make_shared<ManualClock>()));
    ControllerRig rig(workload, 6);
    json first = entry("AVX2", {0}, {2, 3}, "4;AVX2");
    first["pwr-level"] = 90;
    json second = entry("AVX1", {0}, {5}, "7;AVX1");
    second["pwr-level"] = 100;
    ASSERT_EQ(rig.controller.StartWorkloads(json::array({first}), CommMsg(std::string("{}"))), 0);
    ASSERT_TRUE(eventually([&] { return workers.startedPids().size() == 2; }));
    EXPECT_EQ(rig.controller.StartWorkloads(json::array({second}), CommMsg(std::string("{}"))), 2117);
    ASSERT_EQ(rig.replies.size(), 2u);
    EXPECT_EQ(json::parse(rig.replies[1]).at("CommandStatus").at("Message"),
              "StartWorkload : Workload Already Running");
    EXPECT_EQ(workers.startedPids().size(), 2u);
    EXPECT_EQ(workload->listedWorkers(), 2u);
    const auto pids = workers.startedPids();
    ::kill(pids[1], SIGKILL);
    EXPECT_TRUE(eventually([&] { return !fs::exists("/proc/" + std::to_string(pids[1])); })) << "reaped";
    const json stop = json::array({{{"workload", "CPU"}, {"core-test", "AVX2"}, {"workload-str", "4;AVX2"}}});
    EXPECT_EQ(rig.controller.StopWorkloads(stop, CommMsg(std::string("{}"))), 0);
    EXPECT_FALSE(alive(pids[0]));
    ASSERT_EQ(rig.controller.StartWorkloads(json::array({second}), CommMsg(std::string("{}"))), 0);
    EXPECT_TRUE(eventually([&] { return workers.startedPids().size() == 3; }));
    const json stopSecond =
        json::array({{{"workload", "CPU"}, {"core-test", "AVX1"}, {"workload-str", "7;AVX1"}}});
    EXPECT_EQ(rig.controller.StopWorkloads(stopSecond, CommMsg(std::string("{}"))), 0);
    for (int pid : workers.startedPids()) EXPECT_FALSE(alive(pid)) << pid;
}

// Ending the workers pauses once for all of them: a pause per worker held the command thread for
// most of a minute on a machine of hundreds of processors.
TEST(CPUWorkloadTest, AStopPausesOnceForAllItsWorkers) {
    Machine m("pellor-s");
    WorkerFolder workers(true);
    ScopedEnv log("VORN_TEST_WORKER_LOG", workers.log().string());
    auto clock = std::make_shared<ManualClock>();
    auto workload = makeWorkload(m, platform(1, 6), workers, clock);
    json request = entry("AVX1", {0}, json::array(), "0;AVX1");
    for (int core = 0; core < 16; ++core) request["core-range"].push_back(core);
    request["pwr-level"] = 100;
    ASSERT_EQ(workload->Run(request), 0);
    ASSERT_TRUE(eventually([&] { return workers.startedPids().size() == 16; }));
    json stop = {{"workload", "CPU"}, {"core-test", "AVX1"}, {"workload-str", "0;AVX1"}};
    const auto before = clock->now();
    EXPECT_EQ(workload->Stop(stop), 0);
    const auto paused = std::chrono::duration_cast<std::chrono::milliseconds>(clock->now() - before).count();
    // The termination pause (100 ms) and the stop's own second, not 16 termination pauses.
    EXPECT_EQ(paused, 1100);
    for (int pid : workers.startedPids()) EXPECT_FALSE(alive(pid));
}

// A worker the kernel holds (frozen) takes its kill only once it runs again: the stop answers at its
// bound, naming it, and the kind is free; the worker is reaped as soon as it has ended, and the next
// start runs.
TEST(CPUWorkloadTest, AStopWhoseWorkerTheKernelHoldsAnswersAtItsBoundAndSaysWhich) {
    Machine m("pellor-s");
    WorkerFolder workers(true);
    ScopedEnv log("VORN_TEST_WORKER_LOG", workers.log().string());
    auto workload = std::make_shared<CPUWorkload>(
        platform(1, 6), m.package.access, &m.package.topology,
        CPUWorkload::Options{workers.path(), std::make_shared<ManualClock>(), 0, 300});
    ControllerRig rig(workload, 6);
    const json start = json::array({withLevel(entry("AVX2", {0}, {2, 3}, "4;AVX2"), 90)});
    const json stop = json::array({{{"workload", "CPU"}, {"core-test", "AVX2"}, {"workload-str", "4;AVX2"}}});
    ASSERT_EQ(rig.controller.StartWorkloads(start, CommMsg(R"({"Command":"StartWorkload"})")), 0);
    ASSERT_TRUE(eventually([&] { return workers.startedPids().size() == 2; }));
    // The worker of processor 3 (its number within its group, after the signature, test and level)
    // is held; the other ends.
    const std::vector<int> pids = test::pidsHeldOneLast(readLines(workers.log()), 5, "3");
    rig.replies.clear();
    const auto frozen = test::stopWithWorkerHeld(pids[1], [&] {
        return rig.controller.StopWorkloads(stop, CommMsg(R"({"Command":"StopWorkload"})"));
    });
    if (!frozen) GTEST_SKIP() << "no cgroup freezer to hold a worker";
    ASSERT_EQ(rig.replies.size(), 1u);
    EXPECT_EQ(
        json::parse(rig.replies[0]).at("CommandStatus"),
        json({{"Message",
               "StopWorkload : peak_stress on processor 3 has not ended within 300 ms of its kill; it is "
               "reaped once it ends"},
              {"Status", "error"}}));
    EXPECT_FALSE(alive(pids[0]));
    EXPECT_TRUE(alive(pids[1]));
    EXPECT_EQ(workload->listedWorkers(), 0u);
    EXPECT_EQ(rig.controller.checkAlreadyRunning({{"workload", "CPU"}}), 0);
    frozen->thaw();
    EXPECT_TRUE(eventually([&] { return !alive(pids[1]); })) << "reaped once it ended";

    rig.replies.clear();
    ASSERT_EQ(rig.controller.StartWorkloads(start, CommMsg(R"({"Command":"StartWorkload"})")), 0);
    EXPECT_EQ(json::parse(rig.replies[0]).at("CommandStatus").at("Message"), "StartWorkload Success");
    EXPECT_EQ(rig.controller.StopWorkloads(stop, CommMsg(R"({"Command":"StopWorkload"})")), 0);
    for (int pid : workers.startedPids()) EXPECT_FALSE(alive(pid));
}

namespace {

// Lowers this process's soft open-files limit for the life of the object.
class LoweredFileLimit {
  public:
    explicit LoweredFileLimit(rlim_t soft) {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit lowered = saved_;
        lowered.rlim_cur = soft;
        ok_ = ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
    }
    ~LoweredFileLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
    LoweredFileLimit(const LoweredFileLimit&) = delete;
    LoweredFileLimit& operator=(const LoweredFileLimit&) = delete;
    bool ok() const { return ok_; }

  private:
    rlimit saved_{};
    bool ok_ = false;
};

}  // namespace

// A start that runs out of descriptors part way through its launch is refused with the system's
// reason and the worker it could not create: every worker it launched has ended, its name ends
// nothing, and the kind is free for the next start once descriptors are back.
TEST(CPUWorkloadTest, AStartThatCannotCreateEveryWorkerIsRefusedWithTheSystemsReason) {
    Machine m("wendro");
    WorkerFolder workers(true);
    ScopedEnv log("VORN_TEST_WORKER_LOG", workers.log().string());
    std::shared_ptr<CPUWorkload> workload =
        makeWorkload(m, platform(1, 6), workers, std::make_shared<ManualClock>());
    ControllerRig rig(workload, 6);
    const std::vector<std::int32_t> processors = packageProcessors(m.package.topology, 0);
    const json start = json::array({withLevel(entry("AVX2", {0}, json(processors), "4;AVX2"), 100)});
    const json stop = json::array({{{"workload", "CPU"}, {"core-test", "AVX2"}, {"workload-str", "4;AVX2"}}});
    // A first run makes what every later one shares (the output relay, the named objects), so that
    // the limit below counts the workers alone; the relay closes the first run's pipes (two a
    // worker) a moment after its stop, and the limit is taken once at most a few are left.
    const std::size_t idle = test::openDescriptors();
    ASSERT_EQ(rig.controller.StartWorkloads(start, CommMsg(R"({"Command":"StartWorkload"})")), 0);
    EXPECT_EQ(workload->listedWorkers(), processors.size());
    ASSERT_EQ(rig.controller.StopWorkloads(stop, CommMsg(R"({"Command":"StopWorkload"})")), 0);
    ASSERT_TRUE(eventually([&] { return test::openDescriptors() < idle + 8; }));
    rig.replies.clear();
    {
        // Room for a few workers (two descriptors each, and a few more while one is created).
        LoweredFileLimit limit(test::openDescriptors() + 16);
        ASSERT_TRUE(limit.ok());
        EXPECT_EQ(rig.controller.StartWorkloads(start, CommMsg(R"({"Command":"StartWorkload"})")),
                  WorkloadsController::kFailed);
    }
    ASSERT_EQ(rig.replies.size(), 1u);
    const json status = json::parse(rig.replies[0]).at("CommandStatus");
    // The worker it could not create is one past the few that fit.
    const std::string message = status.at("Message").get<std::string>();
    const std::string prefix = "StartWorkload : peak_stress on processor ";
    ASSERT_EQ(message.rfind(prefix, 0), 0u) << message;
    const int failed = std::atoi(message.c_str() + prefix.size());
    const auto place = std::find(processors.begin(), processors.end(), failed);
    ASSERT_NE(place, processors.end()) << message;
    EXPECT_GT(place - processors.begin(), 1) << message;
    EXPECT_LT(place - processors.begin(), 12) << message;
    EXPECT_EQ(status, json({{"Message", prefix + std::to_string(failed) +
                                            " could not be started: Too many open files (error 4); every "
                                            "worker it launched has ended"},
                            {"Status", "error"}}));
    for (int pid : workers.startedPids()) EXPECT_FALSE(alive(pid)) << "ended and reaped";
    EXPECT_EQ(workload->listedWorkers(), 0u);
    EXPECT_EQ(rig.controller.checkAlreadyRunning({{"workload", "CPU"}}), 0);
    json byName = start[0];
    EXPECT_EQ(workload->Stop(byName), 1) << "nothing runs under its name";

    rig.replies.clear();
    ASSERT_EQ(rig.controller.StartWorkloads(start, CommMsg(R"({"Command":"StartWorkload"})")), 0);
    EXPECT_EQ(workload->listedWorkers(), processors.size());
    EXPECT_EQ(rig.controller.StopWorkloads(stop, CommMsg(R"({"Command":"StopWorkload"})")), 0);
    for (int pid : workers.startedPids()) EXPECT_FALSE(alive(pid));
}

// "pmax" on a family whose package workers wait for the event: workers of the pellor-s topology
// with the settings of another family.
class PmaxCycleTest : public ::testing::Test {
  protected:
    void start() {
        workload = makeWorkload(m, platform(3, 11), workers, clock);
        request = entry("pmax", {0}, json::array(), "6;pmax");
        request["s1"] = 500;
        request["s2"] = 700;
        request["s0"] = 300;
        ASSERT_EQ(workload->Run(request), 0);
    }
    // Sixteen workers start before each cycle's first pause: slow under a sanitizer on a busy machine.
    static constexpr int kStartBoundMs = 60000;
    // Moves the clock through the pauses of the cycle up to the start of pause `n` (1: s1, 2: s2,
    // 3: s0, 4: the next cycle's package pause, 5: its s1). The start launches the first cycle's
    // workers and takes its package pause on the command thread, which no stop cuts short.
    void reachPause(int n) {
        const std::int64_t lengths[] = {500, 700, 300, 1000};
        ASSERT_TRUE(clock->waitForBegun(1, kStartBoundMs));
        for (int i = clock->begun(); i < n; ++i) {
            ASSERT_TRUE(clock->waitForBegun(i, kStartBoundMs));
            ASSERT_TRUE(clock->waitForWaiting(1, kStartBoundMs));
            clock->advance(lengths[(i - 1) % 4]);
        }
        ASSERT_TRUE(clock->waitForBegun(n, kStartBoundMs));
        ASSERT_TRUE(clock->waitForWaiting(1, kStartBoundMs));
    }
    void stopAndExpectNoWorker() {
        json stop = {{"workload", "CPU"}, {"core-test", "pmax"}, {"workload-str", "6;pmax"}};
        EXPECT_EQ(workload->Stop(stop), 0);
        EXPECT_EQ(clock->waiting(), 0);
        for (int pid : workers.startedPids()) EXPECT_FALSE(alive(pid)) << pid;
        EXPECT_EQ(workload->listedWorkers(), 0u);
    }

    Machine m{"pellor-s"};
    WorkerFolder workers{true};
    ScopedEnv log{"VORN_TEST_WORKER_LOG", workers.log().string()};
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::unique_ptr<CPUWorkload> workload;
    json request;
};

TEST_F(PmaxCycleTest, WorkersAreReleasedOncePerCycleAfterTheWarmUp) {
    start();
    EXPECT_EQ(clock->nowMs(), 1000) << "the start answers after the package's pause";
    ASSERT_TRUE(clock->waitForBegun(1, kStartBoundMs));
    ASSERT_TRUE(eventually([&] { return workers.events("opened").size() == 16; }, kStartBoundMs));
    EXPECT_TRUE(workers.events("no event").empty());
    EXPECT_TRUE(workload->GetStatus().is_null()) << "a pmax run leaves the status";
    clock->advance(499);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(workers.events("signal").empty()) << "not before the warm-up has passed";
    clock->advance(1);
    ASSERT_TRUE(eventually([&] { return workers.events("signal").size() == 16; }, kStartBoundMs));
    const auto firstCycle = workers.startedPids();
    reachPause(3);
    for (int pid : firstCycle) EXPECT_FALSE(alive(pid)) << "the cycle's workers end before the pause";
    EXPECT_EQ(workload->listedWorkers(), 0u);
    reachPause(4);
    ASSERT_TRUE(eventually([&] { return workers.events("opened").size() == 32; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(workers.events("signal").size(), 16u) << "the new cycle's event starts unsignalled";
    stopAndExpectNoWorker();
    EXPECT_EQ(workers.events("signal").size(), 16u);
}

TEST_F(PmaxCycleTest, StopEndsEveryPauseAtOnce) {
    for (int pause = 1; pause <= 4; ++pause) {
        SCOPED_TRACE(pause);
        clock = std::make_shared<ManualClock>();
        start();
        reachPause(pause);
        stopAndExpectNoWorker();
        workload.reset();
    }
}

// A stop that comes while a pmax cycle launches its workers ends the launch before its next worker:
// stopped in the pause after the second cycle's first package, of two, the cycle starts no worker
// of the second package (one that launched every package first held the stop for seconds on a
// large machine), every worker launched has ended, and the kind is free. Recorded, the launches are
// counted exactly; run, each worker is seen to end.
TEST(CPUWorkloadTest, AStopDuringACyclesLaunchStartsNoFurtherWorker) {
    for (const bool run : {false, true}) {
        SCOPED_TRACE(run ? "run" : "recorded");
        Machine m("wendro");
        WorkerFolder workers(run);
        ScopedEnv watch(run ? "VORN_TEST_WORKER_LOG" : "QUORL_RECORD_PROCESSES",
                        (run ? workers.log() : workers.records()).string());
        auto clock = std::make_shared<ManualClock>();
        std::shared_ptr<CPUWorkload> workload = makeWorkload(m, platform(1, 6), workers, clock);
        ControllerRig rig(workload, 6);
        const auto launched = [&] { return run ? workers.startedPids().size() : workers.recorded().size(); };
        json request = entry("pmax", {0, 1}, json::array(), "6;pmax");
        request["s1"] = 500;
        request["s2"] = 700;
        request["s0"] = 300;
        ASSERT_EQ(rig.controller.StartWorkloads(json::array({request}), CommMsg(std::string("{}"))), 0);
        // Through the thread's s1, s2 and s0 (and, where workers run, the pause after ending the
        // first cycle's), each pause advanced past its end but by less than the package pause, to
        // the pause after the next cycle's first package: its 32 workers make 96. The pauses are
        // told apart by what was launched, not by their count.
        int seen = 0;
        for (;;) {
            ASSERT_TRUE(eventually([&] { return clock->begun() > seen || launched() >= 96; }, 60000))
                << "launched " << launched();
            ASSERT_TRUE(eventually([&] { return clock->waiting() == 1; }, 60000));
            seen = clock->begun();
            if (eventually([&] { return launched() >= 96; }, 1000)) break;
            ASSERT_LT(seen, 8) << "launched " << launched();
            clock->advance(700);
        }
        ASSERT_TRUE(eventually([&] { return launched() == 96; }, 60000)) << "two packages, then one";
        const json stop = {{"workload", "CPU"}, {"core-test", "pmax"}, {"workload-str", "6;pmax"}};
        EXPECT_EQ(rig.controller.StopWorkloads(json::array({stop}), CommMsg(std::string("{}"))), 0);
        EXPECT_EQ(json::parse(rig.replies.back()).at("CommandStatus").at("Message"), "StopWorkload Success");
        EXPECT_EQ(launched(), 96u) << "no worker of the second package";
        EXPECT_EQ(clock->waiting(), 0) << "the thread has ended";
        EXPECT_EQ(workload->listedWorkers(), 0u);
        for (int pid : workers.startedPids()) EXPECT_FALSE(alive(pid)) << pid;
        EXPECT_EQ(rig.controller.checkAlreadyRunning({{"workload", "CPU"}}), 0);
    }
}

// The program's end (Ctrl-C), or a script's stop, that comes while a start launches its workers ends
// the launch before its next worker: in the pause after the first package's workers (after the
// first turbo step's), the start stops launching, ends every worker it launched, answers that it
// was stopped and leaves the kind free. After the program's end no later start launches a worker;
// a script's stop holds starts only until it is released.
TEST(CPUWorkloadTest, TheProgramsEndDuringAStartsLaunchStartsNoFurtherWorker) {
    json processors = json::array();
    for (int k = 0; k < 64; ++k) processors.push_back(k);
    const struct {
        const char* test;
        json request;
        std::size_t launched;  // before the end
    } cases[] = {
        {"AVX1", withLevel(entry("AVX1", {0, 1}, processors, "3;AVX1"), 100), 32},
        {"pmax", entry("pmax", {0, 1}, json::array(), "6;pmax"), 32},
        {"turbo-bin", entry("turbo-bin", {1, 2}, json::array(), "9;turbo-bin"), 2},
    };
    for (const bool ending : {true, false}) {
        const std::string stopped = std::string(
                                        "StartWorkload : the start was stopped while it launched its "
                                        "workers (") +
                                    (ending ? "Vorn is ending" : "its script was stopped") +
                                    "); every worker it launched has ended";
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.test) + (ending ? " ending" : " script stopped"));
            Machine m("wendro");
            WorkerFolder workers(true);
            ScopedEnv log("VORN_TEST_WORKER_LOG", workers.log().string());
            std::shared_ptr<CPUWorkload> workload;
            std::unique_ptr<ControllerRig> rig;
            auto clock = std::make_shared<test::FirstPauseClock>(
                [&] { return workers.startedPids().size() == c.launched; },
                [&] {
                    if (ending) {
                        workload->stopLaunches();
                    } else {
                        rig->controller.holdStarts(true);
                    }
                });
            workload = makeWorkload(m, platform(1, 6), workers, clock);
            rig = std::make_unique<ControllerRig>(workload, 6);
            const CommMsg start(R"({"Command":"StartWorkload"})");
            EXPECT_EQ(rig->controller.StartWorkloads(json::array({c.request}), start), kStartStopped);
            ASSERT_EQ(rig->replies.size(), 1u);
            EXPECT_EQ(json::parse(rig->replies[0]).at("CommandStatus"),
                      json({{"Message", stopped}, {"Status", "error"}}));
            EXPECT_EQ(workers.startedPids().size(), c.launched);
            for (int pid : workers.startedPids()) EXPECT_FALSE(alive(pid)) << pid;
            EXPECT_EQ(workload->listedWorkers(), 0u);
            EXPECT_EQ(clock->manual.waiting(), 0) << "no thread";
            EXPECT_EQ(rig->controller.checkAlreadyRunning({{"workload", "CPU"}}), 0);

            EXPECT_EQ(rig->controller.StartWorkloads(json::array({c.request}), start), kStartStopped);
            EXPECT_EQ(json::parse(rig->replies.back()).at("CommandStatus").at("Message"), stopped);
            EXPECT_EQ(workers.startedPids().size(), c.launched) << "the next start launches nothing";
            if (ending) continue;
            // Released, the next start runs.
            rig->controller.holdStarts(false);
            EXPECT_EQ(rig->controller.StartWorkloads(json::array({c.request}), start), 0)
                << rig->replies.back();
            EXPECT_TRUE(eventually([&] { return workers.startedPids().size() > c.launched; }, 60000));
            const json stop = {
                {"workload", "CPU"}, {"core-test", c.test}, {"workload-str", c.request["workload-str"]}};
            EXPECT_EQ(rig->controller.StopWorkloads(json::array({stop}), start), 0) << rig->replies.back();
            EXPECT_EQ(workload->listedWorkers(), 0u);
        }
    }
}

// Runs a turbo check of package 0 on the machine through its three passes of eight steps each, into
// the first step of the next pass, and stops it; what it published, as (cores, test number).
std::vector<std::pair<std::uint32_t, std::uint32_t>> turboCheckThroughThreePasses(CPUWorkload& workload,
                                                                                  ManualClock& clock) {
    std::mutex mutex;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> published;
    const auto id = TurboCheckCallbacks::getInstance().add("turbocheck-data", [&](std::uint64_t value) {
        std::lock_guard lock(mutex);
        published.emplace_back(static_cast<std::uint32_t>(value), static_cast<std::uint32_t>(value >> 32));
    });
    json request = entry("turbo-bin", {1}, json::array(), "9;turbo-bin");
    EXPECT_EQ(workload.Run(request), 0);
    for (int step = 1; step <= 24; ++step) {
        EXPECT_TRUE(clock.waitForBegun(step));
        EXPECT_TRUE(clock.waitForWaiting(1));
        clock.advance(CPUWorkload::kTurboStepMs);
    }
    EXPECT_TRUE(clock.waitForBegun(25));
    json stop = {{"workload", "CPU"}, {"core-test", "turbo-bin"}, {"workload-str", "9;turbo-bin"}};
    EXPECT_EQ(workload.Stop(stop), 0);
    TurboCheckCallbacks::getInstance().remove(id);
    std::lock_guard lock(mutex);
    return published;
}

TEST(CPUWorkloadTest, TurboCheckStepsThroughTheCoresOfEachInstructionSet) {
    Machine m("pellor-s");
    WorkerFolder workers(false);
    ScopedEnv record("QUORL_RECORD_PROCESSES", workers.records().string());
    auto clock = std::make_shared<ManualClock>();
    auto workload = makeWorkload(m, platform(2, 7), workers, clock);
    std::vector<std::pair<std::uint32_t, std::uint32_t>> expected;
    for (std::uint32_t test : {0u, 0u, 5u}) {
        for (std::uint32_t cores = 1; cores <= 8; ++cores) expected.emplace_back(cores, test);
    }
    expected.emplace_back(1, 0);  // the next pass had begun
    EXPECT_EQ(turboCheckThroughThreePasses(*workload, *clock), expected);
    // Each step loads processors 0 to n - 1: the first two steps start 2 and 4 workers.
    const auto argv = workers.recorded();
    ASSERT_GE(argv.size(), 6u);
    EXPECT_EQ(argv[0], (std::vector<std::string>{"plr_stress.exe", "3", "100", "0", "0", "1", "0"}));
    EXPECT_EQ(argv[5], (std::vector<std::string>{"plr_stress.exe", "3", "100", "0", "3", "1", "1"}));

    // No package selected (0 names none here): refused before a thread starts.
    const auto started = workers.recorded().size();
    json none = entry("turbo-bin", {0}, json::array(), "9;turbo-bin");
    EXPECT_THROW(workload->Run(none), std::out_of_range);
    EXPECT_EQ(workers.recorded().size(), started);
}

// Where the package worker is peak_stress, each pass loads the units of its width: test 3 (128-bit)
// for "sse", 4 (256-bit) for "avx2" and 5 for "avx512", the numbers of the core tests "AVX1",
// "AVX2" and "avx512", all at level 100. What is published stays the number of the pass's name.
TEST(CPUWorkloadTest, TurboCheckGivesThePackageWorkerTheUnitsOfEachPass) {
    Machine m("pellor-s");
    WorkerFolder workers(false);
    ScopedEnv record("QUORL_RECORD_PROCESSES", workers.records().string());
    auto clock = std::make_shared<ManualClock>();
    auto workload = makeWorkload(m, platform(1, 6), workers, clock);
    const auto published = turboCheckThroughThreePasses(*workload, *clock);
    ASSERT_EQ(published.size(), 25u);
    for (std::size_t i = 0; i < 24; ++i) EXPECT_EQ(published[i].second, i < 16 ? 0u : 5u) << i;
    // Eight steps of 2, 4, ... 16 workers per pass, then the first step of the next pass.
    const auto argv = workers.recorded();
    ASSERT_GE(argv.size(), 3u * 72u);
    const std::string expected[] = {"3", "4", "5"};
    for (std::size_t i = 0; i < 3u * 72u; ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(argv[i].size(), 8u);
        EXPECT_EQ(argv[i][0], "peak_stress.exe");
        EXPECT_EQ(argv[i][2], expected[i / 72]);
        EXPECT_EQ(argv[i][3], "100");
    }
}

// The turbo check as the first start of a fresh workload: the core classes that choose an Orvane
// part's program are the machine's own, known before any other test has run.
TEST(CPUWorkloadTest, TurboCheckRunsAsTheFirstStartOfAFreshWorkload) {
    const struct {
        const char* profile;
        std::int32_t variant;
        std::vector<std::vector<std::string>> firstStep;
    } cases[] = {
        {"orvane-s",
         0,
         {{"ovnP_stress.exe", "0", "0", "12", "100", "1", "1", "1"},
          {"ovnP_stress.exe", "0", "1", "12", "100", "1", "1", "1"}}},
        {"orvane-p",
         1,
         {{"ovnP_stress.exe", "0", "0", "12", "100", "1", "1", "1"},
          {"ovnP_stress.exe", "0", "1", "12", "100", "1", "1", "1"}}},
        {"orvane-n", 3, {{"ovnN_smallcore_stress.exe", "100", "HT0", "LP0"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.profile);
        Machine m(c.profile);
        WorkerFolder workers(false);
        ScopedEnv record("QUORL_RECORD_PROCESSES", workers.records().string());
        auto clock = std::make_shared<ManualClock>();
        std::shared_ptr<CPUWorkload> workload = makeWorkload(m, platform(0, c.variant), workers, clock);
        ControllerRig rig(workload, c.variant);
        json start = entry("turbo-bin", {1}, {0, 1}, "t");
        ASSERT_EQ(
            rig.controller.StartWorkloads(json::array({start}), CommMsg(R"({"Command":"StartWorkload"})")),
            0);
        ASSERT_EQ(rig.replies.size(), 1u);
        EXPECT_EQ(json::parse(rig.replies[0]).at("Data"),
                  json::parse(R"({"params":{"core-test":"turbo-bin","status":"Running","workload":"CPU",)"
                              R"("workload-str":"t"}})"));
        // The first step's workers, then its pause.
        ASSERT_TRUE(clock->waitForBegun(1));
        EXPECT_EQ(workers.recorded(), c.firstStep);
        rig.replies.clear();
        json stop = {{"workload", "CPU"}, {"core-test", "turbo-bin"}, {"workload-str", "t"}};
        EXPECT_EQ(rig.controller.StopWorkloads(json::array({stop}), CommMsg(R"({"Command":"StopWorkload"})")),
                  0);
        EXPECT_EQ(workload->listedWorkers(), 0u);
    }
}

// A CPU run is running while one of its workers lives: once every one has ended, killed from outside
// too, the next start (sent right after the kill) stops the run, as a stop would, and runs. A turbo
// check runs while the workers of its step live: killed, they end the check, and the start sent
// right after the kill is taken, with nothing of the check left running.
TEST(CPUWorkloadTest, ARunWhoseWorkersWereAllKilledNoLongerRefusesTheNextStart) {
    Machine m("pellor-s");
    WorkerFolder workers(true);
    ScopedEnv log("VORN_TEST_WORKER_LOG", workers.log().string());
    auto clock = std::make_shared<ManualClock>();
    auto workload = std::shared_ptr<CPUWorkload>(makeWorkload(m, platform(1, 6), workers, clock));
    ControllerRig rig(workload, 6);
    json avx2 = entry("AVX2", {0}, {2, 3}, "4;AVX2");
    avx2["pwr-level"] = 90;
    const CommMsg request(R"({"Command":"StartWorkload"})");
    const std::string alreadyRunning = "StartWorkload : Workload Already Running";
    auto lastMessage = [&] { return json::parse(rig.replies.back()).at("CommandStatus").at("Message"); };
    ASSERT_EQ(rig.controller.StartWorkloads(json::array({avx2}), request), 0);
    ASSERT_TRUE(eventually([&] { return workers.startedPids().size() == 2; }));
    const auto pids = workers.startedPids();
    ::kill(pids[0], SIGKILL);
    EXPECT_EQ(rig.controller.StartWorkloads(json::array({avx2}), request),
              WorkloadsController::kAlreadyRunning);
    EXPECT_EQ(lastMessage(), alreadyRunning);
    EXPECT_TRUE(alive(pids[1]));
    ::kill(pids[1], SIGKILL);
    EXPECT_EQ(rig.controller.StartWorkloads(json::array({avx2}), request), 0);
    EXPECT_EQ(lastMessage(), "StartWorkload Success");
    EXPECT_TRUE(eventually([&] { return workers.startedPids().size() == 4; }));
    EXPECT_EQ(workload->GetStatus(), avx2);
    // The script's check before its start, right after the kill.
    killFrom(workers.startedPids(), 2);
    EXPECT_EQ(rig.controller.checkStartable({{"workload", "CPU"}}), 0);
    EXPECT_EQ(workload->listedWorkers(), 0u);

    json turbo = entry("turbo-bin", {1}, json::array(), "9;turbo-bin");
    ASSERT_EQ(rig.controller.StartWorkloads(json::array({turbo}), request), 0);
    ASSERT_TRUE(clock->waitForBegun(1));
    ASSERT_TRUE(eventually([&] { return workers.startedPids().size() == 6; }));
    EXPECT_EQ(rig.controller.StartWorkloads(json::array({avx2}), request),
              WorkloadsController::kAlreadyRunning);
    EXPECT_EQ(lastMessage(), alreadyRunning);
    killFrom(workers.startedPids(), 4);
    EXPECT_EQ(rig.controller.StartWorkloads(json::array({avx2}), request), 0);
    EXPECT_EQ(lastMessage(), "StartWorkload Success");
    EXPECT_EQ(clock->waiting(), 0) << "the check has ended";
    EXPECT_TRUE(eventually([&] { return workers.startedPids().size() == 8; }));
    EXPECT_EQ(workload->GetStatus(), avx2);
    json stopAvx2 = {{"workload", "CPU"}, {"core-test", "AVX2"}, {"workload-str", "4;AVX2"}};
    EXPECT_EQ(rig.controller.StopWorkloads(json::array({stopAvx2}), CommMsg(R"({"Command":"StopWorkload"})")),
              0);
    for (int pid : workers.startedPids()) EXPECT_FALSE(alive(pid)) << pid;
}

}  // namespace
}  // namespace vorn
