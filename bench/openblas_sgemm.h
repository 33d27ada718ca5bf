// OpenBLAS's cblas_sgemm on float32 weights: the dense baseline at M >= 16.
// Built without OpenBLAS, available() is false and nothing else is called.
#pragma once

#include <cstdint>

namespace bench {

bool openblas_available();
void openblas_set_threads(int threads);
// out (M x N, row-major) = x (M x K) times the transpose of w (N x K).
void openblas_multiply(const float* x, const float* w, float* out, int64_t M, int64_t N, int64_t K);

}  // namespace bench
