// The workload's kernels on PoCL through the OpenCL stand-in, checked against host references.

#include <CL/cl.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "gpuload/Kernels.h"

#if defined(VORN_ADDRESS_SANITIZER)
// PoCL and the LLVM it compiles kernels with keep caches until the process ends.
extern "C" const char* __lsan_default_suppressions() {
    // LeakSanitizer calls this hook at startup and skips a leak when one of the newline-separated
    // patterns matches a module or function in its allocation stack.
    return "leak:libpocl.so\nleak:libLLVM\nleak:libclang\n";
}
#endif

namespace vorn::gpuload {
namespace {

// Each test gets a fresh device, context and queue from SetUp, then calls build, buffer, arg and
// run in that order, since arg and run use the kernel that build stores. TearDown releases
// whatever was created.
class GpuKernelsTest : public ::testing::Test {
  protected:
    // The loader and PoCL read their settings once per process, so the folder that holds PoCL's
    // kernel cache lives as long as the test program.
    static void SetUpTestSuite() {
        // gtest calls this once for each suite, and the GemmKernelTest suite inherits it, so the
        // static folder_ keeps a later suite from making a second folder after the settings have
        // been read.
        if (!folder_.empty()) return;
        // mkdtemp overwrites the six X characters in place, so it needs a writable string; folder_
        // is set only once the directory exists.
        std::string pattern = (std::filesystem::temp_directory_path() / "vorn-gpukernels-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        folder_ = pattern;
        ::setenv("OCL_ICD_VENDORS", VORN_BIN_DIR "/opencl-vendors", 1);
        ::setenv("POCL_CACHE_DIR", (folder_ / "pocl").c_str(), 1);
        ::setenv("QUORL_STATE_DIR", (folder_ / "state").c_str(), 1);  // where the launches are reported
        ::unsetenv("QUORL_OPENCL_CONFIG");
        // Registered after folder_ was constructed, so it runs before folder_ is destroyed. The
        // error_code overload reports failure without throwing, as an exception leaving an exit
        // handler would terminate the program.
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(folder_, ignored);
        });
    }

    void SetUp() override {
        cl_platform_id platform = nullptr;
        ASSERT_EQ(clGetPlatformIDs(1, &platform, nullptr), CL_SUCCESS);
        ASSERT_EQ(clGetDeviceIDs(platform, CL_DEVICE_TYPE_GPU, 1, &device_, nullptr), CL_SUCCESS);
        cl_int status = CL_SUCCESS;
        context_ = clCreateContext(nullptr, 1, &device_, nullptr, nullptr, &status);
        ASSERT_EQ(status, CL_SUCCESS);
        queue_ = clCreateCommandQueue(context_, device_, 0, &status);
        ASSERT_EQ(status, CL_SUCCESS);
    }

    void TearDown() override {
        // gtest runs TearDown even when SetUp stopped at a failed assertion, so each handle may
        // still be null here.
        for (cl_mem m : memory_) clReleaseMemObject(m);
        if (kernel_ != nullptr) clReleaseKernel(kernel_);
        if (program_ != nullptr) clReleaseProgram(program_);
        if (queue_ != nullptr) clReleaseCommandQueue(queue_);
        if (context_ != nullptr) clReleaseContext(context_);
    }

    // A failed ASSERT or FAIL returns only from build, not from the test that called it, so
    // callers must check HasFatalFailure before they use kernel_.
    void build(std::string_view source, const char* options, const std::string& name) {
        const char* text = source.data();
        // A string_view need not end in a null character, so the length is passed explicitly.
        const std::size_t length = source.size();
        cl_int status = CL_SUCCESS;
        program_ = clCreateProgramWithSource(context_, 1, &text, &length, &status);
        ASSERT_EQ(status, CL_SUCCESS);
        status = clBuildProgram(program_, 1, &device_, options, nullptr, nullptr);
        if (status != CL_SUCCESS) {
            // The log is asked for twice: first for its size, then for the text into a string of
            // that size.
            std::size_t size = 0;
            clGetProgramBuildInfo(program_, device_, CL_PROGRAM_BUILD_LOG, 0, nullptr, &size);
            std::string log(size, '\0');
            clGetProgramBuildInfo(program_, device_, CL_PROGRAM_BUILD_LOG, size, log.data(), nullptr);
            FAIL() << "build failed with " << status << ":\n" << log;
        }
        kernel_ = clCreateKernel(program_, name.c_str(), &status);
        ASSERT_EQ(status, CL_SUCCESS);
    }

    // It returns a value, which ASSERT macros do not allow, so a failed creation is recorded and
    // the test goes on. TearDown releases the buffer; callers must not.
    cl_mem buffer(cl_mem_flags flags, std::size_t bytes, void* host) {
        cl_int status = CL_SUCCESS;
        cl_mem m = clCreateBuffer(context_, flags, bytes, host, &status);
        EXPECT_EQ(status, CL_SUCCESS);
        memory_.push_back(m);
        return m;
    }

