// What the AVX2 dense kernels (int8, FP8, FP4) share: the fixed lane
// reduction and the register tiles of accumulators.
//
// Every result is fixed per pair of weight row and activation row: lane l sums
// the products of the elements k = l mod 8 of the vector part by fused
// multiply-adds in increasing k, the lanes meet only in hsum8, and the tail is
// added after the lane reduction, unfused, one element at a time.  So a result
// does not depend on M, on the tile an activation row falls into, or on how
// many weight rows a tile handles at once.  Compiled with -ffp-contract=off.
#pragma once

#include <immintrin.h>

#include <cstdint>

#include "kernels/bit_contract/nan_order.h"
#include "kernels/chunk_kernel.h"

namespace cpulinear {

// Every step after the lanes' multiply-adds keeps its written operand order
// (nan_order.h): where NaNs of different payloads meet, a compiler free to
// swap the operands of a commutative operation would pick one differently in
// different kernels and on the two processor paths.

// The outputs of a dense chunk: put(i, m, dot) writes the scale of row r0 + i
// times the dot (one float32 product) at out[m * ldo + r0 + i].  The dot is
// the product's first operand, so a NaN dot keeps its bits under a NaN scale
// (as the library's results have had them).
struct chunk_output {
    float* out;
    int64_t ldo;
    float scale[ROWS_PER_CHUNK];

    [[gnu::always_inline]] chunk_output(const chunk_operands& op, int64_t r0, int64_t r1)
        : out(op.out + r0), ldo(op.ldo) {
        for (int64_t r = r0; r < r1; ++r) scale[r - r0] = op.scale.of(r);
    }
    [[gnu::always_inline]] void put(int64_t i, int64_t m, float dot) const {
        out[m * ldo + i] = mul_ss(dot, scale[i]);
    }
};

// ((a4 + a0) + (a6 + a2)) + ((a5 + a1) + (a7 + a3)): the sums of the fixed
// reduction, the upper half as the first operand of the first step (as the
// kernels were compiled when they set the library's NaN bits).
static inline float hsum8(__m256 a) {
    const __m128 s = add_ps(_mm256_extractf128_ps(a, 1), _mm256_castps256_ps128(a));
    const __m128 t = add_ps(s, _mm_movehl_ps(s, s));  // (s0 + s2), (s1 + s3)
    return _mm_cvtss_f32(add_ss(t, _mm_movehdup_ps(t)));
}

// Register tiles of accumulators.  Between calls the accumulator of pair
// (i, r) of an NR x R tile lives at mem[i * stride + r].
template <int NR, int R>
[[gnu::always_inline]] inline void zero_tile(__m256 (&a)[NR][R]) {
#pragma GCC unroll 8
    for (int i = 0; i < NR; ++i)
#pragma GCC unroll 8
        for (int r = 0; r < R; ++r) a[i][r] = _mm256_setzero_ps();
}

template <int NR, int R>
[[gnu::always_inline]] inline void load_tile(__m256 (&a)[NR][R], const __m256* mem, int64_t stride) {
#pragma GCC unroll 8
    for (int i = 0; i < NR; ++i)
#pragma GCC unroll 8
        for (int r = 0; r < R; ++r) a[i][r] = mem[i * stride + r];
}

template <int NR, int R>
[[gnu::always_inline]] inline void store_tile(const __m256 (&a)[NR][R], __m256* mem, int64_t stride) {
#pragma GCC unroll 8
    for (int i = 0; i < NR; ++i)
#pragma GCC unroll 8
        for (int r = 0; r < R; ++r) mem[i * stride + r] = a[i][r];
}

// The lane reduction of every pair, put as the result of chunk row i0 + i
// and activation row m0 + r.
template <int NR, int R>
[[gnu::always_inline]] inline void hsum_tile(const __m256 (&a)[NR][R], const chunk_output& o, int64_t i0,
                                             int64_t m0) {
#pragma GCC unroll 8
    for (int i = 0; i < NR; ++i)
#pragma GCC unroll 8
        for (int r = 0; r < R; ++r) o.put(i0 + i, m0 + r, hsum8(a[i][r]));
}

// Elements per step of the vector part.
inline constexpr int64_t DENSE_STEP = 8;

// The dot of one pair from its lane accumulator: the lanes reduced by hsum8,
// then the tail elements [kv, K) rounded and added one by one, unfused, so
// that the result does not depend on how the vector part was blocked.
template <class Conv>
inline float dense_pair_dot(__m256 acc, const uint8_t* w, const float* x, int64_t kv, int64_t K) {
    float s = hsum8(acc);
    for (int64_t k = kv; k < K; ++k) {
        const float p = mul_ss(Conv::convert1(w[k]), load_float(x + k));
        s = add_ss(s, p);
    }
    return s;
}

}  // namespace cpulinear
