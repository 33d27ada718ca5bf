// t128 decoding and the t128 x Q8_K dot product.  Built with -mavx2 -mf16c and
// -ffp-contract=off: the three roundings per block are part of the result.
#include "t128.h"

#include <immintrin.h>

#include <cstring>

namespace cpulinear {

namespace {

constexpr size_t QS_LOW_OFFSET = offsetof(t128_block, qs);        // 16 bytes, weights 0-79
constexpr size_t QS_HIGH_OFFSET = offsetof(t128_block, qs) + 16;  // 8 bytes, weights 80-119
constexpr size_t QH_OFFSET = offsetof(t128_block, qh);
constexpr size_t D_OFFSET = offsetof(t128_block, d);

constexpr int QS_DIGITS = 5;
constexpr int QH_DIGITS = 4;

// floor(3 q / 256) of every byte q with byte operations only: with
// c = max(q - 1, 0), t = (c + 1) >> 1 and u = (c + t + 1) >> 1, the digit is
// the top two bits of u.  The 16-bit shift pulls bits of the neighbouring
// byte into bits 2-7, which the mask drops.
inline __m128i top_digit(__m128i q) {
    const __m128i c = _mm_subs_epu8(q, _mm_set1_epi8(1));
    const __m128i t = _mm_avg_epu8(c, _mm_setzero_si128());
    const __m128i u = _mm_avg_epu8(c, t);
    return _mm_and_si128(_mm_srli_epi16(u, 6), _mm_set1_epi8(3));
}

// The same on 32 bytes.
inline __m256i top_digit(__m256i q) {
    const __m256i c = _mm256_subs_epu8(q, _mm256_set1_epi8(1));
    const __m256i t = _mm256_avg_epu8(c, _mm256_setzero_si256());
    const __m256i u = _mm256_avg_epu8(c, t);
    return _mm256_and_si256(_mm256_srli_epi16(u, 6), _mm256_set1_epi8(3));
}

// q * 3 in wrapping byte lanes: brings the next digit to the top.
inline __m128i times_three(__m128i q) {
    return _mm_add_epi8(_mm_add_epi8(q, q), q);
}
inline __m256i times_three(__m256i q) {
    return _mm256_add_epi8(_mm256_add_epi8(q, q), q);
}

inline float half_to_float(const uint8_t* p) {
    uint16_t bits;
    std::memcpy(&bits, p, sizeof bits);
    return _cvtsh_ss(bits);
}

// Weights 120-127 of a block from its two qh bytes, too few for a vector.
inline void decode_qh(const uint8_t* block, uint8_t* codes) {
#pragma GCC unroll 2
    for (int j = 0; j < 2; ++j) {
        unsigned qh = block[QH_OFFSET + j];
#pragma GCC unroll 4
        for (int n = 0; n < QH_DIGITS; ++n) {
            codes[120 + 2 * n + j] = static_cast<uint8_t>((3 * qh) >> 8);
            qh = (3 * qh) & 0xFF;
        }
    }
}

inline void decode_block(const uint8_t* block, uint8_t* codes, float* scale) {
    *scale = half_to_float(block + D_OFFSET);

    // Bytes 0-15: digit n of all 16 bytes is weights 16 n ... 16 n + 15.
    __m128i q = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + QS_LOW_OFFSET));
#pragma GCC unroll 5
    for (int n = 0; n < QS_DIGITS; ++n) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(codes + 16 * n), top_digit(q));
        q = times_three(q);
    }

    // Bytes 16-23: an 8-byte load into the low half of a lane; the upper half
    // is zero and its digits are never stored.
    q = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(block + QS_HIGH_OFFSET));
#pragma GCC unroll 5
    for (int n = 0; n < QS_DIGITS; ++n) {
        _mm_storel_epi64(reinterpret_cast<__m128i*>(codes + 80 + 8 * n), top_digit(q));
        q = times_three(q);
    }

    decode_qh(block, codes);
}

// The same as two decode_block calls on consecutive blocks: each digit step
// runs on the 16-byte parts of both blocks at once (one 256-bit vector) and on
// both 8-byte parts (one 128-bit vector).
inline void decode_block_pair(const uint8_t* block, uint8_t* codes, float* scales) {
    const uint8_t* next = block + T128_BLOCK_BYTES;
    scales[0] = half_to_float(block + D_OFFSET);
    scales[1] = half_to_float(next + D_OFFSET);

    __m256i q = _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(next + QS_LOW_OFFSET),
                                    reinterpret_cast<const __m128i*>(block + QS_LOW_OFFSET));
