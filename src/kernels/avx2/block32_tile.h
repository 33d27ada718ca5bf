// The one tile routine of ggml's 32-weight block types (Q4_0, Q5_0, IQ4_NL,
// MXFP4 against Q8_0 activations; Q4_1, Q5_1 against Q8_1), a template over
// the block format.  Included only by the AVX2 sources of those types.
//
// A format says how a block becomes 32 bytes (signed values, or unsigned
// ones for the types with a min), its scale (and min) as ggml converts
// them, and the float steps of its dot routine as ggml's compiled code has
// them (the operand order of each product, whether blocks alternate between
// two accumulators with a scalar last block).  The integer lanes are ggml's:
// lane l of a block holds weights 4l ... 4l + 3 of its 32, from the same
// maddubs of the same bytes (so a 16-bit saturation, were one possible,
// would be the same too) and the same madd with ones.  What depends only on
// the activations, the rows' scales (and sums) as floats, is converted once
// per group of rows and span of blocks and shared by every weight row; each
// pair's product of scales is then formed from them in ggml's operand order
// (the min terms of a weight row for all rows of a group in one vector, each
// lane the pair's own fma).
#pragma once

#include <immintrin.h>

#include <cstdint>
#include <cstring>

#include "kernels/avx2/block_fields.h"
#include "kernels/bit_contract/nan_order.h"
#include "kernels/block_tiles.h"

// ggml's E8M0-to-float-halved table, filled by ggml_cpu_init (the
// half-to-float one comes with block_fields.h); ggml's dot routines convert
// every block scale through them.
extern "C" float ggml_table_f32_e8m0_half[1 << 8];

namespace cpulinear::block32 {

inline constexpr int64_t ELEMS = 32;

using cpulinear::half_at;
using cpulinear::load256;
using cpulinear::PREFETCH_BYTES;

// ggml's bytes_from_nibbles_32: bytes 0 ... 15 the low nibbles of the 16
// bytes at p, bytes 16 ... 31 their high nibbles.  The 16 bytes are loaded
// into both halves and the high half shifted down a nibble: two operations
// besides the load, where a shift, an insert and the mask take three.
static inline __m256i nibbles(const uint8_t* p) {
    const __m256i t = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    return _mm256_and_si256(_mm256_set1_epi8(0xF), _mm256_srlv_epi32(t, _mm256_set_epi32(4, 4, 4, 4, 0, 0, 0, 0)));
}

// The 16 values of a table in both halves; 16 bytes of codes, low nibbles
// then high nibbles, looked up.
static inline __m256i table_values(const int8_t (&table)[16], const uint8_t* codes) {
    const __m256i t = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(table)));
    return _mm256_shuffle_epi8(t, nibbles(codes));
}

// ggml's bytes_from_bits_32: byte j is 0xFF where bit j of the 32 at p is set.
static inline __m256i bytes_from_bits(const uint8_t* p) {
    uint32_t x32;
    std::memcpy(&x32, p, sizeof x32);
    const __m256i shuf = _mm256_set_epi64x(0x0303030303030303, 0x0202020202020202, 0x0101010101010101, 0);
    const __m256i bytes = _mm256_shuffle_epi8(_mm256_set1_epi32(int(x32)), shuf);
    return _mm256_cmpeq_epi8(_mm256_or_si256(bytes, _mm256_set1_epi64x(0x7fbfdfeff7fbfdfe)), _mm256_set1_epi64x(-1));
}

// Activation blocks: Q8_0 is d then 32 values; Q8_1 is d, s (d times the
// sum of the values, as a half) then 32 values.
struct q8_0_act {
    static constexpr int64_t BYTES = 34, QS = 2, S = -1;
};
struct q8_1_act {
    static constexpr int64_t BYTES = 36, QS = 4, S = 2;
};

// Which factor is the first source of a product of two scales in ggml's
// compiled code (when both are NaN, the product is the first one's NaN).
enum class first { weight, act };

// ggml's hsum_float_8: high half + low half, then the two-step sum of the
// four lanes, each add in the compiled order.
static inline float hsum_float_8(__m256 x) {
    __m128 v = add_ps(_mm256_extractf128_ps(x, 1), _mm256_castps256_ps128(x));
    v = add_ps(v, _mm_movehl_ps(v, v));
    return _mm_cvtss_f32(add_ss(v, _mm_movehdup_ps(v)));
}

// summs = fma(a, b, summs) as the one instruction vfmadd231ps summs, a, b:
// where both factors are NaN, which NaN the sum keeps depends on their
// places in the instruction (the tests show it), so each format names the
// factor ggml's compiled code puts in a's place.
static inline __m256 fma_pinned(__m256 a, __m256 b, __m256 acc) {
    asm("vfmadd231ps %2, %1, %0" : "+x"(acc) : "x"(a), "x"(b));
    return acc;
}

