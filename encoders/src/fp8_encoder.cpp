// FP8 weights, E4M3 or E5M2 (kind 2), unscaled or with one scale per row.
#include "cpu_linear_encoders.h"
#include "encoder_checks.h"
#include "minifloat.h"

using namespace cpulinear_encoders;

namespace {

// Doubles as the format check: both encoders refuse when it returns null.
const minifloat_rounder* fp8_rounder(int32_t format) {
    if (format == 0) return &e4m3_rounder();
    if (format == 1) return &e5m2_rounder();
    return nullptr;
}

}  // namespace

CPU_LINEAR_ENCODERS_EXPORT int32_t cpu_linear_fp8_from_float(const float* src, int64_t n, int32_t format,
                                                             uint8_t* dst) {
    const minifloat_rounder* rounder = fp8_rounder(format);
    // Treating n as an n x 1 matrix rejects negative counts; null pointers pass only when n is 0.
    if (!rounder || !valid_shape(n, 1) || (n > 0 && (!src || !dst))) return REFUSED;
    if (!all_finite(src, n)) return REFUSED;
    for (int64_t i = 0; i < n; ++i) dst[i] = rounder->round(double(src[i]));
    return ENCODED;
}

CPU_LINEAR_ENCODERS_EXPORT int32_t cpu_linear_encode_fp8(const float* w, int64_t rows, int64_t K, int32_t format,
                                                         uint8_t* codes, float* row_scales) {
    const minifloat_rounder* rounder = fp8_rounder(format);
    if (!rounder || !valid_shape(rows, K)) return REFUSED;
    if (rows * K > 0 && (!w || !codes)) return REFUSED;
    // Unscaled rows are one flat run of rows * K values, and the callee does its own finiteness
    // check before writing.
    if (!row_scales) return cpu_linear_fp8_from_float(w, rows * K, format, codes);
    if (!all_finite(w, rows * K)) return REFUSED;
    for (int64_t r = 0; r < rows; ++r) {
        const float* src = w + r * K;
        // The row's largest magnitude maps to the largest finite code.
        float scale = max_magnitude(src, K) / float(rounder->largest());
        // A row of zeros, or an empty one when K is 0, would otherwise divide by zero below; with
        // scale 1 its zeros keep their signs.
        if (scale == 0.0f) scale = 1.0f;
        row_scales[r] = scale;
        // For E4M3 and a row maximum of 896 the scale is 2: weight -896 becomes -448, code 0xFE,
        // and weight 3 becomes 1.5, code 0x3C.
        for (int64_t k = 0; k < K; ++k) codes[r * K + k] = rounder->round(double(src[k]) / double(scale));
    }
    return ENCODED;
}
