// The AVX2 chunk kernels of the one-byte kinds: register tiles of several
// weight rows by several activation rows, and a float panel for many
// activation rows.  Each pair of weight row and activation row keeps its own
// accumulator and its steps in increasing k, so every result is the same
// whatever tile or panel computes it; the accumulators may rest in memory
// between blocks of k without changing that.
#pragma once

#include "kernels/bit_contract/dense_lanes.h"
#include "kernels/chunk_kernel.h"

namespace cpulinear {

// Widest tile: its NR * R accumulators plus the operands of one step must fit
// the 16 vector registers.
inline constexpr int TILE_MAX_ACT_ROWS = 6;
// Elements per block of k: the tile's activation rows (6 x 2 KiB) and the
// chunk's weights (16 x 512 bytes) stay in L1 for the whole block.
inline constexpr int64_t TILE_K_BLOCK = 512;

// Weight rows per tile for R activation rows: M = 1 needs several independent
// chains to hide the FMA latency; large M reuses each conversion R times.
constexpr int tile_weight_rows(int R) { return R == 1 ? 8 : R == 2 ? 4 : 2; }

// Keeps a value in a register: without it gcc folds the activation load into
// every multiply-add of the step, one load per pair instead of one per row.
template <class V>
inline V in_register(V v) {
    __asm__("" : "+x"(v));
    return v;
}

// Starts moving the cache line at p into the core's L2 (not L1, where it
// would push out the activations the tiles read again and again); a hint,
// it never faults, whatever p points to.
inline void prefetch_line(const void* p) { _mm_prefetch(static_cast<const char*>(p), _MM_HINT_T1); }

// One step of an NR x R tile whose NR weight vectors are in registers: each
// activation row is loaded once and meets every weight row.
template <int NR, int R>
[[gnu::always_inline]] inline void weights_in_registers_step(__m256 (&a)[NR][R], const __m256 (&wv)[NR], const float* xg,
                                                             int64_t K, int64_t k0) {
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
        const __m256 xv = in_register(_mm256_loadu_ps(xg + r * K + k0));
#pragma GCC unroll 8
        for (int i = 0; i < NR; ++i) a[i][r] = _mm256_fmadd_ps(wv[i], xv, a[i][r]);
    }
}