// Activation rows a group shares: at most this many (one accumulator per
// row stays in a register).
inline constexpr int MAX_GROUP = 8;
// Blocks per span: the activation scales (and sums) of a group for this many
// blocks are converted once and read by every weight row (8 KiB each).
inline constexpr int64_t SPAN = 256;
// Weight rows whose accumulators rest between spans.
inline constexpr int64_t CHUNK_ROWS = 16;
// Integer lanes of one block of weights (values q, with u their unsigned
// form for maddubs) against the activation values at y.
template <class F>
inline __m256i block_lanes(__m256i u, __m256i q, const uint8_t* y) {
    __m256i a = load256(y);
    if constexpr (F::SIGNED) a = _mm256_sign_epi8(a, q);
    return _mm256_madd_epi16(_mm256_set1_epi16(1), _mm256_maddubs_epi16(u, a));
}

template <class F, int R>
struct group {
    using A = typename F::act;
    static constexpr int NACC = F::PAIRED ? 2 : 1;
    static constexpr bool MINS = A::S >= 0;

    // One block of one weight row against the group's R rows: its lanes
    // times d, the pair's product of scales, into acc.  (Made per pair from
    // a broadcast d_a: faster at 1 to 4 rows than one product for the group
    // stored and broadcast back, and as fast at more.)
    [[gnu::always_inline]] static inline void block(const uint8_t* x, const uint8_t* act, int64_t act_row_bytes,
                                                    const float* dy, const float* sy, __m256 (&acc)[R],
                                                    __m256& summs) {
        const __m256 dx = _mm256_set1_ps(F::scale(x));
        if constexpr (MINS) {
            const __m256 mx = _mm256_set1_ps(F::min(x)), syv = _mm256_load_ps(sy);
            summs = F::MIN_ORDER == first::weight ? fma_pinned(mx, syv, summs) : fma_pinned(syv, mx, summs);
        }
        const __m256i q = F::values(x);
        const __m256i u = F::SIGNED ? _mm256_sign_epi8(q, q) : q;
#pragma GCC unroll 8
        for (int m = 0; m < R; ++m) {
            const __m256 lanes = _mm256_cvtepi32_ps(block_lanes<F>(u, q, act + m * act_row_bytes + A::QS));
            const __m256 dy_m = _mm256_broadcast_ss(dy + m);
            const __m256 d = F::ORDER == first::weight ? mul_ps(dx, dy_m) : mul_ps(dy_m, dx);
            // Converted lanes are never NaN; of d and acc a NaN factor wins
            // whatever the form.
            acc[m] = _mm256_fmadd_ps(d, lanes, acc[m]);
        }
    }

    static void run(int64_t nb, const uint8_t* w, int64_t row_bytes, int64_t nrows, const uint8_t* act,
                    int64_t act_row_bytes, float* out, int64_t ldo) {
        struct row_state {
            __m256 acc[NACC][R];
            __m256 summs;  // lane m: the min terms of activation row m
        };
        // On the stack (up to 21 KiB): in the thread's scratch the same
        // arrays cost IQ4_NL and MXFP4 7 to 59 % more time (measured in one
        // process, 4096 x 4096, M = 1 to 256), the other formats nothing.
        alignas(32) float dy[SPAN][8];
        alignas(32) float sy[MINS ? SPAN : 1][8];
        row_state st[CHUNK_ROWS];
        // The formats that alternate take the last block of an odd count
        // after the vector part, in scalar steps.
        const int64_t nv = F::PAIRED ? nb & ~int64_t(1) : nb;
        for (int64_t r0 = 0; r0 < nrows; r0 += CHUNK_ROWS) {
            const int64_t nr = nrows - r0 < CHUNK_ROWS ? nrows - r0 : CHUNK_ROWS;
            for (int64_t r = 0; r < nr; ++r) {
                for (int k = 0; k < NACC; ++k)
                    for (int m = 0; m < R; ++m) st[r].acc[k][m] = _mm256_setzero_ps();
                st[r].summs = _mm256_setzero_ps();
            }
            for (int64_t b0 = 0; b0 < nv; b0 += SPAN) {
                const int64_t n = nv - b0 < SPAN ? nv - b0 : SPAN;
                for (int64_t b = 0; b < n; ++b)
                    for (int m = 0; m < 8; ++m) {
                        const uint8_t* y = act + m * act_row_bytes + (b0 + b) * A::BYTES;
                        dy[b][m] = m < R ? half_at(y) : 0.0f;
                        if constexpr (MINS) sy[b][m] = m < R ? half_at(y + A::S) : 0.0f;
                    }
                // The even blocks, then the odd ones, for the formats that
                // alternate: each accumulator still takes its blocks in
                // order, and only one set of them is live (the second pass
                // reads the row's span again from L1).
                for (int64_t r = 0; r < nr; ++r)
                    for (int k = 0; k < NACC; ++k) {
                        __m256 acc[R];
                        for (int m = 0; m < R; ++m) acc[m] = st[r].acc[k][m];
                        __m256 summs = st[r].summs;
                        const uint8_t* x = w + (r0 + r) * row_bytes + (b0 + k) * F::BYTES;
                        const uint8_t* y = act + (b0 + k) * A::BYTES;
                        for (int64_t b = k; b < n; b += NACC) {
                            if (k == 0) _mm_prefetch(reinterpret_cast<const char*>(x + PREFETCH_BYTES), _MM_HINT_T0);
                            block(x, y, act_row_bytes, dy[b], sy[MINS ? b : 0], acc, summs);
                            x += NACC * F::BYTES;
                            y += NACC * A::BYTES;
                        }
                        for (int m = 0; m < R; ++m) st[r].acc[k][m] = acc[m];
                        st[r].summs = summs;
                    }
            }
            for (int64_t r = 0; r < nr; ++r) {
                alignas(32) float summs[8];
                _mm256_store_ps(summs, st[r].summs);
                for (int m = 0; m < R; ++m) {
                    float sum;
                    if constexpr (F::PAIRED) {
                        sum = hsum_float_8(add_ps(st[r].acc[0][m], st[r].acc[1][m]));
                        if (nb != nv) sum = last_block(w + (r0 + r) * row_bytes + nv * F::BYTES,
                                                       act + m * act_row_bytes + nv * A::BYTES, sum);
                    } else {
                        sum = hsum_float_8(st[r].acc[0][m]);
                    }
                    if constexpr (MINS) sum = add_ss(sum, summs[m]);
                    out[m * ldo + r0 + r] = sum;
                }
            }
        }
    }

