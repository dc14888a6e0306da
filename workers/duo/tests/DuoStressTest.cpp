// duo_stress as it runs: the real executable started by kinspect, its two kernel threads
// inspected one at a time while the other runs on.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/machine/MachineProfile.h"
#include "testing/TempFolder.h"
#include "workers/kview/KView.h"
#include "workers/kview/WorkerTesting.h"

namespace {

using namespace vorn::kinspect;
using namespace std::chrono_literals;

// Where each thread's copy of its unit runs, A's above the centre and B's below it. The distances
// are the words the layout test reads from the records, so both tests must change together.
constexpr std::uint64_t kCopyA = kCentre + 0x10101E;
constexpr std::uint64_t kCopyB = kCentre - 0x101DE5;
constexpr long kRead = 0, kMmap = 9;
constexpr const char* kProfile = "pellor-s";

class DuoStress : public vorn::test::StateFolderTest {
  protected:
    void SetUp() override {
        StateFolderTest::SetUp();
        vorn::platform::MachineProfile::useForThisProcess(vorn::platform::MachineProfile::load(kProfile));
    }

    static std::string exe() { return std::string(VORN_BIN_DIR) + "/duo_stress"; }

    static Launch launch(const std::vector<std::string>& args) {
        return vorn::kinspect::workerLaunch(exe(), args, kProfile);
    }

