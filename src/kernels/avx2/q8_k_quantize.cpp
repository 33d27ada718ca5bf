// The reference Q8_K quantizer, vectorised without changing a bit.  Per block:
//   amax = the largest |x| (a NaN is never larger), max = the first value
//   with |x| = amax; all |x| zero (or NaN): d = 0 and every code 0;
//   iscale = -127 / max; code = min(127, nearest(iscale * x)), where
//   nearest(v) takes the low mantissa bits of v + 1.5 * 2^23 (a product and
//   a sum, each rounded; never fused), stored as its low byte;
//   bsums = sums of 16 codes; d = 1 / iscale.
#include "kernels/avx2/q8_k_quantize.h"

#include <immintrin.h>

#include <cstring>

#include "formats/activation_blocks.h"

namespace cpulinear {

namespace {

void quantize_block(const float* x, q8_k_block* y) {
    const __m256 abs_mask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF));
    // max(|x|, m) returns m when |x| is NaN, as the scalar strict > does.
    __m256 m = _mm256_setzero_ps();
    for (int j = 0; j < 256; j += 8) m = _mm256_max_ps(_mm256_and_ps(_mm256_loadu_ps(x + j), abs_mask), m);
    __m128 h = _mm_max_ps(_mm256_castps256_ps128(m), _mm256_extractf128_ps(m, 1));
    h = _mm_max_ps(h, _mm_movehl_ps(h, h));
    h = _mm_max_ss(h, _mm_shuffle_ps(h, h, 1));
    const float amax = _mm_cvtss_f32(h);
    if (!(amax != 0.0f)) {
        // d = 0 and the codes 0.  The reference leaves the sums as the buffer
        // had them; here they are 0, as in a fresh zero-filled buffer, so that
        // no result (not even the sign of a zero) depends on an earlier call.
        std::memset(y, 0, sizeof *y);
        return;
    }
    // The first value of largest magnitude gives the sign.
    float max = 0.0f;
    const __m256 va = _mm256_set1_ps(amax);
    for (int j = 0; j < 256; j += 8) {
        const int hit = _mm256_movemask_ps(_mm256_cmp_ps(_mm256_and_ps(_mm256_loadu_ps(x + j), abs_mask), va, _CMP_EQ_OQ));
        if (hit) {
            std::memcpy(&max, x + j + __builtin_ctz(unsigned(hit)), sizeof max);  // x: any alignment
            break;
        }
    }
    const float iscale = -127.f / max;
    const __m256 vs = _mm256_set1_ps(iscale);
    const __m256 magic = _mm256_set1_ps(12582912.f);
    const __m256i mant = _mm256_set1_epi32(0x007FFFFF), bias = _mm256_set1_epi32(0x00400000);
    const __m256i top = _mm256_set1_epi32(127);
    // Low byte of each 32-bit lane, four lanes to a 32-bit word per half.
    const __m256i low_bytes = _mm256_setr_epi8(0, 4, 8, 12, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,  //
                                               0, 4, 8, 12, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
    for (int j = 0; j < 256; j += 8) {
        const __m256 v = _mm256_add_ps(_mm256_mul_ps(vs, _mm256_loadu_ps(x + j)), magic);
        __m256i q = _mm256_sub_epi32(_mm256_and_si256(_mm256_castps_si256(v), mant), bias);
        q = _mm256_min_epi32(q, top);
        const __m256i b = _mm256_shuffle_epi8(q, low_bytes);
        const uint32_t lo = uint32_t(_mm256_extract_epi32(b, 0)), hi = uint32_t(_mm256_extract_epi32(b, 4));
        std::memcpy(y->qs + j, &lo, 4);
        std::memcpy(y->qs + j + 4, &hi, 4);
    }
    // Sums of 16 codes, exact in 16 bits.
    const __m256i ones8 = _mm256_set1_epi8(1), ones16 = _mm256_set1_epi16(1);
    for (int g = 0; g < 256; g += 32) {
        const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(y->qs + g));
        const __m256i s4 = _mm256_madd_epi16(_mm256_maddubs_epi16(ones8, c), ones16);  // sums of 4
        alignas(32) int32_t s[8];
        _mm256_store_si256(reinterpret_cast<__m256i*>(s), s4);
        y->bsums[g / 16] = int16_t(s[0] + s[1] + s[2] + s[3]);
        y->bsums[g / 16 + 1] = int16_t(s[4] + s[5] + s[6] + s[7]);
    }
    y->d = 1 / iscale;
}

}  // namespace

void quantize_q8_k_blocks(const float* x, q8_k_block* y, int64_t blocks) {
    for (int64_t b = 0; b < blocks; ++b) quantize_block(x + 256 * b, y + b);
}

void q8_k_from_float(const float* x, void* blocks, int64_t n) {
    quantize_q8_k_blocks(x, static_cast<q8_k_block*>(blocks), n / 256);
}

}  // namespace cpulinear