    // ggml's scalar step for a last, odd block: the block's integer sum
    // of plain products (so, unlike the sign trick of the vector part, an
    // activation of -128 against a negative value counts positive; exact,
    // whatever the order), converted, then sum = fma(that, d, sum) as GCC
    // contracts `sumf += d * sumi` at ggml's flags.
    static float last_block(const uint8_t* x, const uint8_t* y, float sum) {
        static_assert(F::SIGNED);
        const __m256i q = F::values(x), a = load256(y + A::QS);
        const __m256i lanes = _mm256_add_epi32(
            _mm256_madd_epi16(_mm256_cvtepi8_epi16(_mm256_castsi256_si128(q)), _mm256_cvtepi8_epi16(_mm256_castsi256_si128(a))),
            _mm256_madd_epi16(_mm256_cvtepi8_epi16(_mm256_extracti128_si256(q, 1)),
                              _mm256_cvtepi8_epi16(_mm256_extracti128_si256(a, 1))));
        __m128i s = _mm_add_epi32(_mm256_castsi256_si128(lanes), _mm256_extracti128_si256(lanes, 1));
        s = _mm_add_epi32(s, _mm_unpackhi_epi64(s, s));
        s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 1));
        const float dx = F::scale(x), dy = half_at(y);
        const float d = F::ORDER == first::weight ? mul_ss(dx, dy) : mul_ss(dy, dx);
        return _mm_cvtss_f32(_mm_fmadd_ss(_mm_set_ss(float(_mm_cvtsi128_si32(s))), _mm_set_ss(d), _mm_set_ss(sum)));
    }
};

// M rows in as few groups of at most MAX_GROUP as possible, of nearly equal
// size (9 rows go as 5 + 4, not 8 + 1).
template <class F>
CPU_LINEAR_BLOCK_TILE(tile) {
    using fn = void (*)(int64_t, const uint8_t*, int64_t, int64_t, const uint8_t*, int64_t, float*, int64_t);
    static constexpr fn groups[MAX_GROUP + 1] = {nullptr,           &group<F, 1>::run, &group<F, 2>::run,
                                                 &group<F, 3>::run, &group<F, 4>::run, &group<F, 5>::run,
                                                 &group<F, 6>::run, &group<F, 7>::run, &group<F, 8>::run};
    if (M <= 0 || nrows <= 0) return;
    const int64_t nb = K / ELEMS;
    const int64_t count = (M + MAX_GROUP - 1) / MAX_GROUP;
    int64_t m0 = 0;
    for (int64_t g = 1; g <= count; ++g) {
        const int64_t m1 = g * M / count;
        groups[m1 - m0](nb, w, row_bytes, nrows, act + m0 * act_row_bytes, act_row_bytes, out + m0 * ldo, ldo);
        m0 = m1;
    }
}

}  // namespace cpulinear::block32
