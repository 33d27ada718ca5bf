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
#include <array>
#include <bit>
#include <cstring>
#include <utility>

#include "kernels/avx2/block_fields.h"
#include "kernels/bit_contract/ggml_float_steps.h"
#include "kernels/chunk_kernel.h"

namespace cpulinear {

namespace {

constexpr int64_t STEP = 32;  // values per step of ggml's loop: four vectors
// A register tile: NW weight rows by NA activation rows, one vector j of
// every step at a time, so that its NW x NA accumulators (those of vector j)
// and one converted vector of each row fit the 16 registers; each weight
// vector converted serves NA pairs and each activation vector loaded NW.
// Taking the four vectors of a step together holds 4 accumulators per pair:
// with one weight row and three activation rows that way, the loads (16 per
// 12 fmas) held F16 at 1.15x ggml's dot at M = 16 (4096 x 4096, one thread),
// where this tile gives 1.4x (BF16, whose dot is slower, 2.2x).
constexpr int NW = 2, NA = 6;
// Values of the activation rows converted at a time: a group's rows (6 x
// 2 KiB) stay in L1 while each weight row of the tile passes over them (at
// M = 256: 1.47x ggml's dot; spans of 1024, 1.33x; of 256, 1.30x).
constexpr int64_t SPAN = 512;
// Weight rows whose accumulators rest in memory from span to span.
constexpr int64_t ROW_BLOCK = 16;

inline uint16_t bits_at(const uint8_t* p) {
    uint16_t h;
    std::memcpy(&h, p, sizeof h);
    return h;
}

struct f16_format {
    // 8 values at p as floats.
    static __m256 vector(const uint8_t* p) { return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))); }
    static float scalar(const uint8_t* p) { return half_at(p); }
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

// The accumulators of one weight row's pairs: 4 per activation row.
struct pair_accs {
    __m256 v[4 * NA];
};

// Vector J of `steps` steps of NWr weight rows (w at the span's first
// value, row_bytes apart) against NAr converted activation rows (SPAN floats
// apart); acc[i].v[4 m + J] is the accumulator of pair (i, m).
template <class F, int NWr, int NAr, int J>
void vector_steps(const uint8_t* w, int64_t row_bytes, const float* act, int64_t steps, pair_accs* acc) {
    __m256 c[NWr][NAr];
    for (int i = 0; i < NWr; ++i)
        for (int m = 0; m < NAr; ++m) c[i][m] = acc[i].v[4 * m + J];
    for (int64_t s = 0; s < steps; ++s) {
        // The next NWr rows' line of this step, on its way from memory while
        // this pass computes (the first pass is the one that reads each line
        // first).
        if constexpr (J == 0)
            for (int i = 0; i < NWr; ++i)
                _mm_prefetch(reinterpret_cast<const char*>(w + (NWr + i) * row_bytes + 2 * STEP * s), _MM_HINT_T0);
        __m256 wv[NWr];
        for (int i = 0; i < NWr; ++i) wv[i] = F::vector(w + i * row_bytes + 2 * (STEP * s + 8 * J));
        for (int m = 0; m < NAr; ++m) {
            const __m256 av = _mm256_load_ps(act + m * SPAN + STEP * s + 8 * J);
            for (int i = 0; i < NWr; ++i)
                c[i][m] = F::weight_second[J] ? fma231(c[i][m], wv[i], av) : fma231(c[i][m], av, wv[i]);
        }
    }
    for (int i = 0; i < NWr; ++i)
        for (int m = 0; m < NAr; ++m) acc[i].v[4 * m + J] = c[i][m];
}

// The four vectors of every step, one after the other.
template <class F, int NWr, int NAr>
void tile_steps(const uint8_t* w, int64_t row_bytes, const float* act, int64_t steps, pair_accs* acc) {
    vector_steps<F, NWr, NAr, 0>(w, row_bytes, act, steps, acc);
    vector_steps<F, NWr, NAr, 1>(w, row_bytes, act, steps, acc);
    vector_steps<F, NWr, NAr, 2>(w, row_bytes, act, steps, acc);
    vector_steps<F, NWr, NAr, 3>(w, row_bytes, act, steps, acc);
}

