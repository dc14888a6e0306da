// The worker handle: whatever way its owner lets go, the worker it started is ended and reaped;
// a polite stop that the worker ignores ends in a kill after the grace period.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/win/WinTypes.h"
#include "testing/FrozenProcess.h"
#include "testing/TempFolder.h"
#include "testing/TestSupport.h"
#include "workloads/WorkerProcess.h"
#include "workloads/WorkerProcesses.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using test::eventually;
using test::readLines;
using test::ScopedEnv;

// Gone and reaped: a zombie still answers a signal of 0.
bool gone(int pid) {
    return ::kill(pid, 0) != 0 && errno == ESRCH;
}

class WorkerProcessTest : public ::testing::Test {
  protected:
    // Starts the test worker and waits until it runs (its start is logged).
    WorkerProcess startWorker(std::uint32_t graceMs = WorkerProcess::kDefaultStopGraceMs) {
        std::uint32_t error = 1;
        auto worker =
            WorkerProcess::start(VORN_TEST_WORKER, "workload_test_worker", {.stopGraceMs = graceMs}, error);
        EXPECT_TRUE(worker.has_value());
        EXPECT_EQ(error, 0u);
        if (!worker) return {};
        EXPECT_TRUE(worker->holdsProcess());
        const int pid = static_cast<int>(worker->processId());
        EXPECT_TRUE(eventually([&] {
            for (const auto& line : readLines(log())) {
                if (line.at("event") == "start" && line.at("pid") == pid) return true;
            }
            return false;
        }));
        return std::move(*worker);
    }
    fs::path log() const { return folder_.path() / "workers.log"; }

  private:
    test::StateFolder state_;
    test::TempFolder folder_{"vorn-worker-process"};
    ScopedEnv logEnv_{"VORN_TEST_WORKER_LOG", log().string()};
};

TEST_F(WorkerProcessTest, DestroyingTheHandleOfARunningWorkerEndsAndReapsIt) {
    int pid = 0;
    {
        WorkerProcess worker = startWorker();
        pid = static_cast<int>(worker.processId());
        ASSERT_GT(pid, 0);
        EXPECT_FALSE(worker.ended());
        EXPECT_EQ(worker.exitCode(), win::STILL_ACTIVE);
    }
    EXPECT_TRUE(gone(pid));
}

TEST_F(WorkerProcessTest, StopAsksPolitelyAndKillsAWorkerThatIgnoresItAfterTheGrace) {
    struct Case {
        const char* name;
        bool ignores;
        std::uint32_t graceMs;  // long where the worker obeys, so a slow exit on a busy host is no kill
        bool endsPolitely;
        std::uint32_t exitCode;  // 128 + SIGTERM for a polite end; the kill's code 0 otherwise
    };
    for (const Case& c : {Case{"ends on request", false, 5000, true, 128 + SIGTERM},
                          Case{"ignores it", true, 50, false, 0}}) {
        SCOPED_TRACE(c.name);
        std::optional<ScopedEnv> ignore;
        if (c.ignores) ignore.emplace("VORN_TEST_WORKER_IGNORE_END", "1");
        WorkerProcess worker = startWorker(c.graceMs);
        const int pid = static_cast<int>(worker.processId());
        const auto before = std::chrono::steady_clock::now();
        EXPECT_EQ(worker.stop(), c.endsPolitely);
        // Bounded: the grace and a kill, with a wide margin for a loaded machine.
        EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(c.graceMs + 5000));
        EXPECT_TRUE(worker.ended());
        EXPECT_EQ(worker.exitCode(), c.exitCode);
        EXPECT_TRUE(gone(pid));
    }
}

// Workers ended together: every one is killed and reaped at once, with the kill's exit code, and
// its handle stays open; a handle without a process among them costs nothing.
TEST_F(WorkerProcessTest, TerminateAllEndsAndReapsEveryWorker) {
    std::vector<std::shared_ptr<WorkerProcess>> workers;
    for (int i = 0; i < 12; ++i) workers.push_back(std::make_shared<WorkerProcess>(startWorker()));
    workers.push_back(std::make_shared<WorkerProcess>());
    std::vector<int> pids;
    for (const auto& worker : workers) {
        if (worker->holdsProcess()) pids.push_back(static_cast<int>(worker->processId()));
    }
    ASSERT_EQ(pids.size(), 12u);
    WorkerProcess::terminateAll(workers);
    for (std::size_t i = 0; i < pids.size(); ++i) {
        EXPECT_TRUE(gone(pids[i])) << pids[i];
        EXPECT_TRUE(workers[i]->holdsProcess());
        EXPECT_TRUE(workers[i]->ended());
        EXPECT_EQ(workers[i]->exitCode(), 0u);
    }
}

