// The memory and graphics workloads: the argument vectors they start (recorded, nothing runs),
// their result codes and "err" texts, their status, and with the test worker installed under the
// worker names, that every stop leaves no worker.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "hardware/tests/SimulatedPackage.h"
#include "testing/TempFolder.h"
#include "testing/TestSupport.h"
#include "workloads/CPUWorkload.h"
#include "workloads/GfxWorkload.h"
#include "workloads/MEMWorkload.h"
#include "workloads/StatusWatch.h"
#include "workloads/WorkerProcesses.h"
#include "workloads/WorkloadResults.h"
#include "workloads/WorkloadsController.h"
#include "workloads/tests/FakeDgReader.h"
#include "workloads/tests/HeldWorker.h"
#include "workloads/tests/UntilClock.h"

namespace vorn::api::mem_gfx_tests {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::eventually;
using test::readLines;
using test::ScopedEnv;
using Argv = std::vector<std::vector<std::string>>;

// A program folder; `record` makes process creation a record of the argument vectors.
class Programs {
  public:
    explicit Programs(bool record) {
        if (record) record_.emplace("QUORL_RECORD_PROCESSES", records().string());
    }
    fs::path path() const { return folder_.path(); }
    fs::path records() const { return folder_.path() / "processes.jsonl"; }
    fs::path log() const { return folder_.path() / "workers.log"; }
    void install(const fs::path& relative) const {
        fs::create_directories((folder_.path() / relative).parent_path());
        fs::copy_file(VORN_TEST_WORKER, folder_.path() / relative);
    }
    void placeholder(const std::string& name) const { folder_.write(name, ""); }
    Argv recorded() const {
        Argv out;
        for (const auto& line : readLines(records()))
            out.push_back(line.at("argv").get<std::vector<std::string>>());
        return out;
    }
    std::vector<int> startedPids() const {
        std::vector<int> out;
        for (const auto& line : readLines(log())) {
            if (line.at("event") == "start") out.push_back(line.at("pid").get<int>());
        }
        return out;
    }

