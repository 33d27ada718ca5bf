// The t128 block: the library's own ternary weight format, stated once for
// the kernels and the encoders.  Every weight is -1, 0 or +1 times the scale
// of its block of 128.  No SIMD.
#pragma once

#include <cstddef>
#include <cstdint>

#include "formats/block_formats.h"

namespace cpulinear::formats {

// Digit n of a byte c is floor(3 q / 256) with q = (c * 3^n) mod 256; weight
// e is (digit - 1) * d.  In each group the digit number is the outer order and
// the byte the inner one:
//   weights   0 ...  79: digit e / 16 of qs[e % 16]
//   weights  80 ... 119: digit (e - 80) / 8 of qs[16 + (e - 80) % 8]
//   weights 120 ... 127: digit (e - 120) / 2 of qh[(e - 120) % 2]
inline constexpr int32_t T128_QS_BYTES = 16 + 8;      // five digits per byte
inline constexpr int32_t T128_QH_BYTES = 2;           // four digits per byte
inline constexpr int32_t T128_DIGITS_PER_QS_BYTE = 5;
inline constexpr int32_t T128_DIGITS_PER_QH_BYTE = 4;
inline constexpr int32_t T128_CODE_BYTES = T128_QS_BYTES + T128_QH_BYTES;

// One block of 128 ternary weights, 1.75 bits per weight, no alignment.
struct t128_block {
    uint8_t qs[T128_QS_BYTES];  // bytes 0-15 weights 0-79, 16-23 weights 80-119
    uint8_t qh[T128_QH_BYTES];  // weights 120-127
    uint8_t d[HALF_BYTES];      // block scale, IEEE half precision, little-endian
};
inline constexpr size_t T128_SCALE_OFFSET = offsetof(t128_block, d);

static_assert(sizeof(t128_block) == T128_BLOCK_BYTES && T128_BLOCK_BYTES == T128_CODE_BYTES + HALF_BYTES);
static_assert(alignof(t128_block) == 1, "t128 blocks need no alignment");
static_assert(offsetof(t128_block, qh) == T128_QS_BYTES && T128_SCALE_OFFSET == T128_CODE_BYTES);
static_assert(16 * T128_DIGITS_PER_QS_BYTE + 8 * T128_DIGITS_PER_QS_BYTE +
                  T128_QH_BYTES * T128_DIGITS_PER_QH_BYTE == T128_BLOCK_ELEMS,
              "every weight has one digit");

}  // namespace cpulinear::formats