// Every workload ends its workers the same way: every one killed and reaped (one that had ended on
// its own among them, and a handle without a process), the list emptied, nothing to say.
TEST_F(WorkerProcessTest, EndWorkersEndsAndReapsEveryWorkerAndEmptiesTheList) {
    WorkerList workers;
    for (int i = 0; i < 8; ++i) workers.push_back(std::make_shared<WorkerProcess>(startWorker()));
    workers.push_back(std::make_shared<WorkerProcess>());
    std::vector<int> pids;
    for (const auto& worker : workers) {
        if (worker->holdsProcess()) pids.push_back(static_cast<int>(worker->processId()));
    }
    ASSERT_EQ(pids.size(), 8u);
    ASSERT_EQ(::kill(pids.front(), SIGKILL), 0);
    EXPECT_EQ(endWorkers(workers), "");
    EXPECT_TRUE(workers.empty());
    for (const int pid : pids) EXPECT_TRUE(gone(pid)) << pid;
}

// A worker the kernel holds (frozen) takes its kill only once it runs again: the end of the others
// waits for it no longer than the bound, says which has not ended, and lets it go; it is reaped as
// soon as it ends, with no later call of this program.
TEST_F(WorkerProcessTest, EndWorkersLetsGoAWorkerTheKernelHoldsAndSaysWhich) {
    struct Case {
        const char* name;
        std::size_t frozen;
        std::string said;
    };
    const Case cases[] = {
        {"one", 1,
         "workload_test_worker on processor 1 has not ended within 300 ms of its kill; it is reaped once it "
         "ends"},
        {"two", 2,
         "2 workers have not ended within 300 ms of their kill (the first, workload_test_worker on processor "
         "1); each is reaped once it ends"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WorkerList workers;
        std::vector<int> pids;
        for (int i = 0; i < 4; ++i) {
            workers.push_back(std::make_shared<WorkerProcess>(startWorker()));
            workers.back()->setLabel("workload_test_worker on processor " + std::to_string(i));
            pids.push_back(static_cast<int>(workers.back()->processId()));
        }
        std::vector<std::unique_ptr<test::FrozenProcess>> frozen;
        for (std::size_t i = 1; i <= c.frozen; ++i) {
            frozen.push_back(std::make_unique<test::FrozenProcess>(pids[i]));
            if (!frozen.back()->frozen()) GTEST_SKIP() << "no cgroup freezer to hold a worker";
        }
        const auto before = std::chrono::steady_clock::now();
        EXPECT_EQ(endWorkers(workers, 300), c.said);
        // The bound, not the ten seconds a kill may wait: a wide margin for a loaded machine.
        EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(8));
        EXPECT_TRUE(workers.empty());
        for (std::size_t i = 0; i < pids.size(); ++i) {
            if (i == 0 || i > c.frozen) {
                EXPECT_TRUE(gone(pids[i])) << pids[i];
            }
        }
        for (std::size_t i = 1; i <= c.frozen; ++i) EXPECT_TRUE(test::childPresent(pids[i])) << pids[i];
        for (auto& held : frozen) held->thaw();
        for (std::size_t i = 1; i <= c.frozen; ++i) EXPECT_TRUE(eventually([&] { return gone(pids[i]); }));
    }
}

// A worker that has ended on its own but is not reaped yet still takes a signal: ending it then
// keeps the worker's own exit code, which a report of how the workers ended names.
TEST_F(WorkerProcessTest, EndingAWorkerThatEndedOnItsOwnKeepsItsExitCode) {
    ScopedEnv exitAtStart("VORN_TEST_WORKER_EXIT", "workload_test_worker");
    const auto zombie = [](int pid) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const auto close = text.rfind(')');
        return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
    };
    for (const bool together : {false, true}) {
        SCOPED_TRACE(together ? "terminateAll" : "terminate");
        auto worker = std::make_shared<WorkerProcess>(startWorker());
        const int pid = static_cast<int>(worker->processId());
        ASSERT_TRUE(eventually([&] { return zombie(pid); }));
        if (together) {
            WorkerProcess::terminateAll({worker});
        } else {
            worker->terminate();
        }
        EXPECT_TRUE(worker->ended());
        EXPECT_EQ(std::to_string(worker->exitCode()), "1");
        EXPECT_TRUE(gone(pid));
    }
}

