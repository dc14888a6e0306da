#include "gpuload/Kernels.h"

namespace vorn::gpuload {

const std::string_view kCopySource = R"CL(
__kernel void copy(__global float* x, __global const float* y) {
    const size_t i = get_global_id(0);
    x[i] = y[i];
}
)CL";

const std::string_view kTriadSource = R"CL(
#pragma OPENCL EXTENSION cl_khr_fp64 : enable
__kernel void triad(__global const double* x, __global const double* y, __global double* z, double scalar,
                    int offset) {
    const size_t i = get_global_id(0) + offset;
    z[i] = x[i] + y[i] * scalar;
}
)CL";

// Each work-group of 8 lanes computes a 32 x 8 tile of C; lane l owns column l of the tile and
// keeps its 32 sums in four float8 (rows 0-7, 8-15, 16-23, 24-31). Per step of 8 along K, one block
// read of B gives each lane B[k..k+7][its column], four block reads of A give lane l the values
// A[row..row+7][k+l], and shuffling an A block from lane c yields column k+c of its eight rows.
const std::string_view kBlockRead32x1x1x8Source = R"CL(
#define TILE_M 32
#define TILE_K 8
#define TILE_N 8

#define MULTIPLY_COLUMN(c)                                                              \
    sum0 = mad(quorl_sub_group_shuffle(a0, c), (float8)(b.s##c), sum0);                 \
    sum1 = mad(quorl_sub_group_shuffle(a1, c), (float8)(b.s##c), sum1);                 \
    sum2 = mad(quorl_sub_group_shuffle(a2, c), (float8)(b.s##c), sum2);                 \
    sum3 = mad(quorl_sub_group_shuffle(a3, c), (float8)(b.s##c), sum3);

#define STORE_ROWS(sum, first)                                                          \
    dst[(row0 + first + 0) * width1 + col] = sum.s0;                                     \
    dst[(row0 + first + 1) * width1 + col] = sum.s1;                                     \
    dst[(row0 + first + 2) * width1 + col] = sum.s2;                                     \
    dst[(row0 + first + 3) * width1 + col] = sum.s3;                                     \
    dst[(row0 + first + 4) * width1 + col] = sum.s4;                                     \
    dst[(row0 + first + 5) * width1 + col] = sum.s5;                                     \
    dst[(row0 + first + 6) * width1 + col] = sum.s6;                                     \
    dst[(row0 + first + 7) * width1 + col] = sum.s7;

__kernel __attribute__((reqd_work_group_size(8, 1, 1)))
void block_read_32x1_1x8(__read_only image2d_t src0, __read_only image2d_t src1, __global float* dst,
                         float alpha, float beta, int width0, int width1) {
    const int lane = get_local_id(0);
    const int gx = get_group_id(0);
    const int gy = get_group_id(1);
    const int row0 = gy * TILE_M;
    float8 sum0 = 0.0f;
    float8 sum1 = 0.0f;
    float8 sum2 = 0.0f;
    float8 sum3 = 0.0f;
    int k = 0;
    do {
        const float8 b = as_float8(quorl_sub_group_block_read8(src1, (int2)(gx * TILE_N * 4, k)));
        const float8 a0 = as_float8(quorl_sub_group_block_read8(src0, (int2)(k * 4, row0)));
        const float8 a1 = as_float8(quorl_sub_group_block_read8(src0, (int2)(k * 4, row0 + 8)));
        const float8 a2 = as_float8(quorl_sub_group_block_read8(src0, (int2)(k * 4, row0 + 16)));
        const float8 a3 = as_float8(quorl_sub_group_block_read8(src0, (int2)(k * 4, row0 + 24)));
        MULTIPLY_COLUMN(0)
        MULTIPLY_COLUMN(1)
        MULTIPLY_COLUMN(2)
        MULTIPLY_COLUMN(3)
        MULTIPLY_COLUMN(4)
        MULTIPLY_COLUMN(5)
        MULTIPLY_COLUMN(6)
        MULTIPLY_COLUMN(7)
        k += TILE_K;
    } while (k < width0);
    const int col = gx * TILE_N + lane;
    STORE_ROWS(sum0, 0)
    STORE_ROWS(sum1, 8)
    STORE_ROWS(sum2, 16)
    STORE_ROWS(sum3, 24)
}
)CL";

// A work-group of 16 x 8 work-items computes a 64 x 128 tile of C through one 16 KiB local tile
// of A per K slice of 64: work-item (lx, ly) owns the 8 rows 8 ly .. 8 ly + 7 of the tile and the
// vector columns lx and 16 + lx (in float4 units).
const std::string_view kL3Slm8x8x8x16Source = R"CL(
#define VEC_SIZE 4
#define TILE_M 64
#define TILE_K 64
#define TILE_N 128
#define ROWS_PER_WI 8

__kernel __attribute__((reqd_work_group_size(16, 8, 1)))
void L3_SLM_8x8_8x16(__global const float4* src0, __global const float4* src1, __global float4* dst,
                     float alpha, float beta, int width0, int width1) {
    __local float4 slm[TILE_M * TILE_K / VEC_SIZE];
    width0 /= VEC_SIZE;
    width1 /= VEC_SIZE;
    const int lx = get_local_id(0);
    const int ly = get_local_id(1);
    const int row0 = get_group_id(1) * TILE_M + ly * ROWS_PER_WI;
    const int col0 = get_group_id(0) * (TILE_N / VEC_SIZE) + lx;
    const int col1 = col0 + 16;
    __local float4* group = slm + ly * ROWS_PER_WI * 16;
    float4 sum0[ROWS_PER_WI];
    float4 sum1[ROWS_PER_WI];
    for (int r = 0; r < ROWS_PER_WI; ++r) {
        sum0[r] = 0.0f;
        sum1[r] = 0.0f;
    }
    const __global float4* b = src1;
    int w = 0;
    do {
        for (int r = 0; r < ROWS_PER_WI; ++r) group[r * 16 + lx] = src0[(row0 + r) * width0 + w + lx];
        barrier(CLK_LOCAL_MEM_FENCE);
        for (int i = 0; i < 16; ++i) {
            const float4 b00 = b[col0];
            const float4 b01 = b[width1 + col0];
            const float4 b02 = b[2 * width1 + col0];
            const float4 b03 = b[3 * width1 + col0];
            const float4 b10 = b[col1];
            const float4 b11 = b[width1 + col1];
            const float4 b12 = b[2 * width1 + col1];
            const float4 b13 = b[3 * width1 + col1];
            b += 4 * width1;
            for (int r = 0; r < ROWS_PER_WI; ++r) {
                const float4 a = group[r * 16 + i];
                sum0[r] = mad(b00, (float4)(a.s0), sum0[r]);
                sum0[r] = mad(b01, (float4)(a.s1), sum0[r]);
                sum0[r] = mad(b02, (float4)(a.s2), sum0[r]);
                sum0[r] = mad(b03, (float4)(a.s3), sum0[r]);
                sum1[r] = mad(b10, (float4)(a.s0), sum1[r]);
                sum1[r] = mad(b11, (float4)(a.s1), sum1[r]);
                sum1[r] = mad(b12, (float4)(a.s2), sum1[r]);
                sum1[r] = mad(b13, (float4)(a.s3), sum1[r]);
            }
        }
        barrier(CLK_LOCAL_MEM_FENCE);
        w += TILE_K / VEC_SIZE;
    } while (w < width0);
    for (int r = 0; r < ROWS_PER_WI; ++r) {
        dst[(row0 + r) * width1 + col0] = sum0[r];
        dst[(row0 + r) * width1 + col1] = sum1[r];
    }
}
)CL";

// A work-group of 8 lanes computes an 8 x 32 tile of C; lane l owns vector column l (float4) of
// the tile's 8 rows. Per K slice of 32 each lane loads vector l of the slice for every row, and
// shuffling from lane j hands every lane A values k + 4j .. k + 4j + 3.
const std::string_view kL3Simd8x4x1x8Source = R"CL(
#define VEC_SIZE 4
#define TILE_M 8
#define TILE_K 32
#define TILE_N 32

__kernel __attribute__((reqd_work_group_size(8, 1, 1)))
void L3_SIMD_8x4_1x8(__global const float4* src0, __global const float4* src1, __global float4* dst,
                     float alpha, float beta, int width0, int width1) {
    width0 /= VEC_SIZE;
    width1 /= VEC_SIZE;
    const int lane = get_local_id(0);
    const int row0 = get_group_id(1) * TILE_M;
    const int col = get_group_id(0) * (TILE_N / VEC_SIZE) + lane;
    float4 sum[TILE_M];
    for (int r = 0; r < TILE_M; ++r) sum[r] = 0.0f;
    const __global float4* a = src0 + row0 * width0 + lane;
    const __global float4* b = src1 + col;
    int w = 0;
    do {
        float4 slice[TILE_M];
        for (int r = 0; r < TILE_M; ++r) slice[r] = a[r * width0];
        for (int j = 0; j < 8; ++j) {
            const float4 b0 = b[0];
            const float4 b1 = b[width1];
            const float4 b2 = b[2 * width1];
            const float4 b3 = b[3 * width1];
            b += 4 * width1;
            for (int r = 0; r < TILE_M; ++r) {
                const float4 s = quorl_sub_group_shuffle(slice[r], j);
                sum[r] = mad(b0, (float4)(s.s0), sum[r]);
                sum[r] = mad(b1, (float4)(s.s1), sum[r]);
                sum[r] = mad(b2, (float4)(s.s2), sum[r]);
                sum[r] = mad(b3, (float4)(s.s3), sum[r]);
            }
        }
        a += TILE_K / VEC_SIZE;
        w += TILE_K / VEC_SIZE;
    } while (w < width0);
    for (int r = 0; r < TILE_M; ++r) dst[(row0 + r) * width1 + col] = sum[r];
}
)CL";

// A work-group of 8 x 4 work-items computes a 64 x 16 tile of C; work-item (lx, ly) owns the 16
// rows 16 ly .. 16 ly + 15 of the tile in vector column lx (float2). Per K slice of 16 it reads
// the 16 B rows of its column, and shuffling a row's vector from lane j gives A values k + 2j and
// k + 2j + 1.
const std::string_view kL3Simd16x2x4x8Source = R"CL(
#define VEC_SIZE 2
#define TILE_M 64
#define TILE_K 16
#define TILE_N 16
#define ROWS_PER_WI 16

__kernel __attribute__((reqd_work_group_size(8, 4, 1)))
void L3_SIMD_16x2_4x8(__global const float2* src0, __global const float2* src1, __global float2* dst,
                      float alpha, float beta, int width0, int width1) {
    width0 /= VEC_SIZE;
    width1 /= VEC_SIZE;
    const int lx = get_local_id(0);
    const int row0 = get_group_id(1) * TILE_M + get_local_id(1) * ROWS_PER_WI;
    const int col = get_group_id(0) * (TILE_N / VEC_SIZE) + lx;
    float2 sum[ROWS_PER_WI];
    for (int r = 0; r < ROWS_PER_WI; ++r) sum[r] = 0.0f;
    const __global float2* a = src0 + row0 * width0 + lx;
    const __global float2* b = src1 + col;
    int w = 0;
    do {
        float2 bRows[TILE_K];
        for (int t = 0; t < TILE_K; ++t) bRows[t] = b[t * width1];
        b += TILE_K * width1;
        for (int r = 0; r < ROWS_PER_WI; ++r) {
            const float2 v = a[r * width0];
            for (int j = 0; j < 8; ++j) {
                const float2 s = quorl_sub_group_shuffle(v, j);
                sum[r] = mad((float2)(s.s0), bRows[2 * j], sum[r]);
                sum[r] = mad((float2)(s.s1), bRows[2 * j + 1], sum[r]);
            }
        }
        a += TILE_K / VEC_SIZE;
        w += TILE_K / VEC_SIZE;
    } while (w < width0);
    for (int r = 0; r < ROWS_PER_WI; ++r) dst[(row0 + r) * width1 + col] = sum[r];
}
)CL";

const GemmVariant kGemmVariants[4] = {
    {100, "block_read_32x1_1x8", &kBlockRead32x1x1x8Source, 2048, 2048, 2048, 1, 32, 8, 1},
    {90, "L3_SLM_8x8_8x16", &kL3Slm8x8x8x16Source, 2048, 2048, 2048, 8, 8, 16, 8},
    {80, "L3_SIMD_8x4_1x8", &kL3Simd8x4x1x8Source, 2048, 2048, 512, 4, 8, 8, 1},
    {70, "L3_SIMD_16x2_4x8", &kL3Simd16x2x4x8Source, 4608, 512, 4608, 2, 16, 8, 4},
};

}  // namespace vorn::gpuload
