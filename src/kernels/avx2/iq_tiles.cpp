// IQ3_S and IQ2_S tiles: one source for both, a template over the block
// format and over the activation rows of one step.  Built with -mavx2 -mfma
// -mf16c and -ffp-contract=off.
#include "kernels/avx2/iq_tiles.h"

#include <immintrin.h>

#include <cstddef>
#include <cstring>

#define GGML_COMMON_DECL_CPP
#define GGML_COMMON_IMPL_CPP
#include "ggml-common.h"

namespace cpulinear {

namespace {

constexpr int64_t SUPER = 256;          // weights per block, both formats
constexpr int64_t ACT_BLOCK = 292;      // a Q8_K block: float d, 256 qs, 16 bsums
constexpr int64_t ACT_QS = 4;           // offset of qs in it
constexpr int GROUPS = 8;               // groups of 32 weights per block

static_assert(sizeof(block_iq3_s) == 110 && sizeof(block_iq2_s) == 82);

// One weight block as the dot needs it, per group g of 32 weights: the grid
// bytes (unsigned), +1 or -1 per weight for its sign, the scale (2 s + 1) in
// every 16-bit lane of the half it applies to; and the block's d.
struct decoded_block {
    __m256i grid[GROUPS];
    __m256i sign[GROUPS];
    __m256i scale[GROUPS];
    float d;
};

// 32 sign bits to 32 bytes, -1 where the bit is set and +1 where it is not.
inline __m256i sign_bytes(const uint8_t* p) {
    uint32_t bits;
    std::memcpy(&bits, p, sizeof bits);
    const __m256i byte_of_bit = _mm256_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1,  //
                                                 2, 2, 2, 2, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3, 3);
    const __m256i bit = _mm256_set1_epi64x(int64_t(0x8040201008040201ull));
    const __m256i spread = _mm256_and_si256(_mm256_shuffle_epi8(_mm256_set1_epi32(int(bits)), byte_of_bit), bit);
    return _mm256_or_si256(_mm256_cmpeq_epi8(spread, bit), _mm256_set1_epi8(1));
}

inline float half_to_float(const uint8_t* p) {
    uint16_t bits;
    std::memcpy(&bits, p, sizeof bits);
    return _cvtsh_ss(bits);
}

// The scale vector of group g: 16-bit lanes picked from the block's vector
// of all group scales, lanes 2g and 2g + 1 of each 128-bit half.
inline __m256i group_scale(__m256i scales, int g) {
    return _mm256_shuffle_epi8(scales, _mm256_set1_epi16(short(0x0100 * (2 * g + 1) + 2 * g)));
}

// IQ3_S: 64 grid indices of 9 bits (qs byte, one qh bit), grid entries of
// four bytes 1 ... 15, one sign bit per weight, a 4-bit scale per 32 weights.
struct iq3_s_format {
    static constexpr int64_t BLOCK_BYTES = sizeof(block_iq3_s);
    static constexpr bool EIGHTH = false;

    static float d(const uint8_t* block) { return half_to_float(block + offsetof(block_iq3_s, d)); }
    // Eight loads and inserts, the indices computed in scalar registers:
    // cheaper here than the gather, or than vector indices read back through
    // memory.
    static __m256i grid(const uint8_t* block, int g) {
        const auto* x = reinterpret_cast<const block_iq3_s*>(block);
        const uint8_t* q = x->qs + 8 * g;
        const unsigned h = x->qh[g];  // bit j: bit 8 of index j
        return _mm256_setr_epi32(
            int(iq3s_grid[q[0] | (h << 8 & 256)]), int(iq3s_grid[q[1] | (h << 7 & 256)]),
            int(iq3s_grid[q[2] | (h << 6 & 256)]), int(iq3s_grid[q[3] | (h << 5 & 256)]),
            int(iq3s_grid[q[4] | (h << 4 & 256)]), int(iq3s_grid[q[5] | (h << 3 & 256)]),
            int(iq3s_grid[q[6] | (h << 2 & 256)]), int(iq3s_grid[q[7] | (h << 1 & 256)]));
    }
    static __m256i sign(const uint8_t* block, int g) {
        return sign_bytes(reinterpret_cast<const block_iq3_s*>(block)->signs + 4 * g);
    }
    // Group g's scale is nibble g of the four scale bytes, low nibble first;
    // 2 s + 1 in 16-bit lanes 0 ... 7 of both halves.
    static __m256i scales(const uint8_t* block) {
        uint32_t s4;
        std::memcpy(&s4, reinterpret_cast<const block_iq3_s*>(block)->scales, sizeof s4);
        const __m128i b = _mm_cvtsi32_si128(int(s4));
        const __m128i nib = _mm_unpacklo_epi8(_mm_and_si128(b, _mm_set1_epi8(15)),
                                              _mm_and_si128(_mm_srli_epi16(b, 4), _mm_set1_epi8(15)));
        return _mm256_broadcastsi128_si256(_mm_cvtepu8_epi16(_mm_add_epi8(_mm_add_epi8(nib, nib), _mm_set1_epi8(1))));
    }
};

// IQ2_S: 32 grid indices of 10 bits (qs byte, two qh bits), grid entries of
// eight bytes 8, 25 or 43, one sign bit per weight, a 4-bit scale per 16.
struct iq2_s_format {
    static constexpr int64_t BLOCK_BYTES = sizeof(block_iq2_s);
    static constexpr bool EIGHTH = true;  // the result is x 0.125

