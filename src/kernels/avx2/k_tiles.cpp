// Tiles of ggml's Q8_0, Q4_K, Q5_K and Q6_K weights against groups of
// activation rows, with the bits of ggml's AVX2 dot routines
// (ggml-cpu/arch/x86/quants.c).
//
// Everything those routines do before a block's float step is integer
// arithmetic in fixed lanes: lane l of a block's 8 int32 sums always holds the
// same weights.  The tiles apply the same maddubs and madd to the same bytes
// (so any saturation would be the same too; none occurs: |q| <= 63 against
// int8, or for Q8_0 |x| <= 128 against int8) and add the 32-bit results,
// which wrap, in another order.  So a weight block decoded once gives, for
// every activation row, the lanes the dot routine makes for that pair.  The
// float steps are then ggml's, per pair, in block order, with the operand
// order of ggml's compiled code (which NaN survives depends on it; the
// products of scales may be formed for 4 or 8 pairs in one vector, each lane
// the pair's own product):
//   Q8_0  d = d_w * d_a (one float product), acc = fma(d, float(lanes), acc),
//         result hsum(acc);
//   Q4_K  d = d_a * d_w, dmin = -d_a * dmin_w; acc = fma(d, float(lanes), acc),
//         acc_m (4 lanes) = fma(dmin, float(mins . bsum pairs), acc_m);
//         result acc_m's two-step sum + hsum(acc);
//   Q5_K  as Q4_K, but the mins term is one integer (the sum of the 4
//         lanes), added as summs = fma(float(int), dmin, summs): GCC
//         contracts ggml's line `summs += dmin * int` at ggml's flags, and
//         ggml's results carry that fused rounding; result hsum(acc) + summs;
//   Q6_K  d = d_w * d_a; the -32 offset leaves the lanes as
//         32 * (scales . bsums) before the conversion; acc = fma(d, ., acc);
//         result hsum(acc).
// hsum is ggml's hsum_float_8: high half + low half, then the two-step sum of
// the four lanes.  Half-precision scales go through ggml's own table.
#include "kernels/avx2/k_tiles.h"

#include "kernels/bit_contract/nan_order.h"

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <utility>

#include "formats/activation_blocks.h"
#include "kernels/avx2/block_fields.h"

