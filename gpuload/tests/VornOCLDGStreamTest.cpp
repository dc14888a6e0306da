// HBM and TRIAD run on PoCL through the OpenCL stand-in. They need gigabytes of memory, so they
// hold a lock of their own and never run beside each other.

#include "gpuload/tests/VornOCLDGFixture.h"

namespace vorn::gpuload {
namespace {

// HBM and TRIAD on PoCL, two launches each. They need several GB of memory.
struct StreamCase {
    const char* test;
    std::size_t bytesNeeded;
    const char* begins;
    const char* launch;
};

void PrintTo(const StreamCase& c, std::ostream* os) {
    *os << c.test;
}

class StreamTest : public VornOCLDGTest, public ::testing::WithParamInterface<StreamCase> {};

TEST_P(StreamTest, RunsTwoLaunches) {
    const StreamCase& c = GetParam();
#if defined(VORN_ADDRESS_SANITIZER)
    GTEST_SKIP() << "gigabytes of buffers are too much for the sanitizer build";
#endif
    if (availableMemory() < c.bytesNeeded) GTEST_SKIP() << "not enough free memory";
    configure(kOneGpu, {{"launch_limit", 2}});
    const Outcome r = run({std::string("-t") + c.test}, false, 0, std::chrono::seconds(900));
    EXPECT_TRUE(inOrder(r.out, {c.begins})) << r.out;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.code, 0);
    const auto lines = trace();
    ASSERT_GE(lines.size(), 6u);
    const std::vector<std::string> tail(lines.end() - 6, lines.end());
    // The third launch ends the program.
    EXPECT_EQ(tail, (std::vector<std::string>{c.launch, "clFinish", c.launch, "clFinish", c.launch,
                                              "launch limit 2 reached"}));
}

INSTANTIATE_TEST_SUITE_P(
    VornOCLDG, StreamTest,
    ::testing::Values(StreamCase{"HBM", std::size_t{5500} << 20, "\n Mem Test Begins .... \n",
                                 "clEnqueueNDRangeKernel dims=1 global=161061273 local=null "
                                 "event=no"},
                      StreamCase{"TRIAD", std::size_t{3500} << 20,
                                 "\n Triad Test Begins ...\n Triad Test Begins ...\n",
                                 "clEnqueueNDRangeKernel dims=1 global=134217728 local=null "
                                 "event=no"}),
    [](const auto& info) { return std::string(info.param.test); });

}  // namespace
}  // namespace vorn::gpuload
