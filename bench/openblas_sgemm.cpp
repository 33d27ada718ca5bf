/*
 * Wraps cblas_sgemm where CPU_LINEAR_BENCH_OPENBLAS is set and otherwise defines the same
 * functions with empty bodies, so callers link either way.
 */
#include "openblas_sgemm.h"

#if CPU_LINEAR_BENCH_OPENBLAS
#include <cblas.h>
#endif

namespace bench {

#if CPU_LINEAR_BENCH_OPENBLAS

bool openblas_available() { return true; }

void openblas_set_threads(int threads) { openblas_set_num_threads(threads); }

void openblas_multiply(const float* x, const float* w, float* out, int64_t M, int64_t N, int64_t K) {
    // Beta is 0, so out is overwritten, not accumulated into; rows are packed without gaps.
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, blasint(M), blasint(N), blasint(K), 1.0f, x, blasint(K), w,
                blasint(K), 0.0f, out, blasint(N));
}

#else

bool openblas_available() { return false; }
void openblas_set_threads(int) {}
void openblas_multiply(const float*, const float*, float*, int64_t, int64_t, int64_t) {}

#endif

}  // namespace bench