namespace cpulinear {

namespace {

// At most this many activation rows share a decoded block.  Q8_0 keeps one
// accumulator per row in a register, the K types a sum and an accumulator.
constexpr int MAX_GROUP = 8;

// Products and sums whose operands may both be NaN are taken from
// nan_order.h, in the order of ggml's compiled code.  (Of the factors of an
// fma here only the scale can be NaN.)

// ggml's two-step sum of 4 lanes (the tail of hsum_float_8), in lane 0.
inline __m128 sum4(__m128 v) {
    v = add_ps(v, _mm_movehl_ps(v, v));
    return add_ss(v, _mm_movehdup_ps(v));
}

// ggml's hsum_float_8: high half + low half, then sum4.
inline float hsum_float_8(__m256 x) {
    return _mm_cvtss_f32(sum4(add_ps(_mm256_extractf128_ps(x, 1), _mm256_castps256_ps128(x))));
}

// The routine of one group of R activation rows: (blocks per row, weights,
// row bytes, rows, the group's first activation row, activation row bytes,
// its first output row, ldo).
using group_fn = void (*)(int64_t nb, const uint8_t* w, int64_t row_bytes, int64_t nrows, const uint8_t* act,
                          int64_t act_row_bytes, float* out, int64_t ldo);

template <template <int> class Group, size_t... R>
constexpr std::array<group_fn, sizeof...(R) + 1> group_table(std::index_sequence<R...>) {
    return {nullptr, &Group<int(R) + 1>::run...};
}

// M rows in as few groups of at most MAX_GROUP as possible, of nearly equal
// size (9 rows go as 5 + 4, not 8 + 1).
template <size_t N>
void run_groups(const std::array<group_fn, N>& groups, int64_t nb, const uint8_t* w, int64_t row_bytes,
                int64_t nrows, const uint8_t* act, int64_t act_row_bytes, int64_t M, float* out, int64_t ldo) {
    if (M <= 0 || nrows <= 0) return;
    const int64_t count = (M + MAX_GROUP - 1) / MAX_GROUP;
    int64_t m0 = 0;
    for (int64_t g = 1; g <= count; ++g) {
        const int64_t m1 = g * M / count;
        groups[size_t(m1 - m0)](nb, w, row_bytes, nrows, act + m0 * act_row_bytes, act_row_bytes, out + m0 * ldo,
                                ldo);
        m0 = m1;
    }
}

// ---------------------------------------------------------------------------
// Q8_0 against Q8_0: per block sign trick, maddubs, madd, convert, fma.

// Q8_0 blocks of weights and of activations alike: d, then 32 values.
constexpr int64_t Q8_0_BYTES = sizeof(q8_0_block), Q8_0_QS = offsetof(q8_0_block, qs);
// One weight row against R activation rows, block after block, so that the
// weights stream in order (reading two rows side by side, for more fma chains
// in flight, was twice as slow from memory).
template <int R>
struct q8_0_group {
    static void run(int64_t nb, const uint8_t* w, int64_t row_bytes, int64_t nrows, const uint8_t* act,
                    int64_t act_row_bytes, float* out, int64_t ldo) {
        const __m256i ones = _mm256_set1_epi16(1);
        for (int64_t r = 0; r < nrows; ++r) {
            __m256 acc[R];
            for (int m = 0; m < R; ++m) acc[m] = _mm256_setzero_ps();
            const uint8_t* x = w + r * row_bytes;
            for (int64_t b = 0; b < nb; ++b, x += Q8_0_BYTES) {
                _mm_prefetch(reinterpret_cast<const char*>(x + PREFETCH_BYTES), _MM_HINT_T0);
                const __m256 dw = _mm256_set1_ps(half_at(x));
                const __m256i qx = load256(x + Q8_0_QS);
                const __m256i ax = _mm256_sign_epi8(qx, qx);
                for (int m = 0; m < R; ++m) {
                    const uint8_t* y = act + m * act_row_bytes + b * Q8_0_BYTES;
                    const __m256i sy = _mm256_sign_epi8(load256(y + Q8_0_QS), qx);
                    const __m256 q = _mm256_cvtepi32_ps(_mm256_madd_epi16(ones, _mm256_maddubs_epi16(ax, sy)));
                    acc[m] = _mm256_fmadd_ps(mul_ps(dw, _mm256_set1_ps(half_at(y))), q, acc[m]);
                }
            }
            for (int m = 0; m < R; ++m) out[m * ldo + r] = hsum_float_8(acc[m]);
        }
    }
};

// ---------------------------------------------------------------------------
// The K types against Q8_K.  A super-block of 256 weights is four slices of
// 64: two vectors of 32 unsigned weight bytes (against activation bytes
// 64s ... 64s + 31 and 64s + 32 ... 64s + 63) with their 16-bit sub-block
// scales; a slice adds madd(scale, maddubs(q, a)) of both to the pair's lanes.
//
// What depends only on the activations is made once per group and span of
// super-blocks and shared by every weight row: the scales d_a of the rows,
// 4 rows to a vector (so that one product by a weight scale serves 4 pairs
// and an in-lane permute spreads each), and the 16-bit sums of bsum pairs
// that the mins multiply.  Against making them per pair, in cache at M = 8:
// Q4_K 10 % and Q5_K 27 % less time (Q5_K also sums the mins terms of 4 rows
// in one vector), Q6_K the same.

// Weight rows whose sums are kept between spans.
constexpr int64_t K_ROWS = 16;
constexpr int64_t Q8_K_BYTES = sizeof(q8_k_block), Q8_K_QS = offsetof(q8_k_block, qs),
                  Q8_K_BSUMS = offsetof(q8_k_block, bsums);
// Bytes of activation data per span.  A span is read row by row, each row's
// part in order, so the longer the parts, the closer the weights come to
// streaming (Q4_K 4096 x 14336 at M = 2 on one thread: in two spans 1.45x
// ggml, in one 2.2x).  The span is as long as this budget allows: 42
// super-blocks (K = 10752) for 8 rows of Q4_K, 128 for 2, 256 for 2 of Q6_K.
constexpr int64_t K_SPAN_BYTES = 8192;

template <int R, bool bsum_pairs>
struct k_act_span {
    static constexpr int NV = (R + 3) / 4;
    static constexpr int64_t SPAN = K_SPAN_BYTES / (NV * 32 + (bsum_pairs ? R * 16 : 0));
    // d_a of rows 4v ... 4v + 3 in both 128-bit halves; rows past R are 0.
    alignas(32) float d[SPAN][NV][8];
    // ggml's q8s: bsums[2k] + bsums[2k + 1] in 16 bits (Q4_K and Q5_K).
    __m128i q8s[bsum_pairs ? SPAN : 1][R];

