// t128: the library's own ternary weight format.  Every weight is -1, 0 or +1
// times the scale of its block of 128.  Rows of t128 blocks are multiplied
// with activation rows quantized to Q8_K blocks by the tile routine of block
// type 143, which decodes the digits in registers inside the dot product.
#ifndef CPU_LINEAR_QUANT_T128_H
#define CPU_LINEAR_QUANT_T128_H

#include <cstddef>
#include <cstdint>

#include "formats/activation_blocks.h"
#include "kernels/block_types.h"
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

// The tile routine of type 143 (block_tile_fn): for 0 <= r < nrows and
// 0 <= m < M,
//   out[m * ldo + r] = dot of weight row r (w + r * row_bytes, K / 128 blocks)
//                      with activation row m (act + m * act_row_bytes, Q8_K blocks).
// Block i meets half i % 2 of activation block i / 2.  Per block, in
// ascending order: isum = sum over its 128 weights of digit * qs, minus the
// eight bsums of that half, exact; s = d * d_act; acc = acc + float(isum) * s,
// each float step rounded, unfused, starting from acc = +0.0.  So a result
// depends on its two rows only, never on M, nrows or the thread.
// Reads K / 128 * 28 bytes of each weight row and ceil((K / 128) / 2)
// activation blocks of each activation row, nothing beyond (it may prefetch
// past them); writes those M x nrows outputs and nothing else.  K < 128
// writes +0.0 everywhere.  Uses about 20 KB of stack, allocates nothing.
// The qs of the activations may be any int8 values; bsums must be their sums.
void t128_tile(int64_t K, const uint8_t* w, int64_t row_bytes, int64_t nrows, const uint8_t* act,
               int64_t act_row_bytes, int64_t M, float* out, int64_t ldo);

}  // namespace cpulinear

#endif  // CPU_LINEAR_QUANT_T128_H
