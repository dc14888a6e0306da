/*
 * Checks the sub-group rewrite by comparing text, without building any OpenCL program. Each
 * parameterised case pairs a source with the exact program text expected after the prelude, and
 * programPart cuts the prelude off so that the cases need not repeat it. A separate test looks
 * into the prelude for the built-ins and confirms that a kernel without shuffles comes through
 * unchanged.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/vendor/opencl/SubGroupEmulation.h"

namespace vorn::vendor {
namespace {

// The program text after the prelude, which ends with the #line directive.
std::string programPart(const std::string& rewritten) {
    // The last occurrence is used, so a case's own source must not contain this line, or the cut
    // would fall inside the program.
    const std::string marker = "#line 1\n";
    const auto at = rewritten.rfind(marker);
    // An ASSERT macro returns without a value and cannot be used in a function that returns a
    // string, so the failure is only recorded here.
    EXPECT_NE(at, std::string::npos);
    return rewritten.substr(at + marker.size());
}

// Holds bare pointers, so the cases must be built from string literals, which outlive the test
// registration.
struct Case {
    const char* what;
    const char* source;
    const char* expected;  // the program part after the rewrite
};

// GoogleTest finds this by argument-dependent lookup and prints the case's description instead of
// the bytes of the struct.
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.what;
}

// Carries the parameter type only; the cases share no state.
class SubGroupEmulationTest : public ::testing::TestWithParam<Case> {};

TEST_P(SubGroupEmulationTest, ScratchGoesOnlyIntoKernelsThatShuffle) {
    const Case& c = GetParam();
    // The comparison is exact, so even a changed space in the inserted declaration fails the cases
    // that expect one.
    EXPECT_EQ(programPart(addSubGroupEmulation(c.source)), c.expected) << c.what;
}

// The expected array sizes are the products of the required sizes: 8*4*1 = 32, 8*1*1 = 8 and
// 16*8*1 = 128, or 256 where none is required. Where two kernels appear, the first must stay
// untouched, which shows that neither a later macro nor a later shuffle reaches back.
INSTANTIATE_TEST_SUITE_P(
    SubGroupEmulation, SubGroupEmulationTest,
    ::testing::Values(
        Case{"required size sets the scratch",
             "__kernel __attribute__((reqd_work_group_size(8, 4, 1))) void k(__global float* a) {\n"
             "  a[0] = quorl_sub_group_shuffle(a[1], 2);\n}\n",
             "__kernel __attribute__((reqd_work_group_size(8, 4, 1))) void k(__global float* a) { __local "
             "float8 "
             "quorl_sg_scratch[32];\n"
             "  a[0] = quorl_sub_group_shuffle(a[1], 2);\n}\n"},
        Case{"attribute before the keyword, nested braces",
             "__attribute__((reqd_work_group_size(8,1,1))) kernel void k(global float* a) { if (a) { "
             "a[0] = quorl_sub_group_shuffle(a[0], 1); } }",
             "__attribute__((reqd_work_group_size(8,1,1))) kernel void k(global float* a) { __local float8 "
             "quorl_sg_scratch[8]; if (a) { a[0] = quorl_sub_group_shuffle(a[0], 1); } }"},
        Case{"no required size: the default",
             "kernel void k(global float* a) { a[0] = quorl_sub_group_shuffle(a[0], 1); }",
             "kernel void k(global float* a) { __local float8 quorl_sg_scratch[256]; a[0] = "
             "quorl_sub_group_shuffle(a[0], 1); }"},
        Case{"kernel without shuffle and helper function are left alone",
             "float f(float x) { return x; }\n__kernel void copy(__global float* x) { x[0] = f(x[1]); }",
             "float f(float x) { return x; }\n__kernel void copy(__global float* x) { x[0] = f(x[1]); }"},
        Case{"mentions in comments, strings and longer names do not count",
             "// __kernel { quorl_sub_group_shuffle }\n/* kernel { */ __kernel void k(__global int* x) { "
             "my_quorl_sub_group_shuffle(x); /* quorl_sub_group_shuffle */ }",
             "// __kernel { quorl_sub_group_shuffle }\n/* kernel { */ __kernel void k(__global int* x) { "
             "my_quorl_sub_group_shuffle(x); /* quorl_sub_group_shuffle */ }"},
        Case{"a macro that shuffles: kernels after its definition",
             "__kernel void a(__global float* x) { x[0] = 1; }\n#define STEP(v) quorl_sub_group_shuffle(v, "
             "1)\n"
             "__kernel void b(__global float* x) { x[0] = STEP(x[0]); }",
             "__kernel void a(__global float* x) { x[0] = 1; }\n#define STEP(v) quorl_sub_group_shuffle(v, "
             "1)\n"
             "__kernel void b(__global float* x) { __local float8 quorl_sg_scratch[256]; x[0] = STEP(x[0]); "
             "}"},
        Case{"preprocessor lines and the second of two kernels",
             "#define T 8\n__kernel void a(__global float* x) { x[0] = 1; }\n#define U { \\\n }\n"
             "__kernel __attribute__((reqd_work_group_size(16, 8, 1))) void b(__global float* x) { x[0] = "
             "quorl_sub_group_shuffle(x[0], 0); }",
             "#define T 8\n__kernel void a(__global float* x) { x[0] = 1; }\n#define U { \\\n }\n"
             "__kernel __attribute__((reqd_work_group_size(16, 8, 1))) void b(__global float* x) { __local "
             "float8 "
             "quorl_sg_scratch[128]; x[0] = quorl_sub_group_shuffle(x[0], 0); }"}));

// The kernel's body is empty, so no scratch array is expected and the program part must equal the
// input.
TEST(SubGroupEmulationPrelude, DefinesTheBuiltInsAndKeepsLineNumbers) {
    const std::string out = addSubGroupEmulation("kernel void k() {}\n");
    EXPECT_NE(out.find("#define quorl_sub_group_shuffle("), std::string::npos);
    EXPECT_NE(out.find("uint8 quorl_sub_group_block_read8(read_only image2d_t image, int2 byte_coord)"),
              std::string::npos);
    EXPECT_EQ(programPart(out), "kernel void k() {}\n");
}

}  // namespace
}  // namespace vorn::vendor