  private:
    test::TempFolder folder_{"vorn-programs"};
    std::optional<ScopedEnv> record_;
};

bool allEnded(const std::vector<int>& pids) {
    for (int pid : pids) {
        if (test::childPresent(pid)) return false;
    }
    return true;
}

std::shared_ptr<Clock> instantClock() {
    return std::make_shared<ManualClock>(true);
}

json memEntry(const char* test, json packages, json cores, int level = 100) {
    return {{"workload", "MEM"},
            {"core-test", test},
            {"pwr-level", level},
            {"pkg-range", std::move(packages)},
            {"core-range", std::move(cores)},
            {"workload-str", "10;Memory Read"}};
}

// ---- MEM (one simulated machine per test: the platform keeps the first machine it sees) ----

std::unique_ptr<MEMWorkload> makeMem(test::SimulatedPackage& m, const Programs& programs,
                                     std::int32_t variant) {
    AppSettings settings;
    settings.platformVariant = variant;
    return std::make_unique<MEMWorkload>(settings, m.access, &m.topology,
                                         MEMWorkload::Options{programs.path(), instantClock()});
}

TEST(MEMWorkloadTest, OneWorkerPerSelectedProcessorWithItsOwnGroupAndNumber) {
    test::SimulatedPackage machine("pellor-s");
    Programs programs(true);
    programs.placeholder("membw_stress");
    auto mem = makeMem(machine, programs, 7);
    json e = memEntry("Memory Read", {0}, {3, -1});
    ASSERT_EQ(mem->Run(e), 0);
    EXPECT_EQ(programs.recorded(),
              (Argv{{"membw_stress.exe", "Nimbo", "0", "nopath", "0", "1", "1", "4294967295", "1", "0", "3",
                     "0", "3", "100", "100", "64", "0", "1", "0"}}));
    EXPECT_EQ(mem->GetStatus(), e);

    // 64 names no package: it does not wrap onto package 0.
    json far = memEntry("Memory Rd/Wr", {64}, {4}, 1024);
    EXPECT_THROW(mem->Run(far), SelectionRefused);
    json w = memEntry("Memory Rd/Wr", {0}, {4}, 1024);
    ASSERT_EQ(mem->Run(w), 0);
    const Argv argv = programs.recorded();
    ASSERT_EQ(argv.size(), 2u);
    EXPECT_EQ(argv[1], (std::vector<std::string>{"membw_stress.exe", "Nimbo", "0", "nopath", "0", "2", "0",
                                                 "4294967295", "1", "0", "4", "0", "4", "1024", "100", "64",
                                                 "0", "3", "0"}));
    EXPECT_EQ(mem->listedWorkers(), 2u) << "a second run adds its workers";
    json stop = {{"workload", "MEM"}};
    EXPECT_EQ(mem->Stop(stop), 0);
    EXPECT_EQ(mem->listedWorkers(), 0u);
    EXPECT_TRUE(mem->GetStatus().is_null());
}

TEST(MEMWorkloadTest, CodesAndWhatAFailureLeaves) {
    test::SimulatedPackage machine("pellor-s");
    struct Case {
        const char* name;
        std::function<void(const Programs&)> install;
        json entry;
        std::int32_t code;
    };
    const std::vector<Case> cases = {
        {"unknown test", [](auto& p) { p.placeholder("membw_stress"); }, memEntry("Memory read", {0}, {0}),
         -1},
        {"no program", [](auto&) {}, memEntry("Memory Write", {0}, {0}), MEMWorkload::kMissingProgram},
        {"program only in a subfolder", [](auto& p) { p.install("sub/membw_stress"); },
         memEntry("Memory Write", {0}, {0}), MEMWorkload::kCreateFailed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Programs programs(false);
        c.install(programs);
        auto mem = makeMem(machine, programs, 7);
        json e = c.entry;
        EXPECT_EQ(mem->Run(e), c.code);
        EXPECT_TRUE(mem->GetStatus().is_null());
        EXPECT_EQ(mem->listedWorkers(), 0u);
    }
    Programs programs(true);
    programs.placeholder("membw_stress");
    auto mem = makeMem(machine, programs, 7);
    json e = memEntry("Memory Read", {0}, {0, 256});
    EXPECT_THROW(mem->Run(e), std::out_of_range);
    EXPECT_TRUE(programs.recorded().empty()) << "nothing starts before the range is checked";
}

// A selection that loads no processor is refused before anything starts or changes, as the CPU
// workload refuses one: it would be answered as running with no worker to stop. The running
// workers of an earlier start stay, and so does its status.
TEST(MEMWorkloadTest, ASelectionThatLoadsNoProcessorIsRefusedBeforeAnyStart) {
    test::SimulatedPackage machine("pellor-s");
    ASSERT_EQ(machine.topology.getLogicalProcessorCount(), 16);
    const std::vector<std::pair<const char*, json>> refused = {
        {"no package selected", memEntry("Memory Write", json::array(), {0})},
        {"a package the machine does not have", memEntry("Memory Read", {1}, {0, 1})},
        {"a package far past the machine's", memEntry("Memory Rd/Wr", {5}, {0, 1})},
        {"indexes past the package's processors", memEntry("Memory Rd/Wr", {0}, {200, 201})},
        {"an empty core range", memEntry("Memory Read", {0}, json::array())},
        {"negative indexes only", memEntry("Memory Read", {0}, {-1, -2})},
        {"no core range",
         json{{"workload", "MEM"}, {"core-test", "Memory Read"}, {"pwr-level", 64}, {"pkg-range", {0}}}},
        {"no package range",
         json{{"workload", "MEM"}, {"core-test", "Memory Read"}, {"pwr-level", 64}, {"core-range", {0}}}},
    };
    Programs programs(true);
    programs.placeholder("membw_stress");
    auto clock = std::make_shared<ManualClock>();
    AppSettings settings;
    settings.platformVariant = 7;
    MEMWorkload mem(settings, machine.access, &machine.topology,
                    MEMWorkload::Options{programs.path(), clock});
    for (const auto& [name, entry] : refused) {
        SCOPED_TRACE(name);
        json e = entry;
        EXPECT_THROW(mem.Run(e), std::out_of_range);
        EXPECT_TRUE(programs.recorded().empty());
        EXPECT_EQ(clock->nowMs(), 0) << "no package pause";
        EXPECT_TRUE(mem.GetStatus().is_null());
    }
    json running = memEntry("Memory Read", {0}, {2, 200});
    ASSERT_EQ(mem.Run(running), 0);
    EXPECT_EQ(programs.recorded().size(), 1u) << "an index past the package's processors names none";
    json e = refused[1].second;
    EXPECT_THROW(mem.Run(e), std::out_of_range);
    EXPECT_EQ(mem.listedWorkers(), 1u);
    EXPECT_EQ(mem.GetStatus(), running);
}

TEST(MEMWorkloadTest, TwoPackageDefaultRangeLoadsEachProcessorOnce) {
    test::SimulatedPackage machine("wendro");
    Programs programs(true);
    programs.placeholder("membw_stress");
    auto mem = makeMem(machine, programs, 6);
    json cores = json::array();
    for (int k = 0; k < 256; ++k) cores.push_back(k);
    json e = memEntry("Memory Read", {0, 1}, cores);
    ASSERT_EQ(mem->Run(e), 0);
    std::set<std::pair<std::string, std::string>> places;
    std::set<std::string> packages;
    for (const auto& a : programs.recorded()) {
        ASSERT_EQ(a.size(), 19u);
        places.insert({a[9], a[10]});
        packages.insert(a[4]);
    }
    EXPECT_EQ(programs.recorded().size(),
              static_cast<std::size_t>(machine.topology.getLogicalProcessorCount()));
    EXPECT_EQ(places.size(), programs.recorded().size()) << "no processor twice";
    EXPECT_EQ(packages, (std::set<std::string>{"0", "1"}));
}

// A controller whose MEM kind is `mem`, on the Pellor S variant; its replies are kept.
struct MemController {
    explicit MemController(std::shared_ptr<MEMWorkload> mem)
        : controller(platformOf(std::move(mem)), [this](CommMsg reply) {
              replies.push_back(reply.data());
              return true;
          }) {}
    static WorkloadsController::Platform platformOf(std::shared_ptr<MEMWorkload> mem) {
        WorkloadsController::Platform platform;
        platform.variant = 7;
        platform.getWorkload = [mem](const std::string& kind, std::shared_ptr<IWorkloadApi>& out) {
            out = kind == "MEM" ? mem : nullptr;
            return out ? 0 : 1;
        };
        return platform;
    }
    std::vector<std::string> replies;
    WorkloadsController controller;
};

// Through the controller such a selection is refused with its reason before anything starts, and
// the kind stays free for the next start.
TEST(MEMWorkloadTest, AStartThatLoadsNoProcessorIsRefusedWithTheReasonAndLeavesTheKindFree) {
    test::SimulatedPackage machine("pellor-s");
    Programs programs(true);
    programs.placeholder("membw_stress");
    std::shared_ptr<MEMWorkload> mem = makeMem(machine, programs, 7);
    MemController rig(mem);
    auto& controller = rig.controller;
    auto& replies = rig.replies;
    const CommMsg start(R"({"Command":"StartWorkload"})");
    // Refused with what the selection named and what the machine has.
    for (const int package : {1, 5}) {
        SCOPED_TRACE(package);
        replies.clear();
        EXPECT_EQ(controller.StartWorkloads(
                      json::array({memEntry("Memory Rd/Wr", json::array({package}), {0, 1})}), start),
                  WorkloadsController::kFailed);
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(
            json::parse(replies[0]).at("CommandStatus"),
            json({{"Message", "StartWorkload : the selection loads no processor of this machine: packages " +
                                  std::to_string(package) +
                                  ", indexes 0 to 1; this machine has packages 0, each with indexes 0 to 15"},
                  {"Status", "error"}}));
        EXPECT_EQ(controller.checkAlreadyRunning({{"workload", "MEM"}}), 0);
    }
    EXPECT_TRUE(programs.recorded().empty());
    replies.clear();
    EXPECT_EQ(controller.StartWorkloads(json::array({memEntry("Memory Rd/Wr", {0}, {0, 1})}), start), 0);
    EXPECT_EQ(
        replies,
        std::vector<std::string>{
            R"({"Command":"StartWorkload","CommandStatus":{"Message":"StartWorkload Success","Status":"Success"},"Data":{"params":{"core-test":"Memory Rd/Wr","status":"Running","workload":"MEM","workload-str":"10;Memory Read"}}})"});
    EXPECT_EQ(programs.recorded().size(), 2u);
    EXPECT_EQ(controller.StopWorkloads(json::array({{{"workload", "MEM"}}}),
                                       CommMsg(R"({"Command":"StopWorkload"})")),
              0);
}

// A start one of whose workers has ended by the end of the launch pause is refused with that
// worker's reason (the last line it wrote): every worker it launched has ended, there is no running
// status and the kind is free; the next start runs.
TEST(MEMWorkloadTest, AStartOneOfWhoseWorkersEndsAtOnceIsRefusedWithItsReason) {
    test::SimulatedPackage machine("pellor-s");
    Programs programs(false);
    programs.install("membw_stress");
    ScopedEnv log("VORN_TEST_WORKER_LOG", programs.log().string());
    ScopedEnv say("VORN_TEST_WORKER_SAY", "ERROR: no memory for the buffer.");
    // The worker of index 2 (core 1) ends at its start.
    std::optional<ScopedEnv> exit(std::in_place, "VORN_TEST_WORKER_EXIT_ARG", "5=1");
    std::atomic<bool> ending{true};
    auto clock = std::make_shared<test::UntilClock>([&] {
        const auto pids = programs.startedPids();
        return pids.size() >= (ending ? 3u : 6u) &&
               (!ending || std::any_of(pids.begin(), pids.end(), test::processEnded));
    });
    AppSettings settings;
    settings.platformVariant = 7;
    auto mem = std::make_shared<MEMWorkload>(settings, machine.access, &machine.topology,
                                             MEMWorkload::Options{programs.path(), clock});
    MemController rig(mem);
    auto& controller = rig.controller;
    auto& replies = rig.replies;
    const json start = json::array({memEntry("Memory Read", {0}, {0, 1, 2})});
    EXPECT_EQ(controller.StartWorkloads(start, CommMsg(R"({"Command":"StartWorkload"})")), kWorkersEnded);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(
        json::parse(replies[0]).at("CommandStatus"),
        json({{"Message",
               "StartWorkload : 1 of 3 workers of Memory Read ended at once (the first, membw_stress on "
               "processor 2, with exit code 1: ERROR: no memory for the buffer.); every worker it "
               "launched has ended"},
              {"Status", "error"}}));
    EXPECT_EQ(programs.startedPids().size(), 3u);
    EXPECT_TRUE(allEnded(programs.startedPids()));
    EXPECT_EQ(mem->listedWorkers(), 0u);
    EXPECT_TRUE(mem->GetStatus().is_null());
    EXPECT_EQ(controller.checkAlreadyRunning({{"workload", "MEM"}}), 0);

    exit.reset();
    ending = false;
    replies.clear();
    ASSERT_EQ(controller.StartWorkloads(start, CommMsg(R"({"Command":"StartWorkload"})")), 0);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(json::parse(replies[0]).at("CommandStatus").at("Message"), "StartWorkload Success");
    const auto pids = programs.startedPids();
    ASSERT_EQ(pids.size(), 6u);
    for (std::size_t i = 3; i < pids.size(); ++i) EXPECT_TRUE(test::childPresent(pids[i])) << pids[i];
    EXPECT_EQ(controller.StopWorkloads(json::array({{{"workload", "MEM"}}}),
                                       CommMsg(R"({"Command":"StopWorkload"})")),
              0);
    EXPECT_TRUE(allEnded(programs.startedPids()));
}

// A memory worker the kernel holds (frozen) takes its kill only once it runs again: the stop answers
// at its bound, naming it, the memory levels read 0 and the kind is free; the worker is reaped as
// soon as it has ended, with no later start.
TEST(MEMWorkloadTest, AStopWhoseWorkerTheKernelHoldsAnswersAtItsBoundAndSaysWhich) {
    test::SimulatedPackage machine("pellor-s");
    Programs programs(false);
    programs.install("membw_stress");
    ScopedEnv log("VORN_TEST_WORKER_LOG", programs.log().string());
    AppSettings settings;
    settings.platformVariant = 7;
    auto mem = std::make_shared<MEMWorkload>(settings, machine.access, &machine.topology,
                                             MEMWorkload::Options{programs.path(), instantClock(), 300});
    MemController rig(mem);
    const json start = json::array({memEntry("Memory Read", {0}, {0, 1})});
    const json stop = json::array({{{"workload", "MEM"}}});
    ASSERT_EQ(rig.controller.StartWorkloads(start, CommMsg(R"({"Command":"StartWorkload"})")), 0);
    ASSERT_TRUE(eventually([&] { return programs.startedPids().size() == 2; }));
    // The worker of processor 1 (the processor number after its group) is held; the other ends.
    const std::vector<int> pids = test::pidsHeldOneLast(readLines(programs.log()), 10, "1");
    rig.replies.clear();
    const auto frozen = test::stopWithWorkerHeld(pids[1], [&] {
        return rig.controller.StopWorkloads(stop, CommMsg(R"({"Command":"StopWorkload"})"));
    });
    if (!frozen) GTEST_SKIP() << "no cgroup freezer to hold a worker";
    EXPECT_EQ(
        rig.replies,
        std::vector<std::string>{
            R"({"Command":"StopWorkload","CommandStatus":{"Message":"StopWorkload : membw_stress on processor 1 has not ended within 300 ms of its kill; it is reaped once it ends","Status":"error"}})"});
    EXPECT_FALSE(test::childPresent(pids[0]));
    EXPECT_TRUE(test::childPresent(pids[1]));
    EXPECT_TRUE(mem->GetStatus().is_null());
    EXPECT_EQ(rig.controller.checkAlreadyRunning({{"workload", "MEM"}}), 0);
    frozen->thaw();
    EXPECT_TRUE(eventually([&] { return !test::childPresent(pids[1]); })) << "reaped once it ended";
}

// A refusal on a hybrid part names the indexes it takes: every processor of the package, also
// where its cores have one thread or two.
TEST(MEMWorkloadTest, ARefusalOnAHybridPartNamesEveryIndexItTakes) {
    test::SimulatedPackage machine("pellor-p");
    const std::int32_t last = machine.topology.getLogicalProcessorCount() - 1;
    ASSERT_GT(last, machine.topology.getCoreCount(0) - 1) << "a part with cores of two threads";
    Programs programs(true);
    programs.placeholder("membw_stress");
    auto mem = makeMem(machine, programs, 7);
    const std::string has = "; this machine has packages 0, each with indexes 0 to " + std::to_string(last);
    const struct {
        json packages, cores;
        std::string message;
    } cases[] = {
        {json::array({5}), json::array({0}),
         ": the selection loads no processor of this machine: packages 5, indexes 0" + has},
        {json::array({0}), json::array({last + 1}),
         ": the selection loads no processor of this machine: packages 0, indexes " +
             std::to_string(last + 1) + has},
        {json::array({0}), json::array({999}), ": index 999 is past the last a selection takes (255)" + has},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        json e = memEntry("Memory Read", c.packages, c.cores);
        try {
            mem->Run(e);
            ADD_FAILURE() << "started";
        } catch (const SelectionRefused& refused) {
            EXPECT_EQ(std::string(refused.what()), c.message);
        }
    }
    // The last index the text names loads its processor.
    json e = memEntry("Memory Read", json::array({0}), json::array({last}));
    EXPECT_EQ(mem->Run(e), 0);
    EXPECT_EQ(programs.recorded().size(), 1u);
    mem->StopProcesses();
}

// On a machine of more than 256 logical processors every package can be loaded: the catalogue
// offers indexes up to the machine's last processor, and each package loads its own 96.
TEST(MEMWorkloadTest, EveryPackageOfAFourPackageMachineLoads) {
    test::SimulatedPackage machine("wendro-384");
    ASSERT_EQ(machine.topology.getPackageCount(), 4);
    ASSERT_EQ(machine.topology.getLogicalProcessorCount(), 384);
    Programs programs(true);
    programs.placeholder("membw_stress");
    auto mem = makeMem(machine, programs, 6);
    json offered = json::array();
    for (int k = 0; k < 384; ++k) offered.push_back(k);
    for (int package = 0; package < 4; ++package) {
        SCOPED_TRACE(package);
        const std::size_t before = programs.recorded().size();
        json e = memEntry("Memory Write", {package}, offered);
        ASSERT_EQ(mem->Run(e), 0);
        const Argv argv = programs.recorded();
        ASSERT_EQ(argv.size() - before, 96u);
        std::set<std::string> places;
        for (std::size_t i = before; i < argv.size(); ++i) {
            EXPECT_EQ(argv[i][4], std::to_string(package));
            places.insert(argv[i][9] + "/" + argv[i][10]);
        }
        EXPECT_EQ(places.size(), 96u) << "each processor of the package once";
        json stop = {{"workload", "MEM"}};
        EXPECT_EQ(mem->Stop(stop), 0);
    }
    // Past the machine's last processor: refused before anything starts.
    json past = memEntry("Memory Read", {3}, {384});
    const std::size_t before = programs.recorded().size();
    EXPECT_THROW(mem->Run(past), std::out_of_range);
    EXPECT_EQ(programs.recorded().size(), before);
}

TEST(MEMWorkloadTest, StopLeavesNoWorker) {
    test::SimulatedPackage machine("pellor-s");
    Programs programs(false);
    programs.install("membw_stress");
    ScopedEnv log("VORN_TEST_WORKER_LOG", programs.log().string());
    auto mem = makeMem(machine, programs, 7);
    json e = memEntry("Memory Write", {0}, {0, 1});
    ASSERT_EQ(mem->Run(e), 0);
    ASSERT_TRUE(eventually([&] { return programs.startedPids().size() == 2; }));
    json stop = {{"workload", "MEM"}};
    mem->Stop(stop);
    EXPECT_TRUE(allEnded(programs.startedPids()));
}

// What the watchers of a kind see: the workload's status each time they are told. The watcher
// stays registered for the rest of the process; it looks at the workload only while this lives.
class StatusSeen {
  public:
    StatusSeen(const std::string& kind, IWorkloadApi& workload) : state_(std::make_shared<State>()) {
        state_->workload = &workload;
        watchWorkloadStatus(kind, [state = state_] {
            std::lock_guard lock(state->mutex);
            if (state->workload != nullptr) state->seen.push_back(state->workload->GetStatus());
        });
    }
    ~StatusSeen() {
        std::lock_guard lock(state_->mutex);
        state_->workload = nullptr;
    }
    StatusSeen(const StatusSeen&) = delete;
    StatusSeen& operator=(const StatusSeen&) = delete;
    std::vector<json> seen() const {
        std::lock_guard lock(state_->mutex);
        return state_->seen;
    }

  private:
    struct State {
        std::mutex mutex;
        IWorkloadApi* workload = nullptr;
        std::vector<json> seen;
    };
    std::shared_ptr<State> state_;
};

// A start and a stop of the memory and graphics kinds tell the kind's watchers (the readers of its
// level) once the status has changed; a stop of a kind that runs nothing tells nobody.
TEST(WorkloadStatusWatch, EachStartAndStopTellsTheKindsWatchersTheNewStatus) {
    test::SimulatedPackage machine("pellor-s");
    Programs programs(true);
    programs.placeholder("membw_stress");
    auto mem = makeMem(machine, programs, 7);
    auto gfx = std::make_unique<GfxWorkload>(AppSettings{}, nullptr, nullptr,
                                             GfxWorkload::Options{programs.path(), instantClock()});
    const StatusSeen memSeen("MEM", *mem);
    const StatusSeen gfxSeen("GFX", *gfx);
    json memory = memEntry("Memory Read", {0}, {0}, 64);
    json graphics = {{"workload", "GFX"}, {"core-test", "Gfx"}, {"pwr-level", 60}};
    json memStop = {{"workload", "MEM"}};
    ASSERT_EQ(mem->Run(memory), 0);
    EXPECT_EQ(memSeen.seen(), std::vector<json>{memory});
    ASSERT_EQ(mem->Stop(memStop), 0);
    ASSERT_EQ(mem->Stop(memStop), 0);  // nothing runs: nobody is told
    EXPECT_EQ(memSeen.seen(), (std::vector<json>{memory, nullptr}));
    EXPECT_TRUE(gfxSeen.seen().empty()) << "the other kind's watchers are not told";

    ASSERT_EQ(gfx->Run(graphics), 0);
    gfx->Stop(graphics);
    EXPECT_EQ(gfxSeen.seen(), (std::vector<json>{graphics, nullptr}));
    EXPECT_EQ(memSeen.seen().size(), 2u);
}

// ---- GFX ----

std::unique_ptr<GfxWorkload> makeGfx(const Programs& programs) {
    return std::make_unique<GfxWorkload>(AppSettings{}, nullptr, nullptr,
                                         GfxWorkload::Options{programs.path(), instantClock()});
}

TEST(GfxWorkloadTest, TheProgramGetsItsFixedLevelAndTheStatusTheRequest) {
    Programs programs(true);
    auto gfx = makeGfx(programs);
    json e = {{"workload", "GFX"}, {"core-test", "Gfx"}, {"pwr-level", 60}};
    ASSERT_EQ(gfx->Run(e), 0);
    EXPECT_EQ(programs.recorded(), (Argv{{"-tGEMM", "-pQuorl", "-P90"}})) << "no program name in front";
    EXPECT_EQ(gfx->GetStatus(), e);
    gfx->Stop(e);
    EXPECT_TRUE(gfx->GetStatus().is_null());
}

TEST(GfxWorkloadTest, AProgramThatCannotStartFailsTheRun) {
    struct Case {
        const char* name;
        std::function<void(const Programs&)> install;
        const char* printed;
    };
    const std::vector<Case> cases = {
        {"missing", [](auto&) {}, "CreateProcess failed (2).\n"},
        {"only in a subfolder", [](auto& p) { p.install("sub/VornOCLGfx"); }, "CreateProcess failed (2).\n"},
        {"writable by the group",
         [](auto& p) {
             p.install("VornOCLGfx");
             ::chmod((p.path() / "VornOCLGfx").c_str(), 0775);
         },
         "CreateProcess failed (5).\n"},
        {"in a folder writable by others",
         [](auto& p) {
             p.install("VornOCLGfx");
             ::chmod(p.path().c_str(), 0777);
         },
         "CreateProcess failed (5).\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Programs programs(false);
        c.install(programs);
        ScopedEnv log("VORN_TEST_WORKER_LOG", programs.log().string());
        auto gfx = makeGfx(programs);
        json e = {{"workload", "GFX"}, {"pwr-level", 100}};
        ::testing::internal::CaptureStdout();
        EXPECT_EQ(gfx->Run(e), GfxWorkload::kLaunchFailed);
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.printed);
        EXPECT_TRUE(gfx->GetStatus().is_null());
        EXPECT_EQ(gfx->listedWorkers(), 0u);
        EXPECT_TRUE(programs.startedPids().empty());
        ::chmod(programs.path().c_str(), 0700);
    }
}

TEST(GfxWorkloadTest, StopLeavesNoWorker) {
    Programs programs(false);
    programs.install("VornOCLGfx");
    ScopedEnv log("VORN_TEST_WORKER_LOG", programs.log().string());
    auto gfx = makeGfx(programs);
    json e = {{"workload", "GFX"}, {"pwr-level", 80}};
    ASSERT_EQ(gfx->Run(e), 0);
    ASSERT_TRUE(eventually([&] { return programs.startedPids().size() == 1; }));
    EXPECT_EQ(readLines(programs.log()).at(0).at("argv"), json({"-tGEMM", "-pQuorl", "-P90"}));
    gfx->Stop(e);
    EXPECT_TRUE(allEnded(programs.startedPids()));
}

// The launch pause lasts until the program has ended: a program that ends at its start (as one
// that finds no device does) fails the run with its reason, is not listed and leaves the status as
// it was; one that runs on is started.
TEST(GfxWorkloadTest, AProgramThatEndsWithinItsLaunchPauseFailsTheRun) {
    for (const bool ends : {true, false}) {
        SCOPED_TRACE(ends ? "ends" : "runs on");
        Programs programs(false);
        programs.install("VornOCLGfx");
        ScopedEnv log("VORN_TEST_WORKER_LOG", programs.log().string());
        std::optional<ScopedEnv> exit;
        std::optional<ScopedEnv> say;
        if (ends) exit.emplace("VORN_TEST_WORKER_EXIT", "-P90");
        if (ends) say.emplace("VORN_TEST_WORKER_SAY", "No OpenCL device found.");
        auto clock = std::make_shared<test::UntilClock>([&] {
            const auto pids = programs.startedPids();
            return !pids.empty() && (!ends || test::processEnded(pids.front()));
        });
        GfxWorkload gfx(AppSettings{}, nullptr, nullptr, GfxWorkload::Options{programs.path(), clock});
        json e = {{"workload", "GFX"}, {"pwr-level", 80}};
        const json asked = e;
        EXPECT_EQ(gfx.Run(e), ends ? kWorkersEnded : 0);
        EXPECT_EQ(
            e.value("err", ""),
            ends ? ": every worker of GFX ended at once (the last with exit code 1: No OpenCL device found.)"
                 : "");
        e = asked;
        EXPECT_TRUE(clock->met());
        EXPECT_EQ(gfx.listedWorkers(), ends ? 0u : 1u);
        EXPECT_EQ(gfx.GetStatus(), ends ? json() : e);
        gfx.Stop(e);
        EXPECT_TRUE(eventually([&] { return allEnded(programs.startedPids()); }));
    }
}

// ---- DG, over a reader of its own ----

std::unique_ptr<DGWorkload> makeDg(const Programs& programs, std::vector<unsigned> ids,
                                   bool withReader = true) {
    auto reader = std::make_shared<test::FakeDgReader>(std::move(ids));
    DGWorkload::Options options{programs.path(), instantClock(), nullptr};
    options.reader = [reader, withReader](std::shared_ptr<IReaderApi>& out) {
        if (!withReader) return 2006;
        out = reader;
        return 0;
    };
    return std::make_unique<DGWorkload>(AppSettings{}, nullptr, nullptr, options);
}

json dgEntry(json devices, std::optional<int> level) {
    json e = {{"workload", "DG"}, {"core-test", "GEMM"}};
    if (!devices.is_null()) e["pkg-range"] = std::move(devices);
    if (level) e["pwr-level"] = *level;
    return e;
}

constexpr unsigned kOther = 0x56A0;
constexpr unsigned kGlcm = 0x56C5;

TEST(DGWorkloadTest, ProgramsLevelsAndFailures) {
    struct Case {
        const char* name;
        std::vector<unsigned> ids;
        json entry;
        std::int32_t code;
        Argv argv;
        const char* err;  // null: none
        bool withReader = true;
    };
    const std::vector<Case> cases = {
        {"another family at 80",
         {kOther, kOther},
         dgEntry({1}, 80),
         0,
         {{"VornOCLDG.exe", "-tGEMM", "-P80", "-C1"}},
         nullptr},
        {"0x56C5 at 60 runs its own program at 100",
         {kGlcm},
         dgEntry({0}, 60),
         0,
         {{"VornOCLGLCM.exe", "-tGEMM", "-P100", "-C0"}},
         nullptr},
        {"0x56C0 at 120 is held to 100",
         {0x56C0},
         dgEntry({0}, 120),
         0,
         {{"VornOCLGLCM.exe", "-tGEMM", "-P100", "-C0"}},
         nullptr},
        {"0x56CF at 75",
         {0x56CF},
         dgEntry({0}, 75),
         0,
         {{"VornOCLGLCM.exe", "-tGEMM", "-P75", "-C0"}},
         nullptr},
        {"another family at 120 unchanged",
         {kOther},
         dgEntry({0}, 120),
         0,
         {{"VornOCLDG.exe", "-tGEMM", "-P120", "-C0"}},
         nullptr},
        {"another family at 60", {kOther}, dgEntry({0}, 60), 1, {}, "Workload binary not matching"},
        {"another family negative", {kOther}, dgEntry({0}, -5), 1, {}, "Workload binary not matching"},
        {"0x56C5 negative",
         {kGlcm},
         dgEntry({0}, -5),
         0,
         {{"VornOCLGLCM.exe", "-tGEMM", "-P100", "-C0"}},
         nullptr},
        {"no level", {kOther}, dgEntry({0}, std::nullopt), 1, {}, "Workload binary not matching"},
        {"device the reader does not know",
         {kOther},
         dgEntry({1}, 80),
         1,
         {},
         "DG workload start failed with exception - invalid stoul argument"},
        {"no reader", {kOther}, dgEntry({0}, 80), 1, {}, "Reader initialize failed", false},
        {"second device fails", {kOther, kGlcm}, dgEntry({0, 1}, 60), 1, {}, "Workload binary not matching"},
        {"two devices",
         {kOther, kOther},
         dgEntry({0, 1}, 90),
         0,
         {{"VornOCLDG.exe", "-tGEMM", "-P90", "-C0"}, {"VornOCLDG.exe", "-tGEMM", "-P90", "-C1"}},
         nullptr},
        {"no device list", {kOther}, dgEntry(nullptr, 80), 0, {}, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Programs programs(true);
        auto dg = makeDg(programs, c.ids, c.withReader);
        json e = c.entry;
        EXPECT_EQ(dg->Run(e), c.code);
        if (c.code == 0) {
            EXPECT_EQ(programs.recorded(), c.argv);
            EXPECT_EQ(dg->GetStatus(), e);
            EXPECT_EQ(dg->listedWorkers(), c.argv.size());
        } else {
            EXPECT_TRUE(dg->GetStatus().is_null()) << "a failed start records no status";
            EXPECT_EQ(dg->listedWorkers(), 0u) << "workers of earlier devices end";
        }
        if (c.err != nullptr) {
            EXPECT_EQ(e.value("err", ""), c.err);
        } else {
            EXPECT_FALSE(e.contains("err"));
        }
    }
}

// Named as every worker that could not be created is, with the system's reason, and the file it
// looked for where it found none.
TEST(DGWorkloadTest, AProgramThatCannotStart) {
    struct Case {
        const char* name;
        std::function<void(const Programs&)> install;
        const char* said;
        bool namesTheFile;
    };
    const std::vector<Case> cases = {
        {"missing", [](auto&) {}, "The system cannot find the file specified (error 2)", true},
        {"only in a subfolder", [](auto& p) { p.install("sub/VornOCLGLCM"); },
         "The system cannot find the file specified (error 2)", true},
        {"writable by others",
         [](auto& p) {
             p.install("VornOCLGLCM");
             ::chmod((p.path() / "VornOCLGLCM").c_str(), 0757);
         },
         "Access is denied (error 5)", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Programs programs(false);
        c.install(programs);
        auto dg = makeDg(programs, {kGlcm});
        json e = dgEntry({0}, 100);
        EXPECT_EQ(dg->Run(e), DGWorkload::kCreateFailed);
        const std::string file =
            c.namesTheFile ? ": " + (programs.path() / "VornOCLGLCM").string() + " is not there" : "";
        EXPECT_EQ(e.value("err", ""), ": VornOCLGLCM on card 0 could not be started: " + std::string(c.said) +
                                          file + "; every worker it launched has ended");
        EXPECT_TRUE(dg->GetStatus().is_null());
    }
}

// A device's program that has ended by the end of its pause fails the start, naming it: the
// programs of earlier devices end, later devices are not tried.
TEST(DGWorkloadTest, AProgramThatEndsWithinItsPauseFailsTheStart) {
    Programs programs(false);
    programs.install("VornOCLDG");
    ScopedEnv log("VORN_TEST_WORKER_LOG", programs.log().string());
    auto reader = std::make_shared<test::FakeDgReader>(std::vector<unsigned>{kOther, kOther, kOther});
    // The second device's program ends at its start: each device's pause lasts until its program
    // has started, the second one's until it has ended.
    std::shared_ptr<test::UntilClock> clock;
    clock = std::make_shared<test::UntilClock>([&] {
        const auto pids = programs.startedPids();
        const auto device = static_cast<std::size_t>(clock->waits());
        return pids.size() >= device && (device != 2 || test::processEnded(pids[1]));
    });
    DGWorkload::Options options{programs.path(), clock, [reader](std::shared_ptr<IReaderApi>& out) {
                                    out = reader;
                                    return 0;
                                }};
    DGWorkload dg(AppSettings{}, nullptr, nullptr, options);
    ScopedEnv exit("VORN_TEST_WORKER_EXIT", "-C1");
    json e = dgEntry({0, 1, 2}, 80);
    EXPECT_EQ(dg.Run(e), kWorkersEnded);
    EXPECT_TRUE(clock->met());
    EXPECT_EQ(clock->waits(), 2);
    // Its output is discarded: the exit code is all it tells.
    EXPECT_EQ(
        e.value("err", ""),
        ": 1 of 2 workers of GEMM ended at once (the first, VornOCLDG on card 1, with exit code 1); every "
        "worker it launched has ended");
    EXPECT_EQ(dg.listedWorkers(), 0u);
    EXPECT_TRUE(dg.GetStatus().is_null());
    EXPECT_EQ(programs.startedPids().size(), 2u) << "the third device is not tried";
    EXPECT_TRUE(eventually([&] { return allEnded(programs.startedPids()); }));
}

TEST(DGWorkloadTest, StopLeavesNoWorker) {
    Programs programs(false);
    programs.install("VornOCLDG");
    ScopedEnv log("VORN_TEST_WORKER_LOG", programs.log().string());
    auto dg = makeDg(programs, {kOther, kOther});
    json e = dgEntry({0, 1}, 80);
    ASSERT_EQ(dg->Run(e), 0);
    ASSERT_TRUE(eventually([&] { return programs.startedPids().size() == 2; }));
    dg->Stop(e);
    EXPECT_TRUE(allEnded(programs.startedPids()));
}

// A controller whose every kind is `workload`, on a platform variant; its replies are kept.
struct ControllerOf {
    ControllerOf(std::shared_ptr<IWorkloadApi> workload, std::int32_t variant)
        : controller(platformOf(std::move(workload), variant), [this](CommMsg reply) {
              replies.push_back(reply.data());
              return true;
          }) {}
    static WorkloadsController::Platform platformOf(std::shared_ptr<IWorkloadApi> workload,
                                                    std::int32_t variant) {
        WorkloadsController::Platform platform;
        platform.variant = variant;
        platform.getWorkload = [workload](const std::string&, std::shared_ptr<IWorkloadApi>& out) {
            out = workload;
            return 0;
        };
        return platform;
    }
    std::vector<std::string> replies;
    WorkloadsController controller;
};

// The program's end (Ctrl-C), or a script's stop, that comes while a memory or discrete graphics
// start launches its workers ends the launch before the next one: in the pause after the first
// package's workers (the first device's program), the start stops launching, ends every worker it
// launched, answers that it was stopped and leaves the kind free; no later start launches a worker
// until a script's stop is released.
TEST(WorkloadLaunchStop, TheProgramsEndDuringAStartsLaunchStartsNoFurtherWorker) {
    test::SimulatedPackage machine("wendro");
    json indexes = json::array();
    for (int k = 0; k < 32; ++k) indexes.push_back(k);
    const struct {
        const char* kind;
        const char* program;
        json entry;
        std::size_t launched;  // before the end
    } cases[] = {
        {"MEM", "membw_stress", memEntry("Memory Read", {0, 1}, indexes, 64), 32},
        {"DG", "VornOCLDG", dgEntry({0, 1}, 80), 1},
    };
    for (const bool ending : {true, false})
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.kind) + (ending ? " ending" : " script stopped"));
            Programs programs(false);
            programs.install(c.program);
            ScopedEnv log("VORN_TEST_WORKER_LOG", programs.log().string());
            WorkerRun* run = nullptr;
            std::unique_ptr<ControllerOf> rig;
            auto clock = std::make_shared<test::FirstPauseClock>(
                [&] { return programs.startedPids().size() == c.launched; },
                [&] {
                    if (ending) {
                        run->stopLaunches();
                    } else {
                        rig->controller.holdStarts(true);
                    }
                });
            std::shared_ptr<IWorkloadApi> workload;
            std::function<std::size_t()> listed;
            if (std::string(c.kind) == "MEM") {
                AppSettings settings;
                settings.platformVariant = 6;
                auto mem = std::make_shared<MEMWorkload>(settings, machine.access, &machine.topology,
                                                         MEMWorkload::Options{programs.path(), clock});
                workload = mem;
                run = mem.get();
                listed = [mem] { return mem->listedWorkers(); };
            } else {
                auto reader = std::make_shared<test::FakeDgReader>(std::vector<unsigned>{kOther, kOther});
                DGWorkload::Options options{programs.path(), clock,
                                            [reader](std::shared_ptr<IReaderApi>& out) {
                                                out = reader;
                                                return 0;
                                            }};
                auto dg = std::make_shared<DGWorkload>(AppSettings{}, nullptr, nullptr, options);
                workload = dg;
                run = dg.get();
                listed = [dg] { return dg->listedWorkers(); };
            }
            rig = std::make_unique<ControllerOf>(workload, 6);
            const CommMsg start(R"({"Command":"StartWorkload"})");
            const std::string stopped =
                std::string(
                    R"({"Command":"StartWorkload","CommandStatus":{"Message":"StartWorkload : the start was stopped while it launched its workers ()") +
                (ending ? "Vorn is ending" : "its script was stopped") +
                R"(); every worker it launched has ended","Status":"error"}})";
            EXPECT_EQ(rig->controller.StartWorkloads(json::array({c.entry}), start), kStartStopped);
            EXPECT_EQ(rig->replies, std::vector<std::string>{stopped});
            EXPECT_EQ(programs.startedPids().size(), c.launched);
            EXPECT_TRUE(allEnded(programs.startedPids()));
            EXPECT_EQ(listed(), 0u);
            EXPECT_TRUE(workload->GetStatus().is_null());
            EXPECT_EQ(rig->controller.checkAlreadyRunning({{"workload", c.kind}}), 0);