    void fill(const uint8_t* act, int64_t act_row_bytes, int64_t i0, int64_t n) {
        for (int64_t i = 0; i < n; ++i)
            for (int v = 0; v < NV; ++v)
                for (int k = 0; k < 4; ++k) {
                    const int m = 4 * v + k;
                    float dm = 0.0f;
                    if (m < R) std::memcpy(&dm, act + m * act_row_bytes + (i0 + i) * Q8_K_BYTES, sizeof dm);
                    d[i][v][k] = d[i][v][k + 4] = dm;
                }
        if constexpr (bsum_pairs)
            for (int64_t i = 0; i < n; ++i)
                for (int m = 0; m < R; ++m) {
                    const __m256i q8sums = load256(act + m * act_row_bytes + (i0 + i) * Q8_K_BYTES + Q8_K_BSUMS);
                    q8s[i][m] = _mm_hadd_epi16(_mm256_extracti128_si256(q8sums, 0), _mm256_extracti128_si256(q8sums, 1));
                }
    }
    // ggml's -d_a of rows 4v ... 4v + 3.
    __m128 neg_d(int64_t i, int v) const { return _mm_xor_ps(_mm_load_ps(d[i][v]), _mm_set1_ps(-0.0f)); }
};

// Lane k of both halves of v in every lane.
template <int k>
inline __m256 spread(__m256 v) {
    return _mm256_permute_ps(v, k * 0x55);
}
template <int k>
inline __m128 spread(__m128 v) {
    return _mm_permute_ps(v, k * 0x55);
}

template <int R, class Body, int... m>
inline void for_rows_impl(Body&& body, std::integer_sequence<int, m...>) {
    (body(std::integral_constant<int, m>()), ...);
}
// body(integral_constant<int, m>) for m = 0 ... R - 1.
template <int R, class Body>
inline void for_rows(Body&& body) {
    for_rows_impl<R>(body, std::make_integer_sequence<int, R>());
}

struct k_slice {
    __m256i qa, qb, sa, sb;
};

// ggml's unpacking of the 12 bytes of 6-bit scales and mins of Q4_K and Q5_K:
// 8 scales in the low half, 8 mins in the high half, as 16-bit values.
inline __m256i k4_scales_and_mins(const uint8_t* packed) {
    constexpr uint32_t kmask1 = 0x3f3f3f3f, kmask2 = 0x0f0f0f0f, kmask3 = 0x03030303;
    uint32_t utmp[4];
    std::memcpy(utmp, packed, 12);
    utmp[3] = ((utmp[2] >> 4) & kmask2) | (((utmp[1] >> 6) & kmask3) << 4);
    const uint32_t uaux = utmp[1] & kmask1;
    utmp[1] = (utmp[2] & kmask2) | (((utmp[0] >> 6) & kmask3) << 4);
    utmp[2] = uaux;
    utmp[0] &= kmask1;
    return _mm256_cvtepu8_epi16(_mm_set_epi32(int(utmp[3]), int(utmp[2]), int(utmp[1]), int(utmp[0])));
}

// Scale e of the 8 (both halves of `scales` hold them) in every 16-bit lane.
inline __m256i k4_scale(__m256i scales, int e) {
    return _mm256_shuffle_epi8(scales, _mm256_set1_epi16(short((2 * e + 1) << 8 | 2 * e)));
}

// The scales, mins and d of Q4_K and Q5_K.
struct k4_block {
    float d, dmin;
    __m128i mins;
    __m256i scales;
};
inline k4_block k4_decode(const uint8_t* x) {
    const __m256i mins_and_scales = k4_scales_and_mins(x + 4);
    const __m128i sc = _mm256_extracti128_si256(mins_and_scales, 0);
    return {half_at(x), half_at(x + 2), _mm256_extracti128_si256(mins_and_scales, 1), _mm256_set_m128i(sc, sc)};
}

// Q4_K: d, dmin, 12 bytes of scales and mins, 128 bytes of nibbles (byte i of
// slice s: low nibble weight 64s + i, high nibble weight 64s + 32 + i).
struct q4_k_format {
    static constexpr int64_t block_bytes = 144;
    static constexpr bool bsum_pairs = true;
    using block = k4_block;
    template <int R>
    struct sums {
        __m256 acc[R];
        __m128 acc_m[R];  // ggml's acc_m, per pair
        void clear() {
            for (int m = 0; m < R; ++m) acc[m] = _mm256_setzero_ps(), acc_m[m] = _mm_setzero_ps();
        }
    };
    static block decode(const uint8_t* x) { return k4_decode(x); }
    // ggml's d = d_a * d_w.
    static __m256 d_product(const block& b, const float* d_a) { return mul_ps(_mm256_load_ps(d_a), _mm256_set1_ps(b.d)); }
    // The mins term of every pair, before the block's lanes (which start at 0).
    template <int R, int NV>
    static void start(const block& b, const k_act_span<R, bsum_pairs>& t, int64_t i, const uint8_t* const*, sums<R>& s,
                      __m256i* sumi) {
        __m128 dmin[NV];
        for (int v = 0; v < NV; ++v) dmin[v] = mul_ps(t.neg_d(i, v), _mm_set1_ps(b.dmin));
        for_rows<R>([&](auto m) {
            const __m128i prod = _mm_madd_epi16(b.mins, t.q8s[i][m]);
            s.acc_m[m] = _mm_fmadd_ps(spread<m % 4>(dmin[m / 4]), _mm_cvtepi32_ps(prod), s.acc_m[m]);
            sumi[m] = _mm256_setzero_si256();
        });
    }
    template <int S>
    static k_slice slice(const uint8_t* x, const block& b) {
        const __m256i m4 = _mm256_set1_epi8(0xF);
        const __m256i bits = load256(x + 16 + 32 * S);
        return {_mm256_and_si256(bits, m4), _mm256_and_si256(_mm256_srli_epi16(bits, 4), m4), k4_scale(b.scales, 2 * S),
                k4_scale(b.scales, 2 * S + 1)};
    }
    template <int R>
    static float result(const sums<R>& s, int m) {
        return _mm_cvtss_f32(add_ss(sum4(s.acc_m[m]), _mm_set_ss(hsum_float_8(s.acc[m]))));
    }
};

// Bit k of every byte of h, moved to bit 4 (the fifth bit of a Q5_K weight).
template <int k>
inline __m256i q5_high_bit(__m256i h) {
    const __m256i bit4 = _mm256_set1_epi8(0x10);
    if constexpr (k < 4) return _mm256_and_si256(_mm256_slli_epi16(h, 4 - k), bit4);
    else if constexpr (k == 4) return _mm256_and_si256(h, bit4);
    else return _mm256_and_si256(_mm256_srli_epi16(h, k - 4), bit4);
}

// Q5_K: as Q4_K, with 32 bytes of high bits before the nibbles (bit k of byte
// i: weight 32k + i).  The mins term of a pair is one integer, ggml's
// summs += dmin * hsum, whose fused rounding is kept: here for 4 rows in one
// vector, lane by lane.
struct q5_k_format {
    static constexpr int64_t block_bytes = 176;
    static constexpr bool bsum_pairs = true;
    struct block : k4_block {
        __m256i hbits;
    };
    template <int R>
    struct sums {
        static constexpr int NV = (R + 3) / 4;
        __m256 acc[R];
        __m128 summs[NV];  // ggml's summs of rows 4v ... 4v + 3
        void clear() {
            for (int m = 0; m < R; ++m) acc[m] = _mm256_setzero_ps();
            for (int v = 0; v < NV; ++v) summs[v] = _mm_setzero_ps();
        }
    };
    static block decode(const uint8_t* x) { return {k4_decode(x), load256(x + 16)}; }
    static __m256 d_product(const block& b, const float* d_a) { return mul_ps(_mm256_load_ps(d_a), _mm256_set1_ps(b.d)); }
    template <int R, int NV>
    static void start(const block& b, const k_act_span<R, bsum_pairs>& t, int64_t i, const uint8_t* const*, sums<R>& s,
                      __m256i* sumi) {
        for (int v = 0; v < NV; ++v) {
            __m128i prod[4];
            for (int k = 0; k < 4; ++k)
                prod[k] = 4 * v + k < R ? _mm_madd_epi16(b.mins, t.q8s[i][4 * v + k]) : _mm_setzero_si128();
            // Lane k: the sum of row 4v + k's four products (ggml adds them
            // by two hadds; 32-bit sums wrap, so any order gives the same).
            const __m128i hsum =
                _mm_hadd_epi32(_mm_hadd_epi32(prod[0], prod[1]), _mm_hadd_epi32(prod[2], prod[3]));
            const __m128 dmin = mul_ps(t.neg_d(i, v), _mm_set1_ps(b.dmin));
            s.summs[v] = _mm_fmadd_ps(_mm_cvtepi32_ps(hsum), dmin, s.summs[v]);
        }
        for (int m = 0; m < R; ++m) sumi[m] = _mm256_setzero_si256();
    }
    template <int S>
    static k_slice slice(const uint8_t* x, const block& b) {
        const __m256i m4 = _mm256_set1_epi8(0xF);
        const __m256i bits = load256(x + 48 + 32 * S);
        return {_mm256_or_si256(_mm256_and_si256(bits, m4), q5_high_bit<2 * S>(b.hbits)),
                _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi16(bits, 4), m4), q5_high_bit<2 * S + 1>(b.hbits)),
                k4_scale(b.scales, 2 * S), k4_scale(b.scales, 2 * S + 1)};
    }
    template <int R>
    static float result(const sums<R>& s, int m) {
        alignas(16) float summs[4];
        _mm_store_ps(summs, s.summs[m / 4]);
        return add_ss(hsum_float_8(s.acc[m]), summs[m % 4]);
    }
};