    // A running worker whose two kernel threads are pinned to `cpus` and have been in their units
    // a while; then each kernel thread stopped, A first (told apart by r15).
    struct Running {
        // Declared first and so destroyed last: the Workers of both threads are gone before the
        // one of the process.
        std::unique_ptr<Worker> process;
        std::unique_ptr<Worker> a, b;
    };
    // Polls for at most 20 seconds until the main thread and two pinned kernel threads exist. With
    // another thread count it returns a and b empty, so callers assert both before using them.
    static Running start(std::vector<std::string> args, const std::string& cpus) {
        Running r;
        r.process = std::make_unique<Worker>(launch(std::move(args)));
        r.process->release();
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        std::vector<pid_t> threads;
        for (;;) {
            threads = r.process->threads();
            bool pinned = threads.size() == 3;
            for (std::size_t i = 1; pinned && i < threads.size(); ++i) {
                pinned = Worker::attach(threads[i], exe())->allowedCpus() == cpus;
            }
            if (pinned || std::chrono::steady_clock::now() > deadline) break;
            std::this_thread::sleep_for(20ms);
        }
        EXPECT_EQ(threads.size(), 3u) << r.process->output();
        if (threads.size() != 3) return r;
        // A thread is pinned before it enters its unit, so it may not have set r15 yet, which the
        // loop below relies on.
        std::this_thread::sleep_for(200ms);  // both in their loops
        for (std::size_t i = 1; i < 3; ++i) {
            // The order of creation is not used: A's r15 points above the centre, B's below it.
            // std::move is only a cast, so t can still be read on the left before the assignment
            // takes it.
            auto t = Worker::attach(threads[i], exe());
            (t->registers().r15 >= kCentre ? r.a : r.b) = std::move(t);
        }
        return r;
    }
};

// --- failures -----------------------------------------------------------------------------------

struct EndCase {
    // Also selects behaviour: WithCodeOne looks for "segmentRefused" here, so a renamed case would
    // lose its injected failure.
    const char* name;
    std::vector<std::string> args;
    const char* output;  // a command line it cannot run is named; a refused step prints nothing
    // True for the ends through failurePath, which waits for a character; refused arguments exit
    // without reading.
    bool readsOneCharacter;
};

void PrintTo(const EndCase& c, std::ostream* os) {
    *os << c.name;
}

class DuoStressEnds : public DuoStress, public ::testing::WithParamInterface<EndCase> {};

// Runs the worker to its end with reads of standard input made to fail, so getchar returns at once
// and the number of failed calls tells whether failurePath was reached.
TEST_P(DuoStressEnds, WithCodeOne) {
    // The silent cases get past the argument checks, so on such a processor requireFeatures would
    // print a line they do not expect.
    if (lacksAvx512()) GTEST_SKIP() << "this processor lacks AVX-512F/VL: the units cannot run here";
    auto l = launch(GetParam().args);
    // Each read of standard input is seen (and fails at once).
    l.failures.push_back({kRead, 0, ~std::uint64_t{0}, 0, EIO});
    if (std::string(GetParam().name) == "segmentRefused") {
        // Argument 3 of mmap is its flags: only mappings that carry this flag are refused, so the
        // aux page is still allocated and the search for a centre runs to its end.
        l.failures.push_back({kMmap, 3, kMapFixedNoReplace, kMapFixedNoReplace, ENOMEM});
    }
    Worker w(l);
    EXPECT_EQ(w.waitExit(20s), 1);
    EXPECT_EQ(w.output(), GetParam().output);
    // A refused segment is 44 refused mappings first: the centres from 2^63 down to 2^20.
    const std::uint64_t reads = w.failedCalls() - (std::string(GetParam().name) == "segmentRefused" ? 44 : 0);
    // failedCalls counts mappings and reads together. The centres give 63 - 20 + 1 = 44 mappings,
    // so 45 failures mean one read.
    EXPECT_EQ(reads, GetParam().readsOneCharacter ? 1u : 0u);
}

// Processor 64 is out of range and is named in the refusal; 50 is in range and fails only later,
// at pinning, so it ends silently after one read.
INSTANTIATE_TEST_SUITE_P(
    Table, DuoStressEnds,
    ::testing::Values(EndCase{"twoArguments",
                              {"100", "3"},
                              "ERROR: Invalid number of parameters specified. Expected 3, given 2.\n"
                              "Usage: duo_stress <level> <logical processor> <third>\n",
                              false},
                      EndCase{"fourArguments",
                              {"100", "3", "0", "1"},
                              "ERROR: Invalid number of parameters specified. Expected 3, given 4.\n"
                              "Usage: duo_stress <level> <logical processor> <third>\n",
                              false},
                      EndCase{"cpu64",
                              {"100", "64", "0"},
                              "ERROR: Invalid logical processor \"64\". Expected 0 to 63.\n",
                              false},
                      EndCase{"cpuNegative",
                              {"100", "-1", "0"},
                              "ERROR: Invalid logical processor \"-1\". Expected 0 to 63.\n",
                              false},
                      EndCase{"affinityRefused", {"100", "50", "0"}, "", true},
                      EndCase{"segmentRefused", {"100", "3", "0"}, "", true},
                      EndCase{"level55",
                              {"55", "3", "0"},
                              "ERROR: Invalid level \"55\". Expected 50, 60, 70, 80, 90 or 100.\n",
                              false},
                      EndCase{"levelWord",
                              {"max", "3", "0"},
                              "ERROR: Invalid level \"max\". Expected a whole number.\n",
                              false}),
    [](const auto& info) { return std::string(info.param.name); });

// --- the two kernels ------------------------------------------------------------------------------

TEST_F(DuoStress, Level100RunsBothUnitsPinnedToTheCpuWithFixedPoints) {
    if (lacksAvx512()) GTEST_SKIP() << "this processor lacks AVX-512F/VL: the units cannot run here";
    const std::string cpus = hostCpusOf(0, 3);
    auto r = start({"100", "3", "0"}, cpus);
    ASSERT_TRUE(r.a && r.b);
    EXPECT_EQ(r.a->allowedCpus(), cpus);
    EXPECT_EQ(r.b->allowedCpus(), cpus);
    EXPECT_EQ(r.a->registers().r15, kCopyA);
    EXPECT_EQ(r.b->registers().r15, kCopyB);
    // The copies are A100's and B100's bodies.
    EXPECT_EQ(r.a->read(kCopyA, 968), r.a->read(r.a->symbol("duoA100_body"), 968));
    EXPECT_EQ(r.b->read(kCopyB, 961), r.b->read(r.b->symbol("duoB100_body"), 961));

    const auto a = r.a->countPass(kCopyA);
    ASSERT_TRUE(a);
    // A pass is eight blocks, which makes four fused operations, three loads and one shuffle a
    // block.
    EXPECT_EQ(a->fma, 32u);
    EXPECT_EQ(a->load, 24u);
    EXPECT_EQ(a->shuffle, 8u);
    EXPECT_EQ(a->store, 0u);
    const auto b = r.b->countPass(kCopyB);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->fma, 32u);
    // One fewer than four a block: thread B's last block is 62 bytes long up to the tail, where
    // the others reach their ending jump at byte 72.
    EXPECT_EQ(b->store, 31u);
    EXPECT_EQ(b->load, 0u);
    for (int x = 0; x < 16; ++x) {
        for (int l = 0; l < 2; ++l) {
            EXPECT_EQ(lane(r.a->vector(x), l), 0x4000000000000002u) << "A xmm" << x;
            EXPECT_EQ(lane(r.b->vector(x), l), 0xBFFFFFFFFFFFFFFDu) << "B xmm" << x;
        }
    }
    // Both threads' block copies hold the records' blocks.
    const auto data = r.a->symbol("duoA100_data");
    EXPECT_EQ(r.a->read(kCentre + 0x10000, 0x10000), r.a->read(data, 0x10000));
    // A's record serves for both copies: this range ends at 0x80D4 + 0x9D80, just before the one
    // word in which the records differ.
    EXPECT_EQ(r.a->read(kCentre - 0x20000, 0x9D80), r.a->read(data + 0x80D4, 0x9D80));
}

