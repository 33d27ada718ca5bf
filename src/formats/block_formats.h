// The block sizes of the kind-0 weight formats (their rows are in
// encoding_formats.h).  Plain constants, no SIMD: compiled into baseline code
// too.
//
// Every size is written as an expression of its fields, as ggml-common.h
// declares the blocks (ggml's own static asserts check the same sums there).
#pragma once

#include <cstdint>

namespace cpulinear::formats {

inline constexpr int32_t HALF_BYTES = 2;  // an IEEE half-precision (or bfloat16) value
inline constexpr int32_t SUPER_BLOCK_ELEMS = 256;  // weights of a K-quant super-block (ggml's QK_K)
inline constexpr int32_t Q8_0_ELEMS = 32;  // and of the other 32-weight blocks (Q4_0 ... MXFP4)
inline constexpr int32_t Q1_0_BLOCK_ELEMS = 128;
inline constexpr int32_t Q2_0_BLOCK_ELEMS = 64;
inline constexpr int32_t NVFP4_BLOCK_ELEMS = 64;

// Q8_0: d, then 32 signed bytes.  8.5 bits per weight.
inline constexpr int32_t Q8_0_BLOCK_BYTES = HALF_BYTES + Q8_0_ELEMS;
// Q4_0: d, 16 bytes of nibbles; Q4_1 adds the minimum m.
inline constexpr int32_t Q4_0_BLOCK_BYTES = HALF_BYTES + Q8_0_ELEMS / 2;
inline constexpr int32_t Q4_1_BLOCK_BYTES = 2 * HALF_BYTES + Q8_0_ELEMS / 2;
// Q5_0: d, 4 bytes of fifth bits, 16 of nibbles; Q5_1 adds m.
inline constexpr int32_t Q5_0_BLOCK_BYTES = HALF_BYTES + 4 + Q8_0_ELEMS / 2;
inline constexpr int32_t Q5_1_BLOCK_BYTES = 2 * HALF_BYTES + 4 + Q8_0_ELEMS / 2;
// Q1_0: d, one sign bit per weight; Q2_0: d, two bits per weight.
inline constexpr int32_t Q1_0_BLOCK_BYTES = HALF_BYTES + Q1_0_BLOCK_ELEMS / 8;
inline constexpr int32_t Q2_0_BLOCK_BYTES = HALF_BYTES + Q2_0_BLOCK_ELEMS / 4;
// MXFP4: one E8M0 exponent, 16 bytes of E2M1 codes.
inline constexpr int32_t MXFP4_BLOCK_BYTES = 1 + Q8_0_ELEMS / 2;
// NVFP4: four E4M3 scales (one per 16 weights), 32 bytes of E2M1 codes.
inline constexpr int32_t NVFP4_BLOCK_BYTES = NVFP4_BLOCK_ELEMS / 16 + NVFP4_BLOCK_ELEMS / 2;
// IQ4_NL: d, 16 bytes of indices into a 16-value table.
inline constexpr int32_t IQ4_NL_BLOCK_BYTES = HALF_BYTES + Q8_0_ELEMS / 2;
// Q2_K: 16 bytes of 4-bit scales and mins, 64 of 2-bit codes, d, dmin.
inline constexpr int32_t Q2_K_BLOCK_BYTES = 2 * HALF_BYTES + SUPER_BLOCK_ELEMS / 16 + SUPER_BLOCK_ELEMS / 4;
// Q3_K: 32 bytes of high bits, 64 of low bit pairs, 12 of 6-bit scales, d.
inline constexpr int32_t Q3_K_BLOCK_BYTES = HALF_BYTES + SUPER_BLOCK_ELEMS / 4 + SUPER_BLOCK_ELEMS / 8 + 12;
// Q4_K: d, dmin, 12 bytes of 6-bit scales and mins, 128 bytes of nibbles.
inline constexpr int32_t Q4_K_BLOCK_BYTES = 2 * HALF_BYTES + 12 + SUPER_BLOCK_ELEMS / 2;
// Q5_K: as Q4_K plus 32 bytes of fifth bits.
inline constexpr int32_t Q5_K_BLOCK_BYTES = 2 * HALF_BYTES + 12 + SUPER_BLOCK_ELEMS / 8 + SUPER_BLOCK_ELEMS / 2;
// Q6_K: 128 bytes of low nibbles, 64 of high bit pairs, 16 signed scales, d.
inline constexpr int32_t Q6_K_BLOCK_BYTES = SUPER_BLOCK_ELEMS / 2 + SUPER_BLOCK_ELEMS / 4 + SUPER_BLOCK_ELEMS / 16 + HALF_BYTES;
// IQ2_XXS: d, 32 16-bit words of grid indices, signs and scales.
inline constexpr int32_t IQ2_XXS_BLOCK_BYTES = HALF_BYTES + SUPER_BLOCK_ELEMS / 8 * 2;
// IQ2_XS: d, 32 16-bit words of indices and signs, 8 bytes of scales.
inline constexpr int32_t IQ2_XS_BLOCK_BYTES = HALF_BYTES + SUPER_BLOCK_ELEMS / 8 * 2 + SUPER_BLOCK_ELEMS / 32;
// IQ3_XXS: d, 64 grid indices, then 32 bytes of signs and scales.
inline constexpr int32_t IQ3_XXS_BLOCK_BYTES = HALF_BYTES + 3 * (SUPER_BLOCK_ELEMS / 8);
// IQ3_S: d, 64 grid indices, 8 bytes of their ninth bits, 32 of signs, 4 of
// 4-bit scales.
inline constexpr int32_t IQ3_S_BLOCK_BYTES = HALF_BYTES + SUPER_BLOCK_ELEMS / 4 + SUPER_BLOCK_ELEMS / 32 + SUPER_BLOCK_ELEMS / 8 + SUPER_BLOCK_ELEMS / 64;
// IQ2_S: d, 64 grid indices and signs, 8 bytes of high index bits, 8 of scales.
inline constexpr int32_t IQ2_S_BLOCK_BYTES = HALF_BYTES + SUPER_BLOCK_ELEMS / 4 + SUPER_BLOCK_ELEMS / 32 + SUPER_BLOCK_ELEMS / 32;
// IQ1_S: d, 32 bytes of grid indices, 8 16-bit words of high bits and scales.
inline constexpr int32_t IQ1_S_BLOCK_BYTES = HALF_BYTES + SUPER_BLOCK_ELEMS / 8 + SUPER_BLOCK_ELEMS / 16;
// IQ1_M: 32 bytes of indices, 16 of high bits and shifts, 8 of scales (the
// block scale is spread over them).
inline constexpr int32_t IQ1_M_BLOCK_BYTES = SUPER_BLOCK_ELEMS / 8 + SUPER_BLOCK_ELEMS / 16 + SUPER_BLOCK_ELEMS / 32;
// IQ4_XS: d, 2 bytes of high scale bits, 4 of low ones, 128 of indices.
inline constexpr int32_t IQ4_XS_BLOCK_BYTES = HALF_BYTES + 2 + SUPER_BLOCK_ELEMS / 64 + SUPER_BLOCK_ELEMS / 2;
// TQ1_0: 48 bytes of five ternary digits each, 4 of four, d.
inline constexpr int32_t TQ1_0_BLOCK_BYTES =
    HALF_BYTES + SUPER_BLOCK_ELEMS / 64 + (SUPER_BLOCK_ELEMS - 4 * SUPER_BLOCK_ELEMS / 64) / 5;
// TQ2_0: 64 bytes of 2-bit ternary codes, d.
inline constexpr int32_t TQ2_0_BLOCK_BYTES = HALF_BYTES + SUPER_BLOCK_ELEMS / 4;
// t128: 24 bytes of five ternary digits each, 2 of four, d (t128_block.h).
inline constexpr int32_t T128_BLOCK_ELEMS = 128;
inline constexpr int32_t T128_BLOCK_BYTES = (16 + 8) + 2 + HALF_BYTES;

}  // namespace cpulinear::formats
