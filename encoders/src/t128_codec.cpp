#include "t128_codec.h"

#include <cmath>

#include "formats/t128_block.h"
#include "ggml.h"

namespace cpulinear_encoders {
namespace {

constexpr float HALF_LARGEST = 65504.0f;

// Byte and digit number of weight e of a block.
struct digit_place {
    int byte;
    int digit;
};

using cpulinear::formats::T128_CODE_BYTES;
using cpulinear::formats::T128_QS_BYTES;
using cpulinear::formats::T128_SCALE_OFFSET;

digit_place place_of(int e) {
    if (e < 80) return {e % 16, e / 16};
    if (e < 120) return {16 + (e - 80) % 8, (e - 80) / 8};
    return {T128_QS_BYTES + (e - 120) % 2, (e - 120) / 2};
}

int digits_of_byte(int byte) {
    return byte < T128_QS_BYTES ? cpulinear::formats::T128_DIGITS_PER_QS_BYTE : cpulinear::formats::T128_DIGITS_PER_QH_BYTE;
}

// The smallest byte whose leading digits are t[0..n): ceil(256 N / 243), N
// the digits read as a five-digit base-3 number (a four-digit byte has its
// last digit 0).
uint8_t byte_of_digits(const int* t, int n) {
    int N = 0;
    for (int i = 0; i < 5; ++i) N = N * 3 + (i < n ? t[i] : 0);
    return uint8_t((256 * N + 242) / 243);
}

int digit_of_byte(uint8_t c, int n) {
    uint8_t q = c;
    for (int i = 0; i < n; ++i) q = uint8_t(q * 3);
    return (3 * q) >> 8;
}

}  // namespace

void t128_encode_row(const float* w, int64_t K, uint8_t* blocks) {
    for (int64_t b = 0; b < K / T128_ELEMS; ++b) {
        const float* src = w + b * T128_ELEMS;
        uint8_t* dst = blocks + b * T128_BYTES;
        // The absmean scale: the mean magnitude of the block, in half
        // precision (saturated, since an overflow would be infinite).
        double sum = 0;
        for (int e = 0; e < T128_ELEMS; ++e) sum += std::fabs(double(src[e]));
        const float mean = float(sum / double(T128_ELEMS));
        const ggml_fp16_t h = ggml_fp32_to_fp16(std::fmin(mean, HALF_LARGEST));
        const float d = ggml_fp16_to_fp32(h);
        // Each weight takes the nearest of -d, 0, +d; the digit is that plus 1.
        int digits[T128_CODE_BYTES][5] = {};
        for (int e = 0; e < T128_ELEMS; ++e) {
            int q = 0;
            if (d > 0 && std::fabs(src[e]) > 0.5f * d) q = src[e] > 0 ? 1 : -1;
            const digit_place p = place_of(e);
            digits[p.byte][p.digit] = q + 1;
        }
        for (int byte = 0; byte < T128_CODE_BYTES; ++byte) dst[byte] = byte_of_digits(digits[byte], digits_of_byte(byte));
        dst[T128_SCALE_OFFSET] = uint8_t(h & 0xFF);
        dst[T128_SCALE_OFFSET + 1] = uint8_t(h >> 8);
    }
}

void t128_decode_row(const uint8_t* blocks, int64_t K, float* w) {
    for (int64_t b = 0; b < K / T128_ELEMS; ++b) {
        const uint8_t* src = blocks + b * T128_BYTES;
        const float d = ggml_fp16_to_fp32(ggml_fp16_t(src[T128_SCALE_OFFSET] | src[T128_SCALE_OFFSET + 1] << 8));
        for (int e = 0; e < T128_ELEMS; ++e) {
            const digit_place p = place_of(e);
            w[b * T128_ELEMS + e] = float(digit_of_byte(src[p.byte], p.digit) - 1) * d;
        }
    }
}

}  // namespace cpulinear_encoders