#pragma GCC unroll 5
    for (int n = 0; n < QS_DIGITS; ++n) {
        _mm256_storeu2_m128i(reinterpret_cast<__m128i*>(codes + T128_BLOCK_ELEMS + 16 * n),
                             reinterpret_cast<__m128i*>(codes + 16 * n), top_digit(q));
        q = times_three(q);
    }

    // The two 8-byte parts side by side: block in the low half, next in the high.
    __m128i h = _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(block + QS_HIGH_OFFSET)),
                                   _mm_loadl_epi64(reinterpret_cast<const __m128i*>(next + QS_HIGH_OFFSET)));
#pragma GCC unroll 5
    for (int n = 0; n < QS_DIGITS; ++n) {
        const __m128i digit = top_digit(h);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(codes + 80 + 8 * n), digit);
        _mm_storeh_pd(reinterpret_cast<double*>(codes + T128_BLOCK_ELEMS + 80 + 8 * n), _mm_castsi128_pd(digit));
        h = times_three(h);
    }

    decode_qh(block, codes);
    decode_qh(next, codes + T128_BLOCK_ELEMS);
}

// sum over 128 weights of code * qs, minus the eight bsums covering those qs:
// the exact ternary dot of one block.  Pairs of products stay within +-508,
// so the 16-bit pairwise sums never saturate.
inline int32_t block_isum(const uint8_t* codes, const int8_t* qs, const int16_t* bsums) {
    const __m256i ones16 = _mm256_set1_epi16(1);
    __m256i sum = _mm256_setzero_si256();
#pragma GCC unroll 4
    for (int s = 0; s < 4; ++s) {
        const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(codes + 32 * s));
        const __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(qs + 32 * s));
        const __m256i pairs = _mm256_maddubs_epi16(c, y);
        sum = _mm256_add_epi32(sum, _mm256_madd_epi16(pairs, ones16));
    }
    __m128i sum4 = _mm_add_epi32(_mm256_castsi256_si128(sum), _mm256_extracti128_si256(sum, 1));

    // The codes are digit = weight + 1; one subtraction of the bsums removes
    // the +1 from all 128 products at once.
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bsums));
    sum4 = _mm_sub_epi32(sum4, _mm_madd_epi16(b, _mm_set1_epi16(1)));

    sum4 = _mm_add_epi32(sum4, _mm_shuffle_epi32(sum4, _MM_SHUFFLE(1, 0, 3, 2)));
    sum4 = _mm_add_epi32(sum4, _mm_shuffle_epi32(sum4, _MM_SHUFFLE(2, 3, 0, 1)));
    return _mm_cvtsi128_si32(sum4);
}

}  // namespace

void t128_decode_row(const uint8_t* row, int64_t K, uint8_t* codes, float* scales) {
    const int64_t n_blocks = K / T128_BLOCK_ELEMS;
    int64_t i = 0;
    for (; i + 2 <= n_blocks; i += 2)
        decode_block_pair(row + T128_BLOCK_BYTES * i, codes + T128_BLOCK_ELEMS * i, scales + i);
    if (i < n_blocks) decode_block(row + T128_BLOCK_BYTES * i, codes + T128_BLOCK_ELEMS * i, scales + i);
}

float t128_dot_q8_k(const uint8_t* codes, const float* scales, int64_t K, const q8_k_block* act) {
    const int64_t n_blocks = K / T128_BLOCK_ELEMS;
    float acc = 0.0f;
    for (int64_t i = 0; i < n_blocks; ++i) {
        const q8_k_block& a = act[i / 2];
        const int64_t half = i % 2;
        const int32_t isum = block_isum(codes + T128_BLOCK_ELEMS * i, a.qs + T128_BLOCK_ELEMS * half,
                                        a.bsums + 8 * half);
        // Three roundings in this order, never fused: the result must be the
        // same whatever compiler or vector width computes it.
        const float s = scales[i] * a.d;
        const float term = static_cast<float>(isum) * s;
        acc = acc + term;
    }
    return acc;
}

}  // namespace cpulinear
