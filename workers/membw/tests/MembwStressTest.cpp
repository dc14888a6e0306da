// membw_stress as it runs: the real executable under kinspect, with every sleep made to fail at
// once (each seen), its own state folder and temporary folder for the region files.

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/machine/MachineProfile.h"
#include "platform/machine/MemoryLoad.h"
#include "platform/machine/PlatformState.h"
#include "testing/TempFolder.h"
#include "workers/kview/KView.h"
#include "workers/kview/WorkerTesting.h"

namespace {

namespace fs = std::filesystem;
using namespace vorn::kinspect;
using namespace std::chrono_literals;

constexpr long kNanosleep = 35, kClockNanosleep = 230;
constexpr const char* kProfile = "wendro-80";  // two groups of 40

class MembwStress : public vorn::test::StateFolderTest {
  protected:
    void SetUp() override {
        StateFolderTest::SetUp();
        vorn::platform::MachineProfile::useForThisProcess(vorn::platform::MachineProfile::load(kProfile));
    }

    // The main program's words with `changes` (word number -> text); sleeps fail at once.
    static Launch launch(std::vector<std::pair<int, std::string>> changes = {}, int count = 18) {
        std::vector<std::string> w = {"Nimbo", "0", "nopath", "0", "1",   "0",  "4294967295", "1", "0",
                                      "3",     "0", "3",      "1", "100", "64", "0",          "1", "0"};
        for (const auto& [n, text] : changes) w[static_cast<std::size_t>(n) - 1] = text;
        w.resize(static_cast<std::size_t>(count), "0");
        Launch l = workerLaunch(std::string(VORN_BIN_DIR) + "/membw_stress", w, kProfile);
        l.failures.push_back({kNanosleep, -1, 0, 0, EINVAL});
        l.failures.push_back({kClockNanosleep, -1, 0, 0, EINVAL});
        return l;
    }

    // Lets `w` run in slices of `slice` until it has `threads` threads (main included) or `limit`
    // passes.
    static std::vector<pid_t> runUntilThreads(Worker& w, std::size_t threads,
                                              std::chrono::milliseconds limit = 10s,
                                              std::chrono::milliseconds slice = 50ms) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        std::vector<pid_t> ids;
        while (std::chrono::steady_clock::now() < deadline) {
            if (!w.runFor(slice)) break;
            ids = w.threads();
            if (ids.size() >= threads) break;
        }
        return ids;
    }

    // The state letter of each of the worker's threads, the main thread first ("T": stopped).
    static std::string threadStates(const Worker& w) {
        std::string states;
        for (const pid_t id : w.threads()) {
            std::ifstream in("/proc/" + std::to_string(w.pid()) + "/task/" + std::to_string(id) + "/stat");
            std::string line;
            std::getline(in, line);
            const auto name = line.rfind(')');
            states += name != std::string::npos && name + 2 < line.size() ? line[name + 2] : '?';
        }
        return states;
    }

    static std::uint64_t statusValue(pid_t pid, const std::string& key) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/status");
        for (std::string line; std::getline(in, line);) {
            if (line.rfind(key + ":", 0) == 0) return std::stoull(line.substr(key.size() + 1));
        }
        return 0;
    }
};

struct RefusedCase {
    const char* name;
    std::vector<std::pair<int, std::string>> changes;
    int count;
    std::string output;
};

void PrintTo(const RefusedCase& c, std::ostream* os) {
    *os << c.name;
}

std::string count(int given) {
    return "ERROR: Invalid number of parameters specified. Expected 18, given " + std::to_string(given) +
           ".\nUsage: membw_stress Nimbo <mode> <folder> <file number 1> <file number 2> <thread count>"
           " <thread mask> <SMT flag> <processor group> <logical processor> <processor group>"
           " <logical processor> <region size in MiB> <word> <stride> <word> <kind> <store width>\n";
}

// A number outside what the worker takes, named with what was typed.
std::string invalid(const std::string& what, const std::string& text, const std::string& expected) {
    return "ERROR: Invalid " + what + " \"" + text + "\". Expected " + expected + ".\n";
}

class MembwStressRefusals : public MembwStress, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(MembwStressRefusals, BeforeAnySleep) {
    Worker w(launch(GetParam().changes, GetParam().count));
    EXPECT_EQ(w.waitExit(20s), 1);
    EXPECT_EQ(w.output(), GetParam().output);
    EXPECT_EQ(w.failedCalls(), 0u);  // refused before any sleep
}