    static float d(const uint8_t* block) { return half_to_float(block + offsetof(block_iq2_s, d)); }
    static __m256i grid(const uint8_t* block, int g) {
        const auto* x = reinterpret_cast<const block_iq2_s*>(block);
        const uint8_t* q = x->qs + 4 * g;
        const unsigned h = x->qh[g];  // bits 2j, 2j + 1: bits 8, 9 of index j
        return _mm256_setr_epi64x(int64_t(iq2s_grid[q[0] | (h << 8 & 0x300)]), int64_t(iq2s_grid[q[1] | (h << 6 & 0x300)]),
                                  int64_t(iq2s_grid[q[2] | (h << 4 & 0x300)]), int64_t(iq2s_grid[q[3] | (h << 2 & 0x300)]));
    }
    static __m256i sign(const uint8_t* block, int g) {
        return sign_bytes(reinterpret_cast<const block_iq2_s*>(block)->qs + SUPER / 8 + 4 * g);
    }
    // Group g's scales: the low nibble of byte g for its first 16 weights (16-bit
    // lane g of the low half), the high nibble for the other 16 (lane g of the
    // high half); 2 s + 1.
    static __m256i scales(const uint8_t* block) {
        uint64_t s8;
        std::memcpy(&s8, reinterpret_cast<const block_iq2_s*>(block)->scales, sizeof s8);
        const __m128i nib = _mm_and_si128(_mm_set_epi64x(int64_t(s8 >> 4), int64_t(s8)), _mm_set1_epi8(15));
        return _mm256_cvtepu8_epi16(_mm_add_epi8(_mm_add_epi8(nib, nib), _mm_set1_epi8(1)));
    }
};

template <class Format>
void decode(const uint8_t* block, decoded_block& db) {
    db.d = Format::d(block);
    const __m256i scales = Format::scales(block);
#pragma GCC unroll 8
    for (int g = 0; g < GROUPS; ++g) {
        db.grid[g] = Format::grid(block, g);
        db.sign[g] = Format::sign(block, g);
        db.scale[g] = group_scale(scales, g);
    }
}

// d = d_w * d_a with d_w as the first operand, as ggml's binary has it: when
// both are NaN the result is d_w's NaN.
inline float block_scale(float dw, float da) {
    float d;
    __asm__("vmulss %2, %1, %0" : "=x"(d) : "x"(dw), "xm"(da));
    return d;
}

// Group g of one block against NA activation rows (act, act + act_row_bytes,
// ...): ggml's integer lanes, added to acc[a].
template <int NA>
inline void group_dots(__m256i grid, __m256i sign, __m256i scale, const uint8_t* act, int64_t act_row_bytes, int g,
                       __m256i* acc) {
#pragma GCC unroll 8
    for (int a = 0; a < NA; ++a) {
        const __m256i q = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(act + a * act_row_bytes + ACT_QS + 32 * g));
        const __m256i dot = _mm256_maddubs_epi16(grid, _mm256_sign_epi8(q, sign));
        acc[a] = _mm256_add_epi32(acc[a], _mm256_madd_epi16(dot, scale));
    }
    // Integer sums may be reassociated; without this the compiler keeps all
    // products of a step alive and spills them.
#pragma GCC unroll 8
    for (int a = 0; a < NA; ++a) __asm__("" : "+x"(acc[a]));
}

