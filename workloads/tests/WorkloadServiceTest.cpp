// Vorn from an installation folder of its own (a copy of the program, its shipped files and the
// test worker under every worker name), served to a WebSocket client: the CPU workers start and
// stop on request, and none outlives the program, whether it ends or is killed; the workload
// catalogue and a memory workload.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/ServiceInstall.h"
#include "testing/TestSupport.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::Process;

const std::string kClient = test::kServiceClient;

// The memory worker's name, membw_stress, is not in this list; the one test that needs it copies
// the test worker under that name itself.
const std::vector<std::string> kWorkerNames = {
    "plr_stress",  "peak_stress",          "ovnM_stress",           "ovnP_stress",           "ovnPS_stress",
    "ovnS_stress", "ovn_smallcore_stress", "ovnN_smallcore_stress", "ovnPS_smallcore_stress"};

// Each test sees Vorn from two sides. The client's output holds the replies, and workers.log,
// whose path the test workers find in VORN_TEST_WORKER_LOG, holds one JSON line per event with the
// arguments and process number of each start. Comparing the two shows that a reply of "Running" or
// "Stopped" agrees with what the worker processes did.
class WorkloadServiceTest : public test::ServiceInstallTest {
  protected:
    // Child processes inherit the environment they are started with, so the variable has to be in
    // place before a test body starts Vorn, which hands it on to its workers.
    void SetUp() override {
        ::setenv("VORN_TEST_WORKER_LOG", (install_.path() / "workers.log").c_str(), 1);
        ASSERT_NO_FATAL_FAILURE(install(VORN_TEST_WORKER, kWorkerNames));
    }
    void TearDown() override {
        test::ServiceInstallTest::TearDown();
        ::unsetenv("VORN_TEST_WORKER_LOG");
    }

