// Argument checks shared by the encoders, and the export macro.  Every
// encoder checks all of its arguments and its whole input before it writes
// anything, so a refusal leaves the outputs as they were.
#ifndef CPU_LINEAR_ENCODERS_CHECKS_H
#define CPU_LINEAR_ENCODERS_CHECKS_H

#include <cmath>
#include <cstdint>

#define CPU_LINEAR_ENCODERS_EXPORT extern "C" __attribute__((visibility("default")))

namespace cpulinear_encoders {

enum : int32_t { ENCODED = 0, REFUSED = 1 };

// rows x K is a matrix whose element count and byte counts fit 64 bits.
inline bool valid_shape(int64_t rows, int64_t K) {
    int64_t n;
    return rows >= 0 && K >= 0 && !__builtin_mul_overflow(rows, K, &n) && !__builtin_mul_overflow(n, int64_t(8), &n);
}

inline bool all_finite(const float* w, int64_t n) {
    for (int64_t i = 0; i < n; ++i)
        if (!std::isfinite(w[i])) return false;
    return true;
}

// The largest |w| of n values (0 for n = 0).
inline float max_magnitude(const float* w, int64_t n) {
    float m = 0.0f;
    for (int64_t i = 0; i < n; ++i) m = std::fmax(m, std::fabs(w[i]));
    return m;
}

}  // namespace cpulinear_encoders

#endif  // CPU_LINEAR_ENCODERS_CHECKS_H