using tile_steps_fn = void (*)(const uint8_t*, int64_t, const float*, int64_t, pair_accs*);
using steps_row = std::array<tile_steps_fn, NA + 1>;
template <class F, int NWr, size_t... R>
constexpr steps_row make_steps_row(std::index_sequence<R...>) {
    return {nullptr, &tile_steps<F, NWr, int(R) + 1>...};
}
template <class F, size_t... W>
constexpr std::array<steps_row, NW + 1> make_steps_table(std::index_sequence<W...>) {
    return {steps_row{}, make_steps_row<F, int(W) + 1>(std::make_index_sequence<NA>())...};
}
// TILE_STEPS<F>[NWr][NAr], NWr in 1 ... NW, NAr in 1 ... NA.
template <class F>
constexpr std::array<steps_row, NW + 1> TILE_STEPS = make_steps_table<F>(std::make_index_sequence<NW>());

// ggml's end of a pair: the accumulators' sum, then the tail in double.
template <class F>
float pair_result(const __m256* c, const uint8_t* w, const uint8_t* a, int64_t whole, int64_t K) {
    double sum = F::widened_sum(c);
    for (int64_t k = whole; k < K; ++k) sum = add_sd(sum, double(mul_ss(F::scalar(a + 2 * k), F::scalar(w + 2 * k))));
    return float(sum);
}

// The tile's arrays, in the thread's kernel scratch.
struct half_scratch {
    alignas(64) float converted[NA][SPAN];
    alignas(64) pair_accs acc[ROW_BLOCK];
};
static_assert(sizeof(half_scratch) <= KERNEL_SCRATCH_BYTES);

// M rows in groups of at most NA, of nearly equal size; for each, the
// weight rows in blocks of ROW_BLOCK, over the whole steps span by span.
template <class F>
void half_tile(int64_t K, const uint8_t* w, int64_t row_bytes, int64_t nrows, const uint8_t* act, int64_t act_row_bytes,
               int64_t M, float* out, int64_t ldo, void* scratch) {
    if (M <= 0 || nrows <= 0) return;
    const int64_t whole = K / STEP * STEP;
    half_scratch& hs = *static_cast<half_scratch*>(scratch);
    float (&converted)[NA][SPAN] = hs.converted;
    pair_accs (&acc)[ROW_BLOCK] = hs.acc;
    const int64_t groups = (M + NA - 1) / NA;
    int64_t m0 = 0;
    for (int64_t g = 1; g <= groups; ++g) {
        const int64_t m1 = g * M / groups, R = m1 - m0;
        const uint8_t* ag = act + m0 * act_row_bytes;
        for (int64_t r0 = 0; r0 < nrows; r0 += ROW_BLOCK) {
            const int64_t rn = std::min(ROW_BLOCK, nrows - r0);
            for (int64_t r = 0; r < rn; ++r)
                for (int64_t i = 0; i < 4 * R; ++i) acc[r].v[i] = _mm256_setzero_ps();
            for (int64_t k0 = 0; k0 < whole; k0 += SPAN) {
                const int64_t kn = std::min(SPAN, whole - k0);
                for (int64_t m = 0; m < R; ++m) convert_row<F>(ag + m * act_row_bytes + 2 * k0, kn, converted[m]);
                for (int64_t r = 0; r < rn; r += NW) {
                    const int64_t nw = std::min<int64_t>(NW, rn - r);
                    TILE_STEPS<F>[size_t(nw)][size_t(R)](w + (r0 + r) * row_bytes + 2 * k0, row_bytes, converted[0],
                                                         kn / STEP, acc + r);
                }
            }
            for (int64_t r = 0; r < rn; ++r)
                for (int64_t m = 0; m < R; ++m)
                    out[(m0 + m) * ldo + r0 + r] =
                        pair_result<F>(acc[r].v + 4 * m, w + (r0 + r) * row_bytes, ag + m * act_row_bytes, whole, K);
        }
        m0 = m1;
    }
}

}  // namespace

CPU_LINEAR_BLOCK_TILE(f16_tile) { half_tile<f16_format>(K, w, row_bytes, nrows, act, act_row_bytes, M, out, ldo, scratch); }

CPU_LINEAR_BLOCK_TILE(bf16_tile) { half_tile<bf16_format>(K, w, row_bytes, nrows, act, act_row_bytes, M, out, ldo, scratch); }

}  // namespace cpulinear
