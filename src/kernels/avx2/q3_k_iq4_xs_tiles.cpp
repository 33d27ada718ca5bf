// Q3_K and IQ4_XS tiles: one template over the block format and the number
// of activation rows of a group, with the bits of ggml's AVX2 dot routines
// (ggml-cpu/arch/x86/quants.c).
//
// Both routines come to the same integer lanes: for each vector v of 32
// weights of a super-block (v = 0 ... 7, against activation bytes 32v ...
// 32v + 31), 16-bit sums of the products of adjacent (weight, activation)
// pairs, times the 16-bit scale of their 16 weights (madd), added into 8
// int32 lanes.  A lane always holds the same weights, so when the 16-bit
// sums are the same integers (none saturates) the lanes are the same
// whatever instructions form them, and a super-block decoded once gives
// every activation row of the group its pair's lanes.
//   Q3_K   ggml forms maddubs(low 2 bits, a) - maddubs(4 if the high bit is
//          clear, a) in 16 bits: at most 768 and 1024 in size, so no
//          saturation, and the difference is the sum of w * a for the
//          signed weight w = q - 4 (high bit clear) or q, in [-4, 3].  The
//          tile forms maddubs(a ^ 0x80, w) = sum of (a + 128) * w, at most
//          2 * 255 * 4 = 2040 in size, exact too, and subtracts the excess
//          128 * (sum of w), times the scales, once per pair: it depends on
//          the weights alone, so it is made once per super-block.
//   IQ4_XS the tile applies ggml's own steps per pair: the sign of each
//          weight (from the 16-value table, never -128) moved onto its
//          activation byte, then maddubs(|w|, signed a): at most 2 * 127 *
//          128 = 32512 in size, so no saturation; an activation of -128
//          against a negative weight stays -128 under that sign, as in
//          ggml, and so does its product.
// The float steps are ggml's, per pair and super-block, with the operand
// positions of its compiled code: d = d_w * d_a (d_w first, both types);
// Q3_K acc = vfmadd213ps(d, lanes, acc), IQ4_XS acc = vfmadd231ps(acc, d,
// lanes); the result ggml's hsum_float_8.  Half-precision scales go through
// ggml's own table.
#include "kernels/avx2/q3_k_iq4_xs_tiles.h"

#include <immintrin.h>

#include <cstddef>
#include <cstring>

#include "formats/activation_blocks.h"
#include "kernels/avx2/block32_tile.h"
#include "kernels/avx2/block_fields.h"
#include "kernels/bit_contract/ggml_float_steps.h"

#define GGML_COMMON_DECL_CPP
#define GGML_COMMON_IMPL_CPP
#include "ggml-common.h"