// The block's float step for each pair: accumulator = fma(d_w * d_a, lanes,
// accumulator).
template <int NA>
inline void block_step(float dw, const uint8_t* act, int64_t act_row_bytes, const __m256i* acc, __m256* facc) {
#pragma GCC unroll 8
    for (int a = 0; a < NA; ++a) {
        float da;
        std::memcpy(&da, act + a * act_row_bytes, sizeof da);
        const __m256 d = _mm256_set1_ps(block_scale(dw, da));
        facc[a] = _mm256_fmadd_ps(d, _mm256_cvtepi32_ps(acc[a]), facc[a]);
    }
}

// NA activation rows of one block against its decoded record; facc[a] is
// the pair's accumulator.  Not inlined: inlined into the block loop, the
// compiler keeps parts of the record in registers across steps and reloads
// the rest, which costs more than the call.
template <int NA>
__attribute__((noinline)) void rows_step(const decoded_block& db, const uint8_t* act, int64_t act_row_bytes, __m256* facc) {
    __m256i acc[NA];
#pragma GCC unroll 8
    for (int a = 0; a < NA; ++a) acc[a] = _mm256_setzero_si256();
#pragma GCC unroll 8
    for (int g = 0; g < GROUPS; ++g)
        group_dots<NA>(_mm256_load_si256(&db.grid[g]), _mm256_load_si256(&db.sign[g]), _mm256_load_si256(&db.scale[g]),
                       act, act_row_bytes, g, acc);
    block_step<NA>(db.d, act, act_row_bytes, acc, facc);
}

using rows_step_fn = void (*)(const decoded_block&, const uint8_t*, int64_t, __m256*);
constexpr rows_step_fn REMAINDER_STEPS[8] = {nullptr,      rows_step<1>, rows_step<2>, rows_step<3>,
                                             rows_step<4>, rows_step<5>, rows_step<6>, rows_step<7>};

// For a few activation rows: the block decoded group by group into
// registers and used at once, without the record (its stores and loads cost
// a third of the time at two rows).
template <class Format, int NA>
__attribute__((noinline)) void rows_fused(const uint8_t* block, const uint8_t* act, int64_t act_row_bytes, __m256* facc) {
    __m256i acc[NA];
#pragma GCC unroll 8
    for (int a = 0; a < NA; ++a) acc[a] = _mm256_setzero_si256();
    const __m256i scales = Format::scales(block);
#pragma GCC unroll 8
    for (int g = 0; g < GROUPS; ++g)
        group_dots<NA>(Format::grid(block, g), Format::sign(block, g), group_scale(scales, g), act, act_row_bytes, g, acc);
    block_step<NA>(Format::d(block), act, act_row_bytes, acc, facc);
}

template <class Format>
using fused_fn = void (*)(const uint8_t*, const uint8_t*, int64_t, __m256*);
// Passes of up to this many activation rows take the fused step (measured:
// from 8 rows on it spills, and the record is as fast).
constexpr int64_t FUSED_MAX = 7;
template <class Format>
constexpr fused_fn<Format> FUSED_STEPS[FUSED_MAX + 1] = {
    nullptr, rows_fused<Format, 1>, rows_fused<Format, 2>, rows_fused<Format, 3>,
    rows_fused<Format, 4>, rows_fused<Format, 5>, rows_fused<Format, 6>, rows_fused<Format, 7>};

// ggml's hsum_float_8, in its order.
inline float hsum_8(__m256 x) {
    __m128 res = _mm256_extractf128_ps(x, 1);
    res = _mm_add_ps(res, _mm256_castps256_ps128(x));
    res = _mm_add_ps(res, _mm_movehl_ps(res, res));
    res = _mm_add_ss(res, _mm_movehdup_ps(res));
    return _mm_cvtss_f32(res);
}

