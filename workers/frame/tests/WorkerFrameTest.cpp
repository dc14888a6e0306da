// The frame in process: placement, the throttle callback and its thunk.

#include <gtest/gtest.h>

#include <cstring>

#include "workers/frame/FeatureGuard.h"
#include "workers/frame/WorkerFrame.h"

namespace {

using namespace vorn::workers;

TEST(WorkerFrame, PlacesTheSegmentAtTheHighestCentreTheAddressSpaceHolds) {
    WorkerRecord record;
    ASSERT_EQ(allocateSegment(record), 0);
    EXPECT_EQ(record.centre & (record.centre - 1), 0u);
    EXPECT_EQ(record.segment, record.centre - kSegmentHalf);
    // 48-bit user addresses: every centre from 2^63 down to 2^47 fails.
    EXPECT_EQ(record.centre, std::uint64_t{1} << 46);
    EXPECT_NE(record.auxPage, 0u);
    // Read, write and execute: a return instruction placed at the centre runs.
    auto* centre = reinterpret_cast<unsigned char*>(record.centre);
    centre[0] = 0xC3;
    reinterpret_cast<void (*)()>(centre)();
    // The next placement in the same process finds 2^46 taken and goes one lower.
    WorkerRecord second;
    ASSERT_EQ(allocateSegment(second), 0);
    EXPECT_LT(second.centre, record.centre);
}

TEST(WorkerFrame, ThrottleSleepsOnEveryPeriodthCallNeverOnTheFirst) {
    kernelThrottlePeriod = 3;
    kernelThrottleSleepNs = 0;
    const auto start = throttleCallCount();
    for (int i = 0; i < 7; ++i) throttleCallback();
    EXPECT_EQ(throttleCallCount() - start, 7u);
    kernelThrottlePeriod = 0;  // no sleep at all, and no division by zero
    throttleCallback();
}

// The thunk keeps every vector register, rsi and rdi around the C++ callback, which may change
// any of them under the System V convention.
TEST(WorkerFrame, ThrottleThunkKeepsVectorStateRsiAndRdi) {
    if (missingFeatures(featureAvx) != 0) GTEST_SKIP() << "no AVX";
    kernelThrottlePeriod = 1;
    kernelThrottleSleepNs = 1;  // a real sleep: the library may use any register
    alignas(32) unsigned char before[16 * 32], after[16 * 32];
    for (std::size_t i = 0; i < sizeof before; ++i) before[i] = static_cast<unsigned char>(i * 7 + 1);
    std::uint64_t rsiOut = 0, rdiOut = 0;
    asm volatile(
        "vmovdqu 0(%[in]), %%ymm0\n vmovdqu 32(%[in]), %%ymm1\n vmovdqu 64(%[in]), %%ymm2\n"
        "vmovdqu 96(%[in]), %%ymm3\n vmovdqu 128(%[in]), %%ymm4\n vmovdqu 160(%[in]), %%ymm5\n"
        "vmovdqu 192(%[in]), %%ymm6\n vmovdqu 224(%[in]), %%ymm7\n vmovdqu 256(%[in]), %%ymm8\n"
        "vmovdqu 288(%[in]), %%ymm9\n vmovdqu 320(%[in]), %%ymm10\n vmovdqu 352(%[in]), %%ymm11\n"
        "vmovdqu 384(%[in]), %%ymm12\n vmovdqu 416(%[in]), %%ymm13\n vmovdqu 448(%[in]), %%ymm14\n"
        "vmovdqu 480(%[in]), %%ymm15\n"
        // Past the red zone, 16-byte aligned, as a call site would be.
        "mov %%rsp, %%rbx\n sub $256, %%rsp\n and $-16, %%rsp\n"
        "mov $0x1234, %%rsi\n mov $0x5678, %%rdi\n call throttleThunk\n mov %%rbx, %%rsp\n"
        "mov %%rsi, %[rsi]\n mov %%rdi, %[rdi]\n"
        "vmovdqu %%ymm0, 0(%[out])\n vmovdqu %%ymm1, 32(%[out])\n vmovdqu %%ymm2, 64(%[out])\n"
        "vmovdqu %%ymm3, 96(%[out])\n vmovdqu %%ymm4, 128(%[out])\n vmovdqu %%ymm5, 160(%[out])\n"
        "vmovdqu %%ymm6, 192(%[out])\n vmovdqu %%ymm7, 224(%[out])\n vmovdqu %%ymm8, 256(%[out])\n"
        "vmovdqu %%ymm9, 288(%[out])\n vmovdqu %%ymm10, 320(%[out])\n vmovdqu %%ymm11, 352(%[out])\n"
        "vmovdqu %%ymm12, 384(%[out])\n vmovdqu %%ymm13, 416(%[out])\n vmovdqu %%ymm14, 448(%[out])\n"
        "vmovdqu %%ymm15, 480(%[out])\n"
        : [rsi] "=m"(rsiOut), [rdi] "=m"(rdiOut)
        : [in] "r"(before), [out] "r"(after)
        : "rax", "rbx", "rcx", "rdx", "rsi", "rdi", "r8", "r9", "r10", "r11", "memory", "cc", "xmm0", "xmm1",
          "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10", "xmm11", "xmm12", "xmm13",
          "xmm14", "xmm15");
    EXPECT_EQ(std::memcmp(before, after, sizeof before), 0);
    EXPECT_EQ(rsiOut, 0x1234u);
    EXPECT_EQ(rdiOut, 0x5678u);
    kernelThrottlePeriod = 0;
}

}  // namespace
