// The three tests of the graphics workload: HBM (device-to-device copy), GEMM (the load levels)
// and TRIAD (STREAM triad in double precision).

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "gpuload/GraphicsWorkload.h"
#include "gpuload/Kernels.h"
#include "platform/win/SystemInfo.h"

namespace vorn::gpuload {
namespace {

// Each run function makes a program from one of the shared kernel sources, fills host arrays,
// creates memory objects, sets the kernel arguments by position and then launches the kernel in a
// loop bounded by kBatches, so long that in practice the process is ended from outside. The order
// of building and allocating differs between the three. Device, context and queue belong to the
// caller and are not released here. Argument order, buffer sizes and launch sizes must match the
// kernel sources and kGemmVariants, so a change on one side needs the same change on the other.
constexpr long long kBatches = 2147483647;
// Indexed by load variant like kGemmVariants: the counts are 100, 90, 80 and 70 percent of the
// first, rounded, for example 161061273 * 0.9 = 144955146. At 8 bytes an element the largest array
// takes 1288490184 bytes, about 1.2 GiB.
constexpr std::size_t kHbmElements[4] = {161061273, 144955146, 128849018, 112742891};
constexpr std::size_t kTriadBytes = 0x40000000;
// 0x40000000 bytes / 8 = 134217728 elements, so the three arrays of the triad take 3 GiB of host
// memory together.
constexpr std::size_t kTriadElements = kTriadBytes / sizeof(double);

// A string_view does not promise a terminating zero, so the length is passed along with the text.
// Errors come back only through status; the caller decides when to look at it.
cl_program programFrom(cl_context context, std::string_view source, cl_int* status) {
    const char* text = source.data();
    const std::size_t length = source.size();
    return clCreateProgramWithSource(context, 1, &text, &length, status);
}

// Host arrays of HBM and TRIAD: 64-byte aligned, nullptr when the memory is not there.
double* allocateDoubles(std::size_t count) {
    // aligned_alloc wants a size that is a multiple of the alignment, hence the rounding:
    // 161061273 doubles are 1288490184 bytes and become 1288490240. The result is released with
    // std::free.
    const std::size_t bytes = (count * sizeof(double) + 63) / 64 * 64;
    return static_cast<double*>(std::aligned_alloc(64, bytes));
}

// One matrix of the GEMM test: the memory object and the host block, row-major floats. The block
// starts on a 4096-byte boundary, its size rounded up to 64 bytes; the address of the underlying
// allocation sits just in front of it.
struct GemmMatrix {
    // Both stay null until they are filled, which is how destroy tells what there is to release.
    cl_mem memory = nullptr;
    float* host = nullptr;
};

// Returns false and leaves the matrix as it was when malloc fails, so destroy may be called on it
// either way.
bool allocate(GemmMatrix& matrix, std::size_t bytes) {
    const std::size_t rounded = (bytes + 63) / 64 * 64;
    // The extra 4096 bytes leave room to move up to the boundary, and the pointer's size leaves
    // room for the saved address.
    void* raw = std::malloc(rounded + 4096 + sizeof(void*));
    if (raw == nullptr) return false;
    // Skipping the pointer's size before rounding up guarantees that the slot in front of the
    // block lies inside the allocation. With 8-byte pointers, raw = 0x1010 gives start 0x2000; raw
    // = 0x0FF8 gives 0x1000, where the slot at 0x0FF8 is exactly the first 8 bytes of the
    // allocation.
    const auto start = (reinterpret_cast<std::uintptr_t>(raw) + sizeof(void*) + 4095) / 4096 * 4096;
    matrix.host = reinterpret_cast<float*>(start);
    reinterpret_cast<void**>(matrix.host)[-1] = raw;
    return true;
}

// Copes with a matrix that is empty or only half set up, and does nothing on a second call because
// both members are reset. The memory object goes first: it was created over the host block, which
// has to outlive it.
void destroy(GemmMatrix& matrix) {
    if (matrix.memory != nullptr) exitOnClError(clReleaseMemObject(matrix.memory));
    matrix.memory = nullptr;
    // free needs the address malloc returned, not the aligned one, so it is read back from the
    // slot in front of the block.
    if (matrix.host != nullptr) std::free(reinterpret_cast<void**>(matrix.host)[-1]);
    matrix.host = nullptr;
}

// Pseudo-random integers from 0 to 32767; the values do not affect the load.
class Random {
  public:
    int next() {
        // A linear congruential step in unsigned arithmetic, which wraps modulo 2^32 by
        // definition. From state 1 the next state is 2745024, and its bits 16 to 30 give 41 as the
        // first number. The fixed start makes the matrices the same in every run.
        state_ = state_ * 214013u + 2531011u;
        return static_cast<int>((state_ >> 16) & 0x7FFF);
    }

