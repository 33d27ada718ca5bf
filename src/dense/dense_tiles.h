// Wider routines beside the sized ones: register tiles of several weight rows
// by several activation rows, used by the worker for whole chunks.  Each pair
// of weight row and activation row keeps its own accumulator and its steps in
// increasing k, so every result is bit-identical to the sized routine's; the
// accumulators may rest in memory between blocks of k without changing that.
#pragma once

#include "dense_family.h"

namespace cpulinear {

// Widest tile: its NR * R accumulators plus the operands of one step must fit
// the 16 vector registers.
inline constexpr int TILE_MAX_ACT_ROWS = 6;
inline constexpr int TILE_MAX_WEIGHT_ROWS = 8;
// Elements per block of k: the tile's activation rows (6 x 2 KiB) and the
// chunk's weights (16 x 512 bytes) stay in L1 for the whole block.
inline constexpr int64_t TILE_K_BLOCK = 512;

// Weight rows per tile for R activation rows: M = 1 needs several independent
// chains to hide the FMA latency; large M reuses each conversion R times.
constexpr int tile_weight_rows(int R) { return R == 1 ? 8 : R == 2 ? 4 : 2; }

// NR weight rows (w, w + wstride, ...) x R activation rows (xg, xg + K, ...)
// over the steps k0 in [kb, ke); acc holds NR x R accumulators, row-major.
template <int NR, int R, class Conv>
inline void dense_tile(const uint8_t* w, int64_t wstride, const float* xg, int64_t K, int64_t kb,
                       int64_t ke, __m256* acc) {
    __m256 a[NR][R];
#pragma GCC unroll 8
    for (int i = 0; i < NR; ++i)
#pragma GCC unroll 8
        for (int r = 0; r < R; ++r) a[i][r] = acc[i * R + r];
    for (int64_t k0 = kb; k0 < ke; k0 += DENSE_STEP) {
        if constexpr (NR > R) {
            __m256 xv[R];
#pragma GCC unroll 8
            for (int r = 0; r < R; ++r) xv[r] = _mm256_loadu_ps(xg + r * K + k0);
#pragma GCC unroll 8
            for (int i = 0; i < NR; ++i) {
                const __m256 wv = Conv::convert8(w + i * wstride + k0);
#pragma GCC unroll 8
                for (int r = 0; r < R; ++r) a[i][r] = _mm256_fmadd_ps(wv, xv[r], a[i][r]);
            }
        } else {
            __m256 wv[NR];
#pragma GCC unroll 8
            for (int i = 0; i < NR; ++i) wv[i] = Conv::convert8(w + i * wstride + k0);
#pragma GCC unroll 8
            for (int r = 0; r < R; ++r) {
                const __m256 xv = _mm256_loadu_ps(xg + r * K + k0);
#pragma GCC unroll 8
                for (int i = 0; i < NR; ++i) a[i][r] = _mm256_fmadd_ps(wv[i], xv, a[i][r]);
            }
        }
    }
#pragma GCC unroll 8
    for (int i = 0; i < NR; ++i)
#pragma GCC unroll 8
        for (int r = 0; r < R; ++r) acc[i * R + r] = a[i][r];
}

// One group of R activation rows against nrows weight rows: all steps of the
// vector part, block of k by block of k.
template <int R, class Conv>
void dense_group_steps(const uint8_t* w, int64_t nrows, const float* xg, int64_t K, __m256* acc) {
    constexpr int NR = tile_weight_rows(R);
    const int64_t kv = K - K % DENSE_STEP;
    for (int64_t kb = 0; kb < kv; kb += TILE_K_BLOCK) {
        const int64_t ke = kv - kb < TILE_K_BLOCK ? kv : kb + TILE_K_BLOCK;
        int64_t i = 0;
        for (; i + NR <= nrows; i += NR) dense_tile<NR, R, Conv>(w + i * K, K, xg, K, kb, ke, acc + i * R);
        for (; i < nrows; ++i) dense_tile<1, R, Conv>(w + i * K, K, xg, K, kb, ke, acc + i * R);
    }
}

using dense_group_fn = void (*)(const uint8_t* w, int64_t nrows, const float* xg, int64_t K, __m256* acc);

// The dots of nrows (at most 16) consecutive weight rows starting at w with
// all M activation rows: dots[i * M + m].  Writes nothing else.
template <class Conv>
void dense_chunk_dots(const uint8_t* w, int64_t nrows, const float* x, int64_t K, int64_t M,
                      float* dots) {
    static constexpr dense_group_fn groups[TILE_MAX_ACT_ROWS + 1] = {
        nullptr,
        &dense_group_steps<1, Conv>,
        &dense_group_steps<2, Conv>,
        &dense_group_steps<3, Conv>,
        &dense_group_steps<4, Conv>,
        &dense_group_steps<5, Conv>,
        &dense_group_steps<6, Conv>};
    const int64_t kv = K - K % DENSE_STEP;
    alignas(32) __m256 acc[16 * TILE_MAX_ACT_ROWS];
    for (int64_t g = 0; g < M; g += TILE_MAX_ACT_ROWS) {
        const int R = int(M - g < TILE_MAX_ACT_ROWS ? M - g : TILE_MAX_ACT_ROWS);
        const float* xg = x + g * K;
        for (int64_t i = 0; i < nrows * R; ++i) acc[i] = _mm256_setzero_ps();
        groups[R](w, nrows, xg, K, acc);
        for (int64_t i = 0; i < nrows; ++i) {
            const uint8_t* wi = w + i * K;
            for (int r = 0; r < R; ++r) {
                float s = hsum8(acc[i * R + r]);
                for (int64_t k = kv; k < K; ++k) {
                    const float p = Conv::convert1(wi[k]) * xg[r * K + k];
                    s = s + p;
                }
                dots[i * M + g + r] = s;
            }
        }
    }
}

}  // namespace cpulinear