            rig->replies.clear();
            EXPECT_EQ(rig->controller.StartWorkloads(json::array({c.entry}), start), kStartStopped);
            EXPECT_EQ(rig->replies, std::vector<std::string>{stopped});
            EXPECT_EQ(programs.startedPids().size(), c.launched) << "the next start launches nothing";
            if (ending) continue;
            // Released, the next start runs.
            rig->controller.holdStarts(false);
            EXPECT_EQ(rig->controller.StartWorkloads(json::array({c.entry}), start), 0)
                << rig->replies.back();
            EXPECT_TRUE(eventually([&] { return programs.startedPids().size() > c.launched; }, 60000));
            json stop = {{"workload", c.kind}};
            EXPECT_EQ(rig->controller.StopWorkloads(json::array({stop}), start), 0) << rig->replies.back();
            EXPECT_EQ(listed(), 0u);
        }
}

// Workers killed from outside are reaped as they end, and once every one of a kind has ended its
// status is null, so that the level the monitor shows reads 0 while nothing of the kind runs.
// A run of each kind of several workers, each killed from outside.
struct KilledCase {
    const char* kind;
    const char* program;
    std::size_t workers;
    json entry;
};
const std::vector<KilledCase>& killedCases() {
    static const std::vector<KilledCase> cases = {
        {"MEM", "membw_stress", 3, memEntry("Memory Read", {0}, {0, 1, 2}, 64)},
        {"GFX", "VornOCLGfx", 1, {{"workload", "GFX"}, {"core-test", "Gfx"}, {"pwr-level", 100}}},
        {"DG", "VornOCLDG", 2, dgEntry({0, 1}, 80)},
    };
    return cases;
}