const std::string kProcessor = "0 to 63 (its number within the group)";

INSTANTIATE_TEST_SUITE_P(
    Table, MembwStressRefusals,
    ::testing::Values(
        RefusedCase{"lowerCaseSibling", {{1, "nimbo"}}, 18, invalid("first word", "nimbo", "Nimbo")},
        RefusedCase{"seventeenWords", {}, 17, count(17)}, RefusedCase{"nineteenWords", {}, 19, count(19)},
        RefusedCase{"strideWithBlank", {{15, "64 "}}, 18, invalid("stride", "64 ", "a whole number")},
        RefusedCase{"stride32", {{15, "32"}}, 18, invalid("stride", "32", "64 to 2147483647")},
        RefusedCase{"regionZero", {{13, "0"}}, 18, invalid("region size", "0", "1 to 17592186044415 (MiB)")},
        RefusedCase{"regionBelowTwoStrides",
                    {{13, "1"}, {15, "1048576"}},
                    18,
                    invalid("region size", "1", "at least two strides of 1048576 bytes")},
        RefusedCase{"regionBeyond64Bits",
                    {{13, "17592186044416"}},
                    18,
                    invalid("region size", "17592186044416", "1 to 17592186044415 (MiB)")},
        RefusedCase{
            "kind4ThreeThreads", {{17, "4"}, {6, "3"}}, 18, invalid("thread count", "3", "0, 1 or 2")},
        RefusedCase{"processor1Is64", {{10, "64"}}, 18, invalid("logical processor", "64", kProcessor)},
        RefusedCase{"processor2Is99", {{12, "99"}}, 18, invalid("logical processor", "99", kProcessor)},
        RefusedCase{"modeNegative", {{2, "-1"}}, 18, invalid("mode", "-1", "0 (DRAM) or 1 (file)")},
        RefusedCase{
            "kindNegative", {{17, "-1"}}, 18, invalid("kind", "-1", "1 (read), 2 (write), 3 (copy) or 4")},
        RefusedCase{"kindFive", {{17, "5"}}, 18, invalid("kind", "5", "1 (read), 2 (write), 3 (copy) or 4")},
        RefusedCase{"maskBeyond32Bits",
                    {{7, "4294967296"}},
                    18,
                    invalid("thread mask", "4294967296", "0 to 4294967295")},
        RefusedCase{"smtFlag2", {{8, "2"}}, 18, invalid("SMT flag", "2", "0 or 1")},
        RefusedCase{"group65536", {{11, "65536"}}, 18, invalid("processor group", "65536", "0 to 65535")},
        RefusedCase{"fileNumberNegative", {{4, "-1"}}, 18, invalid("file number 1", "-1", "0 to 2147483647")},
        RefusedCase{
            "storeWidth2", {{18, "2"}}, 18, invalid("store width", "2", "0 (16 bytes) or 1 (64 bytes)")}),
    [](const auto& info) { return std::string(info.param.name); });

struct NoThreadCase {
    const char* name;
    std::vector<std::pair<int, std::string>> changes;
    std::uint64_t sleeps;
};

class MembwStressNoThread : public MembwStress, public ::testing::WithParamInterface<NoThreadCase> {};

TEST_P(MembwStressNoThread, EndsWithZeroAfterItsSleeps) {
    Worker w(launch(GetParam().changes));
    EXPECT_EQ(w.waitExit(20s), 0);
    EXPECT_EQ(w.output(), "");
    EXPECT_EQ(w.failedCalls(), GetParam().sleeps);
}