// Q6_K: 128 bytes of low nibbles, 64 of 2-bit high parts, 16 int8 scales (one
// per 16 weights), d.  Slice s = 2j + h of half j: h = 0 takes the low
// nibbles of bytes 64j ... 64j + 63 with bit pairs 0-1 and 2-3 of the high
// bytes 32j ..., h = 1 the high nibbles with bit pairs 4-5 and 6-7.
struct q6_k_format {
    static constexpr int64_t block_bytes = 210;
    static constexpr bool bsum_pairs = false;
    struct block {
        float d;
        __m128i scales;
        __m256i scales_16;
    };
    template <int R>
    struct sums {
        __m256 acc[R];
        void clear() {
            for (int m = 0; m < R; ++m) acc[m] = _mm256_setzero_ps();
        }
    };
    static block decode(const uint8_t* x) {
        const __m128i scales = load128(x + 192);
        return {half_at(x + 208), scales, _mm256_cvtepi8_epi16(scales)};
    }
    // ggml's d = d_w * d_a.
    static __m256 d_product(const block& b, const float* d_a) { return mul_ps(_mm256_set1_ps(b.d), _mm256_load_ps(d_a)); }
    // The lanes start at -32 (scales . bsums): ggml subtracts that at the end,
    // the same in 32-bit arithmetic.
    template <int R, int NV>
    static void start(const block& b, const k_act_span<R, bsum_pairs>&, int64_t, const uint8_t* const* y, sums<R>&,
                      __m256i* sumi) {
        for (int m = 0; m < R; ++m) {
            const __m256i q8sums = load256(y[m] + Q8_K_BSUMS);
            sumi[m] = _mm256_sub_epi32(_mm256_setzero_si256(), _mm256_slli_epi32(_mm256_madd_epi16(q8sums, b.scales_16), 5));
        }
    }
    // Scales 2i and 2i + 1 in the low and the high 8 lanes.
    static __m256i scale_pair(__m128i scales, int i) {
        return _mm256_cvtepi8_epi16(_mm_shuffle_epi8(
            scales, _mm_set_epi64x(int64_t((2 * i + 1) * 0x0101010101010101ull), int64_t(2 * i * 0x0101010101010101ull))));
    }
    template <int S>
    static k_slice slice(const uint8_t* x, const block& b) {
        constexpr int j = S / 2;
        const __m256i m15 = _mm256_set1_epi8(15);
        const __m256i lo1 = load256(x + 64 * j), lo2 = load256(x + 64 * j + 32), hi = load256(x + 128 + 32 * j);
        if constexpr (S % 2 == 0)
            return {_mm256_or_si256(_mm256_and_si256(lo1, m15), _mm256_slli_epi16(_mm256_and_si256(hi, _mm256_set1_epi8(3)), 4)),
                    _mm256_or_si256(_mm256_and_si256(lo2, m15), _mm256_slli_epi16(_mm256_and_si256(hi, _mm256_set1_epi8(12)), 2)),
                    scale_pair(b.scales, 4 * j), scale_pair(b.scales, 4 * j + 1)};
        else
            return {_mm256_or_si256(_mm256_and_si256(_mm256_srli_epi16(lo1, 4), m15), _mm256_and_si256(hi, _mm256_set1_epi8(48))),
                    _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi16(lo2, 4), m15),
                                    _mm256_srli_epi16(_mm256_and_si256(hi, _mm256_set1_epi8(char(0xC0))), 2)),
                    scale_pair(b.scales, 4 * j + 2), scale_pair(b.scales, 4 * j + 3)};
    }
    template <int R>
    static float result(const sums<R>& s, int m) { return hsum_float_8(s.acc[m]); }
};

