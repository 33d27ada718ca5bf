// F16 and BF16 tiles: ggml's vec_dot_f16 and vec_dot_bf16 pair by pair, each
// weight vector converted once for a group of activation rows.
//
// ggml's AVX2 routines take K in steps of 32 values: four vectors of 8, each
// with an accumulator of its own, c_j (j = 0 ... 3), to which vector j of
// every step adds by one fma, c_j = w * a + c_j.  After the last whole step
// the four are summed in a fixed tree, the 8 lanes reduced in a fixed order
// and the sum widened to double; each of the K % 32 products left (a float
// product) is then added in double, and the double rounded to float.  The
// tiles take every one of these steps per pair.  The conversions are exact
// (half to float by F16C, bfloat16 by a shift), so an activation converted
// once into a float buffer gives an fma the operand ggml's converts again.
//
// Which NaN survives where two meet depends on the operand positions, so
// every step has the positions of ggml's compiled code (vec.cpp.o, GCC -O3
// -mavx2 -mfma -mf16c):
//   F16   every fma: vfmadd231ps, the weight its second source and the
//         activation its third; the sums (c1 + c3) + (c0 + c2), high half +
//         low half, then two hadds; sumf is that sum.
//   BF16  the fma of vector 0 as F16's; of vectors 1 to 3 the activation
//         second and the weight third; the sums (c0 + c2) + (c3 + c1), high
//         half + low half, movehl + g, g + movehdup.  ggml's sumf = 0.0 +
//         that sum changes no bits: the sum is never -0.0 (the accumulators
//         start at +0.0), and a NaN passes unchanged.
//   both  each tail product a * w (the activation first), then sumf + it.
#include "kernels/avx2/half_tiles.h"

#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cstring>

#include "kernels/avx2/ggml_float_steps.h"

// ggml's half-to-float table, filled by ggml_cpu_init: ggml's F16 tail
// converts through it.
extern "C" float ggml_table_f32_f16[1 << 16];

namespace cpulinear {

namespace {

constexpr int64_t STEP = 32;  // values per step of ggml's loop: four vectors
// Values of the activation rows converted at a time: a group's rows (3 x
// 4 KiB) stay in L1 while each weight row of the tile passes over them.
constexpr int64_t SPAN = 1024;
// Weight rows whose accumulators rest in memory from span to span.
constexpr int64_t ROW_BLOCK = 16;
constexpr int MAX_GROUP = 3;

inline uint16_t bits_at(const uint8_t* p) {
    uint16_t h;
    std::memcpy(&h, p, sizeof h);
    return h;
}

struct f16_format {
    // 8 values at p as floats.
    static __m256 vector(const uint8_t* p) { return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))); }
    static float scalar(const uint8_t* p) { return ggml_table_f32_f16[bits_at(p)]; }
    // Vector j's fma takes the weight as its second source.
    static constexpr bool weight_second[4] = {true, true, true, true};
    static double widened_sum(const __m256* c) {
        const __m256 t = add_ps(add_ps(c[1], c[3]), add_ps(c[0], c[2]));
        __m128 g = add_ps(_mm256_extractf128_ps(t, 1), _mm256_castps256_ps128(t));
        g = _mm_hadd_ps(g, g);
        g = _mm_hadd_ps(g, g);
        return double(_mm_cvtss_f32(g));
    }
};

struct bf16_format {
    static __m256 vector(const uint8_t* p) {
        const __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        return _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_cvtepu16_epi32(h), 16));
    }
    static float scalar(const uint8_t* p) { return std::bit_cast<float>(uint32_t(bits_at(p)) << 16); }
    static constexpr bool weight_second[4] = {true, false, false, false};
    static double widened_sum(const __m256* c) {
        const __m256 t = add_ps(add_ps(c[0], c[2]), add_ps(c[3], c[1]));
        __m128 g = add_ps(_mm256_extractf128_ps(t, 1), _mm256_castps256_ps128(t));
        g = add_ps(_mm_movehl_ps(g, g), g);
        g = add_ss(g, _mm_movehdup_ps(g));
        return double(_mm_cvtss_f32(g));
    }
};

// Converts n values (a multiple of 8) of an activation row to floats.
template <class F>
void convert_row(const uint8_t* a, int64_t n, float* to) {
    for (int64_t k = 0; k < n; k += 8) _mm256_store_ps(to + k, F::vector(a + 2 * k));
}

