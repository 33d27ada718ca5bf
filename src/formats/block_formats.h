// The block sizes of the kind-0 weight formats (their rows are in
// encoding_formats.h).  Plain constants, no SIMD: compiled into baseline code
// too.
//
// Every size is written as an expression of its fields, as ggml-common.h
// declares the blocks (ggml's own static asserts check the same sums there).
#pragma once

#include <cstdint>

namespace cpulinear::formats {

inline constexpr int32_t HALF_BYTES = 2;  // an IEEE half-precision scale
inline constexpr int32_t SUPER_BLOCK_ELEMS = 256;  // weights of a K-quant super-block (ggml's QK_K)
inline constexpr int32_t Q8_0_ELEMS = 32;

// Q8_0: d, then 32 signed bytes.  8.5 bits per weight.
inline constexpr int32_t Q8_0_BLOCK_BYTES = HALF_BYTES + Q8_0_ELEMS;
// Q4_K: d, dmin, 12 bytes of 6-bit scales and mins, 128 bytes of nibbles.
inline constexpr int32_t Q4_K_BLOCK_BYTES = 2 * HALF_BYTES + 12 + SUPER_BLOCK_ELEMS / 2;
// Q5_K: as Q4_K plus 32 bytes of fifth bits.
inline constexpr int32_t Q5_K_BLOCK_BYTES = 2 * HALF_BYTES + 12 + SUPER_BLOCK_ELEMS / 8 + SUPER_BLOCK_ELEMS / 2;
// Q6_K: 128 bytes of low nibbles, 64 of high bit pairs, 16 signed scales, d.
inline constexpr int32_t Q6_K_BLOCK_BYTES = SUPER_BLOCK_ELEMS / 2 + SUPER_BLOCK_ELEMS / 4 + SUPER_BLOCK_ELEMS / 16 + HALF_BYTES;
// IQ3_S: d, 64 grid indices, 8 bytes of their ninth bits, 32 of signs, 4 of
// 4-bit scales.
inline constexpr int32_t IQ3_S_BLOCK_BYTES = HALF_BYTES + SUPER_BLOCK_ELEMS / 4 + SUPER_BLOCK_ELEMS / 32 + SUPER_BLOCK_ELEMS / 8 + SUPER_BLOCK_ELEMS / 64;
// IQ2_S: d, 64 grid indices and signs, 8 bytes of high index bits, 8 of scales.
inline constexpr int32_t IQ2_S_BLOCK_BYTES = HALF_BYTES + SUPER_BLOCK_ELEMS / 4 + SUPER_BLOCK_ELEMS / 32 + SUPER_BLOCK_ELEMS / 32;
// t128: 24 bytes of five ternary digits each, 2 of four, d (t128_block.h).
inline constexpr int32_t T128_BLOCK_ELEMS = 128;
inline constexpr int32_t T128_BLOCK_BYTES = (16 + 8) + 2 + HALF_BYTES;

}  // namespace cpulinear::formats