INSTANTIATE_TEST_SUITE_P(Table, MembwStressNoThread,
                         ::testing::Values(NoThreadCase{"maskZero", {{8, "1"}, {7, "0"}}, 3},
                                           NoThreadCase{"kind4NoThreads", {{17, "4"}, {6, "0"}}, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

// A thread that cannot take its region says so and ends; with no other thread left the worker
// ends with 1, not as a run that loaded what it was asked to.
TEST_F(MembwStress, RegionThatCannotBeAllocatedIsReportedAndEndsWithOne) {
    Launch l = launch({{8, "0"}, {13, "17592186044415"}});
    for (auto& [key, value] : l.env) {
        if (key == "ASAN_OPTIONS") value += ":allocator_may_return_null=1";  // a refusal, as without it
    }
    Worker w(l);
    EXPECT_EQ(w.waitExit(20s), 1);
    // (An AddressSanitizer build warns of the refusal first.)
    EXPECT_TRUE(w.output().ends_with("\nERROR: Region of 17592186044415 MiB cannot be allocated.\n") ||
                w.output() == "ERROR: Region of 17592186044415 MiB cannot be allocated.\n")
        << w.output();
}

TEST_F(MembwStress, SmtZeroStartsOneThreadWhateverTheMask) {
    Worker w(launch({{8, "0"}, {7, "0"}}));
    const auto ids = runUntilThreads(w, 2);
    ASSERT_EQ(ids.size(), 2u) << w.output();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(w.threads().size(), 2u);
    EXPECT_EQ(Worker::attach(ids[1], VORN_BIN_DIR "/membw_stress")->allowedCpus(), hostCpusOf(0, 3));
}

TEST_F(MembwStress, MaskTwoStartsOnlyThreadOneOnPairTwoAfterTwoSleeps) {
    Worker w(launch({{8, "1"}, {7, "2"}, {11, "1"}, {12, "6"}}));
    const auto ids = runUntilThreads(w, 2);
    ASSERT_EQ(ids.size(), 2u) << w.output();
    EXPECT_EQ(w.failedCalls(), 3u);  // 100 ms, then 400 ms before each thread
    EXPECT_EQ(Worker::attach(ids[1], VORN_BIN_DIR "/membw_stress")->allowedCpus(), hostCpusOf(1, 6));
    EXPECT_EQ(w.allowedCpus(), hostCpusOf(0, 3));  // the main thread on pair 1
}

// Each thread walking memory in DRAM mode reports its stream to the machine: its processor and its
// kind, both threads on the one processor of the pairs; a killed worker's streams end with it. The
// main thread is stopped every millisecond while it starts them, in its system calls too: the
// threads it started walk on all the same.
TEST_F(MembwStress, EachDramThreadReportsItsStreamUntilTheWorkerIsKilled) {
    using vorn::platform::MemoryStream;
    using vorn::platform::MemoryStreamKind;
    vorn::platform::MemoryLoad load(vorn::platform::stateDirectory());
    std::vector<MemoryStream> streams;
    {
        Worker w(launch({{17, "2"}}));  // write, two threads on processor 3 of group 0
        ASSERT_EQ(runUntilThreads(w, 3, 30s, 1ms).size(), 3u) << w.output();
        // Both threads share one host CPU with whatever else the host runs: a wide limit.
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (streams.size() < 2 && std::chrono::steady_clock::now() < deadline) {
            ASSERT_TRUE(w.runFor(20ms));
            streams = load.streams(0);
        }
        std::string files;
        for (const auto& entry : fs::directory_iterator(vorn::platform::stateDirectory() / "memory-load"))
            files += " " + entry.path().filename().string();
        EXPECT_EQ(streams,
                  (std::vector<MemoryStream>{{3, MemoryStreamKind::Write}, {3, MemoryStreamKind::Write}}))
            << w.output() << "; thread states " << threadStates(w) << ", files:" << files;
    }
    EXPECT_TRUE(load.streams(0).empty()) << "the killed worker's streams ended with it";
    EXPECT_TRUE(fs::is_empty(vorn::platform::stateDirectory() / "memory-load"));
}

// A stream the machine cannot be told of is named on standard error with its reason, one line per
// thread, and the threads walk on.
TEST_F(MembwStress, AStreamThatCannotBeReportedIsToldAndTheThreadsWalkOn) {
    const fs::path streams = vorn::platform::stateDirectory() / "memory-load";
    std::ofstream(streams) << "not a folder";
    const auto line = [&](int thread) {
        return "ERROR: Memory stream of thread " + std::to_string(thread) + " not reported: folder " +
               streams.string() + " cannot be made: Not a directory.\n";
    };
    Worker w(launch({{17, "1"}}));
    ASSERT_EQ(runUntilThreads(w, 3).size(), 3u) << w.output();
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (w.output().size() < line(0).size() + line(1).size() && std::chrono::steady_clock::now() < deadline)
        ASSERT_TRUE(w.runFor(20ms));
    const std::string out = w.output();
    EXPECT_TRUE(out == line(0) + line(1) || out == line(1) + line(0)) << out;
    EXPECT_TRUE(w.runFor(100ms)) << "the walk goes on";
    EXPECT_EQ(threadStates(w), "tRR");
}

// --- file mode ------------------------------------------------------------------------------------

class MembwStressFiles : public MembwStress {
  protected:
    vorn::test::TempFolder folder_{"membw-files"};

    static bool mapped(pid_t pid, const fs::path& file) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/maps");
        for (std::string line; std::getline(in, line);) {
            if (line.find(file.string()) != std::string::npos) return true;
        }
        return false;
    }
};

TEST_F(MembwStressFiles, ThreadOneMapsItsFileOfRegionPlusOneBytes) {
    const fs::path file = folder_.path() / "Nimbo_PmemFile0_0_1.tmp";
    Worker w(
        launch({{2, "1"}, {3, folder_.path().string()}, {4, "0"}, {5, "0"}, {8, "1"}, {7, "2"}, {17, "2"}}));
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!mapped(w.pid(), file) && std::chrono::steady_clock::now() < deadline) ASSERT_TRUE(w.runFor(50ms));
    EXPECT_TRUE(mapped(w.pid(), file)) << w.output();
    EXPECT_EQ(fs::file_size(file), (1u << 20) + 1);
    EXPECT_EQ(w.output(), "");
}

TEST_F(MembwStressFiles, ThreadZeroRecreatesItsFileForEver) {
    const std::string name = "Nimbo_PmemFile2_5_0.tmp";
    const fs::path file = folder_.path() / name;
    // Creations are counted from the folder's events: a file made again may get the inode number of
    // the one just removed, so successive looks at it cannot tell them apart.
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, folder_.path().c_str(), IN_CREATE), 0);
    Worker w(launch({{2, "1"}, {3, folder_.path().string()}, {4, "2"}, {5, "5"}, {8, "0"}, {17, "1"}}));
    int created = 0;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (created < 3 && std::chrono::steady_clock::now() < deadline) {
        ASSERT_TRUE(w.runFor(20ms));
        alignas(inotify_event) char buffer[4096];
        for (ssize_t got; (got = ::read(watch, buffer, sizeof buffer)) > 0;) {
            for (ssize_t at = 0; at < got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                if (event->len > 0 && name == event->name) ++created;
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        struct stat st {};
        if (::stat(file.c_str(), &st) == 0) {
            EXPECT_EQ(static_cast<std::uint64_t>(st.st_size) % (1u << 20), st.st_size == 0 ? 0u : 1u);
        }
    }
    ::close(watch);
    EXPECT_GE(created, 2) << "never re-created";
    EXPECT_FALSE(mapped(w.pid(), file));
}

// Each thread names the file it cannot make; with no thread left the worker ends with 1.
TEST_F(MembwStressFiles, MissingFolderIsReportedAndTheWorkerEndsWithOne) {
    const fs::path missing = folder_.path() / "missing";
    const auto line = [&](int thread) {
        return "Error opening pmem file '" +
               (missing / ("Nimbo_PmemFile0_1_" + std::to_string(thread) + ".tmp")).string() + "'.\n";
    };
    {
        Worker w(launch({{2, "1"}, {3, missing.string()}, {8, "0"}}));
        EXPECT_EQ(w.waitExit(20s), 1);
        EXPECT_EQ(w.output(), line(0));
    }
    // Two threads: each line whole, in either order.
    Worker w(launch({{2, "1"}, {3, missing.string()}, {8, "1"}}));
    EXPECT_EQ(w.waitExit(20s), 1);
    const std::string out = w.output();
    EXPECT_TRUE(out == line(0) + line(1) || out == line(1) + line(0)) << out;
}

TEST_F(MembwStressFiles, FailingRoundsReleaseWhatTheyTook) {
    // Kind 3 has no file-mode loop: every round opens, maps and allocates, then lets all go and
    // waits 100 ms (really: only the main thread's calls are traced).
    Launch l = launch({{2, "1"}, {3, folder_.path().string()}, {8, "1"}, {7, "2"}, {17, "3"}, {13, "8"}});
    for (auto& [key, value] : l.env) {
        if (key == "ASAN_OPTIONS") value += ":quarantine_size_mb=0";  // freed buffers go back at once
    }
    Worker w(l);
    ASSERT_EQ(runUntilThreads(w, 2).size(), 2u) << w.output();
    ASSERT_TRUE(w.runFor(300ms));
    const std::uint64_t before = statusValue(w.pid(), "VmSize");
    ASSERT_TRUE(w.runFor(2000ms));
    // Some 20 rounds: each leaked one would hold an 8 MiB view and a 1 MiB buffer.
    EXPECT_LT(statusValue(w.pid(), "VmSize"), before + 8 * 1024) << "kB";
}

}  // namespace