// `steps` steps of one weight row (w at the span's first value) against R
// converted activation rows (SPAN floats apart); acc holds the pairs'
// accumulators, 4 per activation row.  The weight row at w + next_row is
// fetched meanwhile, a line a step: the row that the next call reads.
template <class F, int R>
void row_steps(const uint8_t* w, int64_t next_row, const float* act, int64_t steps, __m256* acc) {
    __m256 c[R][4];
    for (int m = 0; m < R; ++m)
        for (int j = 0; j < 4; ++j) c[m][j] = acc[4 * m + j];
    for (int64_t s = 0; s < steps; ++s) {
        const uint8_t* ws = w + 2 * STEP * s;
        _mm_prefetch(reinterpret_cast<const char*>(ws + next_row), _MM_HINT_T0);
        __m256 wv[4];
        for (int j = 0; j < 4; ++j) wv[j] = F::vector(ws + 16 * j);
        for (int m = 0; m < R; ++m)
            for (int j = 0; j < 4; ++j) {
                const float* a = act + m * SPAN + STEP * s + 8 * j;
                if (F::weight_second[j])
                    fma231(c[m][j], wv[j], *reinterpret_cast<const __m256_u*>(a));
                else
                    fma231(c[m][j], _mm256_load_ps(a), wv[j]);
            }
    }
    for (int m = 0; m < R; ++m)
        for (int j = 0; j < 4; ++j) acc[4 * m + j] = c[m][j];
}

using row_steps_fn = void (*)(const uint8_t*, int64_t, const float*, int64_t, __m256*);
template <class F>
constexpr row_steps_fn ROW_STEPS[MAX_GROUP + 1] = {nullptr, row_steps<F, 1>, row_steps<F, 2>, row_steps<F, 3>};

// ggml's end of a pair: the accumulators' sum, then the tail in double.
template <class F>
float pair_result(const __m256* c, const uint8_t* w, const uint8_t* a, int64_t whole, int64_t K) {
    double sum = F::widened_sum(c);
    for (int64_t k = whole; k < K; ++k) sum = add_sd(sum, double(mul_ss(F::scalar(a + 2 * k), F::scalar(w + 2 * k))));
    return float(sum);
}

// M rows in groups of at most MAX_GROUP, of nearly equal size; for each, the
// weight rows in blocks of ROW_BLOCK, over the whole steps span by span.
template <class F>
void half_tile(int64_t K, const uint8_t* w, int64_t row_bytes, int64_t nrows, const uint8_t* act, int64_t act_row_bytes,
               int64_t M, float* out, int64_t ldo) {
    if (M <= 0 || nrows <= 0) return;
    const int64_t whole = K / STEP * STEP;
    alignas(32) float converted[MAX_GROUP][SPAN];
    alignas(32) __m256 acc[ROW_BLOCK][4 * MAX_GROUP];
    const int64_t groups = (M + MAX_GROUP - 1) / MAX_GROUP;
    int64_t m0 = 0;
    for (int64_t g = 1; g <= groups; ++g) {
        const int64_t m1 = g * M / groups, R = m1 - m0;
        const uint8_t* ag = act + m0 * act_row_bytes;
        for (int64_t r0 = 0; r0 < nrows; r0 += ROW_BLOCK) {
            const int64_t rn = std::min(ROW_BLOCK, nrows - r0);
            for (int64_t r = 0; r < rn; ++r)
                for (int64_t i = 0; i < 4 * R; ++i) acc[r][i] = _mm256_setzero_ps();
            for (int64_t k0 = 0; k0 < whole; k0 += SPAN) {
                const int64_t kn = std::min(SPAN, whole - k0);
                for (int64_t m = 0; m < R; ++m) convert_row<F>(ag + m * act_row_bytes + 2 * k0, kn, converted[m]);
                for (int64_t r = 0; r < rn; ++r)
                    ROW_STEPS<F>[R](w + (r0 + r) * row_bytes + 2 * k0, r + 1 < rn ? row_bytes : 0, converted[0],
                                    kn / STEP, acc[r]);
            }
            for (int64_t r = 0; r < rn; ++r)
                for (int64_t m = 0; m < R; ++m)
                    out[(m0 + m) * ldo + r0 + r] =
                        pair_result<F>(acc[r] + 4 * m, w + (r0 + r) * row_bytes, ag + m * act_row_bytes, whole, K);
        }
        m0 = m1;
    }
}

}  // namespace

CPU_LINEAR_BLOCK_TILE(f16_tile) { half_tile<f16_format>(K, w, row_bytes, nrows, act, act_row_bytes, M, out, ldo); }

CPU_LINEAR_BLOCK_TILE(bf16_tile) { half_tile<bf16_format>(K, w, row_bytes, nrows, act, act_row_bytes, M, out, ldo); }

}  // namespace cpulinear
