// t128, the library's ternary type 143: blocks of 128 weights, each -d, 0
// or +d, in 28 bytes (1.75 bits per weight):
//   bytes  0-15  five base-3 digits each: weights   0-79, digit e / 16 of byte e % 16
//   bytes 16-23  five digits each:        weights  80-119, digit (e-80) / 8 of byte 16 + (e-80) % 8
//   bytes 24-25  four digits each:        weights 120-127, digit (e-120) / 2 of byte 24 + (e-120) % 2
//   bytes 26-27  d, IEEE half precision, little-endian
// Digit n of byte c is floor(3 q / 256) with q = (c * 3^n) mod 256; weight
// = (digit - 1) * d.
#ifndef CPU_LINEAR_ENCODERS_T128_CODEC_H
#define CPU_LINEAR_ENCODERS_T128_CODEC_H

#include <cstdint>

#include "cpu_linear.h"
#include "formats/block_formats.h"

namespace cpulinear_encoders {

inline constexpr int32_t T128_TYPE = CPU_LINEAR_T128;
inline constexpr int64_t T128_ELEMS = cpulinear::formats::T128_BLOCK_ELEMS;
inline constexpr int64_t T128_BYTES = cpulinear::formats::T128_BLOCK_BYTES;

// K / 128 blocks from K floats (K a multiple of 128, all finite).
void t128_encode_row(const float* w, int64_t K, uint8_t* blocks);
// K floats from K / 128 blocks.
void t128_decode_row(const uint8_t* blocks, int64_t K, float* w);

}  // namespace cpulinear_encoders

#endif  // CPU_LINEAR_ENCODERS_T128_CODEC_H
