// The shape shared by the dense row kernels (int8, FP8, FP4): the activation
// grouping, the fixed lane reduction, and the tables of sized routines.
//
// Every result is fixed per pair of weight row and activation row: lane l sums
// the products of the elements k = l mod 8 of the vector part by fused
// multiply-adds in increasing k, the lanes meet only in hsum8, and the tail is
// added after the lane reduction, unfused, one element at a time.  So a result
// does not depend on M, on the group an activation row falls into, or on how
// many weight rows a routine handles at once.  Compiled with -ffp-contract=off.
#pragma once

#include <immintrin.h>

#include <cstdint>
#include <utility>

namespace cpulinear {

// Activation rows that share one conversion of each run of weights.
inline constexpr int ACT_GROUP_ROWS = 8;

// ((a0 + a4) + (a2 + a6)) + ((a1 + a5) + (a3 + a7)).
static inline float hsum8(__m256 a) {
    const __m128 s = _mm_add_ps(_mm256_castps256_ps128(a), _mm256_extractf128_ps(a, 1));
    const __m128 t = _mm_add_ps(s, _mm_movehl_ps(s, s));  // (s0 + s2), (s1 + s3)
    return _mm_cvtss_f32(_mm_add_ss(t, _mm_movehdup_ps(t)));
}

// A sized routine: the dot products of one weight row (w) with the R
// activation rows at xg, xg + K, ...; writes outg[0 .. R-1] and nothing else.
using dense_dot_rows_fn = void (*)(const uint8_t* w, const float* xg, int64_t K, float* outg);

// Family table indexed by the row count R = 1 .. ACT_GROUP_ROWS; slot 0 empty.
struct dense_family {
    dense_dot_rows_fn rows[ACT_GROUP_ROWS + 1];
};

// Walks the M activation rows in groups of up to ACT_GROUP_ROWS in increasing
// order and calls the member for each group's size.  Writes out[0 .. M-1].
inline void dense_rows_by_group(const dense_family& family, const uint8_t* w, const float* x,
                                int64_t K, int64_t M, float* out) {
    for (int64_t g = 0; g < M; g += ACT_GROUP_ROWS) {
        const int64_t R = M - g < ACT_GROUP_ROWS ? M - g : ACT_GROUP_ROWS;
        family.rows[R](w, x + g * K, K, out + g);
    }
}

// Elements per step of the vector part.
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

// The lane reduction of every pair: dots[i * stride + r].
template <int NR, int R>
[[gnu::always_inline]] inline void hsum_tile(const __m256 (&a)[NR][R], float* dots, int64_t stride) {
#pragma GCC unroll 8
    for (int i = 0; i < NR; ++i)
#pragma GCC unroll 8
        for (int r = 0; r < R; ++r) dots[i * stride + r] = hsum8(a[i][r]);
}

inline constexpr int64_t DENSE_STEP = 8;

// The dot of one pair from its lane accumulator: the lanes reduced by hsum8,
// then the tail elements [kv, K) rounded and added one by one, unfused, so
// that the result does not depend on how the vector part was blocked.
template <class Conv>
inline float dense_pair_dot(__m256 acc, const uint8_t* w, const float* x, int64_t kv, int64_t K) {
    float s = hsum8(acc);
    for (int64_t k = kv; k < K; ++k) {
        const float p = Conv::convert1(w[k]) * x[k];
        s = s + p;
    }
    return s;
}

// The sized routine for one-byte weight codes; Conv turns 8 codes into 8
// floats (convert8) and one code into the same float (convert1).
template <int R, class Conv>
void dense_dot_rows(const uint8_t* w, const float* xg, int64_t K, float* outg) {
    __m256 acc[R];
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) acc[r] = _mm256_setzero_ps();
    const int64_t kv = K - K % DENSE_STEP;
    for (int64_t k0 = 0; k0 < kv; k0 += DENSE_STEP) {
        const __m256 wv = Conv::convert8(w + k0);
#pragma GCC unroll 8
        for (int r = 0; r < R; ++r)
            acc[r] = _mm256_fmadd_ps(wv, _mm256_loadu_ps(xg + r * K + k0), acc[r]);
    }
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) outg[r] = dense_pair_dot<Conv>(acc[r], w, xg + r * K, kv, K);
}

template <class Conv, int... R>
constexpr dense_family make_dense_family(std::integer_sequence<int, R...>) {
    return dense_family{{nullptr, &dense_dot_rows<R + 1, Conv>...}};
}

}  // namespace cpulinear
