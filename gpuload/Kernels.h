#pragma once
// The OpenCL C sources of the graphics workload and the GEMM variant table. The program builds
// each source at run time for the chosen device; tests build them through the same table.

#include <cstddef>
#include <string_view>

namespace vorn::gpuload {

// "copy": x[i] = y[i] over 32-bit floats.
extern const std::string_view kCopySource;
// "triad": z[i + offset] = x[i + offset] + y[i + offset] * scalar over doubles (cl_khr_fp64).
extern const std::string_view kTriadSource;

// The GEMM kernels compute C = A x B for row-major float matrices with the arguments src0 (A),
// src1 (B), dst (C), alpha, beta (unused), width0 (K) and width1 (N).
extern const std::string_view kBlockRead32x1x1x8Source;  // block_read_32x1_1x8, A and B as images
extern const std::string_view kL3Slm8x8x8x16Source;      // L3_SLM_8x8_8x16
extern const std::string_view kL3Simd8x4x1x8Source;      // L3_SIMD_8x4_1x8
extern const std::string_view kL3Simd16x2x4x8Source;     // L3_SIMD_16x2_4x8

struct GemmVariant {
    int level;
    std::string_view kernel;  // the kernel's function name
    const std::string_view* source;
    int m, k, n;
    std::size_t columnsPerItem, rowsPerItem;
    std::size_t groupX, groupY;
};

// Indexed by load variant: 0 level 100, 1 level 90, 2 level 80, 3 level 70.
extern const GemmVariant kGemmVariants[4];

}  // namespace vorn::gpuload