// The case's workload over the programs, and how many workers it lists.
std::pair<std::shared_ptr<IWorkloadApi>, std::function<std::size_t()>> killedCaseWorkload(
    const KilledCase& c, test::SimulatedPackage& machine, const Programs& programs) {
    if (std::string(c.kind) == "MEM") {
        std::shared_ptr<MEMWorkload> mem = makeMem(machine, programs, 7);
        return {mem, [mem] { return mem->listedWorkers(); }};
    }
    if (std::string(c.kind) == "GFX") {
        std::shared_ptr<GfxWorkload> gfx = makeGfx(programs);
        return {gfx, [gfx] { return gfx->listedWorkers(); }};
    }
    std::shared_ptr<DGWorkload> dg = makeDg(programs, {kOther, kOther});
    return {dg, [dg] { return dg->listedWorkers(); }};
}

TEST(WorkersEndedFromOutside, AreReapedAndTheStatusGoesNull) {
    test::SimulatedPackage machine("pellor-s");
    for (const auto& c : killedCases()) {
        SCOPED_TRACE(c.kind);
        Programs programs(false);
        programs.install(c.program);
        ScopedEnv log("VORN_TEST_WORKER_LOG", programs.log().string());
        // Named, not bound: a lambda below takes the workload, which clang does not allow of a binding.
        const auto made = killedCaseWorkload(c, machine, programs);
        const auto& workload = made.first;
        const auto& listed = made.second;
        json e = c.entry;
        ASSERT_EQ(workload->Run(e), 0);
        ASSERT_TRUE(eventually([&] { return programs.startedPids().size() == c.workers; }));
        EXPECT_EQ(workload->GetStatus(), c.entry);
        const auto pids = programs.startedPids();
        // One killed worker of several leaves the others loading: the status stays.
        ::kill(pids.front(), SIGKILL);
        EXPECT_TRUE(eventually([&] { return allEnded({pids.front()}); })) << "reaped";
        if (c.workers > 1) {
            EXPECT_EQ(workload->GetStatus(), c.entry);
            EXPECT_EQ(listed(), c.workers);
        }
        for (int pid : pids) ::kill(pid, SIGKILL);
        EXPECT_TRUE(eventually([&] { return allEnded(pids); })) << "every worker reaped";
        EXPECT_TRUE(eventually([&] { return workload->GetStatus().is_null(); }));
        EXPECT_EQ(listed(), 0u);
        json stop = {{"workload", c.kind}};
        EXPECT_EQ(workload->Stop(stop), 0);
        EXPECT_TRUE(workload->GetStatus().is_null());
    }
}

