// t128: the library's own ternary weight format.  Every weight is -1, 0 or +1
// times the scale of its block of 128.  A row is decoded once into one code per
// weight and one float scale per block, then dotted with every activation row
// quantized to Q8_K blocks.
#ifndef CPU_LINEAR_QUANT_T128_H
#define CPU_LINEAR_QUANT_T128_H

#include <cstddef>
#include <cstdint>

#include "act_blocks.h"
#include "block_types.h"
#include "formats/block_formats.h"

namespace cpulinear {

inline constexpr int64_t T128_BLOCK_ELEMS = formats::T128_BLOCK_ELEMS;
inline constexpr int64_t T128_BLOCK_BYTES = formats::T128_BLOCK_BYTES;
// T128_TYPE_ID (143) is in block_types.h, with the other type ids.

// One block of 128 ternary weights, 1.75 bits per weight, no alignment.
// Digit n of a byte c is floor(3 q / 256) with q = (c * 3^n) mod 256; weight
// e is (digit - 1) * d.  In each group the digit number is the outer order and
// the byte the inner one:
//   weights   0 ...  79: digit e / 16 of qs[e % 16]
//   weights  80 ... 119: digit (e - 80) / 8 of qs[16 + (e - 80) % 8]
//   weights 120 ... 127: digit (e - 120) / 2 of qh[(e - 120) % 2]
struct t128_block {
    uint8_t qs[24];   // five digits per byte: bytes 0-15 weights 0-79, 16-23 weights 80-119
    uint8_t qh[2];    // four digits per byte: weights 120-127
    uint8_t d[2];     // block scale, IEEE half precision, little-endian
};
static_assert(sizeof(t128_block) == T128_BLOCK_BYTES, "t128 block is 28 bytes");
static_assert(alignof(t128_block) == 1, "t128 blocks need no alignment");
static_assert(offsetof(t128_block, qs) == 0, "t128_block.qs");
static_assert(offsetof(t128_block, qh) == 24, "t128_block.qh");
static_assert(offsetof(t128_block, d) == 26, "t128_block.d");

// Decodes the K / 128 blocks of one weight row (nothing when K < 128):
// codes[128 i + e] = digit of weight e of block i (0, 1 or 2, not shifted),
// scales[i] = d of block i as float (exact).  Reads exactly 28 * (K / 128)
// bytes of row; writes exactly 128 * (K / 128) codes and K / 128 scales.
void t128_decode_row(const uint8_t* row, int64_t K, uint8_t* codes, float* scales);

// Dot product of a decoded row with one activation row of Q8_K blocks.  Block
// i meets half i % 2 of activation block i / 2.  Per block, in ascending
// order: isum = sum code * qs - (the eight bsums of that half), exact;
// s = scales[i] * d; acc = acc + float(isum) * s, each step rounded, unfused.
// Returns +0.0 when K < 128.  Reads K / 128 * 128 codes, K / 128 scales and
// ceil((K / 128) / 2) activation blocks, nothing beyond.
float t128_dot_q8_k(const uint8_t* codes, const float* scales, int64_t K, const q8_k_block* act);

}  // namespace cpulinear

#endif  // CPU_LINEAR_QUANT_T128_H