template <class F, int R, int S>
inline void k_slice_rows(const uint8_t* x, const typename F::block& b, const uint8_t* const* y, __m256i* sumi) {
    const k_slice q = F::template slice<S>(x, b);
    for (int m = 0; m < R; ++m) {
        const uint8_t* a = y[m] + Q8_K_QS + 64 * S;
        const __m256i pa = _mm256_madd_epi16(q.sa, _mm256_maddubs_epi16(q.qa, load256(a)));
        const __m256i pb = _mm256_madd_epi16(q.sb, _mm256_maddubs_epi16(q.qb, load256(a + 32)));
        sumi[m] = _mm256_add_epi32(sumi[m], _mm256_add_epi32(pa, pb));
        keep_sum(sumi[m]);
    }
}

// Per span, every weight row in turn over the span's super-blocks (so each
// row streams in order; with K <= 8192 a span is the whole row).
template <class F>
struct k_group_of {
    template <int R>
    struct group {
        static void run(int64_t nb, const uint8_t* w, int64_t row_bytes, int64_t nrows, const uint8_t* act,
                        int64_t act_row_bytes, float* out, int64_t ldo) {
            using act_span = k_act_span<R, F::bsum_pairs>;
            constexpr int NV = act_span::NV;
            act_span t;
            typename F::template sums<R> rows[K_ROWS];
            for (int64_t r0 = 0; r0 < nrows; r0 += K_ROWS) {
                const int64_t rn = std::min(K_ROWS, nrows - r0);
                for (int64_t r = 0; r < rn; ++r) rows[r].clear();
                for (int64_t i0 = 0; i0 < nb; i0 += act_span::SPAN) {
                    const int64_t n = std::min(act_span::SPAN, nb - i0);
                    t.fill(act, act_row_bytes, i0, n);
                    // The bytes PREFETCH_BYTES ahead in the order they are
                    // read: past the end of a row's part of the span, the next
                    // row's part (one jump further on).
                    const int64_t part = n * F::block_bytes, jump = row_bytes - part;
                    for (int64_t r = 0; r < rn; ++r) {
                        typename F::template sums<R>& s = rows[r];
                        const uint8_t* x = w + (r0 + r) * row_bytes + i0 * F::block_bytes;
                        for (int64_t i = 0; i < n; ++i, x += F::block_bytes) {
                            const uint8_t* ahead = x + PREFETCH_BYTES + (i * F::block_bytes + PREFETCH_BYTES >= part ? jump : 0);
                            for (int64_t l = 0; l < F::block_bytes; l += 64)
                                _mm_prefetch(reinterpret_cast<const char*>(ahead + l), _MM_HINT_T0);
                            const uint8_t* y[R];
                            for (int m = 0; m < R; ++m) y[m] = act + m * act_row_bytes + (i0 + i) * Q8_K_BYTES;
                            const typename F::block b = F::decode(x);
                            __m256 d[NV];
                            for (int v = 0; v < NV; ++v) d[v] = F::d_product(b, t.d[i][v]);
                            __m256i sumi[R];
                            F::template start<R, NV>(b, t, i, y, s, sumi);
                            k_slice_rows<F, R, 0>(x, b, y, sumi);
                            k_slice_rows<F, R, 1>(x, b, y, sumi);
                            k_slice_rows<F, R, 2>(x, b, y, sumi);
                            k_slice_rows<F, R, 3>(x, b, y, sumi);
                            for_rows<R>([&](auto m) {
                                s.acc[m] = _mm256_fmadd_ps(spread<m % 4>(d[m / 4]), _mm256_cvtepi32_ps(sumi[m]), s.acc[m]);
                            });
                        }
                    }
                }
                for (int64_t r = 0; r < rn; ++r)
                    for (int m = 0; m < R; ++m) out[m * ldo + r0 + r] = F::result(rows[r], m);
            }
        }
    };
};

