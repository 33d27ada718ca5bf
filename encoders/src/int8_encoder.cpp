// int8 weights with one float scale per row (kind 1).
#include <algorithm>
#include <cmath>

#include "cpu_linear_encoders.h"
#include "encoder_checks.h"

using namespace cpulinear_encoders;

CPU_LINEAR_ENCODERS_EXPORT int32_t cpu_linear_encode_int8(const float* w, int64_t rows, int64_t K, int8_t* codes,
                                                          float* row_scales) {
    if (!valid_shape(rows, K)) return REFUSED;
    if (rows > 0 && !row_scales) return REFUSED;
    if (rows * K > 0 && (!w || !codes)) return REFUSED;
    if (!all_finite(w, rows * K)) return REFUSED;
    for (int64_t r = 0; r < rows; ++r) {
        const float* src = w + r * K;
        // The largest magnitude maps to 127; -128 is never used, so the
        // codes are symmetric and the error at most half a scale step.
        float scale = max_magnitude(src, K) / 127.0f;
        if (scale == 0.0f) scale = 1.0f;
        row_scales[r] = scale;
        for (int64_t k = 0; k < K; ++k) {
            const double q = std::nearbyint(double(src[k]) / double(scale));
            codes[r * K + k] = int8_t(std::clamp(q, -127.0, 127.0));
        }
    }
    return ENCODED;
}
