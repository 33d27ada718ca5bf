// Register tiles and the float panel of the AVX-512 dense kernels, over a
// weight source that decodes the codes of a pair of weight rows.
//
// A zmm holds the 8-lane accumulators of two pairs, never 16 lanes of one:
// lanes 0-7 are those of (weight row a, activation row r), lanes 8-15 those of
// (weight row b, activation row r).  A step multiplies the 8 weights
// k0 .. k0+7 of row a (low half) and of row b (high half) by the 8
// activations k0 .. k0+7 of row r, broadcast to both halves, in one fused
// multiply-add.  So lane l of every pair sums, one fused step at a time and in
// increasing k, exactly the products of its elements k = l mod 8, as in the
// AVX2 kernels: the same hsum8 of each half and the same unfused tail give
// the same bits.  The last row of an odd chunk is paired with itself and its
// high half is dropped.
//
// Included only by the files of this folder, which are compiled for AVX-512;
// everything here has names of its own, so no inline function compiled for
// AVX-512 can stand in for one of the AVX2 kernels at link time.
#pragma once

#include <immintrin.h>

#include <cstdint>

#include "kernels/bit_contract/dense_lanes.h"  // hsum8 (internal linkage)
#include "kernels/chunk_kernel.h"

namespace cpulinear::avx512 {

inline constexpr int64_t STEP = 8;
// A chunk has at most 16 weight rows.
inline constexpr int CHUNK_PAIRS = 8;

// The activations x[0 .. 7] in both halves.
[[gnu::always_inline]] inline __m512 both_halves(const float* x) {
    return _mm512_broadcast_f32x8(_mm256_loadu_ps(x));
}

// A weight source (one per kind) gives:
//   pair                    the state of two weight rows a and b;
//   pair rows(ia, ib)       that state for chunk rows ia and ib;
//   UNIT                    steps decoded at once;
//   decode(p, k0, w)        w[s] = weights k0 + 8s .. k0 + 8s + 7 of rows a
//                           (low half) and b (high half), s < UNIT;
//   PARTIAL_UNITS           whether the vector part may end inside a unit;
//   decode_part(p, k0, n, w)  then the same for its last n < UNIT steps;
//   vector_part(K)          the elements summed in the lanes;
//   dot(acc, i, xr, kv, K)  the result of the pair (chunk row i, activation
//                           row xr) from its 8 lanes: hsum8, then the tail;
//   first_code(p), row_bytes(K)  where row a's codes start, and the bytes
//                           of a row (the chunk's rows lie back to back);
//   prefetch_unit(pairs, np, k0)  prefetches what a tile of np pairs reads
//                           besides the codes, some units ahead.

// NP row pairs x R activation rows (xg, xg + K, ...) over the whole vector
// part, straight from the codes: each pair's codes are decoded once per unit
// for all R activation rows.  acc[p * R + r] receives the lanes.
template <class Src, int NP, int R>
void code_tile(const Src& src, const typename Src::pair* pairs, const float* xg, int64_t K, int64_t kv,
               __m512* acc) {
    __m512 a[NP][R];
#pragma GCC unroll 8
    for (int p = 0; p < NP; ++p)
#pragma GCC unroll 8
        for (int r = 0; r < R; ++r) a[p][r] = _mm512_setzero_ps();
    constexpr int U = Src::UNIT;
    // The tile's rows lie back to back, and so do the next tile's: while
    // this one runs, the next one's lines are prefetched in address order,
    // one line per pair and unit, which is the rate at which they will be
    // read.  (Eight rows read side by side, each a page or half a page
    // long, are streams the hardware prefetchers follow poorly: a read of
    // 4096 x 4096 bytes in that order got 11 GB/s on one thread of the
    // development machine, 25 GB/s with these prefetches, like a linear read.)
    // (An address past the weights is only ever prefetched, never read.)
    uintptr_t next = reinterpret_cast<uintptr_t>(Src::first_code(pairs[0])) + uintptr_t(2 * NP * Src::row_bytes(K));
    int64_t k0 = 0;
    for (; k0 + U * STEP <= kv; k0 += U * STEP) {
        // The pairs' pointers are read afresh at every unit (from L1): held
        // in registers they would crowd out everything else.
        const typename Src::pair* pp = pairs;
        __asm__("" : "+r"(pp));
        src.prefetch_unit(pp, NP, k0);
#pragma GCC unroll 8
        for (int p = 0; p < NP; ++p) {
            __m512 w[U];
            _mm_prefetch(reinterpret_cast<const char*>(next), _MM_HINT_T0);
            next += 64;
            src.decode(pp[p], k0, w);
#pragma GCC unroll 8
            for (int s = 0; s < U; ++s)
#pragma GCC unroll 8
                for (int r = 0; r < R; ++r)
                    a[p][r] = _mm512_fmadd_ps(w[s], both_halves(xg + r * K + k0 + s * STEP), a[p][r]);
        }
    }
    if (Src::PARTIAL_UNITS && k0 < kv) {
        const int n = int((kv - k0) / STEP);
#pragma GCC unroll 8
        for (int p = 0; p < NP; ++p) {
            __m512 w[U];
            src.decode_part(pairs[p], k0, n, w);
            for (int s = 0; s < n; ++s)
#pragma GCC unroll 8
                for (int r = 0; r < R; ++r)
                    a[p][r] = _mm512_fmadd_ps(w[s], both_halves(xg + r * K + k0 + s * STEP), a[p][r]);
        }
    }
#pragma GCC unroll 8
    for (int p = 0; p < NP; ++p)
#pragma GCC unroll 8
        for (int r = 0; r < R; ++r) acc[p * R + r] = a[p][r];
}

// The results of pairs [p0, p0 + np) with activation rows [m0, m0 + mr) from
// their lanes at acc[(p - p0) * astride + m - m0].
template <class Src>
void write_dots(const Src& src, int64_t p0, int64_t np, int64_t nrows, const float* x, int64_t K, int64_t kv,
                int64_t m0, int64_t mr, const __m512* acc, int64_t astride, const chunk_output& o) {
    // Output row by output row: the results of the pairs are consecutive in
    // each (the rows of a matrix lie a page or more apart, and visiting them
    // in turn for every pair thrashes L1 sets).
    for (int64_t m = m0; m < m0 + mr; ++m) {
        const float* xm = x + m * K;
        for (int64_t p = p0; p < p0 + np; ++p) {
            const int64_t ia = 2 * p, ib = 2 * p + 1;
            const __m512 v = acc[(p - p0) * astride + m - m0];
            o.put(ia, m, src.dot(_mm512_castps512_ps256(v), ia, xm, kv, K));
            if (ib < nrows) o.put(ib, m, src.dot(_mm512_extractf32x8_ps(v, 1), ib, xm, kv, K));
        }
    }
}

// Few activation rows (R = M <= FEW_ACT_ROWS): tiles of NP pairs straight
// from the codes, NP chosen so that the NP x R accumulators, the decoded unit
// and the activations of a step fit the 32 registers with chains enough to
// hide the multiply-add latency.  Up to 8 rows they beat the panel (int8 at
// M = 8, 4096 x 4096, one thread: 2.1 against 3.4 ms); from 9 on the panel
// wins or ties, for FP4 from 10 on by a growing margin.
inline constexpr int FEW_ACT_ROWS = 8;
constexpr int few_tile_pairs(int R) { return R <= 3 ? 4 : 2; }

template <class Src, int R>
void few_acts(const Src& src, const typename Src::pair* pairs, int64_t npairs, int64_t nrows, const float* x,
              int64_t K, const chunk_output& o) {
    constexpr int NP = few_tile_pairs(R);
    const int64_t kv = Src::vector_part(K);
    alignas(64) __m512 acc[NP * R];
    int64_t p = 0;
    for (; p + NP <= npairs; p += NP) {
        code_tile<Src, NP, R>(src, pairs + p, x, K, kv, acc);
        write_dots(src, p, NP, nrows, x, K, kv, 0, R, acc, R, o);
    }
    for (; p < npairs; ++p) {
        code_tile<Src, 1, R>(src, pairs + p, x, K, kv, acc);
        write_dots(src, p, 1, nrows, x, K, kv, 0, R, acc, R, o);
    }
}

// Many activation rows: the chunk's weights are decoded once per block of k
// into a float panel (pair p, step s at panel[p * PANEL_STEPS + s], the very
// floats the tiles from the codes multiply), and register tiles of 4 pairs x
// 6 activation rows run from it: 24 accumulators, 4 weight vectors and one
// broadcast of activations.  The lanes rest in memory between blocks of k;
// every pair still takes its steps in increasing k.
inline constexpr int64_t PANEL_K = 256;
inline constexpr int64_t PANEL_STEPS = PANEL_K / STEP;
inline constexpr int PANEL_TILE_PAIRS = 4;
inline constexpr int PANEL_GROUP_ROWS = 6;
inline constexpr int64_t PANEL_ACT_ROWS = 48;  // 8 groups of 6

template <int NP, int R>
inline void panel_tile(const __m512* pw, int64_t nsteps, const float* xg, int64_t K, __m512* acc,
                       int64_t astride) {
    __m512 a[NP][R];
#pragma GCC unroll 8
    for (int p = 0; p < NP; ++p)
#pragma GCC unroll 8
        for (int r = 0; r < R; ++r) a[p][r] = acc[p * astride + r];
    for (int64_t s = 0; s < nsteps; ++s) {
        __m512 wv[NP];
#pragma GCC unroll 8
        for (int p = 0; p < NP; ++p) wv[p] = pw[p * PANEL_STEPS + s];
#pragma GCC unroll 8
        for (int r = 0; r < R; ++r) {
            const __m512 xb = both_halves(xg + r * K + s * STEP);
#pragma GCC unroll 8
            for (int p = 0; p < NP; ++p) a[p][r] = _mm512_fmadd_ps(wv[p], xb, a[p][r]);
        }
    }
#pragma GCC unroll 8
    for (int p = 0; p < NP; ++p)
#pragma GCC unroll 8
        for (int r = 0; r < R; ++r) acc[p * astride + r] = a[p][r];
}

template <int R>
void panel_group(const __m512* panel, int64_t npairs, int64_t nsteps, const float* xg, int64_t K, __m512* acc,
                 int64_t astride) {
    int64_t p = 0;
    for (; p + PANEL_TILE_PAIRS <= npairs; p += PANEL_TILE_PAIRS)
        panel_tile<PANEL_TILE_PAIRS, R>(panel + p * PANEL_STEPS, nsteps, xg, K, acc + p * astride, astride);
    for (; p + 2 <= npairs; p += 2)
        panel_tile<2, R>(panel + p * PANEL_STEPS, nsteps, xg, K, acc + p * astride, astride);
    if (p < npairs) panel_tile<1, R>(panel + p * PANEL_STEPS, nsteps, xg, K, acc + p * astride, astride);
}

using panel_group_fn = void (*)(const __m512*, int64_t, int64_t, const float*, int64_t, __m512*, int64_t);
inline constexpr panel_group_fn panel_groups[PANEL_GROUP_ROWS + 1] = {
    nullptr, &panel_group<1>, &panel_group<2>, &panel_group<3>, &panel_group<4>, &panel_group<5>, &panel_group<6>};

// The panel and its accumulators, in the kernels' scratch.
struct panel_scratch {
    __m512 panel[CHUNK_PAIRS * PANEL_STEPS];
    __m512 acc[CHUNK_PAIRS * PANEL_ACT_ROWS];
};
static_assert(sizeof(panel_scratch) <= KERNEL_SCRATCH_BYTES && 2 * CHUNK_PAIRS == ROWS_PER_CHUNK);

template <class Src>
void panel_acts(const Src& src, const typename Src::pair* pairs, int64_t npairs, int64_t nrows, const float* x,
                int64_t K, int64_t M, const chunk_output& o, void* scratch) {
    static_assert(PANEL_K % (Src::UNIT * STEP) == 0, "blocks of k hold whole units");
    constexpr int U = Src::UNIT;
    const int64_t kv = Src::vector_part(K);
    auto& sp = *static_cast<panel_scratch*>(scratch);
    __m512* panel = sp.panel;
    __m512* acc = sp.acc;
    for (int64_t m0 = 0; m0 < M; m0 += PANEL_ACT_ROWS) {
        const int64_t mn = M - m0 < PANEL_ACT_ROWS ? M - m0 : PANEL_ACT_ROWS;
        for (int64_t i = 0; i < npairs * mn; ++i) acc[i] = _mm512_setzero_ps();
        for (int64_t kb = 0; kb < kv; kb += PANEL_K) {
            const int64_t ke = kv - kb < PANEL_K ? kv : kb + PANEL_K;
            // A last partial unit (bytes) fills all its slots, which lie
            // inside the pair's row: units start at multiples of 32 from kb.
            for (int64_t p = 0; p < npairs; ++p) {
                __m512* pp = panel + p * PANEL_STEPS;
                int64_t k0 = kb;
                for (; k0 + U * STEP <= ke; k0 += U * STEP) src.decode(pairs[p], k0, pp + (k0 - kb) / STEP);
                if (Src::PARTIAL_UNITS && k0 < ke)
                    src.decode_part(pairs[p], k0, int((ke - k0) / STEP), pp + (k0 - kb) / STEP);
            }
            for (int64_t g = 0; g < mn; g += PANEL_GROUP_ROWS) {
                const int R = int(mn - g < PANEL_GROUP_ROWS ? mn - g : PANEL_GROUP_ROWS);
                panel_groups[R](panel, npairs, (ke - kb) / STEP, x + (m0 + g) * K + kb, K, acc + g, mn);
            }
        }
        write_dots(src, 0, npairs, nrows, x, K, kv, m0, mn, acc, mn, o);
    }
}

// The results of nrows (1 .. 16) weight rows of src with the M activation
// rows, put through o.
template <class Src>
void chunk_dots(const Src& src, int64_t nrows, const float* x, int64_t K, int64_t M, const chunk_output& o,
                void* scratch) {
    if (M <= 0 || nrows <= 0) return;
    typename Src::pair pairs[CHUNK_PAIRS];
    const int64_t npairs = (nrows + 1) / 2;
    for (int64_t p = 0; p < npairs; ++p) pairs[p] = src.rows(2 * p, 2 * p + 1 < nrows ? 2 * p + 1 : 2 * p);
    if (M > FEW_ACT_ROWS) {
        panel_acts(src, pairs, npairs, nrows, x, K, M, o, scratch);
        return;
    }
    using few_fn = void (*)(const Src&, const typename Src::pair*, int64_t, int64_t, const float*, int64_t,
                            const chunk_output&);
    static constexpr few_fn few[FEW_ACT_ROWS + 1] = {
        nullptr,
        &few_acts<Src, 1>,
        &few_acts<Src, 2>,
        &few_acts<Src, 3>,
        &few_acts<Src, 4>,
        &few_acts<Src, 5>,
        &few_acts<Src, 6>,
        &few_acts<Src, 7>,
        &few_acts<Src, 8>};
    few[M](src, pairs, npairs, nrows, x, K, o);
}

}  // namespace cpulinear::avx512