  private:
    std::uint32_t state_ = 1;
};

}  // namespace

// Launches the copy kernel over and over, waiting for each launch to finish. loadVariant must be 0
// to 3, since it indexes kHbmElements unchecked; it changes the amount of memory and not the pace.
void runHbmTest(cl_device_id device, cl_context context, cl_command_queue queue, int loadVariant) {
    cl_int status = CL_SUCCESS;
    cl_program program = programFrom(context, kCopySource, &status);  // a failure shows at the build

    const std::size_t n = kHbmElements[loadVariant];
    double* x = allocateDoubles(n);
    double* y = allocateDoubles(n);
    if (x == nullptr || y == nullptr) {
        // The test cannot run: a failure, exit code 1.
        std::cout << "\nUnable to allocate memory. Exiting..";
        endProcess(1);
    }
    // From here on the arrays are used without another check, which relies on endProcess not
    // returning.
    std::fill(x, x + n, 1.0);
    std::fill(y, y + n, 2.0);

    // No host pointer is given, so the buffers have storage of their own and the arrays serve only
    // as the source of the writes below.
    cl_mem bufferX = clCreateBuffer(context, CL_MEM_WRITE_ONLY, n * sizeof(double), nullptr, &status);
    exitOnClError(status);
    cl_mem bufferY = clCreateBuffer(context, CL_MEM_READ_WRITE, n * sizeof(double), nullptr, &status);
    exitOnClError(status);
    exitOnClError(clBuildProgram(program, 1, &device, nullptr, nullptr, nullptr));
    cl_kernel kernel = clCreateKernel(program, "copy", &status);
    exitOnClError(status);

    // CL_TRUE makes the writes blocking: the starting values have been read from the arrays before
    // the first launch is queued.
    clEnqueueWriteBuffer(queue, bufferX, CL_TRUE, 0, n * sizeof(double), x, 0, nullptr, nullptr);
    clEnqueueWriteBuffer(queue, bufferY, CL_TRUE, 0, n * sizeof(double), y, 0, nullptr, nullptr);
    clSetKernelArg(kernel, 0, sizeof(cl_mem), &bufferX);
    clSetKernelArg(kernel, 1, sizeof(cl_mem), &bufferY);
    const std::size_t global = n;

    std::cout << "\n Mem Test Begins .... \n";
    for (long long batch = 0; batch < kBatches; ++batch) {
        for (int i = 0; i < 800; ++i) {
            // With no local size given, the runtime picks the work-group size itself; the kernel
            // uses only its global id, so any choice gives the same result.
            clEnqueueNDRangeKernel(queue, kernel, 1, nullptr, &global, nullptr, 0, nullptr, nullptr);
            clFinish(queue);
        }
    }

    clReleaseMemObject(bufferX);
    clReleaseMemObject(bufferY);
    exitOnClError(clReleaseKernel(kernel));
    exitOnClError(clReleaseProgram(program));
    std::free(x);
    std::free(y);
}

// Runs the matrix product of one row of kGemmVariants, which supplies kernel, matrix sizes and
// launch shape. loadVariant must be 0 to 3. Variant 0 keeps the queue filled; the others wait for
// each launch, which makes them lighter. Failures of the build or of the host allocation are
// thrown as Error.
void runGemmTest(cl_device_id device, cl_context context, cl_command_queue queue, int loadVariant) {
    const GemmVariant& v = kGemmVariants[loadVariant];
    std::printf("%lu, %lu, %lu, %lu", static_cast<unsigned long>(v.columnsPerItem),
                static_cast<unsigned long>(v.rowsPerItem), static_cast<unsigned long>(v.groupX),
                static_cast<unsigned long>(v.groupY));

    cl_int status = CL_SUCCESS;
    cl_program program = programFrom(context, *v.source, &status);
    exitOnClError(status);
    // The options follow from the kernel's name, so a new table row gets them by having "L3" in
    // its name. -cl-mad-enable allows a * b + c to be computed as a mad with reduced accuracy.
    const bool l3 = v.kernel.find("L3") != std::string_view::npos;
    status = clBuildProgram(program, 1, &device, l3 ? "-cl-mad-enable -DGPU" : "", nullptr, nullptr);
    if (status == CL_BUILD_PROGRAM_FAILURE) {
        std::size_t size = 0;
        // The first call asks only for the log's size, the second fills a string of that size.
        clGetProgramBuildInfo(program, device, CL_PROGRAM_BUILD_LOG, 0, nullptr, &size);
        std::string log(size, '\0');
        clGetProgramBuildInfo(program, device, CL_PROGRAM_BUILD_LOG, size, log.data(), nullptr);
        throw Error("Error happened during the build of OpenCL program.\nBuild log:\n" + log);
    }

    const std::size_t m = static_cast<std::size_t>(v.m);
    const std::size_t k = static_cast<std::size_t>(v.k);
    const std::size_t n = static_cast<std::size_t>(v.n);
    GemmMatrix a, b, c;
    // The || stops at the first failure, leaving later matrices empty, which destroy accepts. The
    // factor 4 is the size of a float: level 100 takes 2048 * 2048 * 4 bytes, 16 MiB, for each
    // matrix, while at level 70 C alone takes 4608 * 4608 * 4 = 84934656 bytes.
    if (!allocate(a, m * k * 4) || !allocate(b, k * n * 4) || !allocate(c, m * n * 4)) {
        destroy(c);
        destroy(b);
        destroy(a);
        throw Error("Unable to allocate memory for the matrices");
    }
    Random random;
    // Dividing by the generator's largest value puts each element in 0 to 1, both ends included.
    for (std::size_t i = 0; i < m * k; ++i) a.host[i] = static_cast<float>(random.next() / 32767.0);
    for (std::size_t i = 0; i < k * n; ++i) b.host[i] = static_cast<float>(random.next() / 32767.0);
    std::fill(c.host, c.host + m * n, 0.0f);

    if (v.kernel.find("block_read") != std::string_view::npos) {
        // Four 8-bit channels make a pixel of 4 bytes, so one pixel carries one float. The kernel
        // fetches the raw bits by block reads and reinterprets them with as_float8; the channel
        // order and the normalised type never convert a value.
        const cl_image_format format{CL_BGRA, CL_UNORM_INT8};
        cl_image_desc desc{};
        desc.image_type = CL_MEM_OBJECT_IMAGE2D;
        // One description serves both images, which fits because m, k and n are all 2048 in the
        // block-read row of the table. The row pitch stays 0, which with a host pointer means
        // width times pixel size, 2048 * 4 = 8192 bytes, just the layout of the row-major host
        // block.
        desc.image_width = k;
        desc.image_height = n;
        desc.image_depth = 1;
        a.memory = clCreateImage(context, CL_MEM_USE_HOST_PTR, &format, &desc, a.host, &status);
        exitOnClError(status);
        b.memory = clCreateImage(context, CL_MEM_USE_HOST_PTR, &format, &desc, b.host, &status);
        exitOnClError(status);
    } else {
        a.memory =
            clCreateBuffer(context, CL_MEM_USE_HOST_PTR | CL_MEM_READ_ONLY, m * k * 4, a.host, &status);
        exitOnClError(status);
        b.memory =
            clCreateBuffer(context, CL_MEM_USE_HOST_PTR | CL_MEM_READ_ONLY, k * n * 4, b.host, &status);
        exitOnClError(status);
    }
    // C is a plain buffer in both cases, since every GEMM kernel writes its result through a
    // global pointer.
    c.memory = clCreateBuffer(context, CL_MEM_USE_HOST_PTR | CL_MEM_READ_WRITE, m * n * 4, c.host, &status);
    exitOnClError(status);

    std::cout << "clcreateBuffer done\n";
    // clCreateKernel takes a zero-terminated name, so the string_view is copied into a string
    // first.
    const std::string name(v.kernel);
    cl_kernel kernel = clCreateKernel(program, name.c_str(), &status);
    exitOnClError(status);
    std::cout << "created kernels\n";

    // The kernels compute without alpha and beta, but both are declared parameters, and a launch
    // with an unset argument is refused.
    const float alpha = 1.0f;
    const float beta = 0.0f;
    const cl_int width0 = v.k;
    const cl_int width1 = v.n;
    exitOnClError(clSetKernelArg(kernel, 0, sizeof(cl_mem), &a.memory));
    exitOnClError(clSetKernelArg(kernel, 1, sizeof(cl_mem), &b.memory));
    exitOnClError(clSetKernelArg(kernel, 2, sizeof(cl_mem), &c.memory));
    exitOnClError(clSetKernelArg(kernel, 3, sizeof alpha, &alpha));
    exitOnClError(clSetKernelArg(kernel, 4, sizeof beta, &beta));
    exitOnClError(clSetKernelArg(kernel, 5, sizeof width0, &width0));
    exitOnClError(clSetKernelArg(kernel, 6, sizeof width1, &width1));
    std::cout << "Set kernel adrg\n";

    // Dimension 0 runs over the columns of C and dimension 1 over its rows, each divided by what
    // one work-item computes. Level 90 gives 2048 / 8 = 256 by 2048 / 8 = 256 items in groups of
    // 16 by 8, so a group covers 128 columns and 64 rows, the kernel's tile. The global sizes have
    // to stay multiples of the local ones.
    const std::size_t global[2] = {n / v.columnsPerItem, m / v.rowsPerItem};
    const std::size_t local[2] = {v.groupX, v.groupY};
    std::cout << "\nSGEMM Test Begins...\n";
    for (long long batch = 0; batch < kBatches; ++batch) {
        if (loadVariant == 0) {
            // Launches are queued without waiting, so the device finds the next one ready. The
            // clFinish after the batch keeps the backlog to at most 10000 launches.
            for (int i = 0; i < 10000; ++i) {
                exitOnClError(
                    clEnqueueNDRangeKernel(queue, kernel, 2, nullptr, global, local, 0, nullptr, nullptr));
            }
        } else {
            // One launch at a time: the device idles while the host waits and enqueues the next.
            for (int i = 0; i < 10000; ++i) {
                win::LARGE_INTEGER counter{};
                win::LARGE_INTEGER frequency{};
                if (!win::QueryPerformanceCounter(&counter) || !win::QueryPerformanceFrequency(&frequency)) {
                    throw Error(
                        "Windows-specific time measurement counter (QueryPerformanceCounter, "
                        "QueryPerformanceFrequency) is not available.");
                }
                cl_event done = nullptr;
                exitOnClError(
                    clEnqueueNDRangeKernel(queue, kernel, 2, nullptr, global, local, 0, nullptr, &done));
                exitOnClError(clWaitForEvents(1, &done));
                // Each launch hands out a new event; without this release they would pile up for
                // as long as the load runs.
                exitOnClError(clReleaseEvent(done));
            }
        }
        exitOnClError(clFinish(queue));
    }

    exitOnClError(clReleaseKernel(kernel));
    exitOnClError(clReleaseProgram(program));
    // By now the kernel, which may hold on to its arguments, has been released, and destroy takes
    // each memory object before its host block.
    destroy(c);
    destroy(b);
    destroy(a);
}

// Computes z = x + y * scalar on arrays of fixed size, so there is no load variant to pass. Unlike
// the HBM test, the buffers lie over the host arrays, which must therefore stay allocated until
// the buffers are released.
void runTriadTest(cl_device_id device, cl_context context, cl_command_queue queue) {
    cl_int status = CL_SUCCESS;
    cl_program program = programFrom(context, kTriadSource, &status);
    exitOnClError(status);

    double* x = allocateDoubles(kTriadElements);
    double* y = allocateDoubles(kTriadElements);
    double* z = allocateDoubles(kTriadElements);
    if (x == nullptr || y == nullptr || z == nullptr) {
        std::cout << "\n Unable to allocate memory. Exiting...\n";
        endProcess(1);
    }
    // With x = 1, y = 2 and scalar = 2, each element of z becomes 1 + 2 * 2 = 5 on every launch;
    // repeating the kernel does not change the result.
    std::fill(x, x + kTriadElements, 1.0);
    std::fill(y, y + kTriadElements, 2.0);
    std::fill(z, z + kTriadElements, 0.0);
    // The kernel adds offset to the global id, so any value above 0 would need a smaller global
    // size to stay inside the arrays.
    const cl_int offset = 0;
    const double scalar = 2.0;

    const cl_mem_flags flags = CL_MEM_USE_HOST_PTR | CL_MEM_READ_WRITE;
    cl_mem bufferX = clCreateBuffer(context, flags, kTriadBytes, x, &status);
    exitOnClError(status);
    cl_mem bufferY = clCreateBuffer(context, flags, kTriadBytes, y, &status);
    exitOnClError(status);
    cl_mem bufferZ = clCreateBuffer(context, flags, kTriadBytes, z, &status);
    exitOnClError(status);
    const std::size_t global = kTriadElements;

    exitOnClError(clBuildProgram(program, 1, &device, nullptr, nullptr, nullptr));
    cl_kernel kernel = clCreateKernel(program, "triad", &status);
    exitOnClError(status);

    std::cout << "\n Triad Test Begins ...";
    clEnqueueWriteBuffer(queue, bufferX, CL_TRUE, 0, kTriadBytes, x, 0, nullptr, nullptr);
    clEnqueueWriteBuffer(queue, bufferY, CL_TRUE, 0, kTriadBytes, y, 0, nullptr, nullptr);
    clEnqueueWriteBuffer(queue, bufferZ, CL_TRUE, 0, kTriadBytes, z, 0, nullptr, nullptr);
    clSetKernelArg(kernel, 0, sizeof(cl_mem), &bufferX);
    clSetKernelArg(kernel, 1, sizeof(cl_mem), &bufferY);
    clSetKernelArg(kernel, 2, sizeof(cl_mem), &bufferZ);
    // The sizes must equal those of the kernel's parameter types: 8 bytes for the double, 4 for
    // the int.
    clSetKernelArg(kernel, 3, sizeof scalar, &scalar);
    clSetKernelArg(kernel, 4, sizeof offset, &offset);

    std::cout << "\n Triad Test Begins ...\n";
    for (long long launch = 0; launch < kBatches; ++launch) {
        clEnqueueNDRangeKernel(queue, kernel, 1, nullptr, &global, nullptr, 0, nullptr, nullptr);
        clFinish(queue);
    }

    // A blocking read, so the result is in z before the buffer and then the array are released.
    clEnqueueReadBuffer(queue, bufferZ, CL_TRUE, 0, kTriadBytes, z, 0, nullptr, nullptr);
    clReleaseMemObject(bufferX);
    clReleaseMemObject(bufferY);
    clReleaseMemObject(bufferZ);
    exitOnClError(clReleaseKernel(kernel));
    exitOnClError(clReleaseProgram(program));
    std::free(x);
    std::free(y);
    std::free(z);
}

}  // namespace vorn::gpuload