TEST_F(WorkerProcessTest, OwnershipMovesWithTheHandleAndAnOverwrittenWorkerEnds) {
    WorkerProcess first = startWorker();
    const int firstPid = static_cast<int>(first.processId());
    WorkerProcess moved = std::move(first);
    EXPECT_FALSE(first.holdsProcess());  // NOLINT(bugprone-use-after-move): the moved-from state is the point
    first.close();                       // nothing to end
    EXPECT_FALSE(gone(firstPid));
    EXPECT_EQ(static_cast<int>(moved.processId()), firstPid);

    moved = startWorker();
    EXPECT_TRUE(gone(firstPid));
    const int secondPid = static_cast<int>(moved.processId());
    moved.terminate();
    EXPECT_TRUE(moved.ended());
    EXPECT_EQ(moved.exitCode(), 0u);
    moved.close();
    EXPECT_FALSE(moved.holdsProcess());
    EXPECT_TRUE(gone(secondPid));
}

// A worker let go keeps running when its last owner goes; its handle stays open until then, and the
// worker is reaped once it ends.
TEST_F(WorkerProcessTest, AReleasedWorkerKeepsRunning) {
    int pid = 0;
    {
        WorkerProcess worker = startWorker();
        pid = static_cast<int>(worker.processId());
        worker.release();
        EXPECT_TRUE(worker.holdsProcess());
        EXPECT_EQ(static_cast<int>(worker.processId()), pid);
        EXPECT_FALSE(worker.ended());
    }
    EXPECT_FALSE(gone(pid));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    EXPECT_TRUE(eventually([&] { return gone(pid); })) << "reaped once it ends";
}

// A worker let go (as the end of a list lets go one the kernel holds) while another thread still
// waits on it in slices (as a start's look at a run and a run's watch do): the handle stays open
// until that thread, its last owner, drops it, so that the wait sees this worker's end, not that of
// a worker started meanwhile, which the slot of a closed handle could go to.
TEST_F(WorkerProcessTest, AWorkerLetGoWhileAnotherThreadWaitsOnItIsTheOneWhoseEndItSees) {
    auto first = std::make_shared<WorkerProcess>(startWorker());
    const int pid = static_cast<int>(first->processId());
    ASSERT_GT(pid, 0);
    std::atomic<bool> waiting{false};
    std::atomic<bool> sawEnd{false};
    int seenPid = 0;
    std::uint32_t seenCode = 0;
    std::thread waiter([held = first, &waiting, &sawEnd, &seenPid, &seenCode]() mutable {
        waiting = true;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!held->waitFor(10)) {
            if (std::chrono::steady_clock::now() > deadline) return;
        }
        seenPid = static_cast<int>(held->processId());
        seenCode = held->exitCode();
        sawEnd = true;
    });
    ASSERT_TRUE(eventually([&] { return waiting.load(); }));
    // Let go and dropped by the list, while the waiter still looks.
    first->release();
    first.reset();
    // Workers started meanwhile take whatever handle slots are free.
    std::vector<WorkerProcess> later;
    for (int i = 0; i < 3; ++i) later.push_back(startWorker());
    EXPECT_FALSE(sawEnd.load()) << "the worker it waits on still runs";
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    waiter.join();
    ASSERT_TRUE(sawEnd.load());
    EXPECT_EQ(seenPid, pid);
    EXPECT_EQ(seenCode, 128u + SIGKILL) << "its own end: a kill from outside";
    for (const auto& worker : later) EXPECT_FALSE(worker.ended()) << worker.processId();
    // The waiter was its last owner: the handle is closed and the worker reaped.
    EXPECT_TRUE(eventually([&] { return gone(pid); }));
}