// A kind whose workers were all killed from outside is free at once: the next start, sent right
// after the kill, looks at the workers itself (still exiting and unreaped when it comes), watches
// them until they have ended, and runs, without waiting for the watch.
TEST(WorkersEndedFromOutside, TheNextStartOfTheKindRunsAtOnce) {
    test::SimulatedPackage machine("pellor-s");
    for (const auto& c : killedCases()) {
        SCOPED_TRACE(c.kind);
        Programs programs(false);
        programs.install(c.program);
        ScopedEnv log("VORN_TEST_WORKER_LOG", programs.log().string());
        const std::shared_ptr<IWorkloadApi> workload = killedCaseWorkload(c, machine, programs).first;
        ControllerOf rig(workload, 7);
        WorkloadsController& controller = rig.controller;
        std::vector<std::string>& replies = rig.replies;
        const CommMsg request(json{{"Command", "StartWorkload"}}.dump());
        ASSERT_EQ(controller.StartWorkloads(json::array({c.entry}), request), 0);
        ASSERT_TRUE(eventually([&] { return programs.startedPids().size() == c.workers; }));
        // While they run, the kind is refused.
        EXPECT_EQ(controller.checkStartable({{"workload", c.kind}}), WorkloadsController::kAlreadyRunning);
        replies.clear();
        EXPECT_EQ(controller.StartWorkloads(json::array({c.entry}), request),
                  WorkloadsController::kAlreadyRunning);
        EXPECT_EQ(
            replies,
            std::vector<std::string>{
                R"({"Command":"StartWorkload","CommandStatus":{"Message":"StartWorkload : Workload Already Running","Status":"error"}})"});
        const auto pids = programs.startedPids();
        // One of several killed: the others still run, so the kind is refused at once.
        if (c.workers > 1) {
            ::kill(pids.front(), SIGKILL);
            EXPECT_EQ(controller.checkStartable({{"workload", c.kind}}),
                      WorkloadsController::kAlreadyRunning);
        }
        for (int pid : pids) ::kill(pid, SIGKILL);
        replies.clear();
        EXPECT_EQ(controller.StartWorkloads(json::array({c.entry}), request), 0);
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_NE(replies[0].find(R"("status":"Running")"), std::string::npos) << replies[0];
        EXPECT_TRUE(eventually([&] { return programs.startedPids().size() == 2 * c.workers; }));
        EXPECT_EQ(workload->GetStatus(), c.entry);
        for (int pid : pids) EXPECT_TRUE(test::processEnded(pid)) << pid;
        // The check a script makes before its start sees the same, right after the kill.
        const auto second = programs.startedPids();
        for (std::size_t i = c.workers; i < second.size(); ++i) ::kill(second[i], SIGKILL);
        EXPECT_EQ(controller.checkStartable({{"workload", c.kind}}), 0);
        EXPECT_TRUE(workload->GetStatus().is_null());
        EXPECT_EQ(controller.StartWorkloads(json::array({c.entry}), request), 0);
        EXPECT_TRUE(eventually([&] { return programs.startedPids().size() == 3 * c.workers; }));
        json stop = {{"workload", c.kind}};
        EXPECT_EQ(
            controller.StopWorkloads(json::array({stop}), CommMsg(json{{"Command", "StopWorkload"}}.dump())),
            0);
        EXPECT_TRUE(eventually([&] { return allEnded(programs.startedPids()); }));
    }
}

