// The dense chunk routines for processors with AVX-512 (F, DQ, BW, VL, VBMI).
// Same contract and the same bits as the AVX2 chunk routines of
// dense_kernels.h: for nrows <= 16 consecutive weight rows starting at row j0
// they write dots[i * M + m] and nothing else.  Only called once cpu_check()
// has found AVX-512 (the worker asks dense_kernel_isa()).
#pragma once

#include <cstdint>

#include "cpu_linear.h"

namespace cpulinear {

// The chunk routines of dense_kernels.h on AVX-512; pf_rows is not used (the
// tiles fetch their own next rows, within the chunk).

void int8_chunk_dots_avx512(const linear_item* item, int64_t j0, int64_t nrows, int64_t /*pf_rows*/, const float* x, int64_t K,
                            int64_t M, float* dots);
void e4m3_chunk_dots_avx512(const linear_item* item, int64_t j0, int64_t nrows, int64_t /*pf_rows*/, const float* x, int64_t K,
                            int64_t M, float* dots);
void e5m2_chunk_dots_avx512(const linear_item* item, int64_t j0, int64_t nrows, int64_t /*pf_rows*/, const float* x, int64_t K,
                            int64_t M, float* dots);
void fp4_chunk_dots_avx512(const linear_item* item, int64_t j0, int64_t nrows, int64_t /*pf_rows*/, const float* x, int64_t K,
                           int64_t M, float* dots);

}  // namespace cpulinear