// NR weight rows (w, w + wstride, ...) x R activation rows (xg, xg + K, ...)
// over the steps k0 in [kb, ke); acc holds NR x R accumulators, row-major.
// With more weight rows than activation rows the activations of a step stay
// in registers and each weight row is converted 16 codes at a time (its lo
// step, then its hi step), or 32 through the stack (four steps) where Conv
// stages halves; otherwise the tile's converted weights stay in registers
// and each activation row is loaded once per step.  In the first case the
// tile also fetches, at the same k, the lines of the NR rows at next,
// next + wstride, ...: the tile after it, so that those rows are on their
// way from memory when it starts (next = w when there is none).
template <int NR, int R, class Conv>
inline void dense_tile(const uint8_t* w, int64_t wstride, const uint8_t* next, const float* xg, int64_t K,
                       int64_t kb, int64_t ke, __m256* acc) {
    __m256 a[NR][R];
    load_tile(a, acc, R);
    if constexpr (NR > R) {
        int64_t k0 = kb;
        if constexpr (Conv::stages_halves) {
            // 32 codes of every row become halves on the stack, which F16C
            // then converts from memory: cheaper than from a register.  Each
            // pair still takes the four steps in increasing k.
            alignas(32) uint16_t halves[NR][4 * DENSE_STEP];
            for (; k0 + 4 * DENSE_STEP <= ke; k0 += 4 * DENSE_STEP) {
                if (k0 % 64 == 0) {
#pragma GCC unroll 8
                    for (int i = 0; i < NR; ++i) prefetch_line(next + i * wstride + k0);
                }
#pragma GCC unroll 8
                for (int i = 0; i < NR; ++i) {
                    const uint8_t* wi = w + i * wstride + k0;
                    auto* out = reinterpret_cast<__m256i*>(halves[i]);
                    _mm256_store_si256(out, Conv::halves16(wi));
                    _mm256_store_si256(out + 1, Conv::halves16(wi + 2 * DENSE_STEP));
                }
                // Read back through memory, not forwarded in registers.
                const uint16_t* hp = &halves[0][0];
                __asm__("" : "+r"(hp) : : "memory");
#pragma GCC unroll 4
                for (int q = 0; q < 4; ++q) {
                    __m256 xv[R];
#pragma GCC unroll 8
                    for (int r = 0; r < R; ++r) xv[r] = _mm256_loadu_ps(xg + r * K + k0 + q * DENSE_STEP);
#pragma GCC unroll 8
                    for (int i = 0; i < NR; ++i) {
                        const auto* h = reinterpret_cast<const __m128i*>(hp + (4 * i + q) * DENSE_STEP);
                        const __m256 wv = _mm256_cvtph_ps(_mm_load_si128(h));
#pragma GCC unroll 8
                        for (int r = 0; r < R; ++r) a[i][r] = _mm256_fmadd_ps(wv, xv[r], a[i][r]);
                    }
                }
            }
        }
        for (; k0 + 2 * DENSE_STEP <= ke; k0 += 2 * DENSE_STEP) {
            __m256 xlo[R], xhi[R];
#pragma GCC unroll 8
            for (int r = 0; r < R; ++r) {
                xlo[r] = _mm256_loadu_ps(xg + r * K + k0);
                xhi[r] = _mm256_loadu_ps(xg + r * K + k0 + DENSE_STEP);
            }
            if (k0 % 64 == 0) {
#pragma GCC unroll 8
                for (int i = 0; i < NR; ++i) prefetch_line(next + i * wstride + k0);
            }
#pragma GCC unroll 8
            for (int i = 0; i < NR; ++i) {
                __m256 lo, hi;
                Conv::convert16(w + i * wstride + k0, lo, hi);
#pragma GCC unroll 8
                for (int r = 0; r < R; ++r) a[i][r] = _mm256_fmadd_ps(lo, xlo[r], a[i][r]);
#pragma GCC unroll 8
                for (int r = 0; r < R; ++r) a[i][r] = _mm256_fmadd_ps(hi, xhi[r], a[i][r]);
            }
        }
        if (k0 < ke) {  // one step of 8 left
            __m256 xv[R];
#pragma GCC unroll 8
            for (int r = 0; r < R; ++r) xv[r] = _mm256_loadu_ps(xg + r * K + k0);
#pragma GCC unroll 8
            for (int i = 0; i < NR; ++i) {
                const __m256 wv = Conv::convert8(w + i * wstride + k0);
#pragma GCC unroll 8
                for (int r = 0; r < R; ++r) a[i][r] = _mm256_fmadd_ps(wv, xv[r], a[i][r]);
            }
        }
    } else {
        for (int64_t k0 = kb; k0 < ke; k0 += DENSE_STEP) {
            __m256 wv[NR];
#pragma GCC unroll 8
            for (int i = 0; i < NR; ++i) wv[i] = Conv::convert8(w + i * wstride + k0);
            weights_in_registers_step(a, wv, xg, K, k0);
        }
    }
    store_tile(a, acc, R);
}

// One group of R activation rows against nrows weight rows: all steps of the
// vector part.  Wide groups go block of k by block of k so that the block of
// their activations stays in L1 for all tiles; one or two activation rows
// are read once per tile anyway, and each weight row streams through whole,
// the tile fetching ahead the rows of the next one (up to row pf_rows - 1:
// the first tile of the chunk the thread takes next too).
template <int R, class Conv>
void dense_group_steps(const uint8_t* w, int64_t nrows, int64_t pf_rows, const float* xg, int64_t K,
                       __m256* acc) {
    constexpr int NR = tile_weight_rows(R);
    const int64_t kv = K - K % DENSE_STEP;
    const int64_t kblock = R <= 2 ? (kv > 0 ? kv : 1) : TILE_K_BLOCK;
    for (int64_t kb = 0; kb < kv; kb += kblock) {
        const int64_t ke = kv - kb < kblock ? kv : kb + kblock;
        int64_t i = 0;
        for (; i + NR <= nrows; i += NR) {
            const uint8_t* next = w + (i + 2 * NR <= pf_rows ? i + NR : i) * K;
            dense_tile<NR, R, Conv>(w + i * K, K, next, xg, K, kb, ke, acc + i * R);
        }
        for (; i < nrows; ++i) dense_tile<1, R, Conv>(w + i * K, K, w + i * K, xg, K, kb, ke, acc + i * R);
    }
}