// ---- every kind ----

// A kind's workload over the programs' folder, on the pellor-s machine (the CPU's as a Pellor
// processor's, whose worker is plr_stress): what a start of it sends and what it answers without
// its worker program.
struct KindCase {
    const char* kind;
    const char* program;  // its worker program's installed name
    json entry;
    std::int32_t missingCode;
    const char* firstWorker;  // how a refusal names the first worker it would start
};

const std::vector<KindCase>& kindCases() {
    static const std::vector<KindCase> cases = {
        {"CPU",
         "plr_stress",
         {{"workload", "CPU"},
          {"core-test", "AVX2"},
          {"pkg-range", {0}},
          {"core-range", {0, 1}},
          {"pwr-level", 100},
          {"workload-str", "4;AVX2"}},
         kCpuProgramMissing,
         "plr_stress on processor 0"},
        {"MEM", "membw_stress", memEntry("Memory Read", {0}, {0, 1}, 64), kMemProgramMissing,
         "membw_stress on processor 0"},
        {"GFX",
         "VornOCLGfx",
         {{"workload", "GFX"}, {"core-test", "Gfx"}, {"pwr-level", 100}},
         GfxWorkload::kLaunchFailed,
         "VornOCLGfx"},
        {"DG", "VornOCLDG", dgEntry({0}, 80), kDgProcessCreateFailed, "VornOCLDG on card 0"},
    };
    return cases;
}