// Steps each thread through a whole pass to show that the final jump returns to byte 0x17, behind
// the lead-in. A jump to the start of the copy would repeat the lead-in's 6000 rounds in every
// pass.
TEST_F(DuoStress, Level90EntersPastItsLeadIn) {
    if (lacksAvx512()) GTEST_SKIP() << "this processor lacks AVX-512F/VL: the units cannot run here";
    auto r = start({"90", "3", "0"}, hostCpusOf(0, 3));
    ASSERT_TRUE(r.a && r.b);
    for (auto* t : {r.a.get(), r.b.get()}) {
        const std::uint64_t copy = t == r.a.get() ? kCopyA : kCopyB;
        EXPECT_EQ(t->registers().r15, copy + 0x17);
        ASSERT_TRUE(t->stepTo(copy + 0x17, 100000));
        std::uint64_t rip = copy + 0x17;
        // The first step starts at the very address the loop waits for, hence i > 0. A pass that
        // does not come round within 200 steps leaves the loop and fails the check after it.
        for (int i = 0; i < 200 && !(i > 0 && rip == copy + 0x17); ++i) {
            ASSERT_FALSE(rip >= copy && rip < copy + 0x17) << "ran its lead-in";
            rip = t->step();
        }
        EXPECT_EQ(rip, copy + 0x17);
    }
}

struct CountdownCase {
    const char* level;
    std::uint64_t rounds;
};

class DuoStressCountdowns : public DuoStress, public ::testing::WithParamInterface<CountdownCase> {};

TEST_P(DuoStressCountdowns, EachPassCountsDown) {
    if (lacksAvx512()) GTEST_SKIP() << "this processor lacks AVX-512F/VL: the units cannot run here";
    auto r = start({GetParam().level, "3", "0"}, hostCpusOf(0, 3));
    ASSERT_TRUE(r.a && r.b);
    for (auto* t : {r.a.get(), r.b.get()}) {
        const auto pass = t->countPass(t == r.a.get() ? kCopyA : kCopyB);
        ASSERT_TRUE(pass);
        EXPECT_EQ(pass->fma, 32u);
        // Each round of the countdown has one nop and one subtraction, so both counts equal the
        // rounds. The 32 fused operations stay the same, so a lower level spends more of each pass
        // counting.
        EXPECT_EQ(pass->nop, GetParam().rounds);
        EXPECT_EQ(pass->dec, GetParam().rounds);
    }
}

INSTANTIATE_TEST_SUITE_P(Levels, DuoStressCountdowns,
                         ::testing::Values(CountdownCase{"50", 100}, CountdownCase{"60", 35},
                                           CountdownCase{"70", 18}, CountdownCase{"80", 8}));

}  // namespace