constexpr auto q8_0_groups = group_table<q8_0_group>(std::make_index_sequence<MAX_GROUP>());
constexpr auto q4_k_groups = group_table<k_group_of<q4_k_format>::group>(std::make_index_sequence<MAX_GROUP>());
constexpr auto q5_k_groups = group_table<k_group_of<q5_k_format>::group>(std::make_index_sequence<MAX_GROUP>());
constexpr auto q6_k_groups = group_table<k_group_of<q6_k_format>::group>(std::make_index_sequence<MAX_GROUP>());

}  // namespace

CPU_LINEAR_BLOCK_TILE(q8_0_tile) {
    run_groups(q8_0_groups, K / 32, w, row_bytes, nrows, act, act_row_bytes, M, out, ldo);
}

CPU_LINEAR_BLOCK_TILE(q4_k_tile) {
    run_groups(q4_k_groups, K / 256, w, row_bytes, nrows, act, act_row_bytes, M, out, ldo);
}

CPU_LINEAR_BLOCK_TILE(q5_k_tile) {
    run_groups(q5_k_groups, K / 256, w, row_bytes, nrows, act, act_row_bytes, M, out, ldo);
}

CPU_LINEAR_BLOCK_TILE(q6_k_tile) {
    run_groups(q6_k_groups, K / 256, w, row_bytes, nrows, act, act_row_bytes, M, out, ldo);
}

}  // namespace cpulinear