    // The size given to OpenCL is that of T, so the caller's type has to match the kernel's
    // parameter exactly: 1.0f passes 4 bytes, 2.0 passes 8.
    template <typename T>
    void arg(cl_uint index, const T& value) {
        ASSERT_EQ(clSetKernelArg(kernel_, index, sizeof value, &value), CL_SUCCESS);
    }

    // A null local size leaves the work-group size to the OpenCL implementation. clFinish waits
    // for the launch, so results can be read as soon as run returns.
    void run(cl_uint dims, const std::size_t* global, const std::size_t* local) {
        ASSERT_EQ(clEnqueueNDRangeKernel(queue_, kernel_, dims, nullptr, global, local, 0, nullptr, nullptr),
                  CL_SUCCESS);
        ASSERT_EQ(clFinish(queue_), CL_SUCCESS);
    }

    static inline std::filesystem::path folder_;
    cl_device_id device_ = nullptr;
    cl_context context_ = nullptr;
    cl_command_queue queue_ = nullptr;
    cl_program program_ = nullptr;
    cl_kernel kernel_ = nullptr;
    std::vector<cl_mem> memory_;
};

// The parameter is an index into kGemmVariants.
class GemmKernelTest : public GpuKernelsTest, public ::testing::WithParamInterface<int> {};

// Each kernel, with its own work decomposition shrunk to 128 x 128 x 128, gives the product that a
// plain triple loop gives, within float rounding, and writes every element of C.
TEST_P(GemmKernelTest, MatchesReferenceSgemm) {
    const GemmVariant& v = kGemmVariants[GetParam()];
    constexpr int kSize = 128;
    const int m = kSize, k = kSize, n = kSize;
    // The kernel's name decides how it is fed: names with "L3" take A and B as buffers and need
    // the build options below, the others take them as images.
    const bool l3 = v.kernel.find("L3") != std::string_view::npos;
    build(*v.source, l3 ? "-cl-mad-enable -DGPU" : "", std::string(v.kernel));
    if (HasFatalFailure()) return;

    // The inputs are never negative, so neither is any element of the product; an element of C the
    // kernel skipped keeps its -1 and fails the comparison.
    std::vector<float> a(m * k), b(k * n), c(m * n, -1.0f);
    unsigned seed = 7;
    auto next = [&] {
        // A fixed seed and wrapping unsigned arithmetic give the same inputs on every run. Bits 16
        // to 30 become a value from 0 to 1: the first step gives 3429651764, then 19564, so a[0]
        // is about 0.597.
        seed = seed * 1103515245u + 12345u;
        return static_cast<float>((seed >> 16) & 0x7FFF) / 32767.0f;
    };
    for (float& x : a) x = next();
    for (float& x : b) x = next();

    cl_mem memA, memB;
    if (!l3) {
        // Four 8-bit channels make a pixel of 4 bytes, the size of one float, so a row of 128
        // pixels spans the 512 bytes of a matrix row.
        const cl_image_format format{CL_BGRA, CL_UNORM_INT8};
        // The zeroed row pitch means tightly packed rows. One descriptor serves both images only
        // because m, k and n are equal.
        cl_image_desc desc{};
        desc.image_type = CL_MEM_OBJECT_IMAGE2D;
        desc.image_width = k;
        desc.image_height = n;
        desc.image_depth = 1;
        cl_int status = CL_SUCCESS;
        memA = clCreateImage(context_, CL_MEM_USE_HOST_PTR, &format, &desc, a.data(), &status);
        ASSERT_EQ(status, CL_SUCCESS);
        memory_.push_back(memA);
        memB = clCreateImage(context_, CL_MEM_USE_HOST_PTR, &format, &desc, b.data(), &status);
        ASSERT_EQ(status, CL_SUCCESS);
        memory_.push_back(memB);
    } else {
        memA = buffer(CL_MEM_USE_HOST_PTR | CL_MEM_READ_ONLY, a.size() * 4, a.data());
        memB = buffer(CL_MEM_USE_HOST_PTR | CL_MEM_READ_ONLY, b.size() * 4, b.data());
    }
    cl_mem memC = buffer(CL_MEM_USE_HOST_PTR | CL_MEM_READ_WRITE, c.size() * 4, c.data());
    arg(0, memA);
    arg(1, memB);
    arg(2, memC);
    arg(3, 1.0f);
    arg(4, 0.0f);
    arg(5, cl_int{k});
    arg(6, cl_int{n});
    // Each work-item covers a block of C, so the divisions must leave no remainder: with 8 columns
    // per item, 128 / 8 = 16 items span a row. The result must also suit the variant's group size.
    const std::size_t global[2] = {n / v.columnsPerItem, m / v.rowsPerItem};
    const std::size_t local[2] = {v.groupX, v.groupY};
    run(2, global, local);
    // The destination is the array that backs the buffer, which OpenCL permits only once earlier
    // commands on the buffer have finished; run has waited for them.
    ASSERT_EQ(clEnqueueReadBuffer(queue_, memC, CL_TRUE, 0, c.size() * 4, c.data(), 0, nullptr, nullptr),
              CL_SUCCESS);

    int wrong = 0;
    for (int row = 0; row < m; ++row) {
        for (int col = 0; col < n; ++col) {
            double expected = 0.0;
            // Summing in double keeps the reference's own rounding far below the tolerance.
            for (int i = 0; i < k; ++i) expected += static_cast<double>(a[row * k + i]) * b[i * n + col];
            const double got = c[row * n + col];
            // The tolerance grows with k and the expected value: for an element near 32 it is
            // about 0.04. The counter rises only for elements outside it, and the first five are
            // printed while the rest are just counted.
            if (std::fabs(got - expected) > 1e-5 * k * expected + 1e-6 && wrong++ < 5) {
                ADD_FAILURE() << v.kernel << " C[" << row << "][" << col << "] = " << got << ", expected "
                              << expected;
            }
        }
    }
    EXPECT_EQ(wrong, 0);
}

INSTANTIATE_TEST_SUITE_P(GpuKernels, GemmKernelTest, ::testing::Values(0, 1, 2, 3),
                         [](const auto& info) { return std::string(kGemmVariants[info.param].kernel); });

// "copy" moves the first N floats of Y (N x 4 bytes) into X over buffers of N doubles.
TEST_F(GpuKernelsTest, CopyMovesTheFirstNFloats) {
    build(kCopySource, nullptr, "copy");
    if (HasFatalFailure()) return;
    constexpr std::size_t kN = 4096;
    std::vector<double> x(kN, 1.0), y(kN);
    // Every y differs from the 1.0 that fills x, so copied and untouched parts can be told apart.
    for (std::size_t i = 0; i < kN; ++i) y[i] = 3.0 + static_cast<double>(i);
    cl_mem bx = buffer(CL_MEM_READ_WRITE | CL_MEM_COPY_HOST_PTR, kN * 8, x.data());
    cl_mem by = buffer(CL_MEM_READ_WRITE | CL_MEM_COPY_HOST_PTR, kN * 8, y.data());
    arg(0, bx);
    arg(1, by);
    run(1, &kN, nullptr);
    std::vector<double> out(kN);
    ASSERT_EQ(clEnqueueReadBuffer(queue_, bx, CL_TRUE, 0, kN * 8, out.data(), 0, nullptr, nullptr),
              CL_SUCCESS);
    EXPECT_EQ(std::memcmp(out.data(), y.data(), kN * 4), 0);
    // The copied 4096 x 4 bytes fill 2048 doubles, so the check starts at element kN / 2. Host x
    // still holds the original values because the buffer was made from a copy.
    EXPECT_EQ(std::memcmp(out.data() + kN / 2, x.data() + kN / 2, kN * 4), 0) << "the second half stays";
}

// "triad" gives z = x + y * scalar = 1 + 2 x 2 = 5 from the offset on, and nothing before it.
TEST_F(GpuKernelsTest, TriadGivesFive) {
    build(kTriadSource, nullptr, "triad");
    if (HasFatalFailure()) return;
    constexpr std::size_t kN = 4096;
    constexpr cl_int kOffset = 16;
    std::vector<double> x(kN, 1.0), y(kN, 2.0), z(kN, 0.0);
    cl_mem bx = buffer(CL_MEM_READ_WRITE | CL_MEM_USE_HOST_PTR, kN * 8, x.data());
    cl_mem by = buffer(CL_MEM_READ_WRITE | CL_MEM_USE_HOST_PTR, kN * 8, y.data());
    cl_mem bz = buffer(CL_MEM_READ_WRITE | CL_MEM_USE_HOST_PTR, kN * 8, z.data());
    arg(0, bx);
    arg(1, by);
    arg(2, bz);
    arg(3, 2.0);
    arg(4, kOffset);
    // There are 4096 - 16 = 4080 work-items, so an index shifted by the offset stays inside the
    // arrays.
    const std::size_t global = kN - kOffset;
    run(1, &global, nullptr);
    ASSERT_EQ(clEnqueueReadBuffer(queue_, bz, CL_TRUE, 0, kN * 8, z.data(), 0, nullptr, nullptr), CL_SUCCESS);
    // 1, 2, 4 and 5 are exact in double, so equality needs no tolerance.
    for (std::size_t i = 0; i < kN; ++i) ASSERT_EQ(z[i], i < kOffset ? 0.0 : 5.0) << "z[" << i << "]";
}

}  // namespace
}  // namespace vorn::gpuload