// The kind's workload, whose stop waits `endBoundMs` for its workers' ends (0: ten seconds).
std::shared_ptr<IWorkloadApi> kindWorkload(const std::string& kind, test::SimulatedPackage& machine,
                                           const Programs& programs, std::uint32_t endBoundMs = 0) {
    AppSettings settings;
    settings.platformFamily = 2;
    settings.platformVariant = 7;
    if (kind == "CPU")
        return std::make_shared<CPUWorkload>(
            settings, machine.access, &machine.topology,
            CPUWorkload::Options{programs.path(), instantClock(), 0, endBoundMs});
    if (kind == "MEM")
        return std::make_shared<MEMWorkload>(
            settings, machine.access, &machine.topology,
            MEMWorkload::Options{programs.path(), instantClock(), endBoundMs});
    if (kind == "GFX")
        return std::make_shared<GfxWorkload>(
            settings, nullptr, nullptr, GfxWorkload::Options{programs.path(), instantClock(), endBoundMs});
    auto reader = std::make_shared<test::FakeDgReader>(std::vector<unsigned>{kOther});
    DGWorkload::Options options{programs.path(), instantClock(),
                                [reader](std::shared_ptr<IReaderApi>& out) {
                                    out = reader;
                                    return 0;
                                },
                                endBoundMs};
    return std::make_shared<DGWorkload>(settings, nullptr, nullptr, options);
}

// The pids of the load workers started, in the order logged (a Pellor CPU stop's restore,
// "plr_stress r", left out).
std::vector<int> loadPids(const Programs& programs) {
    std::vector<int> out;
    for (const auto& line : readLines(programs.log())) {
        if (line.at("event") == "start" && line.at("argv") != json({"plr_stress.exe", "r"}))
            out.push_back(line.at("pid").get<int>());
    }
    return out;
}

std::size_t workersOf(const KindCase& c) {
    const std::string kind = c.kind;
    return kind == "CPU" || kind == "MEM" ? 2 : 1;
}

// A start whose worker program the installation lacks is refused as a start that cannot create its
// worker is: the worker it would start, the system's reason and the file it looked for; nothing
// runs and the kind is free, so that the next start runs once the file is back.
TEST(EveryKind, AStartWhoseWorkerProgramIsMissingNamesTheFileAndLeavesTheKindFree) {
    test::SimulatedPackage machine("pellor-s");
    for (const KindCase& c : kindCases()) {
        SCOPED_TRACE(c.kind);
        Programs programs(false);
        ScopedEnv log("VORN_TEST_WORKER_LOG", programs.log().string());
        const std::shared_ptr<IWorkloadApi> workload = kindWorkload(c.kind, machine, programs);
        ControllerOf rig(workload, 7);
        const CommMsg start(R"({"Command":"StartWorkload"})");
        EXPECT_EQ(rig.controller.StartWorkloads(json::array({c.entry}), start), c.missingCode);
        EXPECT_EQ(rig.replies,
                  std::vector<std::string>{
                      R"({"Command":"StartWorkload","CommandStatus":{"Message":"StartWorkload : )" +
                      std::string(c.firstWorker) +
                      " could not be started: The system cannot find the file specified (error 2): " +
                      (programs.path() / c.program).string() +
                      R"( is not there; every worker it launched has ended","Status":"error"}})"});
        EXPECT_TRUE(programs.startedPids().empty());
        EXPECT_TRUE(workload->GetStatus().is_null());
        EXPECT_EQ(rig.controller.checkAlreadyRunning({{"workload", c.kind}}), 0);

        programs.install(c.program);
        rig.replies.clear();
        ASSERT_EQ(rig.controller.StartWorkloads(json::array({c.entry}), start), 0);
        ASSERT_EQ(rig.replies.size(), 1u);
        EXPECT_EQ(json::parse(rig.replies[0]).at("CommandStatus").at("Message"), "StartWorkload Success");
        EXPECT_TRUE(eventually([&] { return loadPids(programs).size() == workersOf(c); }));
        EXPECT_EQ(rig.controller.StopWorkloads(json::array({{{"workload", c.kind}}}),
                                               CommMsg(R"({"Command":"StopWorkload"})")),
                  0);
        EXPECT_TRUE(eventually([&] { return allEnded(programs.startedPids()); }));
    }
}