namespace cpulinear {

namespace {

// At most this many activation rows share a decoded vector: their int32
// sums stay in registers beside the vector and its scales.
constexpr int MAX_GROUP = 8;
constexpr int VECTORS = 8;  // of 32 weights per super-block
constexpr int64_t SUPER = 256;
constexpr int64_t Q8_K_BYTES = sizeof(q8_k_block), Q8_K_QS = offsetof(q8_k_block, qs);
// Q3_K: 32 bytes of high bits (bit v of byte b: weight 32v + b), 64 bytes of
// 2-bit values (bits 2k, 2k + 1 of byte b of half j: weight 128j + 32k + b),
// 12 bytes of 6-bit scales (one per 16 weights, minus 32), d.
struct q3_k_format {
    static constexpr int64_t block_bytes = sizeof(block_q3_K);
    static constexpr bool has_excess = true;
    struct block {
        float d;
        __m256i scales[2];  // scales 0 ... 7 and 8 ... 15, in both halves
        __m256i hbits;
        const uint8_t* qs;
    };
    // ggml's unpacking of the scales.
    static block decode(const uint8_t* p) {
        const auto* x = reinterpret_cast<const block_q3_K*>(p);
        constexpr uint32_t kmask1 = 0x03030303, kmask2 = 0x0f0f0f0f;
        uint32_t aux[3];
        std::memcpy(aux, x->scales, 12);
        const __m128i s = _mm_sub_epi8(
            _mm_set_epi32(int(((aux[1] >> 4) & kmask2) | (((aux[2] >> 6) & kmask1) << 4)),
                          int(((aux[0] >> 4) & kmask2) | (((aux[2] >> 4) & kmask1) << 4)),
                          int((aux[1] & kmask2) | (((aux[2] >> 2) & kmask1) << 4)),
                          int((aux[0] & kmask2) | (((aux[2] >> 0) & kmask1) << 4))),
            _mm_set1_epi8(32));
        const __m256i all = _mm256_cvtepi8_epi16(s);
        const __m128i lo = _mm256_extracti128_si256(all, 0), hi = _mm256_extracti128_si256(all, 1);
        return {half_at(&x->d), {_mm256_set_m128i(lo, lo), _mm256_set_m128i(hi, hi)}, load256(x->hmask), x->qs};
    }
    // Vector v's weights as signed bytes.
    static __m256i weights(const block& b, int v) {
        const __m256i q = _mm256_and_si256(_mm256_srli_epi16(load256(b.qs + 32 * (v / 4)), 2 * (v % 4)), _mm256_set1_epi8(3));
        const __m256i h = _mm256_and_si256(_mm256_srli_epi16(b.hbits, v), _mm256_set1_epi8(1));
        return _mm256_sub_epi8(_mm256_or_si256(q, _mm256_slli_epi16(h, 2)), _mm256_set1_epi8(4));
    }
    // Vector v's scales: scale 2v in the low half's 16-bit lanes, 2v + 1 in
    // the high half's.
    static __m256i scale(const block& b, int v) {
        const int k = v % 4;
        return _mm256_shuffle_epi8(b.scales[v / 4], _mm256_set_m128i(_mm_set1_epi16(short((4 * k + 3) << 8 | (4 * k + 2))),
                                                                     _mm_set1_epi16(short((4 * k + 1) << 8 | (4 * k)))));
    }
    // The pair sums of w * a, each plus 128 * (w0 + w1).
    static __m256i pair_sums(__m256i w, __m256i a) {
        return _mm256_maddubs_epi16(_mm256_xor_si256(a, _mm256_set1_epi8(char(0x80))), w);
    }
    static void float_step(__m256& acc, __m256 d, __m256 lanes) { acc = fma213(d, lanes, acc); }
};

// IQ4_XS: d, 16 bits of scale high parts, 4 bytes of scale low nibbles, 128
// bytes of 4-bit indices into ggml's 16 values (byte b of vector v: low
// nibble weight 32v + b, high nibble weight 32v + 16 + b); one scale per 32
// weights, minus 32.
struct iq4_xs_format {
    static constexpr int64_t block_bytes = sizeof(block_iq4_xs);
    static constexpr bool has_excess = false;
    struct block {
        float d;
        int16_t scales[VECTORS];
        const uint8_t* qs;
    };
    static block decode(const uint8_t* p) {
        const auto* x = reinterpret_cast<const block_iq4_xs*>(p);
        block b{half_at(&x->d), {}, x->qs};
        uint16_t scales_h;  // by memcpy: a block may sit at any address
        std::memcpy(&scales_h, &x->scales_h, sizeof scales_h);
        for (int v = 0; v < VECTORS; ++v)
            b.scales[v] = int16_t((((x->scales_l[v / 2] >> 4 * (v % 2)) & 0xf) | (((scales_h >> 2 * v) & 3) << 4)) - 32);
        return b;
    }
    static __m256i weights(const block& b, int v) { return block32::table_values(kvalues_iq4nl, b.qs + 16 * v); }
    static __m256i scale(const block& b, int v) { return _mm256_set1_epi16(b.scales[v]); }
    // ggml's mul_add_epi8.
    static __m256i pair_sums(__m256i w, __m256i a) {
        return _mm256_maddubs_epi16(_mm256_sign_epi8(w, w), _mm256_sign_epi8(a, w));
    }
    static void float_step(__m256& acc, __m256 d, __m256 lanes) { acc = fma231(acc, d, lanes); }
};

// One group of R activation rows against every weight row, row after row so
// that the weights stream in order.
template <class F, int R>
void group_rows(int64_t nb, const uint8_t* w, int64_t row_bytes, int64_t nrows, const uint8_t* act,
                int64_t act_row_bytes, float* out, int64_t ldo) {
    for (int64_t r = 0; r < nrows; ++r) {
        __m256 acc[R];
        for (int m = 0; m < R; ++m) acc[m] = _mm256_setzero_ps();
        const uint8_t* x = w + r * row_bytes;
        for (int64_t i = 0; i < nb; ++i, x += F::block_bytes) {
            const char* ahead = reinterpret_cast<const char*>(x + PREFETCH_BYTES);
            _mm_prefetch(ahead, _MM_HINT_T0);
            _mm_prefetch(ahead + 64, _MM_HINT_T0);
            _mm_prefetch(ahead + F::block_bytes - 1, _MM_HINT_T0);
            const typename F::block b = F::decode(x);
            const uint8_t* y[R];
            for (int m = 0; m < R; ++m) y[m] = act + m * act_row_bytes + i * Q8_K_BYTES;
            __m256i sumi[R];
            for (int m = 0; m < R; ++m) sumi[m] = _mm256_setzero_si256();
            __m256i excess = _mm256_setzero_si256();
#pragma GCC unroll 8
            for (int v = 0; v < VECTORS; ++v) {
                const __m256i wv = F::weights(b, v), sv = F::scale(b, v);
                if constexpr (F::has_excess)
                    excess = _mm256_add_epi32(excess, _mm256_madd_epi16(sv, _mm256_maddubs_epi16(_mm256_set1_epi8(char(0x80)), wv)));
#pragma GCC unroll 8
                for (int m = 0; m < R; ++m) {
                    const __m256i p = F::pair_sums(wv, load256(y[m] + Q8_K_QS + 32 * v));
                    sumi[m] = _mm256_add_epi32(sumi[m], _mm256_madd_epi16(sv, p));
                    keep_sum(sumi[m]);
                }
            }
            for (int m = 0; m < R; ++m) {
                float da;
                std::memcpy(&da, y[m], sizeof da);
                const __m256i lanes = F::has_excess ? _mm256_sub_epi32(sumi[m], excess) : sumi[m];
                F::float_step(acc[m], _mm256_set1_ps(mul_ss(b.d, da)), _mm256_cvtepi32_ps(lanes));
            }
        }
        for (int m = 0; m < R; ++m) out[m * ldo + r] = ggml_hsum_float_8(acc[m]);
    }
}

using group_fn = void (*)(int64_t, const uint8_t*, int64_t, int64_t, const uint8_t*, int64_t, float*, int64_t);
template <class F>
constexpr group_fn GROUPS[MAX_GROUP + 1] = {nullptr,           group_rows<F, 1>, group_rows<F, 2>,
                                            group_rows<F, 3>, group_rows<F, 4>, group_rows<F, 5>,
                                            group_rows<F, 6>, group_rows<F, 7>, group_rows<F, 8>};

// M rows in as few groups of at most MAX_GROUP as possible, of nearly equal
// size (9 rows go as 5 + 4, not 8 + 1).
template <class F>
void run_groups(int64_t K, const uint8_t* w, int64_t row_bytes, int64_t nrows, const uint8_t* act,
                int64_t act_row_bytes, int64_t M, float* out, int64_t ldo) {
    if (M <= 0 || nrows <= 0) return;
    const int64_t count = (M + MAX_GROUP - 1) / MAX_GROUP;
    int64_t m0 = 0;
    for (int64_t g = 1; g <= count; ++g) {
        const int64_t m1 = g * M / count;
        GROUPS<F>[m1 - m0](K / SUPER, w, row_bytes, nrows, act + m0 * act_row_bytes, act_row_bytes, out + m0 * ldo, ldo);
        m0 = m1;
    }
}

}  // namespace

CPU_LINEAR_BLOCK_TILE(q3_k_tile) { run_groups<q3_k_format>(K, w, row_bytes, nrows, act, act_row_bytes, M, out, ldo); }

CPU_LINEAR_BLOCK_TILE(iq4_xs_tile) { run_groups<iq4_xs_format>(K, w, row_bytes, nrows, act, act_row_bytes, M, out, ldo); }

}  // namespace cpulinear