// This process's standard output goes to a file until the object goes: what a worker writes there
// can be read. Nothing may be asserted meanwhile (a failure's text would go to the file too).
class CapturedStandardOutput {
  public:
    // `stream`: STDOUT_FILENO or STDERR_FILENO.
    explicit CapturedStandardOutput(const fs::path& file, int stream = STDOUT_FILENO)
        : file_(file), stream_(stream) {
        std::fflush(nullptr);
        saved_ = ::dup(stream_);
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(fd, stream_);
        ::close(fd);
    }
    ~CapturedStandardOutput() {
        std::fflush(nullptr);
        ::dup2(saved_, stream_);
        ::close(saved_);
    }
    CapturedStandardOutput(const CapturedStandardOutput&) = delete;
    CapturedStandardOutput& operator=(const CapturedStandardOutput&) = delete;
    std::string text() const {
        std::ifstream in(file_);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

  private:
    fs::path file_;
    int stream_;
    int saved_ = -1;
};

// A worker whose output is kept still writes on this program's standard output and error, as it
// would itself; its last line is kept (without its line end; a line left unfinished counts, what is
// not printable ASCII reads '?'), all of it once the worker has ended, the one on its standard error
// first: a worker says there why it ends. A worker that keeps its own output has none kept.
TEST_F(WorkerProcessTest, AKeptOutputPassesThroughAndItsLastLineIsKept) {
    ScopedEnv exitAtStart("VORN_TEST_WORKER_EXIT", "workload_test_worker");
    const struct {
        const char* name;
        const char* say;    // null: the worker says nothing
        const char* error;  // what it says on its standard error; null: nothing
        bool keep;
        std::string passed;  // what reaches standard output
        std::string passedError;
        std::string last;
    } cases[] = {
        {"a reason", "ERROR: processor lacks AVX-512F/VL.", nullptr, true,
         "ERROR: processor lacks AVX-512F/VL.\n", "", "ERROR: processor lacks AVX-512F/VL."},
        {"two lines and an empty one", "first\nsecond\n", nullptr, true, "first\nsecond\n\n", "", "second"},
        {"not printable", "tab\there\x01\r", nullptr, true, "tab\there\x01\r\n", "", "tab?here?"},
        {"nothing", nullptr, nullptr, true, "", "", ""},
        {"a reason on its standard error", "Launching.", "Invalid CoreAVX options.", true, "Launching.\n",
         "Invalid CoreAVX options.\n", "Invalid CoreAVX options."},
        {"not kept", "ERROR: processor lacks AVX-512F/VL.", "Invalid CoreAVX options.", false,
         "ERROR: processor lacks AVX-512F/VL.\n", "Invalid CoreAVX options.\n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<ScopedEnv> say;
        if (c.say != nullptr) say.emplace("VORN_TEST_WORKER_SAY", c.say);
        std::optional<ScopedEnv> sayError;
        if (c.error != nullptr) sayError.emplace("VORN_TEST_WORKER_SAY_ERROR", c.error);
        std::string passed;
        std::string passedError;
        std::string last;
        bool ended = false;
        std::uint32_t code = 0;
        test::TempFolder folder("vorn-worker-output");
        {
            CapturedStandardOutput out(folder.path() / "stdout");
            CapturedStandardOutput err(folder.path() / "stderr", STDERR_FILENO);
            std::uint32_t error = 0;
            auto worker =
                WorkerProcess::start(VORN_TEST_WORKER, "workload_test_worker", {.keepOutput = c.keep}, error);
            if (worker) {
                ended = worker->waitFor(10000);
                code = worker->exitCode();
                last = worker->lastOutputLine();
            }
            // The relay passes it on by itself, soon after.
            eventually([&] { return out.text() == c.passed && err.text() == c.passedError; }, 5000);
            passed = out.text();
            passedError = err.text();
        }
        EXPECT_TRUE(ended);
        EXPECT_EQ(code, 1u);
        EXPECT_EQ(last, c.last);
        EXPECT_EQ(passed, c.passed);
        EXPECT_EQ(passedError, c.passedError);
    }
}

TEST_F(WorkerProcessTest, AProgramThatCannotStartGivesNoHandleAndTheSystemError) {
    std::uint32_t error = 0;
    const auto worker = WorkerProcess::start((fs::temp_directory_path() / "no-such-worker").string(),
                                             "no-such-worker", {}, error);
    EXPECT_FALSE(worker.has_value());
    EXPECT_EQ(error, win::ERROR_FILE_NOT_FOUND);
}

}  // namespace
}  // namespace vorn