// Every worker of a run killed from outside while the kernel holds one of them (frozen): the kill
// is pending for it, so the run runs nothing of its own, and the same start ends it as a stop does
// (the held worker let go at the stop's bound) and runs, its success naming the worker let go,
// which is reaped once it ends. Held but not killed, the worker still runs: the start is refused at
// once.
TEST(EveryKind, AStartAfterEveryWorkerWasKilledWithOneHeldEndsTheRunAndNamesTheHeldOne) {
    test::SimulatedPackage machine("pellor-s");
    const struct {
        const KindCase& kind;
        std::size_t place;  // of the processor number in a worker's arguments
        const char* held;   // the worker held
        const char* params;
    } cases[] = {
        {kindCases()[0], 4, "plr_stress on processor 1",
         R"("core-test":"AVX2","last-run":"plr_stress on processor 1 has not ended within 300 ms of its kill; it is reaped once it ends","status":"Running","workload":"CPU","workload-str":"4;AVX2")"},
        {kindCases()[1], 10, "membw_stress on processor 1",
         R"("core-test":"Memory Read","last-run":"membw_stress on processor 1 has not ended within 300 ms of its kill; it is reaped once it ends","status":"Running","workload":"MEM","workload-str":"10;Memory Read")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind.kind);
        Programs programs(false);
        programs.install(c.kind.program);
        ScopedEnv log("VORN_TEST_WORKER_LOG", programs.log().string());
        const std::shared_ptr<IWorkloadApi> workload = kindWorkload(c.kind.kind, machine, programs, 300);
        ControllerOf rig(workload, 7);
        const CommMsg start(R"({"Command":"StartWorkload"})");
        const json request = json::array({c.kind.entry});
        ASSERT_EQ(rig.controller.StartWorkloads(request, start), 0);
        ASSERT_TRUE(eventually([&] { return loadPids(programs).size() == 2; }));
        // The worker of processor 1 is held.
        const std::vector<int> pids = test::pidsHeldOneLast(readLines(programs.log()), c.place, "1");
        ASSERT_EQ(pids.size(), 2u);
        test::FrozenProcess frozen(pids[1]);
        if (!frozen.frozen()) GTEST_SKIP() << "no cgroup freezer to hold a worker";

        rig.replies.clear();
        EXPECT_EQ(rig.controller.StartWorkloads(request, start), WorkloadsController::kAlreadyRunning);
        EXPECT_EQ(
            rig.replies,
            std::vector<std::string>{
                R"({"Command":"StartWorkload","CommandStatus":{"Message":"StartWorkload : Workload Already Running","Status":"error"}})"});

        for (const int pid : pids) ::kill(pid, SIGKILL);
        rig.replies.clear();
        EXPECT_EQ(rig.controller.StartWorkloads(request, start), 0);
        EXPECT_EQ(
            rig.replies,
            std::vector<std::string>{
                R"({"Command":"StartWorkload","CommandStatus":{"Message":"StartWorkload Success","Status":"Success"},"Data":{"params":{)" +
                std::string(c.params) + "}}}"});
        EXPECT_TRUE(eventually([&] { return loadPids(programs).size() == 4; }));
        EXPECT_FALSE(test::childPresent(pids[0]));
        EXPECT_TRUE(test::childPresent(pids[1])) << "let go, still held";
        EXPECT_EQ(rig.controller.checkAlreadyRunning({{"workload", c.kind.kind}}),
                  WorkloadsController::kAlreadyRunning)
            << "the new run";
        frozen.thaw();
        EXPECT_TRUE(eventually([&] { return !test::childPresent(pids[1]); })) << "reaped once it ended";
        EXPECT_EQ(rig.controller.StopWorkloads(json::array({{{"workload", c.kind.kind}}}),
                                               CommMsg(R"({"Command":"StopWorkload"})")),
                  0);
        EXPECT_TRUE(eventually([&] { return allEnded(programs.startedPids()); }));
    }
}

// The end of a CPU run whose workers were all killed puts back the power limits as a stop does; a
// restore that fails is what the next start's success says of the last run.
TEST(EveryKind, AStartAfterAKilledRunWhoseRestoreFailedSaysSoInItsSuccess) {
    test::SimulatedPackage machine("pellor-s");
    const KindCase& c = kindCases()[0];
    Programs programs(false);
    programs.install(c.program);
    ScopedEnv log("VORN_TEST_WORKER_LOG", programs.log().string());
    const std::shared_ptr<IWorkloadApi> workload = kindWorkload(c.kind, machine, programs);
    ControllerOf rig(workload, 7);
    const CommMsg start(R"({"Command":"StartWorkload"})");
    const json request = json::array({c.entry});
    ASSERT_EQ(rig.controller.StartWorkloads(request, start), 0);
    ASSERT_TRUE(eventually([&] { return loadPids(programs).size() == 2; }));
    for (const int pid : loadPids(programs)) ::kill(pid, SIGKILL);
    rig.replies.clear();
    {
        ScopedEnv restoreFails("VORN_TEST_WORKER_EXIT", "r");
        EXPECT_EQ(rig.controller.StartWorkloads(request, start), 0);
    }
    EXPECT_EQ(
        rig.replies,
        std::vector<std::string>{
            R"reply({"Command":"StartWorkload","CommandStatus":{"Message":"StartWorkload Success","Status":"Success"},"Data":{"params":{"core-test":"AVX2","last-run":"the workers have ended, but the power limits were not restored (plr_stress r ended with exit code 1)","status":"Running","workload":"CPU","workload-str":"4;AVX2"}}})reply"});
    EXPECT_TRUE(eventually([&] { return loadPids(programs).size() == 4; }));
    EXPECT_EQ(rig.controller.StopWorkloads(json::array({{{"workload", "CPU"}}}),
                                           CommMsg(R"({"Command":"StopWorkload"})")),
              0);
    EXPECT_TRUE(eventually([&] { return allEnded(programs.startedPids()); }));
}

// The program's end kills the workers of every kind first and waits for them once: a worker the
// kernel holds in each of the four kinds costs one bound, not one per kind, and the end says each
// was let go; the others are ended and reaped, and the CPU run then puts back the power limits.
TEST(EveryKind, TheProgramsEndEndsTheWorkersOfEveryKindWithinOneBound) {
    test::SimulatedPackage machine("pellor-s");
    Programs programs(false);
    for (const KindCase& c : kindCases()) programs.install(c.program);
    ScopedEnv log("VORN_TEST_WORKER_LOG", programs.log().string());
    std::vector<std::shared_ptr<IWorkloadApi>> workloads;
    std::vector<WorkerRun*> runs;
    for (const KindCase& c : kindCases()) {
        workloads.push_back(kindWorkload(c.kind, machine, programs));
        runs.push_back(dynamic_cast<WorkerRun*>(workloads.back().get()));
        json e = c.entry;
        ASSERT_EQ(workloads.back()->Run(e), 0) << c.kind;
    }
    ASSERT_TRUE(eventually([&] { return loadPids(programs).size() == 6; }));
    // One worker of each kind is held: the CPU's and the memory worker of processor 0, each card's.
    std::vector<int> held;
    std::vector<int> others;
    for (const auto& line : readLines(programs.log())) {
        if (line.at("event") != "start") continue;
        const std::string program = line.at("program");
        const json& argv = line.at("argv");
        const bool first = (program == "plr_stress" && argv.at(4) == "0") ||
                           (program == "membw_stress" && argv.at(10) == "0") || program == "VornOCLGfx" ||
                           program == "VornOCLDG";
        (first ? held : others).push_back(line.at("pid").get<int>());
    }
    ASSERT_EQ(held.size(), 4u);
    std::vector<std::unique_ptr<test::FrozenProcess>> frozen;
    for (const int pid : held) {
        frozen.push_back(std::make_unique<test::FrozenProcess>(pid));
        if (!frozen.back()->frozen()) GTEST_SKIP() << "no cgroup freezer to hold a worker";
    }
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(
        endRunsTogether(runs, 1000),
        "4 workers have not ended within 1 s of their kill (the first, plr_stress on processor 0); each "
        "is reaped once it ends");
    // One bound and the restore, far from the four bounds of one end per kind (a wide margin for
    // a loaded machine).
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(3500));
    for (const int pid : others) EXPECT_FALSE(test::childPresent(pid)) << pid;
    for (const int pid : held) EXPECT_TRUE(test::childPresent(pid)) << pid;
    for (const auto& workload : workloads) EXPECT_TRUE(workload->GetStatus().is_null());
    std::size_t restores = 0;
    for (const auto& line : readLines(programs.log()))
        restores += line.at("event") == "start" && line.at("argv") == json({"plr_stress.exe", "r"}) ? 1 : 0;
    EXPECT_EQ(restores, 1u) << "the power limits are put back";
    for (auto& hold : frozen) hold->thaw();
    EXPECT_TRUE(eventually([&] { return allEnded(held); })) << "reaped once they ended";
}

}  // namespace
}  // namespace vorn::api::mem_gfx_tests
