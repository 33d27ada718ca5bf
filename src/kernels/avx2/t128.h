// t128: the library's own ternary weight format.  Every weight is -1, 0 or +1
// times the scale of its block of 128.  Rows of t128 blocks are multiplied
// with activation rows quantized to Q8_K blocks by the tile routine of block
// type 143, which decodes the digits in registers inside the dot product.
#ifndef CPU_LINEAR_KERNELS_AVX2_T128_H
#define CPU_LINEAR_KERNELS_AVX2_T128_H

#include <cstddef>
#include <cstdint>

#include "kernels/block_tiles.h"

#include "formats/activation_blocks.h"
#include "formats/block_formats.h"
#include "formats/t128_block.h"

namespace cpulinear {

inline constexpr int64_t T128_BLOCK_ELEMS = formats::T128_BLOCK_ELEMS;
inline constexpr int64_t T128_BLOCK_BYTES = formats::T128_BLOCK_BYTES;
// Its type id is CPU_LINEAR_T128 (143).

// The block record (formats/t128_block.h).
using formats::t128_block;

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
CPU_LINEAR_BLOCK_TILE(t128_tile);

}  // namespace cpulinear

#endif  // CPU_LINEAR_KERNELS_AVX2_T128_H