using dense_group_fn = void (*)(const uint8_t* w, int64_t nrows, int64_t pf_rows, const float* xg, int64_t K,
                                __m256* acc);

// Many activation rows: the chunk's weights are converted to float32 once per
// block of k into a panel (row i at panel + i * PANEL_K_BLOCK), and register
// tiles of up to 3 weight rows x 4 activation rows run from the panel with no
// conversion in the inner loop.  The panel holds exactly the floats the sized
// routine multiplies, and every pair still takes its steps in increasing k,
// so the bits are the same.  Activation rows go in blocks of PANEL_ACT_ROWS
// whose accumulators (16 x PANEL_ACT_ROWS vectors) rest in the scratch, with
// the panel after them.
inline constexpr int64_t PANEL_MIN_ACT_ROWS = 8;
// The panel's register tile: 3 weight rows x 4 activation rows, 12
// accumulators, 3 weights and one activation vector (16 registers).
inline constexpr int PANEL_TILE_ROWS = 3;
inline constexpr int PANEL_GROUP_ROWS = 4;
inline constexpr int64_t PANEL_ACT_ROWS = 60;  // 15 groups of 4
inline constexpr int64_t PANEL_K_BLOCK = 256;  // a 16 KiB panel for 16 rows

// The kernels' part of the scratch: the accumulators, then the panel.
struct panel_scratch {
    __m256 acc[ROWS_PER_CHUNK * PANEL_ACT_ROWS];
    alignas(32) float panel[ROWS_PER_CHUNK * PANEL_K_BLOCK];
};
static_assert(sizeof(panel_scratch) <= KERNEL_SCRATCH_BYTES);

// NR panel rows x R activation rows over n elements (a multiple of 8); the
// accumulator of pair (i, r) is acc[i * astride + r].
template <int NR, int R>
inline void panel_tile(const float* w, const float* xg, int64_t K, int64_t n, __m256* acc, int64_t astride) {
    __m256 a[NR][R];
    load_tile(a, acc, astride);
    for (int64_t k0 = 0; k0 < n; k0 += DENSE_STEP) {
        __m256 wv[NR];
#pragma GCC unroll 8
        for (int i = 0; i < NR; ++i) wv[i] = in_register(_mm256_load_ps(w + i * PANEL_K_BLOCK + k0));
        weights_in_registers_step(a, wv, xg, K, k0);
    }
    store_tile(a, acc, astride);
}

template <int R>
void panel_group(const float* panel, int64_t nrows, const float* xg, int64_t K, int64_t n, __m256* acc,
                 int64_t astride) {
    constexpr int NR = PANEL_TILE_ROWS;
    int64_t i = 0;
    for (; i + NR <= nrows; i += NR)
        panel_tile<NR, R>(panel + i * PANEL_K_BLOCK, xg, K, n, acc + i * astride, astride);
    for (; i < nrows; ++i) panel_tile<1, R>(panel + i * PANEL_K_BLOCK, xg, K, n, acc + i * astride, astride);
}

using panel_group_fn = void (*)(const float*, int64_t, const float*, int64_t, int64_t, __m256*, int64_t);
inline constexpr panel_group_fn panel_groups[PANEL_GROUP_ROWS + 1] = {
    nullptr, &panel_group<1>, &panel_group<2>, &panel_group<3>, &panel_group<4>};

// The vector part of the dots of nrows weight rows with activation rows
// [m0, m0 + mn), mn <= PANEL_ACT_ROWS, into acc[i * mn + m - m0].
// decode(kb, ke, panel) writes the floats of elements [kb, ke) of every row.
template <class Decode>
void panel_steps(const Decode& decode, int64_t nrows, const float* x, int64_t K, int64_t kv, int64_t m0,
                 int64_t mn, __m256* acc, float* panel) {
    for (int64_t i = 0; i < nrows * mn; ++i) acc[i] = _mm256_setzero_ps();
    for (int64_t kb = 0; kb < kv; kb += PANEL_K_BLOCK) {
        const int64_t ke = kv - kb < PANEL_K_BLOCK ? kv : kb + PANEL_K_BLOCK;
        decode(kb, ke, panel);
        for (int64_t g = 0; g < mn; g += PANEL_GROUP_ROWS) {
            const int R = int(mn - g < PANEL_GROUP_ROWS ? mn - g : PANEL_GROUP_ROWS);
            panel_groups[R](panel, nrows, x + (m0 + g) * K + kb, K, ke - kb, acc + g, mn);
        }
    }
}