// A pass takes up to BLOCK_ROWS weight rows and up to SHARED_ACT_ROWS
// activation rows: each weight block is decoded once per pass, then every
// group of up to PASS_ACT_ROWS activation rows (whose blocks stay in L1) runs
// through the decoded rows.  The accumulators of a pass stay on the stack
// (32 KiB, with 6 KiB of decoded blocks); 128 rows share a decode, where 64
// measured 3-5 % slower at M = 256.
constexpr int64_t BLOCK_ROWS = 8;
constexpr int64_t SHARED_ACT_ROWS = 128;
constexpr int64_t PASS_ACT_ROWS = 32;

template <class Format>
CPU_LINEAR_BLOCK_TILE(iq_tile) {
    const int64_t nb = K / SUPER;
    alignas(32) __m256 facc[BLOCK_ROWS * SHARED_ACT_ROWS];
    decoded_block db[BLOCK_ROWS];
    for (int64_t r0 = 0; r0 < nrows; r0 += BLOCK_ROWS) {
        const int64_t nr = nrows - r0 < BLOCK_ROWS ? nrows - r0 : BLOCK_ROWS;
        for (int64_t m0 = 0; m0 < M; m0 += SHARED_ACT_ROWS) {
            const int64_t mc = M - m0 < SHARED_ACT_ROWS ? M - m0 : SHARED_ACT_ROWS;
            for (int64_t k = 0; k < nr * mc; ++k) facc[k] = _mm256_setzero_ps();
            if (mc <= FUSED_MAX) {
                // Row by row: one stream of weight bytes at a time, which the
                // hardware prefetcher follows when they come from memory
                // (block by block across the rows was 15-25 % slower there).
                for (int64_t r = 0; r < nr; ++r)
                    for (int64_t i = 0; i < nb; ++i)
                        FUSED_STEPS<Format>[mc](w + (r0 + r) * row_bytes + i * Format::BLOCK_BYTES,
                                                act + m0 * act_row_bytes + i * ACT_BLOCK, act_row_bytes, facc + r * mc);
            }
            for (int64_t i = 0; mc > FUSED_MAX && i < nb; ++i) {
                for (int64_t r = 0; r < nr; ++r) {
                    const uint8_t* block = w + (r0 + r) * row_bytes + i * Format::BLOCK_BYTES;
                    // The row's next block, read a whole pass later.
                    if (i + 1 < nb) {
                        const char* next = reinterpret_cast<const char*>(block + Format::BLOCK_BYTES);
                        _mm_prefetch(next, _MM_HINT_T0);
                        _mm_prefetch(next + 64, _MM_HINT_T0);
                        _mm_prefetch(next + Format::BLOCK_BYTES - 1, _MM_HINT_T0);
                    }
                    decode<Format>(block, db[r]);
                }
                for (int64_t ms = 0; ms < mc; ms += PASS_ACT_ROWS) {
                    const int64_t mb = mc - ms < PASS_ACT_ROWS ? mc - ms : PASS_ACT_ROWS;
                    const uint8_t* act_block = act + (m0 + ms) * act_row_bytes + i * ACT_BLOCK;
                    for (int64_t r = 0; r < nr; ++r) {
                        __m256* pair = facc + r * mc + ms;
                        int64_t m = 0;
                        for (; m + 8 <= mb; m += 8) rows_step<8>(db[r], act_block + m * act_row_bytes, act_row_bytes, pair + m);
                        if (m < mb) REMAINDER_STEPS[mb - m](db[r], act_block + m * act_row_bytes, act_row_bytes, pair + m);
                    }
                }
            }
            for (int64_t r = 0; r < nr; ++r)
                for (int64_t m = 0; m < mc; ++m) {
                    const float sum = hsum_8(facc[r * mc + m]);
                    out[(m0 + m) * ldo + r0 + r] = Format::EIGHTH ? 0.125f * sum : sum;
                }
        }
    }
}

}  // namespace

CPU_LINEAR_BLOCK_TILE(iq3_s_tile) {
    iq_tile<iq3_s_format>(K, w, row_bytes, nrows, act, act_row_bytes, M, out, ldo, scratch);
}

CPU_LINEAR_BLOCK_TILE(iq2_s_tile) {
    iq_tile<iq2_s_format>(K, w, row_bytes, nrows, act, act_row_bytes, M, out, ldo, scratch);
}

}  // namespace cpulinear
