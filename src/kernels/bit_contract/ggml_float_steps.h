// Float steps of ggml's AVX2 dot routines, with the operand positions of
// ggml's compiled code, for tiles that must give their bits.
//
// When two operands are NaN the result is one of them, chosen by its
// position in the instruction, so these name the form and the positions: a
// compiler left to write _mm256_fmadd_ps may pick any of the three forms.
#pragma once

#include <immintrin.h>

#include "kernels/bit_contract/nan_order.h"

namespace cpulinear {

// src2 * src3 + acc (vfmadd231ps).  Every operand in a register: left free
// to take src3 from memory, the compiler loads it again for every fma that
// shares it.
static inline __m256 fma231(__m256 acc, __m256 src2, __m256 src3) {
    asm("vfmadd231ps %2, %1, %0" : "+x"(acc) : "x"(src2), "x"(src3));
    return acc;
}

// src1 * src2 + src3 (vfmadd213ps, the product's first factor src1).
static inline __m256 fma213(__m256 src1, __m256 src2, __m256 src3) {
    asm("vfmadd213ps %2, %1, %0" : "+x"(src1) : "x"(src2), "x"(src3));
    return src1;
}

// ggml's hsum_float_8 as compiled: high half + low half, then g + movehl(g),
// then g + movehdup(g) in lane 0.
static inline float ggml_hsum_float_8(__m256 x) {
    __m128 g = add_ps(_mm256_extractf128_ps(x, 1), _mm256_castps256_ps128(x));
    g = add_ps(g, _mm_movehl_ps(g, g));
    return _mm_cvtss_f32(add_ss(g, _mm_movehdup_ps(g)));
}

}  // namespace cpulinear
