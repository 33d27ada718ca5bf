// The chunk kernels of the dense kinds (chunk_kernel.h's contract), for both
// processor paths; the encoding registry names them.  The AVX2 ones are
// built in kernels/avx2, the AVX-512 ones in kernels/avx512, with the same
// bits: for every pair of weight row and activation row, lane l of an 8-lane
// accumulator sums the products of the elements k = l mod 8 of the vector
// part by fused multiply-adds in increasing k, the lanes meet in one fixed
// reduction, and a tail (K not a multiple of 8) is added after it, unfused,
// one element at a time.  FP4's dots have the block scales applied inside;
// the row's scale comes last, from the operands' scale source.
#pragma once

#include <cstdint>

#include "kernels/chunk_kernel.h"

namespace cpulinear {

#define CPU_LINEAR_DENSE_KERNEL(name)                                                             \
    void name(const chunk_operands& op, int64_t r0, int64_t r1, int64_t pf_rows, void* scratch); \
    void name##_avx512(const chunk_operands& op, int64_t r0, int64_t r1, int64_t pf_rows, void* scratch);

CPU_LINEAR_DENSE_KERNEL(int8_chunk)
CPU_LINEAR_DENSE_KERNEL(e4m3_chunk)
CPU_LINEAR_DENSE_KERNEL(e5m2_chunk)
CPU_LINEAR_DENSE_KERNEL(fp4_low_first_chunk)
CPU_LINEAR_DENSE_KERNEL(fp4_high_first_chunk)

#undef CPU_LINEAR_DENSE_KERNEL

// The E4M3 conversion yields the weight divided by this: the registry
// folds it into the scale.
inline constexpr float E4M3_DOT_FACTOR = 256.0f;

}  // namespace cpulinear