    // The log is read from its beginning at each call, so a caller that polls sees new events, and
    // a log that does not exist yet gives an empty list.
    std::vector<json> workerEvents() const { return test::readLines(install_.path() / "workers.log"); }
    // True once none of the load workers runs (adopted ones are reaped here).
    bool loadWorkersEnded(int seconds = 10) const {
        // A round sleeps 20 ms, so 50 rounds make a second: the default of 10 seconds gives 500
        // rounds, plus the time the reads take.
        for (int i = 0; i < seconds * 50; ++i) {
            // An ended child that nobody has waited for still answers signal 0, so without this it
            // would count as running below. The call returns a positive number for each child it
            // reaps, 0 while the others still run and -1 when there are none, which ends the loop.
            while (::waitpid(-1, nullptr, WNOHANG) > 0) {
            }
            bool any = false;
            for (const auto& e : workerEvents()) {
                // Load workers are told by their longer argument list: the "r" and "s" runs have
                // two entries, a load such as the ones compared below has seven. Signal 0 delivers
                // nothing and only asks whether the process exists.
                if (e["event"] == "start" && e["argv"].size() > 2)
                    any = any || ::kill(e["pid"].get<int>(), 0) == 0;
            }
            // A log without a load worker also ends here with true at the first round, so the
            // callers check apart from this that workers were started.
            if (!any) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    // Cores 2 and 3 stand for two workers; the level 80 and the core number come back in the
    // arguments that StartAndStopThroughTheService compares.
    static std::string startRequest() {
        return R"({"Command":"StartWorkload","params":[{"workload":"CPU","core-test":"AVX2","pkg-range":[0],)"
               R"("core-range":[2,3],"pwr-level":80,"workload-str":"0;AVX2"}]})";
    }
};

TEST_F(WorkloadServiceTest, StartAndStopThroughTheService) {
    Process vorn({(install_.path() / "Vorn").string(), "-ui"}, install_.path() / "vorn.out");
    // The client may start only after this line has been printed, or it could try to connect
    // before Vorn listens.
    ASSERT_TRUE(vorn.outputHas("waiting for client\n")) << vorn.output();
    Process client(
        {"/usr/bin/python3", kClient, startRequest(),
         R"({"Command":"StopWorkload","params":[{"workload":"CPU","core-test":"AVX2","workload-str":"0;AVX2"}]})"},
        install_.path() / "client.out");
    // The client is waited for first: its output is complete only then, and Vorn ends by itself
    // with status 0 once its client has gone, without a signal from the test.
    ASSERT_EQ(client.wait(), 0) << client.output();
    const std::string replies = client.output();
    // The reply is searched as text, so the order of its keys counts. The JSON library keeps an
    // object's keys sorted, which puts "status" between "core-test" and "workload".
    EXPECT_NE(
        replies.find(
            R"("Data":{"params":{"core-test":"AVX2","status":"Running","workload":"CPU","workload-str":"0;AVX2"}})"),
        std::string::npos)
        << replies;
    EXPECT_NE(replies.find(R"("status":"Stopped")"), std::string::npos) << replies;
    EXPECT_EQ(vorn.wait(), 0) << vorn.output();

    // Starts are sorted into three kinds by their arguments: "r" restores the limits, "s" writes
    // the levels, and whatever is left counts as a load, so an unexpected start shows up as a
    // wrong list of loads.
    std::vector<json> loads;
    int restores = 0;
    int catalogues = 0;
    for (const auto& e : workerEvents()) {
        if (e["event"] != "start") continue;
        if (e["argv"] == json({"plr_stress.exe", "r"})) {
            ++restores;
        } else if (e["argv"] == json({"plr_stress.exe", "s"})) {
            // The start asks for the catalogue of levels first; a fresh installation has none yet.
            ++catalogues;
        } else {
            loads.push_back(e["argv"]);
        }
    }
    // The workers log in the order they come up, not necessarily the order they were started in.
    std::sort(loads.begin(), loads.end());
    // JSON arrays compare entry by entry. The two loads first differ at the fifth entry, "2"
    // against "3", so after the sort core 2 stands first whichever worker logged first. A third
    // load or a missing one fails the comparison too.
    EXPECT_EQ(loads, (std::vector<json>{json({"plr_stress.exe", "3", "80", "0", "2", "1", "0"}),
                                        json({"plr_stress.exe", "3", "80", "0", "3", "1", "1"})}));
    EXPECT_GE(restores, 1) << "the power limits are restored after the stop";
    EXPECT_EQ(catalogues, 1) << "a fresh installation writes its catalogue of levels once";
    EXPECT_TRUE(loadWorkersEnded());
}

TEST_F(WorkloadServiceTest, WorkersEndWithTheProgram) {
    // Both rounds share one folder and one log, so the second round's check for ended workers
    // covers the process numbers of the first round again.
    for (const bool killed : {false, true}) {
        SCOPED_TRACE(killed ? "killed" : "client leaves");
        Process vorn({(install_.path() / "Vorn").string(), "-ui"}, install_.path() / "vorn.out");
        ASSERT_TRUE(vorn.outputHas("waiting for client\n")) << vorn.output();
        // In the killed round the client stays connected for up to 60 seconds, so that Vorn's end
        // comes from the kill and not from a client that left.
        Process client({"/usr/bin/python3", kClient, "--hold", killed ? "60" : "0", startRequest()},
                       install_.path() / "client.out");
        if (killed) {
            // HOLDING is awaited before the kill, so that the start request has been answered and
            // there are workers to outlive Vorn.
            ASSERT_TRUE(client.outputHas("HOLDING")) << client.output();
            vorn.kill();
            // Here -1 stands for an end by signal, as opposed to the status 0 of the other round.
            EXPECT_EQ(vorn.wait(), -1);
        } else {
            ASSERT_EQ(client.wait(), 0) << client.output();
            EXPECT_EQ(vorn.wait(), 0) << vorn.output();
        }
        // Without a "Running" reply the next check would hold for want of any worker.
        EXPECT_NE(client.output().find(R"("status":"Running")"), std::string::npos) << client.output();
        EXPECT_TRUE(loadWorkersEnded());
    }
}

// The catalogue of the shipped files on a Pellor client (after the power-level worker's run) and
// on a two-package Wendro server, and a memory workload started and stopped.
TEST_F(WorkloadServiceTest, CatalogueAndMemoryWorkloadThroughTheService) {
    fs::copy_file(VORN_TEST_WORKER, install_.path() / "membw_stress");
    struct Case {
        const char* name;
        const char* profile;  // null: the default machine
        const char* sku;
        std::vector<std::string> names;  // entries the catalogue lists
        // Both cases send the same request for packages 0 and 1 and cores 0 and 1. It is expected
        // to start 2 workers on the client and 2 x 2 = 4 on the server with its two packages.
        std::size_t memoryWorkers;
        std::vector<std::string> absent = {};  // tests the machine's worker has no load for
    };
    const std::vector<Case> cases = {
        {"pellor-s client",
         nullptr,
         "client",
         {"AVX1", "pmax", "TurboTest Big Core", "Memory Read", "Gfx"},
         2},
        {"wendro server",
         "wendro",
         "server",
         {"AVX2", "pmax", "turbo-bin", "Memory Rd/Wr"},
         4,
         {"Thermal Workload", "ntdp", "pmax-app"}},
    };
    ::setenv("VORN_TEST_WORKER_POWERLEVELS", R"({"power_levels":[60,70,80,90,100]})", 1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Set only for this round's Vorn and removed after it has ended, so that a case with null
        // gets the default machine.
        if (c.profile != nullptr) ::setenv("QUORL_MACHINE_PROFILE", c.profile, 1);
        std::ofstream(install_.path() / "platform_sku.json") << R"({"platform_sku":")" << c.sku << R"("})";
        // The log goes before each round, or the second count of memory workers would be 2 + 4 = 6
        // instead of 4.
        fs::remove(install_.path() / "workers.log");
        Process vorn({(install_.path() / "Vorn").string(), "-ui"}, install_.path() / "vorn.out");
        ASSERT_TRUE(vorn.outputHas("waiting for client\n")) << vorn.output();
        Process client(
            {"/usr/bin/python3", kClient, R"({"Command":"GetWorkLoadData"})",
             R"({"Command":"StartWorkload","params":[{"workload":"MEM","core-test":"Memory Read",)"
             R"("pwr-level":64,"pkg-range":[0,1],"core-range":[0,1],"workload-str":"10;Memory Read"}]})",
             R"({"Command":"StopWorkload","params":[{"workload":"MEM","core-test":"Memory Read",)"
             R"("workload-str":"10;Memory Read"}]})"},
            install_.path() / "client.out");
        ASSERT_EQ(client.wait(), 0) << client.output();
        EXPECT_EQ(vorn.wait(), 0) << vorn.output();
        ::unsetenv("QUORL_MACHINE_PROFILE");
        const std::string replies = client.output();
        json catalogue;
        std::istringstream lines(replies);
        for (std::string line; std::getline(lines, line);) {
            // The reply may stand behind other text on its line, so parsing begins at its opening
            // brace.
            const auto at = line.find(R"({"Command":"GetWorkLoadData")");
            if (at != std::string::npos) catalogue = json::parse(line.substr(at));
        }
        // A value that is still null contains nothing, so a missing reply stops the test here,
        // before "Data" is looked up.
        ASSERT_TRUE(catalogue.contains("Data")) << replies;
        std::set<std::string> listed;
        for (const auto& node : catalogue["Data"]) {
            // Slots of the catalogue can be null, and a node without tests has no "DropDownList";
            // both are passed over.
            if (!node.is_object() || !node.contains("DropDownList")) continue;
            for (const auto& entry : node["DropDownList"]) listed.insert(entry.value("Name", ""));
        }
        // The names of all nodes go into one set, so a CPU test, "Memory Read" and "Gfx" are
        // looked up alike, and a count is either 0 or 1.
        for (const auto& name : c.names)
            EXPECT_EQ(listed.count(name), 1u) << name << " in " << catalogue.dump();
        for (const auto& name : c.absent)
            EXPECT_EQ(listed.count(name), 0u) << name << " in " << catalogue.dump();
        EXPECT_NE(replies.find(R"("status":"Running","workload":"MEM")"), std::string::npos) << replies;
        EXPECT_NE(replies.find(R"("status":"Stopped","workload":"MEM")"), std::string::npos) << replies;
        std::size_t memoryWorkers = 0;
        for (const auto& e : workerEvents()) {
            if (e["event"] == "start" && e["program"] == "membw_stress") ++memoryWorkers;
        }
        EXPECT_EQ(memoryWorkers, c.memoryWorkers);
        EXPECT_TRUE(loadWorkersEnded());
    }
    ::unsetenv("VORN_TEST_WORKER_POWERLEVELS");
}

// On a platform of the package worker, a CPU test whose workers all end at their start (as they do
// on a host without their instruction set) is refused with the workers' own reason, which still
// reaches Vorn's standard output, and the next start runs; from the command line the refusal ends
// the run with status 1 instead of a wait for nothing.
TEST_F(WorkloadServiceTest, ACpuTestWhoseWorkersEndAtOnceIsRefusedWithTheirReason) {
    const std::string reason = "ERROR: processor lacks AVX-512F/VL.";
    // While this file exists the test workers end at their start. Removing it and writing it again
    // switches the behaviour for a Vorn that is already running, which a change of this process's
    // environment could not do.
    const fs::path mark = install_.path() / "end-at-once";
    std::ofstream(mark) << "";
    test::ScopedEnv exitIf("VORN_TEST_WORKER_EXIT_IF", mark.string());
    test::ScopedEnv say("VORN_TEST_WORKER_SAY", reason);
    test::ScopedEnv profile("QUORL_MACHINE_PROFILE", "wendro");
    std::ofstream(install_.path() / "platform_sku.json") << R"({"platform_sku":"server"})";
    const std::string turbo =
        R"({"Command":"StartWorkload","params":[{"workload":"CPU","core-test":"turbo-bin","pkg-range":[1],)"
        R"("core-range":[0,1],"pwr-level":100,"workload-str":"t"}]})";
    const std::string pmax =
        R"({"Command":"StartWorkload","params":[{"workload":"CPU","core-test":"pmax","pkg-range":[0],)"
        R"("core-range":[0,1],"workload-str":"p"}]})";
    // For turbo-bin this gives "StartWorkload : every worker of turbo-bin ended at once (the last
    // with exit code 1: ERROR: processor lacks AVX-512F/VL.)". The service's reply and the command
    // line are both held to this text.
    const auto refusal = [&](const std::string& test) {
        return "StartWorkload : every worker of " + test +
               " ended at once (the last with exit code 1: " + reason + ")";
    };
    {
        Process vorn({(install_.path() / "Vorn").string(), "-ui"}, install_.path() / "vorn.out");
        ASSERT_TRUE(vorn.outputHas("waiting for client\n")) << vorn.output();
        const fs::path go = install_.path() / "go";
        // The first turbo-bin and pmax are sent while the mark exists and are refused. The "@"
        // entry makes the client pause until the file "go" appears, and the second turbo-bin then
        // meets workers that stay.
        Process client({"/usr/bin/python3", kClient, turbo, pmax, "@" + go.string(), turbo,
                        R"({"Command":"StopWorkload","params":[{"workload":"CPU","core-test":"turbo-bin",)"
                        R"("workload-str":"t"}]})"},
                       install_.path() / "client.out");
        ASSERT_TRUE(client.outputHas("WAITING")) << client.output();
        // The mark has to be gone before "go" is written, or the client could send the second
        // start while workers still end at once.
        fs::remove(mark);
        std::ofstream(go) << "";
        ASSERT_EQ(client.wait(), 0) << client.output();
        EXPECT_EQ(vorn.wait(), 0) << vorn.output();
        const std::string replies = client.output();
        EXPECT_NE(replies.find(refusal("turbo-bin")), std::string::npos) << replies;
        EXPECT_NE(replies.find(refusal("pmax")), std::string::npos) << replies;
        // The same test that was refused above now runs, so a refusal leaves nothing behind that
        // would block the next start.
        EXPECT_NE(replies.find(R"("core-test":"turbo-bin","status":"Running")"), std::string::npos)
            << replies;
        EXPECT_NE(replies.find(R"("core-test":"turbo-bin","status":"Stopped")"), std::string::npos)
            << replies;
        EXPECT_NE(vorn.output().find(reason + "\n"), std::string::npos) << vorn.output();
        EXPECT_TRUE(loadWorkersEnded());
    }
    // The mark is put back for the command line run, which starts only after the service's Vorn
    // has ended with the block above.
    std::ofstream(mark) << "";
    Process cli({(install_.path() / "Vorn").string(), "-ct", "8"}, install_.path() / "cli.out");
    EXPECT_EQ(cli.wait(), 1) << cli.output();
    EXPECT_NE(cli.output().find("Start workload failed. \"" + refusal("turbo-bin") + "\"\n"),
              std::string::npos)
        << cli.output();
    EXPECT_TRUE(loadWorkersEnded());
}

}  // namespace
}  // namespace vorn
