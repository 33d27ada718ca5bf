// NVFP4 weights (kind 3): E2M1 codes, an E4M3 scale per block of 16 weights
// in 128 x 4 tiles, and one float scale for the matrix.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "cpu_linear_encoders.h"
#include "formats/fp4_layout.h"
#include "encoder_checks.h"
#include "minifloat.h"

using namespace cpulinear_encoders;

namespace {

constexpr int64_t BLOCK = cpulinear::formats::FP4_BLOCK_ELEMS;
constexpr int64_t K_MULTIPLE = cpulinear::formats::FP4_K_MULTIPLE;
constexpr double E2M1_LARGEST = 6.0;
constexpr double E4M3_LARGEST = 448.0;

// Where the scale of block i of row j lies: the tiled layout of the format.
using cpulinear::formats::fp4_scale_offset;

}  // namespace

CPU_LINEAR_ENCODERS_EXPORT int64_t cpu_linear_fp4_scale_bytes(int64_t rows, int64_t K) {
    if (!valid_shape(rows, K) || K % K_MULTIPLE != 0) return -1;
    return cpulinear::formats::fp4_scale_bytes(rows, K);
}

CPU_LINEAR_ENCODERS_EXPORT int32_t cpu_linear_fp4_scale_offsets(int64_t rows, int64_t K, int64_t* offsets) {
    if (!valid_shape(rows, K) || K % K_MULTIPLE != 0) return REFUSED;
    if (rows * K > 0 && !offsets) return REFUSED;
    const int64_t blocks = K / BLOCK;
    for (int64_t j = 0; j < rows; ++j)
        for (int64_t i = 0; i < blocks; ++i) offsets[j * blocks + i] = fp4_scale_offset(j, i, K);
    return ENCODED;
}

CPU_LINEAR_ENCODERS_EXPORT int32_t cpu_linear_encode_fp4(const float* w, int64_t rows, int64_t K, int32_t format,
                                                         uint8_t* codes, uint8_t* block_scales, float* global_scale) {
    if (uint32_t(format) > 1 || !valid_shape(rows, K) || K % K_MULTIPLE != 0 || !global_scale) return REFUSED;
    if (rows * K > 0 && (!w || !codes || !block_scales)) return REFUSED;
    if (!all_finite(w, rows * K)) return REFUSED;

    // Two-level scaling: the global scale puts the largest block scale at the
    // top of E4M3, so the block scales use its whole range.
    float g = max_magnitude(w, rows * K) / float(E2M1_LARGEST * E4M3_LARGEST);
    if (g == 0.0f) g = 1.0f;
    *global_scale = g;

    const minifloat_rounder& e4m3 = e4m3_rounder();
    const minifloat_rounder& e2m1 = e2m1_rounder();
    const int64_t scale_bytes = cpu_linear_fp4_scale_bytes(rows, K);
    if (scale_bytes > 0) std::memset(block_scales, 0, size_t(scale_bytes));  // the padding stays 0
    for (int64_t j = 0; j < rows; ++j) {
        const float* src = w + j * K;
        uint8_t* dst = codes + j * (K / 2);
        for (int64_t i = 0; i < K / BLOCK; ++i) {
            const float* b = src + i * BLOCK;
            const int scale_code = e4m3.round_magnitude(double(max_magnitude(b, BLOCK)) / (E2M1_LARGEST * double(g)));
            block_scales[fp4_scale_offset(j, i, K)] = uint8_t(scale_code);
            // Exact in double: two float significands.
            const double step = e4m3.value(scale_code) * double(g);
            for (int64_t e = 0; e < BLOCK; e += 2) {
                uint8_t first = 0, second = 0;
                if (step > 0) {
                    first = e2m1.round(double(b[e]) / step);
                    second = e2m1.round(double(b[e + 1]) / step);
                }
                dst[(i * BLOCK + e) / 2] = format == 0 ? uint8_t(first | second << 4) : uint8_t(second | first << 4);
            }
        }
    }
    return ENCODED;
}