// Elements [kb, ke) of nrows one-byte weight rows (stride K) as floats.
template <class Conv>
void decode_byte_panel(const uint8_t* w, int64_t nrows, int64_t K, int64_t kb, int64_t ke, float* panel) {
    for (int64_t i = 0; i < nrows; ++i) {
        const uint8_t* wi = w + i * K;
        float* pi = panel + i * PANEL_K_BLOCK - kb;
        int64_t k0 = kb;
        for (; k0 + 2 * DENSE_STEP <= ke; k0 += 2 * DENSE_STEP) {
            __m256 lo, hi;
            Conv::convert16(wi + k0, lo, hi);
            _mm256_store_ps(pi + k0, lo);
            _mm256_store_ps(pi + k0 + DENSE_STEP, hi);
        }
        if (k0 < ke) _mm256_store_ps(pi + k0, Conv::convert8(wi + k0));
    }
}

// The results of nrows (at most 16) consecutive weight rows starting at w
// with all M activation rows, put through o.  Writes nothing else.  The
// matrix has pf_rows >= nrows rows from w on; the tiles may fetch ahead any
// of them.
template <class Conv>
void dense_chunk_dots(const uint8_t* w, int64_t nrows, int64_t pf_rows, const float* x, int64_t K, int64_t M,
                      const chunk_output& o, void* scratch) {
    static constexpr dense_group_fn groups[TILE_MAX_ACT_ROWS + 1] = {
        nullptr,
        &dense_group_steps<1, Conv>,
        &dense_group_steps<2, Conv>,
        &dense_group_steps<3, Conv>,
        &dense_group_steps<4, Conv>,
        &dense_group_steps<5, Conv>,
        &dense_group_steps<6, Conv>};
    const int64_t kv = K - K % DENSE_STEP;
    auto& sp = *static_cast<panel_scratch*>(scratch);
    __m256* acc = sp.acc;
    if (Conv::use_panel && M >= PANEL_MIN_ACT_ROWS) {
        const auto decode = [&](int64_t kb, int64_t ke, float* panel) {
            decode_byte_panel<Conv>(w, nrows, K, kb, ke, panel);
        };
        for (int64_t m0 = 0; m0 < M; m0 += PANEL_ACT_ROWS) {
            const int64_t mn = M - m0 < PANEL_ACT_ROWS ? M - m0 : PANEL_ACT_ROWS;
            panel_steps(decode, nrows, x, K, kv, m0, mn, acc, sp.panel);
            // Output row by output row: the chunk's results are consecutive
            // in each (rows of a matrix lie a page or more apart, and
            // visiting them in turn for every weight row thrashes L1 sets).
            for (int64_t m = m0; m < m0 + mn; ++m)
                for (int64_t i = 0; i < nrows; ++i)
                    o.put(i, m, dense_pair_dot<Conv>(acc[i * mn + m - m0], w + i * K, x + m * K, kv, K));
        }
        return;
    }
    for (int64_t g = 0; g < M; g += TILE_MAX_ACT_ROWS) {
        const int R = int(M - g < TILE_MAX_ACT_ROWS ? M - g : TILE_MAX_ACT_ROWS);
        const float* xg = x + g * K;
        for (int64_t i = 0; i < nrows * R; ++i) acc[i] = _mm256_setzero_ps();
        groups[R](w, nrows, pf_rows, xg, K, acc);
        for (int r = 0; r < R; ++r)
            for (int64_t i = 0; i < nrows; ++i)
                o.put(i, g + r, dense_pair_dot<Conv>(acc[i * R + r], w + i * K, xg + r * K, kv, K));
    }
}

}  // namespace cpulinear
